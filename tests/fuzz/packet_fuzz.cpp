// Packet sockets on lo in a network namespace of the input's own: options
// from the input (VIRTIO header on or off and its size, a receive ring of
// any version and geometry, auxiliary data, loss mode, reserve, queue
// bypass), then frames with arbitrary VIRTIO headers sent through
// `packet_sendmsg` on raw and datagram sockets, looped back through lo into
// the ring or the receive queue, and read back. Each send is taken or
// refused with an error; the sanitizers watch every write into the ring and
// every read of a frame; nothing may be left once the sockets are closed
// and the namespace is gone.
//
// Input: a byte of flags (and a reserve byte when they ask for one), the
// ring's version and geometry (7 or 8 bytes), then records of a length byte
// and that many frame bytes (VIRTIO header first when it is on) until the
// input ends.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/err.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/packet_abi.h>
#include <orvek/rtnetlink.h>
#include <orvek/sock.h>
#include <orvek/socket_abi.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "fuzz_boot.h"
#include "net_namespace_internal.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct reader {
    const u8* p;
    const u8* end;
    bool more() const { return p < end; }
    u8 byte() { return p < end ? *p++ : 0; }
    u32 word16() { return u32(byte()) | u32(byte()) << 8; }
};

int set_int(socket* s, int opt, int v)
{
    return s->ops->setsockopt(s, SOL_PACKET, opt, KERNEL_SOCKPTR(&v), sizeof(v));
}

void drain(socket* s)
{
    for (int i = 0; i < 64; i++) {
        u8 buf[2048];
        u8 control[128];
        kvec v = {buf, sizeof(buf)};
        msghdr m{};
        m.msg_control = control;
        m.msg_controllen = sizeof(control);
        if (kernel_recvmsg(s, &m, &v, 1, sizeof(buf), MSG_DONTWAIT) < 0)
            break;
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    reader r{in->data, in->data + in->size};
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    if (IS_ERR(net))
        std::abort();
    net_device* lo = net->loopback_dev;
    rtnl_lock();
    if (dev_open(lo, nullptr))
        std::abort();
    rtnl_unlock();

    const u8 flags = r.byte();
    socket* socks[2] = {};
    const int types[2] = {SOCK_RAW, SOCK_DGRAM};
    for (int k = 0; k < 2; k++) {
        if (sock_create_kern(net, AF_PACKET, types[k], int(cpu_to_be16(ETH_P_ALL)), &socks[k]))
            std::abort();
        sockaddr_ll a{};
        a.sll_family = AF_PACKET;
        a.sll_protocol = u16(cpu_to_be16(ETH_P_ALL));
        a.sll_ifindex = lo->ifindex;
        if (kernel_bind(socks[k], reinterpret_cast<sockaddr*>(&a), sizeof(a)))
            std::abort();
    }
    socket* raw = socks[0];
    const bool vnet = flags & 1;
    if (vnet)
        set_int(raw, PACKET_OPT_VNET_HDR_SZ, (flags & 2) ? 12 : 10);
    if (flags & 4)
        set_int(raw, PACKET_OPT_AUXDATA, 1);
    if (flags & 8)
        set_int(socks[1], PACKET_OPT_AUXDATA, 1);
    if (flags & 16)
        set_int(raw, PACKET_OPT_QDISC_BYPASS, 1);
    if (flags & 32)
        set_int(raw, PACKET_OPT_RESERVE, int(r.byte()));
    const int version = r.byte() % 3;
    ring_request_v3 req{};
    // Geometry within a few pages, so that allocation never dominates.
    req.block_size = 4096u << (r.byte() % 3);
    req.block_nr = 1 + r.byte() % 4;
    req.frame_size = 16 * (1 + r.word16() % 512);
    req.frame_nr = r.byte() ? req.block_nr * (req.block_size / (req.frame_size ? req.frame_size : 1)) : r.byte();
    req.retire_blk_tov = r.byte();
    req.sizeof_priv = r.byte() % 64;
    req.feature_req_word = 0;
    if (flags & 64) {
        set_int(raw, PACKET_OPT_VERSION, version);
        raw->ops->setsockopt(raw, SOL_PACKET, PACKET_OPT_RX_RING, KERNEL_SOCKPTR(&req),
                             version == 2 ? sizeof(ring_request_v3) : sizeof(ring_request));
    }
    for (int n = 0; n < 32 && r.more(); n++) {
        unsigned len = r.byte();
        std::vector<u8> frame;
        for (unsigned i = 0; i < len && r.more(); i++)
            frame.push_back(r.byte());
        socket* s = socks[n & 1];
        kvec v = {frame.data(), frame.size()};
        msghdr m{};
        sockaddr_ll to{};
        if (s == socks[1]) {
            to.sll_family = AF_PACKET;
            to.sll_protocol = u16(cpu_to_be16(0x0800));  // IPv4
            to.sll_ifindex = lo->ifindex;
            to.sll_halen = 6;
            m.msg_name = &to;
            m.msg_namelen = sizeof(to);
        }
        kernel_sendmsg(s, &m, &v, 1, frame.size());
        if (n % 4 == 3) {
            drain(socks[0]);
            drain(socks[1]);
        }
    }
    drain(socks[0]);
    drain(socks[1]);
    for (socket* s : socks)
        sock_release(s);
    put_net(net);
    // The namespace is taken apart by its own workqueue, twice: the second
    // run frees what the first left for it.
    flush_workqueue(netns_workqueue);
    fuzz::settle();
    flush_workqueue(netns_workqueue);
    if (rtnl_is_locked())
        std::abort();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
