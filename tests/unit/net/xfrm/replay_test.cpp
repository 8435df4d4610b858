// Replay windows: each mode against a model that is the set of accepted
// 64-bit numbers plus the window rule, over random streams with
// duplicates, late, in-window and wrapping numbers (windows of 32, 64, 100
// and 128, extended numbers across 2^32); the named cases; outbound
// overflow with and without the wrap flag; mode selection.
#include <cstdlib>
#include <random>
#include <set>

#include "xfrm_support.h"

#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/skbuff.h>

using namespace orvek;
using namespace xfrm_test;

namespace {

// Joins the two 32-bit halves of the highest accepted number, so it can be compared directly with
// the model's 64-bit top.
u64 xfrm_esn_top(const xfrm_state* x) { return u64(x->replay_esn->in_seq_hi) << 32 | x->replay_esn->in_seq; }

// A state with a replay record of the given mode and window.
struct replay_state {
    xfrm_state* x;
    sk_buff* skb;
    // When words is 0 the bitmap size is the window rounded up to whole 32-bit words: a window of
    // 100 gives 131 / 32 = 4 words, or 128 bits. The ring can therefore be larger than the window.
    replay_state(int mode, u32 window, u32 words = 0)
    {
        // Zeroed memory stands in for a full state setup: sequence numbers, bitmaps and drop
        // counts all start at 0. It comes from calloc, so the destructor must release it with
        // free.
        x = static_cast<xfrm_state*>(calloc(1, sizeof(xfrm_state)));
        x->net = &init_net;
        skb = alloc_skb(64, GFP_KERNEL);
        if (mode == XFRM_REPLAY_MODE_LEGACY) {
            x->props.replay_window = u8(window);
        } else {
            if (!words)
                words = (window + 31) / 32;
            // The bitmap words lie directly behind the record, 4 bytes each, hence the single
            // allocation for both.
            x->replay_esn = static_cast<xfrm_replay_ext*>(calloc(1, sizeof(xfrm_replay_ext) + 4 * words));
            x->replay_esn_notified = static_cast<xfrm_replay_ext*>(calloc(1, sizeof(xfrm_replay_ext) + 4 * words));
            x->replay_esn->bitmap_words = words;
            x->replay_esn->window = window;
            // Only this flag separates the extended mode from the plain bitmap mode; the record is
            // built the same way for both.
            if (mode == XFRM_REPLAY_MODE_ESN)
                x->props.flags |= XFRM_STATE_ESN;
        }
        x->walk.state = XFRM_STATE_VALID;
        // Runs after the window, bitmap size and flags are set, because the mode is chosen from
        // them. The next check confirms that the intended mode came out.
        EXPECT_EQ(xfrm_init_replay(x, nullptr), 0);
        EXPECT_EQ(x->replay_mode, mode);
    }
    // A legacy state never allocates the two extended records, so their pointers are still null
    // here and free ignores them.
    ~replay_state()
    {
        kfree_skb(skb);
        free(x->replay_esn);
        free(x->replay_esn_notified);
        free(x);
    }
    // The receive path: check, then advance when it passed.
    int receive(u32 seq)
    {
        // A refused number must not advance the window, or a duplicate or late packet could change
        // what is accepted next.
        int err = xfrm_replay_check(x, skb, cpu_to_be32(seq));
        if (!err)
            xfrm_replay_advance(x, cpu_to_be32(seq));
        return err;
    }
};

// The model: the accepted 64-bit numbers and the highest one.
struct replay_model {
    u64 window;
    bool esn;
    u64 top = 0;
    std::set<uint64_t> seen;
    // A zero number is refused without touching either count, so refusals can exceed the sum of
    // the two.
    u32 window_drops = 0, replay_drops = 0;

    // The 64-bit number a 32-bit one stands for, by the window rule.
    u64 infer(u32 s) const
    {
        if (!esn)
            return s;
        // The subtraction wraps on purpose. With window 64 and top 7 * 2^32 + 5, bottom is
        // 0xffffffc6: the window reaches into the previous upper half, so 0xfffffff0 gets upper
        // half 6 and 3 gets 7. With t = 100, bottom is 37, so 36 is read as belonging to the next
        // upper half and 37 to the current one.
        u32 t = u32(top), h = u32(top >> 32), bottom = u32(t - window + 1);
        u32 hi = t >= window - 1 ? (s < bottom ? h + 1 : h) : (s >= bottom ? h - 1 : h);
        return u64(hi) << 32 | s;
    }
    int receive(u32 s)
    {
        if (!window)
            return 0;
        u64 n = infer(s);
        // With extended numbers a low half of 0 is valid once the upper half is nonzero; only the
        // full number 0 is refused.
        if (n == 0 || (!esn && s == 0))
            return -EINVAL;
        if (s64(n - top) > 0) {
            top = n;
            seen.insert(n);
            return 0;
        }
        // The window covers top down to top - window + 1. The set never forgets old numbers, so
        // this test must come before the duplicate test, or an old repeat would be counted as a
        // replay and not as a window drop.
        if (top - n >= window) {
            window_drops++;
            return -EINVAL;
        }
        if (!seen.insert(n).second) {
            replay_drops++;
            return -EINVAL;
        }
        return 0;
    }
};

struct stream_case {
    int mode;
    u32 window;
    u64 start;
};

TEST(XfrmReplay, RandomStreamsAgreeWithTheSetModel)
{
    const stream_case cases[] = {
        {XFRM_REPLAY_MODE_LEGACY, 32, 0},    {XFRM_REPLAY_MODE_LEGACY, 17, 0},
        {XFRM_REPLAY_MODE_BMP, 32, 0},       {XFRM_REPLAY_MODE_BMP, 64, 0},
        {XFRM_REPLAY_MODE_BMP, 100, 0},      {XFRM_REPLAY_MODE_BMP, 128, 0},
        {XFRM_REPLAY_MODE_ESN, 64, 0},       {XFRM_REPLAY_MODE_ESN, 100, 0},
        {XFRM_REPLAY_MODE_ESN, 100, 0xffffff00ull}, {XFRM_REPLAY_MODE_ESN, 128, 0x1ffffff80ull},
        {XFRM_REPLAY_MODE_ESN, 32, 0xffffffe0ull},
    };
    // The fixed seed makes each run produce the same streams, so a reported packet index can be
    // reproduced.
    std::mt19937_64 rng(117);
    for (const stream_case& c : cases) {
        SCOPED_TRACE(testing::Message() << "mode " << c.mode << " window " << c.window << " start " << c.start);
        replay_state st(c.mode, c.window);
        replay_model m{c.window, c.mode == XFRM_REPLAY_MODE_ESN};
        u64 sender = c.start;
        // Bring the receiver to the start without a gap in its records.
        for (u64 n = c.start > c.window ? c.start - c.window : 1; n <= c.start && c.start; n++) {
            ASSERT_EQ(st.receive(u32(n)), m.receive(u32(n)));
        }
        // State and model see the same low halves, and each works out the upper half on its own.
        // The result is compared after every packet, so a divergence stops the test where it first
        // appears.
        for (int i = 0; i < 4000; i++) {
            u64 n;
            switch (rng() % 6) {
            case 0:  // a duplicate or late one; with extended numbers a packet
                     // behind the window reads as one 2^32 ahead (only its
                     // integrity check could tell), so those stay inside
                n = sender - rng() % (c.mode == XFRM_REPLAY_MODE_ESN ? c.window : c.window + 8);
                break;
            case 1:  // a jump ahead
                // Jumps reach up to twice the window, so some move past everything recorded and
                // others only shift part of it out.
                n = sender + 1 + rng() % (2 * c.window);
                break;
            default:
                // Steps of 1 to 3 leave small gaps, which a later late packet can fill and be
                // accepted.
                n = sender + 1 + rng() % 3;
                break;
            }
            // Going back from a small sender wraps the unsigned value: 3 - 10 reads as -7 when
            // signed and becomes 1, the lowest valid number.
            if (s64(n) <= 0)
                n = 1;
            if (c.mode != XFRM_REPLAY_MODE_ESN && n > 0xffffffffull)
                n = 0xffffffffull;
            // Late packets do not pull the sender back, so the offsets above are measured from the
            // highest number sent so far.
            sender = std::max(sender, n);
            u32 s = u32(n);
            int want = m.receive(s);
            ASSERT_EQ(st.receive(s), want) << "packet " << i << " seq " << n;
        }
        EXPECT_EQ(st.x->stats.replay_window_drops, m.window_drops);
        EXPECT_EQ(st.x->stats.replay_drops, m.replay_drops);
        if (c.mode == XFRM_REPLAY_MODE_ESN) {
            EXPECT_EQ(xfrm_esn_top(st.x), m.top);
        }
        // Guards the test itself: a stream that never produced a duplicate would agree with the
        // model without exercising that path.
        EXPECT_GT(m.replay_drops, 0u);
        // Extended streams are left out because their late packets were kept inside the window.
        if (c.mode != XFRM_REPLAY_MODE_ESN) {
            EXPECT_GT(m.window_drops, 0u);
        }
    }
}

TEST(XfrmReplay, LegacyWindowEdges)
{
    replay_state st(XFRM_REPLAY_MODE_LEGACY, 32);
    for (u32 s = 1; s <= 100; s++)
        ASSERT_EQ(st.receive(s), 0);
    EXPECT_EQ(st.receive(100), -EINVAL);  // bit 0
    EXPECT_EQ(st.x->stats.replay_drops, 1u);
    // The top is 100, so 69 is the last number the window of 32 still covers and 68 is the first
    // outside it. Only the second raises the window count.
    EXPECT_EQ(xfrm_replay_check(st.x, st.skb, cpu_to_be32(69)), -EINVAL);  // d = 31, seen
    EXPECT_EQ(xfrm_replay_check(st.x, st.skb, cpu_to_be32(68)), -EINVAL);  // d = 32
    EXPECT_EQ(st.x->stats.replay_window_drops, 1u);
    EXPECT_EQ(xfrm_replay_check(st.x, st.skb, cpu_to_be32(0)), -EINVAL);
    EXPECT_EQ(st.x->stats.replay_window_drops, 1u);  // no count for 0
    // A jump of the whole window resets the bitmap.
    ASSERT_EQ(st.receive(200), 0);
    // Only bit 0, for packet 200 itself, remains.
    EXPECT_EQ(st.x->replay.bitmap, 1u);
}

TEST(XfrmReplay, LegacyWindowIsClampedToItsBitmap)
{
    // Asks for more than a 32-bit bitmap can record. Number 50 below would lie inside a window of
    // 200, but is 50 behind the top and so outside the clamped one.
    replay_state st(XFRM_REPLAY_MODE_LEGACY, 200);
    EXPECT_EQ(st.x->props.replay_window, 32);
    ASSERT_EQ(st.receive(100), 0);
    ASSERT_EQ(st.receive(50), -EINVAL);  // outside the 32 it can hold
    ASSERT_EQ(st.receive(90), 0);
    ASSERT_EQ(st.receive(90), -EINVAL);
}

TEST(XfrmReplay, BitmapRingReusesTheOldestBit)
{
    replay_state st(XFRM_REPLAY_MODE_BMP, 64, 2);
    for (u32 s = 1; s <= 64; s++)
        ASSERT_EQ(st.receive(s), 0);
    EXPECT_EQ(st.x->replay_esn->bitmap[0], 0xffffffffu);
    EXPECT_EQ(st.x->replay_esn->bitmap[1], 0xffffffffu);
    ASSERT_EQ(st.receive(65), 0);  // takes packet 1's bit, clears nothing
    EXPECT_EQ(st.x->replay_esn->bitmap[0], 0xffffffffu);
    // The bit for 65 was already set by packet 1, so the refusal shows that it stays set after the
    // reuse.
    EXPECT_EQ(st.receive(65), -EINVAL);
}

TEST(XfrmReplay, FirstPacketOfAWindowOf100IsNotAcceptedTwice)
{
    // The window of 100 sits in a ring of 128 bits, so window size and ring size must not be
    // confused when a bit is located.
    replay_state st(XFRM_REPLAY_MODE_BMP, 100);
    ASSERT_EQ(st.receive(1), 0);
    EXPECT_EQ(st.receive(1), -EINVAL);
    replay_state esn(XFRM_REPLAY_MODE_ESN, 100);
    esn.x->replay_esn->in_seq = 0xfffffff0;
    ASSERT_EQ(esn.receive(0xffffffff), 0);
    ASSERT_EQ(esn.receive(3), 0);  // into the next upper half
    EXPECT_EQ(esn.x->replay_esn->in_seq_hi, 1u);
    // The top is now 2^32 + 3, so 0xffffffff is read with upper half 0, only 4 behind, and its bit
    // must have survived the wrap.
    EXPECT_EQ(esn.receive(0xffffffff), -EINVAL);
    EXPECT_EQ(esn.receive(3), -EINVAL);
}

TEST(XfrmReplay, EsnWindowAcrossTheWrap)
{
    replay_state st(XFRM_REPLAY_MODE_ESN, 64);
    st.x->replay_esn->in_seq = 5;
    st.x->replay_esn->in_seq_hi = 7;
    EXPECT_EQ(xfrm_replay_seqhi(st.x, cpu_to_be32(0xfffffff0)), 6u);
    EXPECT_EQ(xfrm_replay_seqhi(st.x, cpu_to_be32(3)), 7u);
    // This number is 21 behind the top, inside the window of 64, and has not been seen.
    EXPECT_EQ(xfrm_replay_check(st.x, st.skb, cpu_to_be32(0xfffffff0)), 0);
    // The recheck compares the upper half the input path recorded.
    XFRM_SKB_SEQ(st.skb)->seq_high = u32(cpu_to_be32(7));
    EXPECT_EQ(xfrm_replay_recheck(st.x, st.skb, cpu_to_be32(0xfffffff0)), -EINVAL);
    XFRM_SKB_SEQ(st.skb)->seq_high = u32(cpu_to_be32(6));
    EXPECT_EQ(xfrm_replay_recheck(st.x, st.skb, cpu_to_be32(0xfffffff0)), 0);
}

TEST(XfrmReplay, OverflowWithAndWithoutWrap)
{
    static const xfrm_type counted = {.flags = XFRM_TYPE_REPLAY_PROT};
    static const xfrm_type uncounted = {};
    struct {
        int mode;
        u32 extra;
        int err;
        // A refused packet leaves the counter at its maximum; an allowed wrap moves it to 0.
        u32 out_after;
    } cases[] = {
        {XFRM_REPLAY_MODE_LEGACY, 0, -EOVERFLOW, 0xffffffff},
        {XFRM_REPLAY_MODE_LEGACY, XFRM_SA_XFLAG_OSEQ_MAY_WRAP, 0, 0},
        {XFRM_REPLAY_MODE_BMP, 0, -EOVERFLOW, 0xffffffff},
        {XFRM_REPLAY_MODE_BMP, XFRM_SA_XFLAG_OSEQ_MAY_WRAP, 0, 0},
    };
    for (const auto& c : cases) {
        replay_state st(c.mode, 32);
        st.x->type = &counted;
        st.x->props.extra_flags = c.extra;
        u32* out = c.mode == XFRM_REPLAY_MODE_LEGACY ? &st.x->replay.out_seq : &st.x->replay_esn->out_seq;
        *out = 0xfffffffe;
        // Uses the last number before the wrap; the second call is the one that meets the
        // overflow.
        EXPECT_EQ(xfrm_replay_overflow(st.x, st.skb), 0);
        EXPECT_EQ(XFRM_SKB_SEQ(st.skb)->seq_low, 0xffffffffu);
        EXPECT_EQ(xfrm_replay_overflow(st.x, st.skb), c.err);
        EXPECT_EQ(*out, c.out_after);
        st.x->type = &uncounted;
        // Without the replay protection flag the call succeeds even on an exhausted counter and
        // leaves it unchanged.
        EXPECT_EQ(xfrm_replay_overflow(st.x, st.skb), 0);
        EXPECT_EQ(*out, c.out_after);
        st.x->type = nullptr;
    }
    replay_state esn(XFRM_REPLAY_MODE_ESN, 32);
    esn.x->type = &counted;
    esn.x->replay_esn->out_seq = 0xffffffff;
    esn.x->replay_esn->out_seq_hi = 4;
    // A carry out of the low half is no overflow here: the upper half goes from 4 to 5 without the
    // wrap flag. Only when both halves are at their maximum is the packet refused, with both left
    // as they were.
    EXPECT_EQ(xfrm_replay_overflow(esn.x, esn.skb), 0);
    EXPECT_EQ(XFRM_SKB_SEQ(esn.skb)->seq_low, 0u);
    EXPECT_EQ(XFRM_SKB_SEQ(esn.skb)->seq_high, 5u);
    esn.x->replay_esn->out_seq = 0xffffffff;
    esn.x->replay_esn->out_seq_hi = 0xffffffff;
    EXPECT_EQ(xfrm_replay_overflow(esn.x, esn.skb), -EOVERFLOW);
    EXPECT_EQ(esn.x->replay_esn->out_seq, 0xffffffffu);
    EXPECT_EQ(esn.x->replay_esn->out_seq_hi, 0xffffffffu);
    esn.x->type = nullptr;
}

TEST(XfrmReplay, ModeSelectionMessages)
{
    xfrm_state x{};
    netlink_ext_ack ack{};
    // Room for 4 bitmap words, enough for each size tried below. A window of 100 does not fit in 3
    // words, which hold 96 bits, but fits in 4.
    auto* r = static_cast<xfrm_replay_ext*>(calloc(1, sizeof(xfrm_replay_ext) + 16));
    x.replay_esn = r;
    r->window = 100;
    r->bitmap_words = 3;
    EXPECT_EQ(xfrm_init_replay(&x, &ack), -EINVAL);
    EXPECT_STREQ(ack._msg, "ESN replay window is too large for the chosen bitmap size");
    r->bitmap_words = 4;
    EXPECT_EQ(xfrm_init_replay(&x, &ack), 0);
    EXPECT_EQ(x.replay_mode, XFRM_REPLAY_MODE_BMP);
    x.props.flags = XFRM_STATE_ESN;
    r->window = 0;
    EXPECT_EQ(xfrm_init_replay(&x, &ack), -EINVAL);
    EXPECT_STREQ(ack._msg, "ESN replay window must be > 0");
    r->window = 1;
    EXPECT_EQ(xfrm_init_replay(&x, &ack), 0);
    EXPECT_EQ(x.replay_mode, XFRM_REPLAY_MODE_ESN);
    free(r);
}

TEST(XfrmReplay, NoListenersDefersTheNotice)
{
    replay_state st(XFRM_REPLAY_MODE_LEGACY, 32);
    ASSERT_EQ(st.receive(1), 0);
    EXPECT_EQ(st.x->internal_flags & 0x1, 0u);
    // The handler is called directly instead of waiting for the timer, so the bit's change from
    // clear to set comes from this call and not from the packet received before.
    xfrm_replay_timer_handler(&st.x->replay_timer);
    EXPECT_EQ(st.x->internal_flags & 0x1, 0x1u);
}

}  // namespace
