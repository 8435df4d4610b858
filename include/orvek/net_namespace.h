// Network namespaces: the start-up of the initial one.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
void net_ns_init();
ORVEK_C_END

}  // namespace orvek
