// Arbitrary control buffers through the IPv4 send-side control messages on
// a kernel UDP socket (IPv6 packet info allowed or not); options a buffer
// sets are freed after each input. The sanitizers and the memory check
// watch.
//
// Input: a flag byte (bit 0: IPv6 packet info allowed), then the control
// buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/in_abi.h>
#include <orvek/ip.h>
#include <orvek/ip_options.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/slab.h>
#include <orvek/socket_abi.h>
#include <orvek/start.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

socket* udp;

struct fuzz_input {
    const u8* p;
    size_t n;
};

void setup(void*)
{
    if (sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, IPPROTO_UDP, &udp))
        std::abort();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->n < 1)
        return;
    bool allow_ipv6 = in->p[0] & 1;
    // Aligned as a control buffer is.
    std::vector<u32> control((in->n - 1 + 3) / 4 + 1, 0);
    std::memcpy(control.data(), in->p + 1, in->n - 1);
    msghdr msg{};
    msg.msg_control = control.data();
    msg.msg_controllen = in->n - 1;
    ip_send_params ipc{};
    ipc.tos = -1;
    int err = ip_cmsg_send(udp->sk, &msg, &ipc, allow_ipv6);
    if (err > 0)
        std::abort();
    if (ipc.ttl == 0 && ipc.tos < -1)
        std::abort();
    kfree(ipc.opt);
    fuzz::settle();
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
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
