// TODO(interim): IPv4 route entries come with the routing layer; until then
// no route is cached, so a flush has nothing to invalidate, and the address
// code and the FIB, which the route start-up starts, start here.
#include <orvek/init.h>
#include <orvek/inetdevice.h>
#include <orvek/ip_fib.h>
#include <orvek/route.h>

namespace orvek {

void rt_cache_flush(struct net*) {}

namespace {

int ip_rt_start()
{
    devinet_init();
    ip_fib_init();
    return 0;
}
fs_initcall(ip_rt_start);

int ip_blackhole_start() { return inet_blackhole_dev_init(); }
late_initcall(ip_blackhole_start);

}  // namespace

}  // namespace orvek
