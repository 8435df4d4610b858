// Route-entry services the FIB calls, and the FIB's start-up.
//
// TODO(interim): no route entries are cached until the IPv4 route layer
// exists, so a flush has nothing to invalidate; that layer's start-up will
// call ip_fib_init, here an initcall of its own.
#include <orvek/init.h>
#include <orvek/ip_fib.h>

#include <orvek/route.h>

#include "fib_lookup.h"

namespace orvek {

void rt_cache_flush(struct net*) {}

namespace {

int fib_boot_interim()
{
    ip_fib_init();
    return 0;
}

}  // namespace

fs_initcall(fib_boot_interim);

}  // namespace orvek
