// Asynchronous start-up work: the wait for every queued function.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

ORVEK_C_BEGIN
void async_synchronize_full();
ORVEK_C_END

}  // namespace orvek
