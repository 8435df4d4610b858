// A routing-netlink socket of the bridge tests, made in the kernel: requests
// sent as a user's would be (with extended acknowledgements), everything
// queued read back split into messages, multicast groups joined, and a
// reader for the attributes of a message.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/netlink_abi.h>
#include <orvek/nlattr.h>
#include <orvek/rtnetlink.h>
#include <orvek/sockptr.h>

namespace brtest {

using namespace orvek;

// One attribute of a stream: its type (flags removed), whether it was
// flagged nested, and its payload.
struct nl_attr {
    u16 type;
    bool nested;
    std::vector<u8> data;
    // Payloads shorter than four bytes fill only the first bytes of the zeroed value, and an empty
    // one reads as 0. The memcpy also means the payload needs no particular alignment.
    u32 u32v() const
    {
        u32 v = 0;
        std::memcpy(&v, data.data(), std::min<size_t>(4, data.size()));
        return v;
    }
    u8 u8v() const { return data.empty() ? 0 : data[0]; }
    u16 u16v() const
    {
        u16 v = 0;
        std::memcpy(&v, data.data(), std::min<size_t>(2, data.size()));
        return v;
    }
};
// Splits a run of attributes in order and stops at the first malformed one, so the caller gets
// those read before it and no error.
inline std::vector<nl_attr> nl_attrs(const u8* p, size_t n)
{
    std::vector<nl_attr> out;
    size_t pos = 0;
    while (pos + 4 <= n) {
        u16 len, type;
        std::memcpy(&len, p + pos, 2);
        std::memcpy(&type, p + pos + 2, 2);
        // The length covers the 4-byte header. Below 4 the payload range would run backwards, and
        // a length of 0 would never advance pos.
        if (len < 4 || pos + len > n)
            break;
        out.push_back({u16(type & NLA_TYPE_MASK), bool(type & NLA_F_NESTED),
                       std::vector<u8>(p + pos + 4, p + pos + len)});
        // The length leaves out the padding, so a length of 5 advances by 8. Padding missing after
        // the last attribute only takes pos past n, which ends the loop.
        pos += (len + 3u) & ~3u;
    }
    return out;
}
// A skip beyond the end gives an empty list; without the check the size subtraction would wrap to
// a huge count.
inline std::vector<nl_attr> nl_attrs(const std::vector<u8>& d, size_t skip = 0)
{
    return d.size() < skip ? std::vector<nl_attr>{} : nl_attrs(d.data() + skip, d.size() - skip);
}
// Returns the first match, or null if there is none. The pointer is into v, so it lasts only as
// long as v is neither changed nor destroyed.
inline const nl_attr* nl_find(const std::vector<nl_attr>& v, u16 type)
{
    for (const auto& a : v)
        if (a.type == type)
            return &a;
    return nullptr;
}

// A message under construction.
struct nl_builder {
    std::vector<u8> b;
    nl_builder(u16 type, u16 flags)
    {
        // The length of 16 is the bare header; put() and attr() rewrite it as the buffer grows.
        // Each request carries sequence number 1.
        nlmsghdr h{16, type, u16(NLM_F_REQUEST | flags), 1, 0};
        put(&h, 16);
    }
    // Appends raw bytes, such as the fixed header of a request. The padding is counted in
    // nlmsg_len, so whatever follows starts on a 4-byte boundary.
    void put(const void* p, size_t n)
    {
        const u8* c = static_cast<const u8*>(p);
        b.insert(b.end(), c, c + n);
        while (b.size() % 4)
            b.push_back(0);
        // The header is looked up anew through data() because the inserts may have moved the
        // buffer.
        reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len = u32(b.size());
    }
    // An attribute; returns its offset for nests.
    size_t attr(u16 type, const void* p, size_t n)
    {
        const size_t at = b.size();
        // Unlike nlmsg_len, the attribute's own length excludes padding: a one-byte payload is
        // recorded as 5 while the buffer grows by 8. The type is written as passed, so a nested
        // flag must come from the caller.
        u16 h[2] = {u16(4 + n), type};
        b.insert(b.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        b.insert(b.end(), static_cast<const u8*>(p), static_cast<const u8*>(p) + n);
        while (b.size() % 4)
            b.push_back(0);
        reinterpret_cast<nlmsghdr*>(b.data())->nlmsg_len = u32(b.size());
        return at;
    }
    // Opens a nest as an attribute without payload. Its length stays 4 until end() is called with
    // the returned offset.
    size_t nest(u16 type) { return attr(type, nullptr, 0); }
    // Closes a nest over everything appended since it was opened: with the nest at 16 and one u32
    // attribute inside, the length becomes 4 + 8 = 12. An outer nest must be ended after its last
    // content is added.
    void end(size_t at)
    {
        u16 len = u16(b.size() - at);
        std::memcpy(b.data() + at, &len, 2);
    }
};

struct nl_message {
    nlmsghdr h;
    std::vector<u8> payload;
    int error() const
    {
        // Starts at 1, which is neither success nor a negative error code, so a truncated payload
        // can't pass for an acknowledgement.
        int e = 1;
        if (payload.size() >= 4)
            std::memcpy(&e, payload.data(), 4);
        return e;
    }
};

class route_socket {
public:
    // The groups argument is a bit mask, built with nl_group_bit(), and reaches groups 1 to 32
    // only; higher ones need join().
    explicit route_socket(u32 groups = 0)
    {
        EXPECT_EQ(sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &sock_), 0);
        netlink_sockaddr a = {AF_NETLINK, 0, 0, groups};
        EXPECT_EQ(kernel_bind(sock_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        int one = 1;
        // Without this option the acknowledgements carry no attributes, and ask() would return an
        // empty message.
        EXPECT_EQ(do_sock_setsockopt(sock_, false, SOL_NETLINK, NETLINK_EXT_ACK, KERNEL_SOCKPTR(&one), 4), 0);
    }
    ~route_socket() { sock_release(sock_); }
    // Joins a multicast group of any number.
    void join(int group)
    {
        EXPECT_EQ(do_sock_setsockopt(sock_, false, SOL_NETLINK, NETLINK_ADD_MEMBERSHIP, KERNEL_SOCKPTR(&group), 4), 0);
    }
    // The destructor releases the socket, so a copy would release it a second time.
    route_socket(const route_socket&) = delete;
    void send(const nl_builder& m)
    {
        kvec v = {const_cast<u8*>(m.b.data()), m.b.size()};
        msghdr msg{};
        // Port 0 addresses the kernel itself.
        netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
        msg.msg_name = &to;
        msg.msg_namelen = sizeof(to);
        EXPECT_EQ(kernel_sendmsg(sock_, &msg, &v, 1, m.b.size()), int(m.b.size()));
    }
    // Every message waiting, each datagram read with a buffer of len.
    std::vector<nl_message> take(size_t len = 65536)
    {
        std::vector<nl_message> out;
        std::vector<u8> buf(len);
        for (;;) {
            kvec v = {buf.data(), buf.size()};
            msghdr m{};
            int n = kernel_recvmsg(sock_, &m, &v, 1, buf.size(), MSG_DONTWAIT);
            if (n < 0)
                break;
            size_t pos = 0;
            while (pos + 16 <= size_t(n)) {
                nl_message msg;
                std::memcpy(&msg.h, buf.data() + pos, 16);
                // Drops the rest of the datagram when a message claims more than was read, as
                // happens to one cut short by a small len.
                if (msg.h.nlmsg_len < 16 || pos + msg.h.nlmsg_len > size_t(n))
                    break;
                msg.payload.assign(buf.begin() + long(pos) + 16, buf.begin() + long(pos + msg.h.nlmsg_len));
                out.push_back(msg);
                pos += (msg.h.nlmsg_len + 3) & ~3u;
            }
        }
        return out;
    }
    // Sends a request and returns its acknowledgement's error and extended
    // message; other messages are kept for take().
    std::pair<int, std::string> ask(const nl_builder& m)
    {
        // The take() below drains the whole queue, so notifications that were waiting before the
        // request are moved to kept_ as well.
        send(m);
        // The error stays 1 if no acknowledgement arrives, which matches neither success nor an
        // error code.
        std::pair<int, std::string> r{1, ""};
        for (auto& msg : take()) {
            if (msg.h.nlmsg_type != NLMSG_ERROR) {
                // These are handed out by kept(); take() reads only what is still queued on the
                // socket.
                kept_.push_back(msg);
                continue;
            }
            r.first = msg.error();
            const u32 len = reinterpret_cast<const nlmsghdr*>(msg.payload.data() + 4)->nlmsg_len;
            // The attributes follow the error code and the echoed request. For a 32-byte request
            // they start at 4 + 32 = 36, or at 4 + 16 = 20 when the echo was capped to its header.
            size_t off = 4 + ((msg.h.nlmsg_flags & NLM_F_CAPPED) ? 16 : ((len + 3) & ~3u));
            if (off < msg.payload.size()) {
                auto v = nl_attrs(msg.payload, off);
                if (auto* t = nl_find(v, NLMSGERR_ATTR_MSG))
                    r.second = reinterpret_cast<const char*>(t->data.data());
            }
        }
        return r;
    }
    // Hands over the messages ask() set aside and empties the store, so each is returned once.
    std::vector<nl_message> kept()
    {
        std::vector<nl_message> k;
        k.swap(kept_);
        return k;
    }
    socket* sock() { return sock_; }

private:
    socket* sock_ = nullptr;
    std::vector<nl_message> kept_;
};

// The bit of a multicast group in a bind mask.
constexpr u32 nl_group_bit(u32 group) { return 1u << (group - 1); }

}  // namespace brtest
