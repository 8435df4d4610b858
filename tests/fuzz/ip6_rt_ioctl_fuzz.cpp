// Arbitrary route records through the IPv6 route ioctls (SIOCADDRT and
// SIOCDELRT, chosen by the first byte), in a fresh network namespace that
// is torn down after every input. A selector bit puts the namespace's
// loopback index in the record so that requests reach the device checks.
// Nothing crashes, every call answers 0 or an error, and the RTNL is free
// afterwards.
#include <cstdlib>
#include <cstring>

#include <orvek/err.h>
#include <orvek/in_abi.h>
#include <orvek/ip6_route.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "../../net/core/net_namespace_internal.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

void setup(void*) {}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    if (IS_ERR(net))
        std::abort();
    const u8* p = in->data;
    size_t left = in->size;
    // Records one after another: a selector byte, then the record.
    while (left > sizeof(in6_rtmsg)) {
        u8 sel = *p++;
        left--;
        in6_rtmsg rt;
        std::memcpy(&rt, p, sizeof(rt));
        p += sizeof(rt);
        left -= sizeof(rt);
        if ((sel & 0x2) && net->loopback_dev)
            rt.rtmsg_ifindex = net->loopback_dev->ifindex;
        int err = ipv6_route_ioctl(net, (sel & 1) ? SIOCDELRT : SIOCADDRT, &rt);
        if (err > 0)
            std::abort();
        if (rtnl_is_locked())
            std::abort();
    }
    put_net(net);
    flush_workqueue(netns_workqueue);
    fuzz::settle();
    flush_workqueue(netns_workqueue);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
