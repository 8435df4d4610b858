// Socket diagnostics: requests to the NETLINK_SOCK_DIAG kernel socket with
// and without a family handler, the registry's rules, the reply helpers,
// the destroy permission, and the broadcast of destroyed TCP and UDP sockets
// to the listeners of their groups.
#include <atomic>
#include <map>

#include <orvek/capability.h>
#include <orvek/delay.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/net.h>
#include <orvek/netlink_abi.h>
#include <orvek/sock_diag.h>

#include "support/as_caller.h"
#include "nl_fixture.h"

namespace nltest {
namespace {

using test_support::as_caller;

// A handler for one family whose operations the test scripts.
struct test_handler {
    sock_diag_handler h{};
    static inline int dumps, infos;
    static int dump(sk_buff* skb, nlmsghdr* nlh)
    {
        dumps++;
        // One reply of type 20 carrying the request's protocol byte.
        u8 proto = static_cast<const u8*>(nlmsg_data(nlh))[1];
        sk_buff* r = nlmsg_new(8, GFP_KERNEL);
        nlmsghdr* rh = nlmsg_put(r, NETLINK_CB(skb).portid, nlh->nlmsg_seq, SOCK_DIAG_BY_FAMILY, 4, 0);
        std::memset(nlmsg_data(rh), proto, 4);
        nlmsg_end(r, rh);
        return nlmsg_unicast(sock_diag_nlsk(sock_net(skb->sk)), r, NETLINK_CB(skb).portid);
    }
    static int get_info(sk_buff* skb, struct sock* sk)
    {
        infos++;
        nlmsghdr* rh = nlmsg_put(skb, 0, 0, SOCK_DIAG_BY_FAMILY, 4, 0);
        if (!rh)
            return -EMSGSIZE;
        u32 proto = sk->sk_protocol;
        std::memcpy(nlmsg_data(rh), &proto, 4);
        nlmsg_end(skb, rh);
        return 0;
    }
    explicit test_handler(u8 family)
    {
        h.family = family;
        h.dump = dump;
        h.get_info = get_info;
        dumps = infos = 0;
    }
};

class SockDiag : public NlTest {
protected:
    int diag = -1;
    void SetUp() override
    {
        NlTest::SetUp();
        module_requests().clear();
        diag = nl_socket(NETLINK_SOCK_DIAG);
        ASSERT_GE(diag, 0);
    }
    // The error of the ack to one request (0 for success).
    int request(u16 type, const std::vector<u8>& payload, std::vector<nl_msg>* replies = nullptr)
    {
        msg_builder m(type, NLM_F_REQUEST | NLM_F_ACK, 7);
        if (!payload.empty())
            m.raw(payload.data(), payload.size());
        // A payload shorter than its padding keeps its own length.
        m.hdr()->nlmsg_len = u32(16 + payload.size());
        EXPECT_EQ(send(diag, m.b.data(), m.b.size()), int(m.b.size()));
        auto all = drain(diag);
        int err = 1;
        for (auto& a : all) {
            if (a.h.nlmsg_type == NLMSG_ERROR)
                err = a.error();
            else if (replies)
                replies->push_back(a);
        }
        return err;
    }
};

TEST_F(SockDiag, RequestsWithoutHandlers)
{
    struct {
        u16 type;
        std::vector<u8> payload;
        int err;
        const char* module;  // the module asked for, or null
    } cases[] = {
        // AF_UNIX is registered, so its handler is asked for.
        {SOCK_DIAG_BY_FAMILY, {1, 0}, -ENOENT, "net-pf-16-proto-4-type-1"},
        {SOCK_DIAG_DESTROY, {1, 0}, -ENOENT, "net-pf-16-proto-4-type-1"},
        // AF_INET is registered too: its handler is asked for.
        {SOCK_DIAG_BY_FAMILY, {2, 6}, -ENOENT, "net-pf-16-proto-4-type-2"},
        {SOCK_DIAG_BY_FAMILY, {46, 0}, -EINVAL, nullptr},
        {SOCK_DIAG_BY_FAMILY, {1}, -EINVAL, nullptr},
        {TCPDIAG_GETSOCK, {2, 6}, -EOPNOTSUPP, "net-pf-16-proto-4-type-2"},
        {22, {1, 0}, -EINVAL, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.type << " " << c.payload.size());
        module_requests().clear();
        EXPECT_EQ(request(c.type, c.payload), c.err);
        if (c.module)
            EXPECT_EQ(module_requests(), std::vector<std::string>{c.module});
        else
            EXPECT_TRUE(module_requests().empty());
    }
}

// A protocol's handler is asked for only when IPv4 has that protocol.
TEST_F(SockDiag, ProtocolHandlerIsAskedForOnlyForKnownIpv4Protocols)
{
    module_requests().clear();
    sock_load_diag_module(AF_INET, 6);
    EXPECT_EQ(module_requests(), std::vector<std::string>{"net-pf-16-proto-4-type-2-6"});
    module_requests().clear();
    EXPECT_EQ(sock_load_diag_module(AF_INET, 200), -ENOENT);
    EXPECT_TRUE(module_requests().empty());
    // Past the table, and in other families, the request goes out.
    sock_load_diag_module(AF_INET, 255);
    sock_load_diag_module(AF_INET6, 200);
    EXPECT_EQ(module_requests(), (std::vector<std::string>{"net-pf-16-proto-4-type-2-255", "net-pf-16-proto-4-type-10-200"}));
}

TEST_F(SockDiag, RegisteredHandlerServesItsFamily)
{
    test_handler t(1);
    EXPECT_EQ(sock_diag_register(&t.h), 0);
    test_handler other(1);
    EXPECT_EQ(sock_diag_register(&other.h), -EBUSY);
    test_handler too_high(46);
    EXPECT_EQ(sock_diag_register(&too_high.h), -EINVAL);
    std::vector<nl_msg> replies;
    EXPECT_EQ(request(SOCK_DIAG_BY_FAMILY, {1, 9}, &replies), 0);
    EXPECT_EQ(test_handler::dumps, 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].payload[0], 9);
    EXPECT_TRUE(module_requests().empty());
    // No destroy operation.
    EXPECT_EQ(request(SOCK_DIAG_DESTROY, {1, 0}), -EOPNOTSUPP);
    sock_diag_unregister(&t.h);
    EXPECT_EQ(request(SOCK_DIAG_BY_FAMILY, {1, 0}), -ENOENT);
}

TEST_F(SockDiag, CookiesMemoryAndFilterAttributes)
{
    int fd = nl_socket(NETLINK_USERSOCK);
    struct sock* sk = sock_from_file(fget(unsigned(fd)))->sk;
    fput(sk->sk_socket->file);
    const u32 none[2] = {INET_DIAG_NOCOOKIE, INET_DIAG_NOCOOKIE};
    EXPECT_EQ(sock_diag_check_cookie(sk, none), 0);
    u32 saved[2];
    sock_diag_save_cookie(sk, saved);
    EXPECT_EQ(u64(saved[1]) << 32 | saved[0], sock_gen_cookie(sk));
    EXPECT_EQ(sock_diag_check_cookie(sk, saved), 0);
    u32 wrong[2] = {saved[0] ^ 1, saved[1]};
    EXPECT_EQ(sock_diag_check_cookie(sk, wrong), -ESTALE);
    wrong[0] = saved[0];
    wrong[1] = saved[1] ^ 1;
    EXPECT_EQ(sock_diag_check_cookie(sk, wrong), -ESTALE);

    sk_buff* skb = alloc_skb(256, GFP_KERNEL);
    ASSERT_EQ(sock_diag_put_meminfo(sk, skb, 4), 0);
    ASSERT_EQ(sock_diag_put_filterinfo(false, sk, skb, 5), 0);
    ASSERT_EQ(sock_diag_put_filterinfo(true, sk, skb, 6), 0);
    auto a = attrs(skb->data, skb->len);
    ASSERT_EQ(a.size(), 2u);  // no filter: nothing for type 6
    EXPECT_EQ(a[0].type, 4);
    EXPECT_EQ(a[0].data.size(), 36u);
    u32 mem[SK_MEMINFO_VARS];
    sk_get_meminfo(sk, mem);
    EXPECT_EQ(std::memcmp(a[0].data.data(), mem, 36), 0);
    EXPECT_EQ(a[1].type, 5);
    EXPECT_TRUE(a[1].data.empty());
    // The reply full: -EMSGSIZE.
    sk_buff* small = alloc_skb(64, GFP_KERNEL);
    skb_put(small, skb_tailroom(small) - 36);  // room for the counters, not the header
    EXPECT_EQ(sock_diag_put_meminfo(sk, small, 4), -EMSGSIZE);
    kfree_skb(small);
    kfree_skb(skb);
}

TEST_F(SockDiag, DestroyNeedsTheCapabilityAndAnOperation)
{
    int fd = nl_socket(NETLINK_USERSOCK);
    struct sock* sk = sock_from_file(fget(unsigned(fd)))->sk;
    fput(sk->sk_socket->file);
    {
        as_caller user(1000, 1000, 0);
        EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), -EPERM);
    }
    EXPECT_EQ(sock_diag_destroy(sk, ECONNABORTED), -EOPNOTSUPP);
}

TEST_F(SockDiag, DestroyedTcpSocketIsAnnouncedToItsGroup)
{
    test_handler t(AF_INET);
    ASSERT_EQ(sock_diag_register(&t.h), 0);
    // A listener of IPv4 TCP destructions (group 1) and one of UDP (2).
    int tcp = nl_socket(NETLINK_SOCK_DIAG), udp = nl_socket(NETLINK_SOCK_DIAG);
    ASSERT_EQ(bind(tcp, 0, 1u << 0), 0);
    ASSERT_EQ(bind(udp, 0, 1u << 1), 0);
    struct sock* sk = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &socktest::tdgram_proto, 0);
    ASSERT_NE(sk, nullptr);
    sk->sk_type = SOCK_STREAM;
    sk->sk_protocol = 6;
    EXPECT_EQ(sock_diag_destroy_group(sk), SKNLGRP_INET_TCP_DESTROY);
    EXPECT_TRUE(sock_diag_has_destroy_listeners(sk));
    sk_free(sk);
    std::vector<nl_msg> got;
    for (int i = 0; i < 1000 && got.empty(); ++i) {
        msleep(1);
        got = drain(tcp);
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].h.nlmsg_type, SOCK_DIAG_BY_FAMILY);
    u32 proto;
    std::memcpy(&proto, got[0].payload.data(), 4);
    EXPECT_EQ(proto, 6u);
    EXPECT_EQ(test_handler::infos, 1);
    EXPECT_TRUE(drain(udp).empty());
    sock_diag_unregister(&t.h);

    // A raw socket and other families are in no group.
    struct sock* raw = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &socktest::tdgram_proto, 0);
    raw->sk_type = SOCK_RAW;
    raw->sk_protocol = 6;
    EXPECT_EQ(sock_diag_destroy_group(raw), SKNLGRP_NONE);
    EXPECT_FALSE(sock_diag_has_destroy_listeners(raw));
    raw->sk_family = AF_INET6;
    raw->sk_type = SOCK_DGRAM;
    raw->sk_protocol = 17;
    EXPECT_EQ(sock_diag_destroy_group(raw), SKNLGRP_INET6_UDP_DESTROY);
    raw->sk_family = AF_UNIX;
    EXPECT_EQ(sock_diag_destroy_group(raw), SKNLGRP_NONE);
    sk_free(raw);
}

// An IPv4 UDP handler that describes a socket by family, protocol and
// cookie, and records when each socket was described and destructed. Its
// get-info operation can be held until the test opens the gate, so that the
// test sees the state while a broadcast is queued.
struct udp_handler {
    sock_diag_handler h{};
    static inline std::atomic<bool> gate{true};
    static inline std::atomic<int> events, ndestructed;
    static inline std::map<const struct sock*, int> described, destructed;
    static int get_info(sk_buff* skb, struct sock* sk)
    {
        for (int i = 0; i < 5000 && !gate.load(); ++i)
            msleep(1);
        nlmsghdr* rh = nlmsg_put(skb, 0, 0, SOCK_DIAG_BY_FAMILY, 12, 0);
        if (!rh)
            return -EMSGSIZE;
        u8* d = static_cast<u8*>(nlmsg_data(rh));
        std::memset(d, 0, 12);
        d[0] = sk->sk_family;
        d[1] = u8(sk->sk_protocol);
        sock_diag_save_cookie(sk, reinterpret_cast<u32*>(d + 4));
        nlmsg_end(skb, rh);
        described[sk] = ++events;
        return 0;
    }
    static void destruct(struct sock* sk)
    {
        destructed[sk] = ++events;
        ++ndestructed;
    }
    udp_handler()
    {
        h.family = AF_INET;
        h.get_info = get_info;
        events = 0;
        ndestructed = 0;
        described.clear();
        destructed.clear();
    }
};

TEST_F(SockDiag, ClosedUdpSocketsAreAnnouncedOneMessageEachBeforeTheyAreFreed)
{
    udp_handler t;
    ASSERT_EQ(sock_diag_register(&t.h), 0);
    // A listener of IPv4 UDP destructions (group 2) and one of TCP (1).
    int udp = nl_socket(NETLINK_SOCK_DIAG), tcp = nl_socket(NETLINK_SOCK_DIAG);
    ASSERT_EQ(bind(udp, 0, 1u << 1), 0);
    ASSERT_EQ(bind(tcp, 0, 1u << 0), 0);
    constexpr int N = 3;
    struct sock* socks[N];
    u64 cookies[N];
    for (int i = 0; i < N; ++i) {
        socks[i] = sk_alloc(&init_net, AF_INET, GFP_KERNEL, &socktest::tdgram_proto, 0);
        ASSERT_NE(socks[i], nullptr);
        socks[i]->sk_type = SOCK_DGRAM;
        socks[i]->sk_protocol = 17;
        socks[i]->sk_destruct = udp_handler::destruct;
        u32 c[2];
        sock_diag_save_cookie(socks[i], c);
        cookies[i] = u64(c[1]) << 32 | c[0];
        ASSERT_EQ(sock_diag_destroy_group(socks[i]), SKNLGRP_INET_UDP_DESTROY);
        ASSERT_TRUE(sock_diag_has_destroy_listeners(socks[i]));
    }
    // Closed while the handler is held: none is destructed yet.
    udp_handler::gate = false;
    for (struct sock* sk : socks)
        sk_free(sk);
    msleep(20);
    EXPECT_EQ(udp_handler::ndestructed.load(), 0);
    EXPECT_TRUE(drain(udp).empty());
    udp_handler::gate = true;

    std::vector<nl_msg> got;
    for (int i = 0; i < 2000 && (got.size() < N || udp_handler::ndestructed.load() < N); ++i) {
        msleep(1);
        for (auto& m : drain(udp))
            got.push_back(m);
    }
    msleep(10);
    for (auto& m : drain(udp))
        got.push_back(m);
    // One message per socket, naming it; none to the TCP group.
    ASSERT_EQ(got.size(), size_t(N));
    std::vector<bool> seen(N);
    for (auto& m : got) {
        EXPECT_EQ(m.h.nlmsg_type, SOCK_DIAG_BY_FAMILY);
        ASSERT_GE(m.payload.size(), 12u);
        EXPECT_EQ(m.payload[0], AF_INET);
        EXPECT_EQ(m.payload[1], 17);
        u32 c[2];
        std::memcpy(c, m.payload.data() + 4, 8);
        u64 cookie = u64(c[1]) << 32 | c[0];
        for (int i = 0; i < N; ++i)
            if (cookie == cookies[i]) {
                EXPECT_FALSE(seen[i]) << "socket " << i << " announced twice";
                seen[i] = true;
            }
    }
    for (int i = 0; i < N; ++i)
        EXPECT_TRUE(seen[i]) << "socket " << i << " not announced";
    EXPECT_TRUE(drain(tcp).empty());
    // Each socket was destructed once, after its description.
    ASSERT_EQ(udp_handler::destructed.size(), size_t(N));
    for (struct sock* sk : socks) {
        ASSERT_EQ(udp_handler::described.count(sk), 1u);
        EXPECT_LT(udp_handler::described[sk], udp_handler::destructed[sk]);
    }
    sock_diag_unregister(&t.h);
}

}  // namespace
}  // namespace nltest
