// ICMP errors quoting a segment of a live connection: what each type and
// code does to it, the window the quoted sequence must fall in, and the
// path-MTU message deferred once to an owner.
#include <orvek/inet_hashtables.h>
#include <orvek/slab.h>

#include "tcp4_support.h"

namespace tcp4test {
namespace {

class IcmpError : public Tcp4Test {
protected:
    struct sock* sk = nullptr;
    void SetUp() override
    {
        Tcp4Test::SetUp();
        sk = tcp_to_sk(static_cast<tcp_sock*>(kzalloc(sizeof(tcp_sock), GFP_KERNEL)));
        ASSERT_NE(sk, nullptr);
        sk->sk_net = &init_net;
        sk->sk_family = AF_INET;
        sk->sk_state = TCP_ESTABLISHED;
        sk->sk_prot = &tcp_prot;
        sk->sk_rcv_saddr = ip(127, 0, 0, 1);
        inet_sk(sk)->inet_saddr = ip(127, 0, 0, 1);
        sk->sk_num = 5000;
        inet_sk(sk)->inet_sport = port(5000);
        sk->sk_daddr = ip(127, 0, 0, 2);
        sk->sk_dport = port(4000);
        refcount_set(&sk->sk_refcnt, 1);
        tcp_sk(sk)->snd_una = 10000;
        tcp_sk(sk)->snd_nxt = 12000;
        local_bh_disable();
        ASSERT_TRUE(inet_ehash_insert(sk, nullptr, nullptr));
        local_bh_enable();
    }
    void TearDown() override
    {
        local_bh_disable();
        inet_unhash(sk);
        local_bh_enable();
        EXPECT_EQ(refcount_read(&sk->sk_refcnt), 1u);
        kfree(tcp_sk(sk));
        Tcp4Test::TearDown();
    }

    // An ICMP message of type and code quoting our segment with seq.
    int error(int type, int code, u32 seq, u32 info = 0) { return icmp_to_tcp(type, code, 5000, seq, info); }
};

struct err_case {
    const char* name;
    int state;
    bool owned;
    int type, code;
    u32 seq;
    int soft;  // the soft error left
};

TEST_F(IcmpError, EachTypeAndCodeByTheTable)
{
    const err_case cases[] = {
        {"port unreachable", TCP_ESTABLISHED, false, 3, 3, 10000, ECONNREFUSED},
        {"protocol unreachable", TCP_ESTABLISHED, false, 3, 2, 11000, ENOPROTOOPT},
        {"time exceeded", TCP_ESTABLISHED, false, 11, 0, 12000, EHOSTUNREACH},
        {"parameter problem", TCP_ESTABLISHED, false, 12, 0, 10500, EPROTO},
        {"source quench", TCP_ESTABLISHED, false, 4, 0, 10500, 0},
        {"an unknown unreachable code", TCP_ESTABLISHED, false, 3, 16, 10500, 0},
        {"an unknown type", TCP_ESTABLISHED, false, 13, 0, 10500, 0},
        // Outside [snd_una, snd_nxt]: ignored.
        {"before snd_una", TCP_ESTABLISHED, false, 3, 3, 9999, 0},
        {"after snd_nxt", TCP_ESTABLISHED, false, 3, 3, 12001, 0},
        {"a closed socket", TCP_CLOSE, false, 3, 3, 10000, 0},
        // While connecting, an owner finds the error as the soft one.
        {"SYN_SENT owned", TCP_SYN_SENT, true, 3, 1, 10000, EHOSTUNREACH},
    };
    for (const err_case& c : cases) {
        SCOPED_TRACE(c.name);
        sk->sk_state = u8(c.state);
        sk->sk_lock.owned = c.owned;
        sk->sk_err_soft = 0;
        sk->sk_err = 0;
        EXPECT_EQ(error(c.type, c.code, c.seq), 0);
        EXPECT_EQ(sk->sk_err_soft, c.soft);
        // Without IP_RECVERR an established socket keeps its hard error.
        EXPECT_EQ(sk->sk_err, 0);
    }
    sk->sk_lock.owned = 0;
    sk->sk_state = TCP_ESTABLISHED;
}

TEST_F(IcmpError, FragmentationNeededIsDeferredOnceToTheOwner)
{
    sk->sk_lock.owned = 1;
    EXPECT_EQ(error(3, 4, 10000, 1200), 0);
    EXPECT_EQ(error(3, 4, 10000, 1100), 0);
    EXPECT_EQ(tcp_sk(sk)->mtu_info, 1100u);
    EXPECT_TRUE(test_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags));
    // One reference for the deferred work, however many messages came.
    EXPECT_EQ(refcount_read(&sk->sk_refcnt), 2u);
    EXPECT_EQ(sk->sk_err_soft, 0);
    clear_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags);
    refcount_set(&sk->sk_refcnt, 1);
    sk->sk_lock.owned = 0;
}

TEST_F(IcmpError, AListenerIgnoresFragmentationNeeded)
{
    sk->sk_state = TCP_LISTEN;
    sk->sk_lock.owned = 1;
    EXPECT_EQ(error(3, 4, 1, 1200), 0);
    EXPECT_EQ(tcp_sk(sk)->mtu_info, 0u);
    EXPECT_FALSE(test_bit(TCP_MTU_REDUCED_DEFERRED, &sk->sk_tsq_flags));
    sk->sk_lock.owned = 0;
    sk->sk_state = TCP_ESTABLISHED;
}

}  // namespace
}  // namespace tcp4test
