// Socket options on IPv6 sockets, set and read with the input's levels,
// numbers, lengths and bytes, through user memory or kernel pointers,
// between datagrams sent with the input's ancillary data and reads that
// drain the queues. Each input runs in a network namespace of its own,
// torn down afterwards, so that what an input leaves (flow labels that
// linger, memberships, routes) goes with it. Its sockets:
//  0 a new UDP socket;
//  1 a UDP socket bound to [::1];
//  2 a UDP socket connected to socket 1;
//  3 a UDP socket connected to the mapped address ::ffff:127.0.0.1;
//  4 a raw ICMPv6 socket;
//  5 a raw socket of protocol 253;
//  6 a UDP-Lite socket bound to [::1];
//  7 a ping socket (none where the namespace does not allow one).
// A successful read never reports a negative length nor more bytes than it
// was given room for (a negative room taken as unsigned, as the IPv6 level
// reads it), and, through user memory, leaves the memory past what it
// reports as it was.
//
// Input: records, each an operation byte whose bits 3-5 pick the socket
// and whose low three bits say what to do:
// - 0 and 1 (user memory), 4 and 5 (kernel pointers), set and get: a level
//   selector (modulo 6: 0-2 IPPROTO_IPV6, 3 SOL_SOCKET, 4 IPPROTO_IP, 5 the
//   byte after it as a signed level), the option number (a byte; 0xff: the
//   two after it, signed), the length (2, signed), a count of value bytes (1)
//   and that many bytes, put at the start of the value's memory (the rest
//   of its two pages holds 0xa5; lengths past them fault);
// - 2: a datagram to socket 1's address (on a connected socket, to its
//   peer) of a count (1) of bytes that follow, then the ancillary data: a
//   count (1) of messages, each a level selector as above, a type (1), a
//   length (1) and that many bytes;
// - 3, 6 and 7: a read of at most a count (1) of bytes, the error queue
//   when bit 2 is set.
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/err.h>
#include <orvek/in6.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/scm.h>
#include <orvek/socket_abi.h>
#include <orvek/sockptr.h>
#include <orvek/uaccess.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>

#include "../../net/core/net_namespace_internal.h"
#include "fuzz_boot.h"
#include "tcp_fuzz.h"

namespace orvek {
namespace {

constexpr unsigned long UMEM = 0x20000000;
constexpr unsigned long UVAL = UMEM;                 // two pages of option value
constexpr unsigned long VAL_BYTES = 2 * PAGE_SIZE;
constexpr unsigned long ULEN = UMEM + VAL_BYTES;     // the length word
constexpr unsigned long UMEM_BYTES = 3 * PAGE_SIZE;  // nothing mapped past it
constexpr unsigned SOCKS = 8;
constexpr int LEVEL_IPV6 = 41;
constexpr int LEVEL_IP = 0;
constexpr int LEVEL_ICMPV6 = 58;
constexpr int LEVEL_UDPLITE = 136;

[[noreturn]] void fail(const char* what) { tcpfuzz::fail("ipv6_sockopt", what); }

struct fuzz_input {
    const u8* p;
    size_t n;
};

mm_struct* mm;
u8 fill[VAL_BYTES];

void setup(void*)
{
    mm = tcpfuzz::user_space(UMEM, UMEM_BYTES);
    std::memset(fill, 0xa5, sizeof fill);
}

int level_of(tcpfuzz::reader& r)
{
    switch (r.byte() % 6) {
    case 0:
    case 1:
    case 2:
        return LEVEL_IPV6;
    case 3:
        return SOL_SOCKET;
    case 4:
        return LEVEL_IP;
    default:
        return s8(r.byte());
    }
}

sockaddr_in6 loopback6(u16 port)
{
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = cpu_to_be16(port);
    a.sin6_addr.s6_addr[15] = 1;
    return a;
}

socket* make(struct net* net, int type, int protocol)
{
    socket* s = nullptr;
    if (sock_create_kern(net, AF_INET6, type, protocol, &s))
        return nullptr;
    return s;
}

socket* must(socket* s)
{
    if (!s)
        std::abort();
    return s;
}

void bind_loopback(socket* s)
{
    sockaddr_in6 a = loopback6(0);
    if (kernel_bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a))
        std::abort();
}

void connect_to(socket* s, const sockaddr_in6& a)
{
    if (kernel_connect(s, reinterpret_cast<sockaddr*>(const_cast<sockaddr_in6*>(&a)), sizeof a, 0))
        std::abort();
}

void option(socket* s, u8 op, tcpfuzz::reader& r)
{
    const bool get = op & 1;
    const bool kernel = op & 4;
    int level = level_of(r);
    int name = r.byte();
    if (name == 0xff)
        name = s16(u16(r.be(2)));
    int len = s16(u16(r.be(2)));
    size_t n = r.byte();
    if (!r.more(n))
        n = size_t(r.end - r.p);
    std::vector<u8> val(fill, fill + VAL_BYTES);
    std::memcpy(val.data(), r.p, n);
    r.p += n;

    if (kernel) {
        // A kernel caller's buffer holds what it says it holds.
        if (len < 0 || size_t(len) > VAL_BYTES)
            len = int(VAL_BYTES);
        if (!get) {
            do_sock_setsockopt(s, false, level, name, KERNEL_SOCKPTR(val.data()), len);
            return;
        }
        int out = len;
        int ret = do_sock_getsockopt(s, false, level, name, KERNEL_SOCKPTR(val.data()), KERNEL_SOCKPTR(&out));
        if (!ret && (out < 0 || out > len))
            fail("a read through kernel pointers reported more than its room");
        return;
    }

    if (copy_to_user(reinterpret_cast<void __user*>(UVAL), val.data(), VAL_BYTES) ||
        copy_to_user(reinterpret_cast<void __user*>(ULEN), &len, sizeof len))
        std::abort();
    auto* uval = reinterpret_cast<void __user*>(UVAL);
    if (!get) {
        do_sock_setsockopt(s, false, level, name, USER_SOCKPTR(uval), len);
        return;
    }
    int ret = do_sock_getsockopt(s, false, level, name, USER_SOCKPTR(uval), USER_SOCKPTR(reinterpret_cast<void __user*>(ULEN)));
    if (ret)
        return;
    int out = 0;
    std::vector<u8> after(VAL_BYTES);
    if (copy_from_user(&out, reinterpret_cast<const void __user*>(ULEN), sizeof out) ||
        copy_from_user(after.data(), uval, VAL_BYTES))
        std::abort();
    // The IPv6 level takes a negative room as unsigned (a huge one).
    const long room = len < 0 ? long(INT_MAX) : long(len);
    if (out < 0 || out > room)
        fail("a read reported a negative length or more than its room");
    if (size_t(out) < VAL_BYTES && std::memcmp(after.data() + out, val.data() + out, VAL_BYTES - size_t(out)))
        fail("a read wrote past the length it reported");
}

void send_one(socket* s, bool connected, const sockaddr_in6& dest, tcpfuzz::reader& r)
{
    size_t n = r.byte();
    if (!r.more(n))
        n = size_t(r.end - r.p);
    const u8* data = r.p;
    r.p += n;
    // The ancillary data, laid out as a sender's would be.
    alignas(cmsghdr) u8 control[1024];
    size_t used = 0;
    unsigned count = r.byte() % 8;
    for (unsigned i = 0; i < count && r.more(3); i++) {
        int level = level_of(r);
        int type = r.byte();
        size_t len = r.byte();
        if (!r.more(len))
            len = size_t(r.end - r.p);
        if (used + CMSG_SPACE(len) > sizeof control)
            break;
        auto* c = reinterpret_cast<cmsghdr*>(control + used);
        c->cmsg_len = CMSG_LEN(len);
        c->cmsg_level = level;
        c->cmsg_type = type;
        std::memcpy(control + used + CMSG_LEN(0), r.p, len);
        r.p += len;
        used += CMSG_SPACE(len);
    }
    msghdr m{};
    sockaddr_in6 to = dest;
    if (!connected) {
        m.msg_name = &to;
        m.msg_namelen = sizeof to;
    }
    m.msg_control = used ? control : nullptr;
    m.msg_controllen = used;
    m.msg_flags = MSG_DONTWAIT | MSG_NOSIGNAL;
    kvec v = {const_cast<u8*>(data), n};
    kernel_sendmsg(s, &m, &v, 1, n);
}

void read_one(socket* s, bool errqueue, tcpfuzz::reader& r)
{
    size_t n = r.byte();
    u8 buf[256];
    alignas(cmsghdr) u8 control[512];
    msghdr m{};
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    kvec v = {buf, n};
    kernel_recvmsg(s, &m, &v, 1, n, MSG_DONTWAIT | (errqueue ? MSG_ERRQUEUE : 0));
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    tcpfuzz::reader r{in->p, in->p + in->n};
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    if (IS_ERR(net))
        std::abort();
    rtnl_lock();
    if (dev_open(net->loopback_dev, nullptr))
        std::abort();
    rtnl_unlock();

    socket* socks[SOCKS] = {};
    {
        tcpfuzz::in_user_space user(mm);
        socks[0] = must(make(net, SOCK_DGRAM, IPPROTO_UDP));
        socks[1] = must(make(net, SOCK_DGRAM, IPPROTO_UDP));
        bind_loopback(socks[1]);
        const sockaddr_in6 to1 = loopback6(socks[1]->sk->sk_num);
        socks[2] = must(make(net, SOCK_DGRAM, IPPROTO_UDP));
        connect_to(socks[2], to1);
        socks[3] = must(make(net, SOCK_DGRAM, IPPROTO_UDP));
        sockaddr_in6 mapped = loopback6(9);
        mapped.sin6_addr = {};
        mapped.sin6_addr.s6_addr[10] = 0xff;
        mapped.sin6_addr.s6_addr[11] = 0xff;
        mapped.sin6_addr.s6_addr[12] = 127;
        mapped.sin6_addr.s6_addr[15] = 1;
        connect_to(socks[3], mapped);
        socks[4] = must(make(net, SOCK_RAW, LEVEL_ICMPV6));
        socks[5] = must(make(net, SOCK_RAW, 253));
        socks[6] = must(make(net, SOCK_DGRAM, LEVEL_UDPLITE));
        bind_loopback(socks[6]);
        socks[7] = make(net, SOCK_DGRAM, LEVEL_ICMPV6);

        while (r.more(1)) {
            const u8 op = r.byte();
            const unsigned i = (op >> 3 & 7) % SOCKS;
            socket* s = socks[i];
            if (!s)
                continue;
            switch (op & 7) {
            case 0:
            case 1:
            case 4:
            case 5:
                option(s, op, r);
                break;
            case 2:
                send_one(s, i == 2 || i == 3, to1, r);
                break;
            default:
                read_one(s, op & 4, r);
                break;
            }
            if (rtnl_is_locked())
                fail("an option call left the RTNL held");
        }
    }

    for (socket* s : socks)
        if (s)
            sock_release(s);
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
    if (size < 1 || size > 4096)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
