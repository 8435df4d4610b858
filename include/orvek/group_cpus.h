// Spreading the CPUs over a number of groups (for queue mappings).
#pragma once

#include <orvek/compiler.h>
#include <orvek/cpumask.h>

namespace orvek {

ORVEK_C_BEGIN
// numgrps masks (freed with kfree); NULL for 0 groups or when memory is short.
cpumask* group_cpus_evenly(unsigned int numgrps);
ORVEK_C_END

}  // namespace orvek
