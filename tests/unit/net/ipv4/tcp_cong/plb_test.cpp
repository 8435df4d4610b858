// Protective load balancing: congested rounds counted against the
// threshold, the rehash after enough of them (or when idle), the pause after
// an RTO and the discarding of a pause the clock wrapped past.
#include "cong_fixture.h"

#include <orvek/jiffies.h>

namespace congtest {
namespace {

class Plb : public CongTest {
protected:
    void SetUp() override
    {
        CongTest::SetUp();
        sk = new_sock();
        auto& v4 = init_net.ipv4;
        v4.sysctl_tcp_plb_enabled = 1;
        v4.sysctl_tcp_plb_cong_thresh = 128;
        v4.sysctl_tcp_plb_rehash_rounds = 12;
        v4.sysctl_tcp_plb_idle_rehash_rounds = 3;
        v4.sysctl_tcp_plb_suspend_rto_sec = 60;
        sk->sk_txhash = 0x5555;
        sk->sk_txrehash = 1;
    }
    void TearDown() override
    {
        auto& v4 = init_net.ipv4;
        v4.sysctl_tcp_plb_enabled = 0;
        v4.sysctl_tcp_plb_cong_thresh = 0;
        v4.sysctl_tcp_plb_rehash_rounds = 0;
        v4.sysctl_tcp_plb_idle_rehash_rounds = 0;
        v4.sysctl_tcp_plb_suspend_rto_sec = 0;
        CongTest::TearDown();
    }
    struct sock* sk = nullptr;
};

TEST_F(Plb, TwelveCongestedRoundsRehashUnlessAnRtoPausedIt)
{
    tcp_sock* tp = tcp_sk(sk);
    tp->packets_out = 5;
    tcp_plb_state s = {};
    // A clear round starts the count again; a negative ratio is no round.
    for (int i = 0; i < 5; i++)
        tcp_plb_update_state(sk, &s, 200);
    tcp_plb_update_state(sk, &s, 100);
    EXPECT_EQ(s.consec_cong_rounds, 0);
    tcp_plb_update_state(sk, &s, -1);
    EXPECT_EQ(s.consec_cong_rounds, 0);
    for (int i = 0; i < 11; i++) {
        tcp_plb_update_state(sk, &s, 128);
        tcp_plb_check_rehash(sk, &s);
    }
    EXPECT_EQ(tp->plb_rehash, 0u);
    EXPECT_EQ(s.consec_cong_rounds, 11);
    tcp_plb_update_state(sk, &s, 256);
    tcp_plb_check_rehash(sk, &s);
    EXPECT_EQ(tp->plb_rehash, 1u);
    EXPECT_NE(sk->sk_txhash, 0x5555u);
    EXPECT_EQ(s.consec_cong_rounds, 0);
    // After an RTO the path is kept for the suspension time (60 to 120 s).
    tcp_plb_update_state_upon_rto(sk, &s);
    const s32 pause = s32(s.pause_until - tcp_jiffies32());
    EXPECT_GE(pause, 60 * HZ);
    EXPECT_LT(pause, 120 * HZ);
    for (int i = 0; i < 12; i++)
        tcp_plb_update_state(sk, &s, 200);
    tcp_plb_check_rehash(sk, &s);
    EXPECT_EQ(tp->plb_rehash, 1u);
    // A pause ending past twice the suspension (the clock wrapped) goes.
    s.pause_until = tcp_jiffies32() + 121 * HZ;
    tcp_plb_check_rehash(sk, &s);
    EXPECT_EQ(tp->plb_rehash, 2u);
    EXPECT_EQ(s.pause_until, 0u);
}

TEST_F(Plb, AnIdleConnectionRehashesAfterFewerRoundsAndOffMeansNothing)
{
    tcp_sock* tp = tcp_sk(sk);
    tcp_plb_state s = {};
    for (int i = 0; i < 3; i++)
        tcp_plb_update_state(sk, &s, 200);
    tp->packets_out = 1;
    tcp_plb_check_rehash(sk, &s);
    EXPECT_EQ(tp->plb_rehash, 0u);
    tp->packets_out = 0;
    tcp_plb_check_rehash(sk, &s);
    EXPECT_EQ(tp->plb_rehash, 1u);
    init_net.ipv4.sysctl_tcp_plb_enabled = 0;
    for (int i = 0; i < 20; i++)
        tcp_plb_update_state(sk, &s, 200);
    EXPECT_EQ(s.consec_cong_rounds, 0);
    tcp_plb_update_state_upon_rto(sk, &s);
    EXPECT_EQ(s.pause_until, 0u);
}

}  // namespace
}  // namespace congtest
