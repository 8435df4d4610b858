// socket(AF_INET, ...): the protocol switch's choice for each (type,
// protocol) pair, the module requests of a miss, the raw-socket privilege,
// the state of a new socket, switch registration, and the cleanup of every
// failed creation, and the unwinding of counter blocks that cannot be had.
#include <string>
#include <vector>

#include <orvek/net_namespace.h>

#include "af_inet_internal.h"
#include "inet_fixture.h"
#include "lib/fault_inject.h"

namespace inettest {
namespace {

class Creation : public InetTest {
protected:
    void SetUp() override
    {
        InetTest::SetUp();
        // Ping sockets are for group 0 in these tests.
        init_net.ipv4.ping_group_range[0] = 0;
        init_net.ipv4.ping_group_range[1] = 0;
    }
    void TearDown() override
    {
        init_net.ipv4.ping_group_range[0] = 1;
        init_net.ipv4.ping_group_range[1] = 0;
        InetTest::TearDown();
    }
};

struct creation_case {
    int type;
    int protocol;
    int result;        // 0 or the negative error
    int sk_protocol;   // the protocol the socket ends with
    unsigned num;      // its local port (the protocol for raw sockets)
    bool hdrincl;
    std::vector<std::string> requests;
};

TEST_F(Creation, EachTypeAndProtocolGetsItsEntryOrItsError)
{
    const creation_case cases[] = {
        {SOCK_DGRAM, 0, 0, IPPROTO_UDP, 0, false, {}},
        {SOCK_DGRAM, IPPROTO_UDP, 0, IPPROTO_UDP, 0, false, {}},
        {SOCK_DGRAM, IPPROTO_UDPLITE, 0, IPPROTO_UDPLITE, 0, false, {}},
        {SOCK_DGRAM, IPPROTO_ICMP, 0, IPPROTO_ICMP, 0, false, {}},
        {SOCK_RAW, IPPROTO_UDP, 0, IPPROTO_UDP, IPPROTO_UDP, false, {}},
        {SOCK_RAW, IPPROTO_RAW, 0, IPPROTO_RAW, IPPROTO_RAW, true, {}},
        {SOCK_RAW, 262, 0, 262, 262, false, {}},
        // The wildcard entry is never chosen for protocol 0.
        {SOCK_RAW, 0, -EPROTONOSUPPORT, 0, 0, false, {"net-pf-2-proto-0-type-3", "net-pf-2-proto-0"}},
        {SOCK_DGRAM, IPPROTO_TCP, -EPROTONOSUPPORT, 0, 0, false, {"net-pf-2-proto-6-type-2", "net-pf-2-proto-6"}},
        // TCP is the stream transport, chosen for protocol 0 too.
        {SOCK_STREAM, 0, 0, IPPROTO_TCP, 0, false, {}},
        {SOCK_STREAM, IPPROTO_TCP, 0, IPPROTO_TCP, 0, false, {}},
        {SOCK_STREAM, IPPROTO_UDP, -EPROTONOSUPPORT, 0, 0, false, {"net-pf-2-proto-17-type-1", "net-pf-2-proto-17"}},
        {SOCK_SEQPACKET, 0, -ESOCKTNOSUPPORT, 0, 0, false, {"net-pf-2-proto-0-type-5", "net-pf-2-proto-0"}},
        {SOCK_DGRAM, 263, -EINVAL, 0, 0, false, {}},
        // A negative protocol is refused before it can wrap to a valid one.
        {SOCK_RAW, -1, -EINVAL, 0, 0, false, {}},
        {SOCK_DGRAM, -1, -EINVAL, 0, 0, false, {}},
    };
    for (const creation_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " protocol " << c.protocol);
        module_requests().clear();
        int fd = inet_socket(c.type, c.protocol);
        EXPECT_EQ(module_requests(), c.requests);
        if (c.result) {
            EXPECT_EQ(fd, c.result);
            continue;
        }
        ASSERT_GE(fd, 0);
        struct sock* sk = sk_of(fd);
        ASSERT_NE(sk, nullptr);
        EXPECT_EQ(sk->sk_family, AF_INET);
        EXPECT_EQ(sk->sk_protocol, c.sk_protocol);
        EXPECT_EQ(sk->sk_num, c.num);
        EXPECT_EQ(inet_sk(sk)->inet_sport, cpu_to_be16(u16(c.num)));
        EXPECT_EQ(inet_test_bit(INET_FLAGS_HDRINCL, sk), c.hdrincl);
        EXPECT_EQ(sk->sk_state, TCP_CLOSE);
        // UDP and UDP-Lite sockets return their queued memory first.
        bool udp = c.type == SOCK_DGRAM && (c.sk_protocol == IPPROTO_UDP || c.sk_protocol == IPPROTO_UDPLITE);
        EXPECT_EQ(sk->sk_destruct, udp ? udp_destruct_sock : inet_sock_destruct);
        inet_sock* inet = inet_sk(sk);
        EXPECT_EQ(inet->uc_ttl, -1);
        EXPECT_EQ(inet->mc_ttl, 1);
        EXPECT_TRUE(inet_test_bit(INET_FLAGS_MC_LOOP, sk));
        EXPECT_TRUE(inet_test_bit(INET_FLAGS_MC_ALL, sk));
        // Only the stream entry makes connection socks.
        EXPECT_EQ(inet_test_bit(INET_FLAGS_IS_ICSK, sk), c.type == SOCK_STREAM);
        EXPECT_EQ(inet->pmtudisc, 1);
        // Reuse comes from the entry: the ping and raw entries have it.
        EXPECT_EQ(sk->sk_reuse, c.type == SOCK_RAW || c.protocol == IPPROTO_ICMP ? 1 : 0);
        close(fd);
    }
}

TEST_F(Creation, RawSocketsNeedTheRawCapabilityUnlessTheKernelOpensThem)
{
    {
        test_support::as_caller nobody(65534, 65534, 0);
        EXPECT_EQ(inet_socket(SOCK_RAW, IPPROTO_UDP), -EPERM);
        // A datagram socket needs nothing.
        int fd = inet_socket(SOCK_DGRAM, 0);
        EXPECT_GE(fd, 0);
    }
    {
        test_support::as_caller netraw(65534, 65534, test_support::CAP(CAP_NET_RAW));
        EXPECT_GE(inet_socket(SOCK_RAW, IPPROTO_UDP), 0);
    }
    test_support::as_caller nobody(65534, 65534, 0);
    socket* sock = nullptr;
    ASSERT_EQ(sock_create_kern(&init_net, AF_INET, SOCK_RAW, IPPROTO_ICMP, &sock), 0);
    EXPECT_EQ(sock->sk->sk_num, IPPROTO_ICMP);
    sock_release(sock);
}

TEST_F(Creation, PingSocketsAreForTheGroupsOfTheNamespaceRange)
{
    init_net.ipv4.ping_group_range[0] = 1;
    init_net.ipv4.ping_group_range[1] = 0;
    EXPECT_EQ(inet_socket(SOCK_DGRAM, IPPROTO_ICMP), -EACCES);
    init_net.ipv4.ping_group_range[0] = 0;
    EXPECT_GE(inet_socket(SOCK_DGRAM, IPPROTO_ICMP), 0);
}

// The order of the datagram list after a registration, by protocol.
std::vector<int> dgram_protocols()
{
    std::vector<int> v;
    for (list_head* lh = inetsw[SOCK_DGRAM].next; lh != &inetsw[SOCK_DGRAM]; lh = lh->next)
        v.push_back(list_entry(lh, inet_protosw, list)->protocol);
    return v;
}

TEST_F(Creation, RegistrationGoesBehindThePermanentEntriesAndNeverOverridesOne)
{
    socktest::console_capture log;
    std::vector<int> before = dgram_protocols();
    ASSERT_EQ(before.front(), IPPROTO_UDP);

    inet_protosw esp = {.type = SOCK_DGRAM, .protocol = 50, .prot = &udp_prot, .ops = &inet_dgram_ops, .flags = 0};
    inet_register_protosw(&esp);
    std::vector<int> after = dgram_protocols();
    // Behind UDP and UDP-Lite (the permanent entries), ahead of the ping
    // entry.
    std::vector<int> expect = before;
    ASSERT_EQ(before.at(1), IPPROTO_UDPLITE);
    expect.insert(expect.begin() + 2, 50);
    EXPECT_EQ(after, expect);

    int fd = inet_socket(SOCK_DGRAM, 50);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(sk_of(fd)->sk_protocol, 50);
    close(fd);

    inet_protosw udp2 = {.type = SOCK_DGRAM, .protocol = IPPROTO_UDP, .prot = &udp_prot, .ops = &inet_dgram_ops,
                         .flags = 0};
    inet_register_protosw(&udp2);
    EXPECT_NE(log.text().find("IPv4: Attempt to override permanent protocol 17"), std::string::npos) << log.text();
    EXPECT_EQ(dgram_protocols(), expect);

    inet_protosw bad = {.type = 11, .protocol = 1, .prot = &udp_prot, .ops = &inet_dgram_ops, .flags = 0};
    inet_register_protosw(&bad);
    EXPECT_NE(log.text().find("IPv4: Ignoring attempt to register invalid socket type 11"), std::string::npos);

    inet_unregister_protosw(&esp);
    EXPECT_EQ(dgram_protocols(), before);
    EXPECT_EQ(inet_socket(SOCK_DGRAM, 50), -EPROTONOSUPPORT);

    inet_protosw* udp_entry = list_entry(inetsw[SOCK_DGRAM].next, inet_protosw, list);
    inet_unregister_protosw(udp_entry);
    EXPECT_NE(log.text().find("IPv4: Attempt to unregister permanent protocol 17"), std::string::npos);
    EXPECT_EQ(dgram_protocols(), before);
}

// A transport whose hash or init fails, for the failure table.
int fail_hash_err;
int fail_init_err;
int failing_hash(struct sock*) { return fail_hash_err; }
void failing_unhash(struct sock*) {}
int failing_init(struct sock*) { return fail_init_err; }
proto failing_prot = [] {
    proto p{};
    p.close = udp_lib_close;
    p.init = failing_init;
    p.hash = failing_hash;
    p.unhash = failing_unhash;
    p.obj_size = sizeof(inet_sock);
    snprintf(p.name, sizeof(p.name), "TINETFAIL");
    return p;
}();

TEST_F(Creation, AFailedAllocationHashOrInitLeavesNoSock)
{
    ASSERT_EQ(proto_register(&failing_prot, 1), 0);
    inet_protosw raw_entry = {.type = SOCK_RAW, .protocol = 200, .prot = &failing_prot, .ops = &inet_sockraw_ops,
                              .flags = 0};
    inet_protosw dgram_entry = {.type = SOCK_DGRAM, .protocol = 201, .prot = &failing_prot,
                                .ops = &inet_dgram_ops, .flags = 0};
    inet_register_protosw(&raw_entry);
    inet_register_protosw(&dgram_entry);

    struct failure {
        int type, protocol, hash_err, init_err, result;
    };
    const failure cases[] = {
        {SOCK_RAW, 200, -EADDRINUSE, 0, -EADDRINUSE},
        {SOCK_RAW, 200, 0, -ENOBUFS, -ENOBUFS},
        {SOCK_DGRAM, 201, 0, -EPERM, -EPERM},
        {SOCK_DGRAM, 201, 0, 0, 0},
    };
    for (const failure& c : cases) {
        SCOPED_TRACE(testing::Message() << "protocol " << c.protocol << " hash " << c.hash_err);
        fail_hash_err = c.hash_err;
        fail_init_err = c.init_err;
        socket* sock = nullptr;
        int err = sock_create_kern(&init_net, AF_INET, c.type, c.protocol, &sock);
        EXPECT_EQ(err, c.result);
        if (!err)
            sock_release(sock);
    }
    fail_hash_err = fail_init_err = 0;

    // The sock allocation itself failing (after the socket's own).
    int sk_allocs_failed = 0;
    for (int pass = 0; pass < 4; pass++) {
        socket* sock = nullptr;
        int err;
        {
            fault::scope f(pass, 1);
            err = sock_create_kern(&init_net, AF_INET, SOCK_DGRAM, 201, &sock);
        }
        if (err == 0) {
            sock_release(sock);
            continue;
        }
        EXPECT_EQ(err, pass == 0 ? -ENFILE : -ENOMEM) << "pass " << pass;
        sk_allocs_failed += err == -ENOMEM;
    }
    EXPECT_GE(sk_allocs_failed, 1);
    settle();
    inet_unregister_protosw(&raw_entry);
    inet_unregister_protosw(&dgram_entry);
    proto_unregister(&failing_prot);
}

TEST_F(Creation, ACounterBlockThatCannotBeHadUnwindsTheOthers)
{
    // Each of the seven allocations failing in turn leaves nothing behind
    // (the leak checker sees any block kept) and every slot empty.
    for (int pass = 0; pass < 7; pass++) {
        struct net fake {};
        int err;
        {
            fault::scope f(pass, 1);
            err = ipv4_mib_init_net(&fake);
        }
        EXPECT_EQ(err, -ENOMEM) << pass;
        for (void* block : {fake.ipv4.mib_tcp, fake.ipv4.mib_ip, fake.ipv4.mib_net, fake.ipv4.mib_udp,
                            fake.ipv4.mib_udplite, fake.ipv4.mib_icmp, fake.ipv4.mib_icmpmsg})
            EXPECT_EQ(block, nullptr) << pass;
    }
    struct net fake {};
    ASSERT_EQ(ipv4_mib_init_net(&fake), 0);
    ipv4_mib_exit_net(&fake);
    EXPECT_EQ(fake.ipv4.mib_tcp, nullptr);
}

}  // namespace
}  // namespace inettest
