// The netlink tests' fixture: netlink sockets made through the socket
// system calls with simulated user memory, a message builder, a fixture
// protocol (20) served by a kernel socket whose handler the test scripts,
// and readers for the answers.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <orvek/netlink.h>
#include <orvek/nlattr.h>

#include "../socket/sock_fixture.h"

namespace nltest {

using namespace orvek;
using socktest::SockTest;

constexpr int FIXTURE_PROTO = 20;

// The module names the kernel asked for, in order (each request fails).
std::vector<std::string>& module_requests();

// Memory as after long fragmentation, while one of these lives: the page
// allocator refuses every block of more than one page (sock_test.cpp wraps
// it).
inline bool single_pages_only = false;
struct fragmented_memory {
    fragmented_memory() { single_pages_only = true; }
    ~fragmented_memory() { single_pages_only = false; }
};

// A message under construction: header, payload, attributes.
struct msg_builder {
    std::vector<u8> b;
    explicit msg_builder(u16 type, u16 flags, u32 seq = 1, u32 pid = 0)
    {
        nlmsghdr h{16, type, flags, seq, pid};
        append(&h, sizeof(h));
    }
    void append(const void* p, size_t n)
    {
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
    }
    void pad()
    {
        while (b.size() % 4)
            b.push_back(0);
    }
    msg_builder& raw(const void* p, size_t n)
    {
        append(p, n);
        pad();
        fix();
        return *this;
    }
    msg_builder& attr(u16 type, const void* p, size_t n)
    {
        u16 h[2] = {u16(4 + n), type};
        append(h, 4);
        append(p, n);
        pad();
        fix();
        return *this;
    }
    msg_builder& u32a(u16 type, u32 v) { return attr(type, &v, 4); }
    msg_builder& str(u16 type, const char* s) { return attr(type, s, std::strlen(s) + 1); }
    void fix() { reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len = u32(b.size()); }
    nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(b.data()); }
};

// One received message, split into its header and payload.
struct nl_msg {
    nlmsghdr h;
    std::vector<u8> payload;
    int error() const
    {
        int e;
        std::memcpy(&e, payload.data(), 4);
        return e;
    }
};

// Parses the messages of one datagram.
inline std::vector<nl_msg> split(const std::vector<u8>& d)
{
    std::vector<nl_msg> out;
    size_t pos = 0;
    while (pos + 16 <= d.size()) {
        nl_msg m;
        std::memcpy(&m.h, d.data() + pos, 16);
        if (m.h.nlmsg_len < 16 || pos + m.h.nlmsg_len > d.size())
            break;
        m.payload.assign(d.begin() + long(pos) + 16, d.begin() + long(pos + m.h.nlmsg_len));
        out.push_back(m);
        pos += (m.h.nlmsg_len + 3) & ~3u;
    }
    return out;
}

// Attributes of a stream, by type (the last of each type wins), with
// their offsets from the start of the stream.
struct attr_view {
    u16 type;
    size_t off;
    std::vector<u8> data;
    u32 u32v() const
    {
        u32 v = 0;
        std::memcpy(&v, data.data(), std::min<size_t>(4, data.size()));
        return v;
    }
    std::string str() const { return std::string(reinterpret_cast<const char*>(data.data())); }
};
inline std::vector<attr_view> attrs(const u8* p, size_t n)
{
    std::vector<attr_view> out;
    size_t pos = 0;
    while (pos + 4 <= n) {
        u16 len, type;
        std::memcpy(&len, p + pos, 2);
        std::memcpy(&type, p + pos + 2, 2);
        if (len < 4 || pos + len > n)
            break;
        out.push_back({u16(type & NLA_TYPE_MASK), pos, std::vector<u8>(p + pos + 4, p + pos + len)});
        pos += (len + 3u) & ~3u;
    }
    return out;
}
inline const attr_view* find_attr(const std::vector<attr_view>& v, u16 type)
{
    for (const auto& a : v)
        if (a.type == type)
            return &a;
    return nullptr;
}
// On a temporary list: a copy.
inline std::optional<attr_view> find_attr(std::vector<attr_view>&& v, u16 type)
{
    for (const auto& a : v)
        if (a.type == type)
            return a;
    return std::nullopt;
}

// The fixture protocol's kernel socket and what its handler does.
struct fixture_proto {
    struct sock* ksk = nullptr;
    std::function<int(sk_buff*, nlmsghdr*, netlink_ext_ack*)> handler;
    std::vector<u16> seen_types;
    static fixture_proto& get()
    {
        static fixture_proto f;
        return f;
    }
    static int rcv_msg(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack)
    {
        get().seen_types.push_back(nlh->nlmsg_type);
        return get().handler ? get().handler(skb, nlh, extack) : 0;
    }
    static void input(sk_buff* skb) { netlink_rcv_skb(skb, rcv_msg); }
};

class NlTest : public SockTest {
protected:
    // User memory layout: addresses, then the option value, then buffers.
    static constexpr unsigned long ADDR = UMEM;
    static constexpr unsigned long LEN = UMEM + 64;
    static constexpr unsigned long OPT = UMEM + 128;
    static constexpr unsigned long BUF = UMEM + 4096;
    static constexpr size_t BUFSZ = 16 * 4096;

public:
    static constexpr unsigned long BUF_ADDR = BUF;

protected:

    void SetUp() override
    {
        SockTest::SetUp();
        fixture_proto& f = fixture_proto::get();
        f.handler = nullptr;
        f.seen_types.clear();
        if (!f.ksk) {
            netlink_kernel_cfg cfg{};
            cfg.input = fixture_proto::input;
            cfg.flags = NETLINK_CFG_NONROOT_RECV;
            cfg.groups = 40;
            f.ksk = __netlink_kernel_create(&init_net, FIXTURE_PROTO, nullptr, &cfg);
            ASSERT_NE(f.ksk, nullptr);
        }
    }

    int nl_socket(int protocol, int type = SOCK_RAW)
    {
        int fd = __sys_socket(AF_NETLINK, type, protocol);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    int bind(int fd, u32 pid, u32 groups, int len = sizeof(netlink_sockaddr), u16 family = AF_NETLINK)
    {
        netlink_sockaddr a{family, 0, pid, groups};
        put(ADDR, a);
        return __sys_bind(fd, reinterpret_cast<sockaddr __user*>(ADDR), len);
    }
    int connect(int fd, u32 pid, u32 groups, u16 family = AF_NETLINK)
    {
        netlink_sockaddr a{family, 0, pid, groups};
        put(ADDR, a);
        return __sys_connect(fd, reinterpret_cast<sockaddr __user*>(ADDR), sizeof(a));
    }
    netlink_sockaddr name(int fd, bool peer = false)
    {
        put(LEN, int(sizeof(netlink_sockaddr)));
        auto* a = reinterpret_cast<sockaddr __user*>(ADDR);
        auto* l = reinterpret_cast<int __user*>(LEN);
        EXPECT_EQ(peer ? __sys_getpeername(fd, a, l) : __sys_getsockname(fd, a, l), 0);
        EXPECT_EQ(get<int>(LEN), 12);
        return get<netlink_sockaddr>(ADDR);
    }
    u32 portid(int fd) { return name(fd).nl_pid; }
    // Sends bytes to (pid, groups), or to the connected peer with to = false.
    int send(int fd, const void* p, size_t n, u32 pid = 0, u32 groups = 0, bool to = true, unsigned flags = 0)
    {
        put_bytes(BUF, p, n);
        netlink_sockaddr a{AF_NETLINK, 0, pid, groups};
        put(ADDR, a);
        return __sys_sendto(fd, reinterpret_cast<void __user*>(BUF), n, flags,
                            to ? reinterpret_cast<sockaddr __user*>(ADDR) : nullptr, to ? int(sizeof(a)) : 0);
    }
    int send(int fd, msg_builder& m, u32 pid = 0) { return send(fd, m.b.data(), m.b.size(), pid); }
    // Receives one datagram (non-blocking); result in *out, the call's
    // return value returned.
    int recv(int fd, std::vector<u8>* out, size_t len = BUFSZ, unsigned flags = MSG_DONTWAIT,
             netlink_sockaddr* from = nullptr)
    {
        put(LEN, int(sizeof(netlink_sockaddr)));
        int r = __sys_recvfrom(fd, reinterpret_cast<void __user*>(BUF), len, flags,
                               reinterpret_cast<sockaddr __user*>(ADDR), reinterpret_cast<int __user*>(LEN));
        if (r >= 0 && out) {
            size_t got = std::min<size_t>(size_t(r), len);
            out->resize(got);
            EXPECT_EQ(copy_from_user(out->data(), reinterpret_cast<const void __user*>(BUF), got), 0u);
        }
        if (r >= 0 && from)
            *from = get<netlink_sockaddr>(ADDR);
        return r;
    }
    // Every message waiting on the socket.
    std::vector<nl_msg> drain(int fd)
    {
        std::vector<nl_msg> all;
        std::vector<u8> d;
        while (recv(fd, &d) >= 0)
            for (auto& m : split(d))
                all.push_back(m);
        return all;
    }
    int setopt(int fd, int opt, int val, int len = 4, int level = SOL_NETLINK)
    {
        put(OPT, val);
        return __sys_setsockopt(fd, level, opt, reinterpret_cast<char __user*>(OPT), len);
    }
    // Reads an option: the call's result; the value and length written.
    int getopt(int fd, int opt, int* val, int* len, int level = SOL_NETLINK)
    {
        put(LEN, *len);
        put(OPT, 0x5a5a5a5a);
        int r = __sys_getsockopt(fd, level, opt, reinterpret_cast<char __user*>(OPT), reinterpret_cast<int __user*>(LEN));
        *val = get<int>(OPT);
        *len = get<int>(LEN);
        return r;
    }
    static struct sock* sk(int fd) { return sk_of(fd); }

    // The sender credentials of SCM_CREDENTIALS, as the reader sees them.
    struct creds {
        u32 pid, uid, gid;
        bool operator==(const creds&) const = default;
    };
    static constexpr unsigned long MSG = UMEM + 512;
    static constexpr unsigned long IOV = UMEM + 576;
    static constexpr unsigned long CTL = UMEM + 640;
    static constexpr size_t CTL_SIZE = 256;
    // recvmsg with a control buffer of ctl_len bytes (0: none): the call's
    // result; the credentials when a SOL_SOCKET SCM_CREDENTIALS message
    // came, the sender's address and the returned message flags.
    int recv_creds(int fd, std::optional<creds>* got, netlink_sockaddr* from = nullptr, int* msg_flags = nullptr,
                   size_t ctl_len = CTL_SIZE)
    {
        put<u32>(IOV, u32(BUF));
        put<u32>(IOV + 4, u32(BUFSZ));
        user_msghdr m{};
        m.msg_name = u32(ADDR);
        m.msg_namelen = sizeof(netlink_sockaddr);
        m.msg_iov = u32(IOV);
        m.msg_iovlen = 1;
        m.msg_control = ctl_len ? u32(CTL) : 0;
        m.msg_controllen = u32(ctl_len);
        put(MSG, m);
        int r = int(__sys_recvmsg(fd, reinterpret_cast<user_msghdr __user*>(MSG), MSG_DONTWAIT));
        user_msghdr out = get<user_msghdr>(MSG);
        if (from)
            *from = get<netlink_sockaddr>(ADDR);
        if (msg_flags)
            *msg_flags = out.msg_flags;
        got->reset();
        for (size_t off = 0; r >= 0 && off + sizeof(cmsghdr) <= out.msg_controllen;) {
            cmsghdr h = get<cmsghdr>(CTL + off);
            if (h.cmsg_len < sizeof(cmsghdr))
                break;
            if (h.cmsg_level == SOL_SOCKET && h.cmsg_type == SCM_CREDENTIALS && h.cmsg_len == CMSG_LEN(12))
                *got = get<creds>(CTL + off + sizeof(cmsghdr));
            off += CMSG_ALIGN(h.cmsg_len);
        }
        return r;
    }
    // sendmsg of n bytes to (pid, groups) with one SCM_CREDENTIALS message
    // claiming c.
    int send_creds(int fd, const void* p, size_t n, u32 pid, u32 groups, const creds& c)
    {
        put_bytes(BUF, p, n);
        put<u32>(IOV, u32(BUF));
        put<u32>(IOV + 4, u32(n));
        netlink_sockaddr a{AF_NETLINK, 0, pid, groups};
        put(ADDR, a);
        cmsghdr h{u32(CMSG_LEN(12)), SOL_SOCKET, SCM_CREDENTIALS};
        put(CTL, h);
        put(CTL + sizeof(h), c);
        user_msghdr m{};
        m.msg_name = u32(ADDR);
        m.msg_namelen = sizeof(a);
        m.msg_iov = u32(IOV);
        m.msg_iovlen = 1;
        m.msg_control = u32(CTL);
        m.msg_controllen = u32(CMSG_SPACE(12));
        put(MSG, m);
        return int(__sys_sendmsg(fd, reinterpret_cast<user_msghdr __user*>(MSG), 0));
    }
};

}  // namespace nltest
