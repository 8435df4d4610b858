// Validation of segments on a synchronised connection: the reset rows of
// RFC 5961 (rcv_nxt, rcv_nxt - 1 once the peer's FIN is in, the right edge
// of the highest SACK block, otherwise a challenge ACK), SYNs in the window,
// PAWS with and without a disordered ACK, the out-of-window answer limit and
// the namespace's challenge-ACK budget in virtual time; then FIN and urgent
// data.
#include <orvek/errno.h>
#include <orvek/timekeeping.h>

#include "input_fixture.h"

namespace inputtest {
namespace {

// Hands single crafted segments to the receive checks of an established connection and reads the
// verdict from the socket's state and error, the count of ACKs sent and the drop counter. Most
// tests are tables whose rows start by resetting the fields an earlier row may have changed.
// Answers to bad segments are rate limited per socket through last_oow_ack_time, so rows expecting
// an ACK clear that stamp first. The limits themselves are tested by moving jiffies by hand. The
// last tests call tcp_fin and tcp_urg directly, without validation in front.
class ValidateTest : public InputTest {
protected:
    void SetUp() override
    {
        InputTest::SetUp();
        // Whole seconds of virtual time, well away from zero.
        jiffies = 1000 * HZ;
    }
    // Runs the validation; true when the segment may go on (then freed
    // here).
    bool validate(const seg& s)
    {
        sk_buff* skb = make_seg(s);
        bool ok = tcp_validate_incoming(sk, skb, tcp_hdr(skb), 1);
        // A refused segment has already been disposed of by the validation; freeing it here as
        // well would release it twice.
        if (ok)
            kfree_skb(skb);
        return ok;
    }
    int drops() const { return atomic_read(&sk->sk_drops); }
};

// All three fail validation and differ in their traces: a reset closes the socket and counts
// neither an ACK nor a drop, a challenge counts one of each, and a silent drop counts only the
// drop.
enum outcome { RESET, CHALLENGE, SILENT_DROP };

// The number rcv_nxt - 1 is accepted only in states reached after the peer's FIN, which used up
// that number. The error depends on the state: EPIPE in CLOSE_WAIT, ECONNRESET in the others.
TEST_F(ValidateTest, ResetRows)
{
    struct row {
        const char* name;
        int state;
        s32 seq_off;  // from rcv_nxt
        int num_sacks;
        outcome out;
        int err;
    } rows[] = {
        {"at rcv_nxt", TCP_ESTABLISHED, 0, 0, RESET, ECONNRESET},
        {"one before, established", TCP_ESTABLISHED, -1, 0, SILENT_DROP, 0},
        {"one before, close wait", TCP_CLOSE_WAIT, -1, 0, RESET, EPIPE},
        {"one before, last ack", TCP_LAST_ACK, -1, 0, RESET, ECONNRESET},
        {"one before, closing", TCP_CLOSING, -1, 0, RESET, ECONNRESET},
        {"at rcv_nxt, close wait", TCP_CLOSE_WAIT, 0, 0, RESET, EPIPE},
        {"in the window", TCP_ESTABLISHED, 100, 0, CHALLENGE, 0},
        {"in the window, fin wait 1", TCP_FIN_WAIT1, 100, 0, CHALLENGE, 0},
        {"right edge of the highest sack block", TCP_ESTABLISHED, 5000, 2, RESET, ECONNRESET},
        {"right edge of a lower sack block", TCP_ESTABLISHED, 3000, 2, CHALLENGE, 0},
        {"highest edge beyond num_sacks", TCP_ESTABLISHED, 7000, 2, CHALLENGE, 0},
        {"past the window", TCP_ESTABLISHED, 70000, 0, SILENT_DROP, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        establish(sk);
        sk->sk_err = 0;
        sk->sk_state = u8(r.state);
        // All rows run at the same virtual time, so without this a challenge would silence the
        // next one.
        tp->last_oow_ack_time = 0;
        // Only the first num_sacks entries count. The third block below is always filled in, so
        // the row at 7000 shows that a leftover entry does not make a reset valid.
        tp->rx_opt.num_sacks = u8(r.num_sacks);
        tp->selective_acks[0] = {tp->rcv_nxt + 2000, tp->rcv_nxt + 3000};
        tp->selective_acks[1] = {tp->rcv_nxt + 4000, tp->rcv_nxt + 5000};
        tp->selective_acks[2] = {tp->rcv_nxt + 6000, tp->rcv_nxt + 7000};
        int acks0 = acks(), drops0 = drops();
        seg s;
        s.flags = TCPHDR_RST;
        // The cast lets a negative offset wrap: adding u32(-1) gives rcv_nxt - 1.
        s.seq = tp->rcv_nxt + u32(r.seq_off);
        EXPECT_FALSE(validate(s));
        switch (r.out) {
        case RESET:
            EXPECT_EQ(sk->sk_state, TCP_CLOSE);
            EXPECT_EQ(sk->sk_err, r.err);
            EXPECT_EQ(acks(), acks0);
            EXPECT_EQ(drops(), drops0);
            break;
        case CHALLENGE:
            EXPECT_EQ(sk->sk_state, r.state);
            EXPECT_EQ(acks(), acks0 + 1);
            EXPECT_EQ(drops(), drops0 + 1);
            break;
        case SILENT_DROP:
            EXPECT_EQ(sk->sk_state, r.state);
            EXPECT_EQ(acks(), acks0);
            EXPECT_EQ(drops(), drops0 + 1);
            break;
        }
        // Checked outside the switch so that the challenge and drop rows also prove that no error
        // was set.
        EXPECT_EQ(sk->sk_err, r.err);
    }
}

TEST_F(ValidateTest, ResetFailingPawsStillFollowsTheResetRules)
{
    tp->rx_opt.tstamp_ok = 1;
    tp->rx_opt.ts_recent = 100000;
    // A fresh stamp keeps ts_recent in force; PAWS ignores a remembered timestamp that is too old,
    // and then the value 5 would pass.
    tp->rx_opt.ts_recent_stamp = s32(ktime_get_seconds());
    seg s;
    s.flags = TCPHDR_RST | TCPHDR_ACK;
    s.opts = ts_opt(5, 0);
    s.seq = tp->rcv_nxt + 10;
    EXPECT_FALSE(validate(s));
    EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    EXPECT_EQ(acks(), 1);  // the challenge, not a PAWS duplicate
    // The limiter need not be cleared here, as a valid reset closes the socket without sending an
    // ACK.
    s.seq = tp->rcv_nxt;
    EXPECT_FALSE(validate(s));
    EXPECT_EQ(sk->sk_state, TCP_CLOSE);
    EXPECT_EQ(sk->sk_err, ECONNRESET);
}

// The sequence number makes no difference to a SYN on an established connection: each row costs
// one ACK and one drop and leaves the state alone.
TEST_F(ValidateTest, SynsAreChallenged)
{
    struct row {
        const char* name;
        s32 seq_off;
    } rows[] = {{"at rcv_nxt", 0}, {"in the window", 500}, {"below the window", -5000}, {"past it", 90000}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tp->last_oow_ack_time = 0;
        int acks0 = acks(), drops0 = drops();
        seg s;
        s.flags = TCPHDR_SYN;
        s.seq = tp->rcv_nxt + u32(r.seq_off);
        EXPECT_FALSE(validate(s));
        EXPECT_EQ(acks(), acks0 + 1);
        EXPECT_EQ(drops(), drops0 + 1);
        EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
    }
    // The retransmitted SYN of a Fast Open client whose SYN-ACK was answered.
    sk->sk_state = TCP_SYN_RECV;
    seg s;
    s.flags = TCPHDR_SYN | TCPHDR_ACK;
    // The SYN takes up one number, so this segment ends exactly at rcv_nxt and brings nothing new.
    s.seq = tp->rcv_nxt - 1;
    s.ack = tp->snd_nxt;
    EXPECT_TRUE(validate(s));
    // The exception needs the ACK to match snd_nxt exactly; one less and the segment is refused
    // like other SYNs.
    s.ack = tp->snd_nxt - 1;
    tp->last_oow_ack_time = 0;
    EXPECT_FALSE(validate(s));
}

// An old timestamp is tolerated only on a pure ACK that changes nothing: no data, no new
// acknowledgment, no window update, and not too far behind ts_recent.
TEST_F(ValidateTest, PawsAndDisorderedAcks)
{
    tp->rx_opt.tstamp_ok = 1;
    tp->rx_opt.ts_recent = 100000;
    tp->rx_opt.ts_recent_stamp = s32(ktime_get_seconds());
    tp->rx_opt.snd_wscale = 0;
    // With snd_wl1 equal to the segment's sequence, a window counts as an update only if it is
    // larger than snd_wnd or zero. So 60000 passes, while 61000 and 0 are refused.
    tp->snd_wl1 = tp->rcv_nxt;
    tp->snd_wnd = 60000;
    // The allowance is one retransmission timeout in timestamp units, so 98976 is still accepted
    // against 100000 and 98975 is not.
    inet_csk(sk)->rto = HZ;  // disorder allowed up to 1024 ms
    struct row {
        const char* name;
        u8 flags;
        u32 tsval;
        unsigned payload;
        s32 ack_off;
        u16 window;
        bool accepted;
    } rows[] = {
        {"newer timestamp", TCPHDR_ACK, 100001, 10, 0, 60000, true},
        {"one older (the window of 1)", TCPHDR_ACK, 99999, 10, 0, 60000, true},
        {"older data", TCPHDR_ACK, 99000, 10, 0, 60000, false},
        {"disordered pure ack", TCPHDR_ACK, 99000, 0, 0, 60000, true},
        {"disordered by 1024 ms", TCPHDR_ACK, 100000 - 1024, 0, 0, 60000, true},
        {"disordered by 1025 ms", TCPHDR_ACK, 100000 - 1025, 0, 0, 60000, false},
        {"old ack acknowledging new data", TCPHDR_ACK, 99000, 0, 100, 60000, false},
        {"old ack opening the window", TCPHDR_ACK, 99000, 0, 0, 61000, false},
        {"old ack with a zero window", TCPHDR_ACK, 99000, 0, 0, 0, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        // The refused pure ACKs fall under the answer limit and would otherwise get no duplicate
        // ACK after the first.
        tp->last_oow_ack_time = 0;
        int acks0 = acks(), drops0 = drops();
        seg s;
        s.flags = r.flags;
        s.seq = tp->rcv_nxt;
        s.ack = tp->snd_una + u32(r.ack_off);
        s.window = r.window;
        s.payload = r.payload;
        s.opts = ts_opt(r.tsval, 0);
        EXPECT_EQ(validate(s), r.accepted);
        EXPECT_EQ(acks(), acks0 + (r.accepted ? 0 : 1));
        EXPECT_EQ(drops(), drops0 + (r.accepted ? 0 : 1));
    }
    // A SYN failing PAWS is challenged.
    tp->last_oow_ack_time = 0;
    seg s;
    s.flags = TCPHDR_SYN;
    s.seq = tp->rcv_nxt;
    s.opts = ts_opt(5, 0);
    EXPECT_FALSE(validate(s));
    EXPECT_EQ(sk->sk_state, TCP_ESTABLISHED);
}

TEST_F(ValidateTest, OutOfWindowAnswersAreLimited)
{
    // Two out-of-window pure ACKs within the limit: one duplicate ACK.
    seg s;
    // Far beyond the right edge of the window and without payload, the kind of segment two
    // confused peers could bounce between them for ever.
    s.seq = tp->rcv_nxt + 100000;
    EXPECT_FALSE(validate(s));
    EXPECT_FALSE(validate(s));
    EXPECT_EQ(acks(), 1);
    // Half a second is the whole interval of the limit, so the next stray is answered again.
    jiffies_64 += HZ / 2;
    EXPECT_FALSE(validate(s));
    EXPECT_EQ(acks(), 2);
    // Data segments are answered every time.
    s.payload = 100;
    // Segments with data cannot keep a loop of bare ACKs going, so the limit leaves them out: two
    // more answers make four.
    EXPECT_FALSE(validate(s));
    EXPECT_FALSE(validate(s));
    EXPECT_EQ(acks(), 4);
    // Old data too, with a D-SACK of the duplicate and quick ACKs.
    s.seq = tp->rcv_nxt - 5000;
    EXPECT_FALSE(validate(s));
    EXPECT_EQ(acks(), 5);
    EXPECT_EQ(tp->rx_opt.dsack, 1);
    // The D-SACK reports just the 100 bytes that came again, from rcv_nxt - 5000 to rcv_nxt -
    // 4900.
    EXPECT_EQ(tp->duplicate_sack[0].start_seq, tp->rcv_nxt - 5000);
    EXPECT_EQ(tp->duplicate_sack[0].end_seq, tp->rcv_nxt - 4900);
    EXPECT_GT(inet_csk(sk)->ack.quick, 0);
}

// Each second's budget is drawn at random around the limit: half of it rounded up, plus 0 to limit
// - 1. A limit of 4 gives 2 to 5 and a limit of 1 gives exactly 1. Zero and negative limits allow
// none, and INT_MAX lets all 30 attempts through.
TEST_F(ValidateTest, ChallengeBudgetPerSecond)
{
    ns->ipv4.sysctl_tcp_invalid_ratelimit = 0;  // no per-socket limit
    struct row {
        int limit;
        int lo, hi;  // the budget of one second
    } rows[] = {{4, 2, 5}, {1, 1, 1}, {0, 0, 0}, {-5, 0, 0}, {INT_MAX, 30, 30}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.limit);
        ns->ipv4.sysctl_tcp_challenge_ack_limit = r.limit;
        int seen_lo = INT_MAX, seen_hi = -1;
        // Both ends of the range must turn up for the checks to hold; over 200 draws from four
        // values, missing one is practically impossible.
        for (int second = 0; second < 200; ++second) {
            // A full second on, the next call starts a new budget.
            jiffies_64 += HZ;
            int acks0 = acks();
            for (int i = 0; i < 30; ++i)
                tcp_send_challenge_ack(sk);
            int n = acks() - acks0;
            seen_lo = n < seen_lo ? n : seen_lo;
            seen_hi = n > seen_hi ? n : seen_hi;
        }
        EXPECT_EQ(seen_lo, r.lo);
        EXPECT_EQ(seen_hi, r.hi);
    }
}

TEST_F(ValidateTest, ChallengeAckPerSocketLimit)
{
    // Takes the namespace's budget out of play, leaving only the limit per socket.
    ns->ipv4.sysctl_tcp_challenge_ack_limit = INT_MAX;
    tcp_send_challenge_ack(sk);
    tcp_send_challenge_ack(sk);
    EXPECT_EQ(acks(), 1);
    // One tick short of the interval is still silent; the single tick added afterwards reaches it
    // exactly.
    jiffies_64 += HZ / 2 - 1;
    tcp_send_challenge_ack(sk);
    EXPECT_EQ(acks(), 1);
    jiffies_64 += 1;
    tcp_send_challenge_ack(sk);
    EXPECT_EQ(acks(), 2);
}

// A FIN shuts the receive side in every state, but only some rows move on or answer at once.
// FIN_WAIT1 becomes CLOSING with an ACK, while FIN_WAIT2 sends an ACK and asks for time-wait,
// which the test engine merely counts.
TEST_F(ValidateTest, FinInEachState)
{
    struct row {
        int state;
        int next;
        int acks;
        int time_waits;
    } rows[] = {
        {TCP_ESTABLISHED, TCP_CLOSE_WAIT, 0, 0}, {TCP_SYN_RECV, TCP_CLOSE_WAIT, 0, 0},
        {TCP_CLOSE_WAIT, TCP_CLOSE_WAIT, 0, 0},  {TCP_CLOSING, TCP_CLOSING, 0, 0},
        {TCP_LAST_ACK, TCP_LAST_ACK, 0, 0},      {TCP_FIN_WAIT1, TCP_CLOSING, 1, 0},
        {TCP_FIN_WAIT2, TCP_FIN_WAIT2, 1, 1},    {TCP_LISTEN, TCP_LISTEN, 0, 0},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.state);
        // The ACK and time-wait counts are compared as absolute numbers, so they restart with each
        // row.
        tcptest::engine() = {};
        sk->sk_state = u8(r.state);
        // Left set by the previous row, the shutdown bits and SOCK_DONE would satisfy the checks
        // below without tcp_fin doing anything.
        sk->sk_shutdown = 0;
        sock_reset_flag(sk, SOCK_DONE);
        inet_csk(sk)->ack.pending = 0;
        inet_csk(sk)->ack.pingpong = 0;
        // Data after the FIN is thrown away, and so are its SACK blocks.
        seg s;
        s.seq = tp->rcv_nxt + 100;
        s.payload = 10;
        sk_buff* ofo = make_seg(s);
        // The queue owns the buffer from here on; tcp_fin empties it, so the test does not free
        // it.
        tcp_rbtree_insert(&tp->out_of_order_queue, ofo);
        tp->rx_opt.num_sacks = 1;
        tp->rx_opt.dsack = 1;
        tcp_fin(sk);
        EXPECT_EQ(sk->sk_state, r.next);
        EXPECT_EQ(acks(), r.acks);
        EXPECT_EQ(tcptest::engine().time_waits, r.time_waits);
        EXPECT_TRUE(sk->sk_shutdown & RCV_SHUTDOWN);
        EXPECT_TRUE(sock_flag(sk, SOCK_DONE));
        EXPECT_TRUE(inet_csk_ack_scheduled(sk));
        EXPECT_TRUE(RB_EMPTY_ROOT(&tp->out_of_order_queue));
        EXPECT_EQ(tp->rx_opt.num_sacks, 0);
        EXPECT_EQ(tp->rx_opt.dsack, 0);
        if (r.state == TCP_ESTABLISHED) {
            EXPECT_TRUE(inet_csk_in_pingpong_mode(sk));
        }
    }
}

// Without stdurg the pointer names the byte after the urgent one, so 5 means seq + 4; with it, 5
// means seq + 5. A pointer of 0 is not lowered and stays at seq in both modes.
TEST_F(ValidateTest, UrgentPointer)
{
    struct row {
        int stdurg;
        u16 ptr;
        u32 urg_off;  // from seq
    } rows[] = {{0, 0, 0}, {0, 5, 4}, {1, 5, 5}, {1, 0, 0}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.ptr);
        establish(sk);
        tp->urg_data = 0;
        ns->ipv4.sysctl_tcp_stdurg = u8(r.stdurg);
        seg s;
        s.flags = TCPHDR_ACK | TCPHDR_URG;
        s.seq = tp->rcv_nxt;
        s.urg_ptr = r.ptr;
        s.payload = 10;
        // Every payload byte is the same, so urg_data proves only that a byte was read; its place
        // is proved by urg_seq.
        s.fill = '!';
        sk_buff* skb = make_seg(s);
        tcp_urg(sk, skb, tcp_hdr(skb));
        EXPECT_EQ(tp->urg_seq, s.seq + r.urg_off);
        EXPECT_EQ(tp->urg_data, TCP_URG_VALID | '!');
        // Cleared prediction flags keep later segments off the fast path, which does not look at
        // urgent data.
        EXPECT_EQ(tp->pred_flags, be32(0));
        // tcp_urg only reads the segment, so the buffer is still the test's to free.
        kfree_skb(skb);
    }
    // A pointer behind what was read is ignored; one beyond this segment
    // waits for its byte.
    establish(sk);
    ns->ipv4.sysctl_tcp_stdurg = 0;
    tp->urg_data = 0;
    seg s;
    s.flags = TCPHDR_ACK | TCPHDR_URG;
    s.seq = tp->rcv_nxt;
    // The urgent byte is at seq + 49 but the payload ends at seq + 10, so the position is noted
    // and the byte is still awaited.
    s.urg_ptr = 50;
    s.payload = 10;
    sk_buff* skb = make_seg(s);
    tcp_urg(sk, skb, tcp_hdr(skb));
    EXPECT_EQ(tp->urg_data, TCP_URG_NOTYET);
    EXPECT_EQ(tp->urg_seq, s.seq + 49);
    kfree_skb(skb);
    tp->urg_data = 0;
    // Reading has now gone past seq + 49, so the same segment announces nothing new. urg_data was
    // cleared first so that a zero afterwards shows the pointer was ignored.
    tp->copied_seq = tp->rcv_nxt = s.seq + 60;
    skb = make_seg(s);
    tcp_urg(sk, skb, tcp_hdr(skb));
    EXPECT_EQ(tp->urg_data, 0);
    kfree_skb(skb);
}

}  // namespace
}  // namespace inputtest
