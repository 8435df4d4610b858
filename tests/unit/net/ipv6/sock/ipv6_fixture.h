// The AF_INET6 tests' base: the socket tests' user memory and calls, three
// test transports registered in the family's switch (a datagram one with
// protocol 17 laid out as a UDP socket, a stream one with protocol 6, and a
// raw wildcard), IPv6 socket addresses in user memory, and the tables the
// wraps answer the address, route and control-message calls from.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/capability_abi.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/inet_sock.h>
#include <orvek/ip6_fib.h>
#include <orvek/ipv6.h>
#include <orvek/ipv6_sock.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>
#include <orvek/udp.h>

#include "af_inet6_internal.h"
#include "sock_fixture.h"
#include "support/as_caller.h"

namespace ip6test {

using namespace orvek;
using socktest::module_requests;

inline in6_addr a6(const char* text)
{
    in6_addr a{};
    EXPECT_EQ(in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// The user and group of nobody.
inline const kuid_t NOBODY = 65534;
inline const kgid_t NOGROUP = 65534;

// ---- What the wraps answer ----

// The addresses the host is told it has: (address, device index; 0 for
// any device) with their flags.
struct local_addr {
    in6_addr addr;
    int ifindex;
    u32 flags;
};
// One route the anycast code asked for, and what became of it.
struct fake_route_log {
    std::vector<std::string> calls;  // "alloc", "ins", "del", "join", "leave", "free"
};
struct world {
    std::vector<local_addr> addrs;
    std::map<int, std::vector<std::pair<in6_addr, int>>> prefixes;  // ifindex -> (prefix, length)
    fake_route_log routes;
    int f6i_alloc_error = 0;
    int send_ctl_error = 0;
    int send_ctl_calls = 0;
    // The control messages' options handed to the parser fill this many
    // unfragmentable and fragmentable bytes.
    u16 send_ctl_nflen = 0;
    u16 send_ctl_flen = 0;
};
inline world& wld()
{
    static world w;
    return w;
}

// The allocation that fails: -1 none, else after this many more succeed
// (the allocator's entry points are wrapped).
inline int& alloc_fail_in()
{
    static int n = -1;
    return n;
}

// ---- The test transports ----

// A datagram socket as UDP lays it out, with the IPv6 part behind.
struct t6_udp_sock {
    udp_sock udp;
    ipv6_sock_info inet6;
};
struct t6_sock {
    inet_sock inet;
    ipv6_sock_info inet6;
};

struct t6_control {
    int get_port_error = 0;
    u16 next_port = 40000;
    int hashed = 0;
    int unhashed = 0;
};
inline t6_control& t6ctl()
{
    static t6_control c;
    return c;
}

inline int t6_get_port(struct sock* sk, unsigned short snum)
{
    if (t6ctl().get_port_error)
        return t6ctl().get_port_error;
    sk->sk_num = snum ? snum : t6ctl().next_port++;
    return 0;
}
inline int t6_hash(struct sock*)
{
    t6ctl().hashed++;
    return 0;
}
inline void t6_unhash(struct sock*) { t6ctl().unhashed++; }
// A raw socket leaves the router-alert chain as it closes, as the raw
// transport's does.
inline void t6_close(struct sock* sk, long)
{
    if (sk->sk_type == SOCK_RAW)
        ip6_ra_control(sk, -1);
    sk_common_release(sk);
}
inline int t6_setsockopt(struct sock* sk, int level, int optname, sockptr_t optval, unsigned int optlen)
{
    return ipv6_setsockopt(sk, level, optname, optval, optlen);
}
inline int t6_getsockopt(struct sock* sk, int level, int optname, char __user* optval, int __user* optlen)
{
    return ipv6_getsockopt(sk, level, optname, optval, optlen);
}
inline int t6_ioctl(struct sock*, int cmd, int* karg)
{
    *karg = cmd;
    return cmd == 0x1234 ? 0 : -ENOIOCTLCMD;
}
inline int t6_recvmsg(struct sock*, msghdr*, size_t, int, int* addr_len)
{
    *addr_len = int(sizeof(sockaddr_in6));
    return 0;
}

inline proto make_t6_proto(const char* name, unsigned obj_size, unsigned offset, bool raw)
{
    proto p{};
    p.close = t6_close;
    p.setsockopt = t6_setsockopt;
    p.getsockopt = t6_getsockopt;
    p.recvmsg = t6_recvmsg;
    p.get_port = t6_get_port;
    if (raw) {
        p.hash = t6_hash;
        p.unhash = t6_unhash;
        p.ioctl = t6_ioctl;
    }
    p.obj_size = obj_size;
    p.inet6_info_offset = offset;
    std::strncpy(p.name, name, sizeof(p.name) - 1);
    return p;
}

// Where the IPv6 part lies in a socket of type T.
template <typename T>
unsigned inet6_part_offset()
{
    alignas(T) static unsigned char probe[sizeof(T)];
    T* t = reinterpret_cast<T*>(probe);
    return unsigned(reinterpret_cast<unsigned char*>(&t->inet6) - probe);
}

inline proto t6_udp_proto = make_t6_proto("T6UDP", sizeof(t6_udp_sock), inet6_part_offset<t6_udp_sock>(), false);
inline proto t6_stream_proto = make_t6_proto("T6TCP", sizeof(t6_sock), inet6_part_offset<t6_sock>(), false);
inline proto t6_raw_proto = make_t6_proto("T6RAW", sizeof(t6_sock), inet6_part_offset<t6_sock>(), true);

inline inet_protosw t6_udp_entry = {
    .type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &t6_udp_proto, .ops = &inet6_dgram_sockops,
    .flags = INET_PROTOSW_PERMANENT};
inline inet_protosw t6_stream_entry = {
    .type = SOCK_STREAM, .protocol = IPPROTO_TCP, .prot = &t6_stream_proto, .ops = &inet6_stream_sockops,
    .flags = INET_PROTOSW_PERMANENT | INET_PROTOSW_ICSK};
inline inet_protosw t6_raw_entry = {
    .type = SOCK_RAW, .protocol = IPPROTO_IP, .prot = &t6_raw_proto, .ops = &inet6_dgram_sockops,
    .flags = INET_PROTOSW_REUSE};

// Registers the protocols once and the switch entries whenever the lists
// have been emptied (the start-up tests run inet6_init again).
inline void t6_register()
{
    static bool protos = false;
    if (!protos) {
        ASSERT_EQ(proto_register(&t6_udp_proto, 1), 0);
        ASSERT_EQ(proto_register(&t6_stream_proto, 1), 0);
        ASSERT_EQ(proto_register(&t6_raw_proto, 1), 0);
        protos = true;
    }
    if (list_empty(&inet6_protosw_table[SOCK_DGRAM])) {
        ASSERT_EQ(inet6_register_protosw(&t6_udp_entry), 0);
        ASSERT_EQ(inet6_register_protosw(&t6_stream_entry), 0);
        ASSERT_EQ(inet6_register_protosw(&t6_raw_entry), 0);
    }
}

// A second link for sockets bound to a device: registered, up.
struct link6 {
    net_device* dev;
    inet6_dev* idev = nullptr;
    link6();
    ~link6();
    int ifindex() const { return dev->ifindex; }
    // Gives the device IPv6 state of the tests' own making.
    inet6_dev* give_idev(bool forwarding = false);
};

class Ip6Test : public socktest::SockTest {
protected:
    void SetUp() override
    {
        socktest::SockTest::SetUp();
        t6_register();
        t6ctl() = t6_control{};
        wld() = world{};
        rtnl_lock();
        net_device* lo = init_net.loopback_dev;
        if (lo && !(lo->flags & IFF_UP)) {
            EXPECT_EQ(dev_change_flags(lo, lo->flags | IFF_UP, nullptr), 0);
        }
        rtnl_unlock();
    }
    void TearDown() override
    {
        socktest::SockTest::TearDown();
        init_net.ipv6.sysctl_bindv6only = 0;
        init_net.ipv6.sysctl_ip_nonlocal_bind = 0;
        init_net.ipv4.sysctl_ip_prot_sock = INET_DEFAULT_UNPRIVILEGED_PORT_START;
    }

    static constexpr unsigned long ADDR = UMEM + 0x100;
    static constexpr unsigned long ADDRLEN = UMEM + 0x200;
    static constexpr unsigned long OPT = UMEM + 0x300;
    static constexpr unsigned long OPTLEN = UMEM + 0x2000;

    int socket6(int type = SOCK_DGRAM, int protocol = 0)
    {
        int fd = int(call(sys_socket, {unsigned(AF_INET6), unsigned(type), unsigned(protocol)}));
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    static void put_sin6(const in6_addr& addr, unsigned port, u32 scope = 0, u16 family = AF_INET6)
    {
        sockaddr_in6 sin6{};
        sin6.sin6_family = family;
        sin6.sin6_port = cpu_to_be16(u16(port));
        sin6.sin6_addr = addr;
        sin6.sin6_scope_id = scope;
        put(ADDR, sin6);
    }
    int bind6(int fd, const in6_addr& addr, unsigned port = 0, u32 scope = 0, int len = sizeof(sockaddr_in6),
              u16 family = AF_INET6)
    {
        put_sin6(addr, port, scope, family);
        return int(call(sys_bind, {unsigned(fd), ADDR, unsigned(len)}));
    }
    int name6(int fd, sockaddr_in6* out, bool peer = false)
    {
        put<int>(ADDRLEN, int(sizeof(sockaddr_in6)));
        int r = int(call(peer ? sys_getpeername : sys_getsockname, {unsigned(fd), ADDR, ADDRLEN}));
        if (r == 0)
            *out = get<sockaddr_in6>(ADDR);
        return r;
    }
    // setsockopt with len bytes of value at OPT.
    int setopt(int fd, int level, int name, const void* value, unsigned len)
    {
        if (len)
            put_bytes(OPT, value, len);
        return int(call(sys_setsockopt, {unsigned(fd), unsigned(level), unsigned(name), OPT, len}));
    }
    int setopt_int(int fd, int name, int value, unsigned len = 4) { return setopt(fd, SOL_IPV6, name, &value, len); }
    // getsockopt with a buffer of len bytes: the result, the length written
    // back and the bytes.
    int getopt(int fd, int level, int name, int len, int* outlen, std::string* bytes = nullptr)
    {
        put<int>(OPTLEN, len);
        int r = int(call(sys_getsockopt, {unsigned(fd), unsigned(level), unsigned(name), OPT, OPTLEN}));
        *outlen = get<int>(OPTLEN);
        if (bytes && r == 0 && *outlen > 0)
            *bytes = get_str(OPT, size_t(*outlen));
        return r;
    }
    int getopt_int(int fd, int name, int* value)
    {
        int len;
        std::string b;
        int r = getopt(fd, SOL_IPV6, name, 4, &len, &b);
        if (r == 0) {
            EXPECT_EQ(len, 4);
            std::memcpy(value, b.data(), 4);
        }
        return r;
    }
    static ipv6_sock_info* np_of(struct sock* sk) { return inet6_sk_part(sk); }

    static constexpr unsigned long PATH = UMEM + 0x4000;
    static constexpr unsigned long DATA = UMEM + 0x5000;  // 4096 bytes
    // The text of a /proc file as a process reads it (procfs mounted on
    // first use).
    std::string read_proc(const char* path)
    {
        put_bytes(PATH, "/proc", 6);
        call(sys_mkdir, {PATH, 0555});
        put_bytes(PATH + 16, "proc", 5);
        long r = call(sys_mount, {PATH + 16, PATH, PATH + 16, 0, 0});
        EXPECT_TRUE(r == 0 || r == -EBUSY) << r;
        put_bytes(PATH, path, __builtin_strlen(path) + 1);
        long fd = call(sys_open, {PATH, O_RDONLY, 0});
        EXPECT_GE(fd, 0) << path;
        if (fd < 0)
            return "";
        std::string out;
        for (;;) {
            long n = call(sys_read, {unsigned(fd), DATA, 4096});
            if (n <= 0)
                break;
            out += get_str(DATA, size_t(n));
        }
        close_fd(unsigned(fd));
        return out;
    }
};

}  // namespace ip6test
