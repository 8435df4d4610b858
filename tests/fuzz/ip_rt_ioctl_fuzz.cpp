// Arbitrary route records through the IPv4 route ioctls (SIOCADDRT and
// SIOCDELRT, chosen by the first byte), each with a device name of
// arbitrary bytes in user memory (or none), in a fresh network namespace
// that is torn down after every input. Nothing crashes, the RTNL is free
// afterwards, and a lookup of the record's destination answers with a
// route or an error.
#include <cstdlib>
#include <cstring>

#include <orvek/arch/pgtable.h>
#include <orvek/err.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/page_layout.h>
#include <orvek/rcupdate.h>
#include <orvek/route.h>
#include <orvek/route_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include <orvek/host/platform.h>

#include "../../net/core/net_namespace_internal.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr unsigned long UNAME = 0x20000000;  // one page of user memory for device names
unsigned long pgdir;

struct fuzz_input {
    const u8* data;
    size_t size;
};

void setup(void*)
{
    pgdir = host_pgdir_alloc();
    if (host_user_map(pgdir, UNAME, PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    current->thread.page_dir = pgdir;
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    if (IS_ERR(net))
        std::abort();
    const u8* p = in->data;
    size_t left = in->size;
    // Records one after another: a selector byte, the record, then up to
    // 16 name bytes.
    while (left > sizeof(rtentry)) {
        u8 sel = *p++;
        left--;
        rtentry rt;
        std::memcpy(&rt, p, sizeof(rt));
        p += sizeof(rt);
        left -= sizeof(rt);
        size_t nlen = left < 16 ? left : 16;
        if (sel & 0x2) {
            u8 name[17] = {};
            std::memcpy(name, p, nlen);
            p += nlen;
            left -= nlen;
            if (copy_to_user(reinterpret_cast<void __user*>(UNAME), name, sizeof(name)))
                std::abort();
            rt.rt_dev = unsigned(UNAME);
        } else if (sel & 0x4) {
            rt.rt_dev = 0x10;  // an unmapped user address
        } else {
            rt.rt_dev = 0;
        }
        ip_rt_ioctl(net, (sel & 1) ? SIOCDELRT : SIOCADDRT, &rt);
        if (rtnl_is_locked())
            std::abort();
        ipv4_flow fl4 = {};
        fl4.daddr = be32(rt.rt_dst.addr);
        rtable* r = ip_route_output_key_hash(net, &fl4, nullptr);
        if (!IS_ERR(r))
            ip_rt_put(r);
        else if (PTR_ERR(r) >= 0)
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
