// Replay windows: the three replay modes of a state, the inbound checks
// and advances, outbound sequence numbers, and the asynchronous-event
// notices to key managers, rate-limited by packet count and time.
//
// Every operation runs with the state's lock held.
//
// Ring positions: the bit of sequence number n sits at (n - 1) mod W. The
// position of the highest number seen is taken as W - 1 while nothing was
// seen (n = 0), and from the whole 64-bit number with extended sequence
// numbers, so that the positions stay continuous for any W (a window of
// 100 is allowed) and across the 2^32 boundary: a number is always
// checked at the bit it was recorded at.
#include "xfrm_policy_internal.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/netlink.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Set when a notice attempt found nothing new or the timer found no listener. The next counted
// packet then sends a timer-style notice at once, even below the packet-count limit.
constexpr u32 XFRM_TIME_DEFER = 0x1;  // internal flag: an update notice is owed
constexpr unsigned int XFRMNLGRP_AEVENTS = 5;
constexpr u32 XFRM_LEGACY_WINDOW_MAX = 32;  // bits of the legacy bitmap

bool xfrm_aevent_is_on(const struct net* net)
{
    // One read of the pointer, so the null test and the listener query see the same socket.
    struct sock* nlsk = READ_ONCE(net->xfrm.netlink_socket);
    return nlsk && netlink_has_listeners(nlsk, XFRMNLGRP_AEVENTS);
}

u64 xfrm_esn_in_seq64(const xfrm_replay_ext* r) { return u64(r->in_seq_hi) << 32 | r->in_seq; }

// The ring position of the highest number seen (64-bit with ESN).
u32 xfrm_ring_pos(u64 top, u32 w) { return top ? u32((top - 1) % w) : w - 1; }

// The ring bit of the number `d` below the highest one.
u32 xfrm_ring_bit(u32 pos, u32 d, u32 w) { return pos >= d ? pos - d : w - (d - pos); }

bool test_ring(const xfrm_replay_ext* r, u32 bit) { return r->bitmap[bit >> 5] & (1u << (bit & 31)); }
void set_ring(xfrm_replay_ext* r, u32 bit) { r->bitmap[bit >> 5] |= 1u << (bit & 31); }
void clear_ring(xfrm_replay_ext* r, u32 bit) { r->bitmap[bit >> 5] &= ~(1u << (bit & 31)); }

// Clears the bits of the numbers skipped on the way up by d from `pos`.
void xfrm_ring_advance(xfrm_replay_ext* r, u32 pos, u32 d, u32 w)
{
    // Clears only the skipped numbers; the caller sets the new top's own bit. With w = 100, pos =
    // 49 and d = 3, bits 50 and 51 are cleared and the caller sets 52.
    if (d < w) {
        for (u32 i = 1; i < d; i++)
            clear_ring(r, u32((u64(pos) + i) % w));
    } else {
        // A jump of a whole window or more leaves no old number inside it, so every word the ring
        // uses is zeroed: four words for w = 100.
        memset(r->bitmap, 0, sizeof(u32) * (((w - 1) >> 5) + 1));
    }
}

void xfrm_replay_notify(xfrm_state* x, u32 event)
{
    void* cur;
    void* notified;
    size_t len;
    u32 din, dout;
    if (x->replay_mode == XFRM_REPLAY_MODE_LEGACY) {
        cur = &x->replay;
        notified = &x->replay_notified;
        len = sizeof(x->replay);
        // Unsigned differences stay right when a counter wraps: from 0xfffffffe to 2 counts as 4.
        din = x->replay.in_seq - x->replay_notified.in_seq;
        dout = x->replay.out_seq - x->replay_notified.out_seq;
    } else {
        cur = x->replay_esn;
        notified = x->replay_esn_notified;
        len = xfrm_replay_ext_len(x->replay_esn);
        din = x->replay_esn->in_seq - x->replay_esn_notified->in_seq;
        dout = x->replay_esn->out_seq - x->replay_esn_notified->out_seq;
    }
    if (event == XFRM_AE_CR) {
        // A zero replay_maxdiff turns count-based notices off. Otherwise either direction reaching
        // the limit is enough to send one, and below it only an owed notice goes out, as a timer
        // event.
        if (x->replay_maxdiff == 0 || (din < x->replay_maxdiff && dout < x->replay_maxdiff)) {
            if (!(x->internal_flags & XFRM_TIME_DEFER))
                return;
            event = XFRM_AE_CE;
        }
    }
    // The whole record is compared, bitmap included in legacy mode, so a late packet that fills a
    // gap counts as a change though in_seq stays put.
    if (event == XFRM_AE_CE && !memcmp(cur, notified, len)) {
        x->internal_flags |= XFRM_TIME_DEFER;
        return;
    }
    // The copy becomes the baseline for the next differences and the next comparison.
    memcpy(notified, cur, len);
    xfrm_km_event c = {.value = event, .kind = XFRM_MSG_NEWAE};
    km_state_notify(x, &c);
    // mod_timer returns 0 when the timer was idle. The debt is cleared only then, as the newly
    // armed timer now covers later changes.
    if (x->replay_maxage && !mod_timer(&x->replay_timer, jiffies + x->replay_maxage))
        x->internal_flags &= ~XFRM_TIME_DEFER;
}

void xfrm_replay_maybe_notify(xfrm_state* x)
{
    if (xfrm_aevent_is_on(x->net))
        xfrm_replay_notify(x, XFRM_AE_CR);
}

int xfrm_replay_drop_window(xfrm_state* x)
{
    x->stats.replay_window_drops++;
    return -EINVAL;
}

int xfrm_replay_drop(xfrm_state* x)
{
    x->stats.replay_drops++;
    return -EINVAL;
}

int xfrm_replay_check_legacy(xfrm_state* x, u32 seq)
{
    u32 w = x->props.replay_window;
    if (!w)
        return 0;
    if (!seq)
        return -EINVAL;
    if (seq > x->replay.in_seq)
        return 0;
    // In the legacy bitmap bit 0 is the highest number seen and bit d the number d below it, with
    // no ring involved.
    u32 d = x->replay.in_seq - seq;
    if (d >= w)
        return xfrm_replay_drop_window(x);
    return x->replay.bitmap & (1u << d) ? xfrm_replay_drop(x) : 0;
}

int xfrm_replay_check_bmp(xfrm_state* x, u32 seq)
{
    xfrm_replay_ext* r = x->replay_esn;
    u32 w = r->window;
    if (!w)
        return 0;
    if (!seq)
        return -EINVAL;
    if (seq > r->in_seq)
        return 0;
    u32 d = r->in_seq - seq;
    if (d >= w)
        return xfrm_replay_drop_window(x);
    return test_ring(r, xfrm_ring_bit(xfrm_ring_pos(r->in_seq, w), d, w)) ? xfrm_replay_drop(x) : 0;
}

int xfrm_replay_check_esn(xfrm_state* x, u32 seq)
{
    xfrm_replay_ext* r = x->replay_esn;
    u32 w = r->window, top = r->in_seq, bottom = top - w + 1;
    if (!w)
        return 0;
    // Zero is refused only in the first 2^32 numbers while the window still reaches down to it;
    // later it is an ordinary low half.
    if (!seq && !r->in_seq_hi && top < w - 1)
        return -EINVAL;
    u32 d = top - seq;
    // Here the window lies within one high half. A low half above top is new, and one below bottom
    // is read as belonging to the next high half, so both pass.
    if (top >= w - 1) {
        if (seq > top || seq < bottom)
            return 0;
    } else if (seq > top && seq < bottom) {
        // Here the window straddles the 2^32 boundary and bottom has wrapped to a large value.
        // With w = 64 and top = 10, bottom is 0xffffffcb, and numbers strictly between the two are
        // new.
        return 0;
    }
    if (d >= w)
        return xfrm_replay_drop_window(x);
    u32 pos = xfrm_ring_pos(xfrm_esn_in_seq64(r), w);
    return test_ring(r, xfrm_ring_bit(pos, d, w)) ? xfrm_replay_drop(x) : 0;
}

}  // namespace

int xfrm_init_replay(xfrm_state* x, netlink_ext_ack* extack)
{
    xfrm_replay_ext* r = x->replay_esn;
    if (!r) {
        // The legacy bitmap has 32 bits: a wider window would shift it by
        // 32 or more.
        x->props.replay_window = u8(min<u32>(x->props.replay_window, XFRM_LEGACY_WINDOW_MAX));
        x->replay_mode = XFRM_REPLAY_MODE_LEGACY;
        return 0;
    }
    // Keeps every ring position, which is below the window, inside the allocated bitmap words.
    if (r->window > r->bitmap_words * 32) {
        nl_set_err_msg(extack, "ESN replay window is too large for the chosen bitmap size");
        return -EINVAL;
    }
    if (!(x->props.flags & XFRM_STATE_ESN)) {
        x->replay_mode = XFRM_REPLAY_MODE_BMP;
        return 0;
    }
    // The high half is inferred from the window's position, so ESN cannot run without one; bitmap
    // mode takes 0 as no replay checking.
    if (!r->window) {
        nl_set_err_msg(extack, "ESN replay window must be > 0");
        return -EINVAL;
    }
    x->replay_mode = XFRM_REPLAY_MODE_ESN;
    return 0;
}

int xfrm_replay_check(xfrm_state* x, sk_buff*, be32 net_seq)
{
    u32 seq = be32_to_cpu(net_seq);
    switch (x->replay_mode) {
    case XFRM_REPLAY_MODE_BMP:
        return xfrm_replay_check_bmp(x, seq);
    case XFRM_REPLAY_MODE_ESN:
        return xfrm_replay_check_esn(x, seq);
    default:
        return xfrm_replay_check_legacy(x, seq);
    }
}

int xfrm_replay_recheck(xfrm_state* x, sk_buff* skb, be32 net_seq)
{
    if (x->replay_mode != XFRM_REPLAY_MODE_ESN)
        return xfrm_replay_check(x, skb, net_seq);
    // The window may have moved since the high half was stored in the packet's control block. If
    // the number now maps to another high half, the packet is counted as outside the window.
    if (XFRM_SKB_SEQ(skb)->seq_high != u32(cpu_to_be32(xfrm_replay_seqhi(x, net_seq))))
        return xfrm_replay_drop_window(x);
    return xfrm_replay_check_esn(x, be32_to_cpu(net_seq));
}

u32 xfrm_replay_seqhi(xfrm_state* x, be32 net_seq)
{
    xfrm_replay_ext* r = x->replay_esn;
    if (!(x->props.flags & XFRM_STATE_ESN) || !r)
        return 0;
    u32 seq = be32_to_cpu(net_seq), top = r->in_seq, w = r->window, bottom = top - w + 1, h = r->in_seq_hi;
    // With w = 64 and top = 100, bottom is 37, so a low half of 5 is taken as the next high half.
    if (top >= w - 1)
        return seq < bottom ? h + 1 : h;
    // With w = 64 and top = 10, 0xfffffff0 is 26 below top across the boundary and belongs to the
    // previous high half.
    return seq >= bottom ? h - 1 : h;
}

// Records a number the check has accepted. The ring modes do not test again that it lies in the
// window, and a number too far below would give a bit outside the ring.
void xfrm_replay_advance(xfrm_state* x, be32 net_seq)
{
    u32 seq = be32_to_cpu(net_seq);
    switch (x->replay_mode) {
    case XFRM_REPLAY_MODE_LEGACY: {
        u32 w = x->props.replay_window;
        if (!w)
            return;
        if (seq > x->replay.in_seq) {
            u32 d = seq - x->replay.in_seq;
            // Going from 10 to 13 shifts by 3, so 10 moves to bit 3 and 13 takes bit 0. The d < w
            // test also keeps the shift below 32.
            x->replay.bitmap = d < w ? (x->replay.bitmap << d) | 1 : 1;
            x->replay.in_seq = seq;
        } else if (x->replay.in_seq - seq < XFRM_LEGACY_WINDOW_MAX) {
            x->replay.bitmap |= 1u << (x->replay.in_seq - seq);
        }
        break;
    }
    case XFRM_REPLAY_MODE_BMP: {
        xfrm_replay_ext* r = x->replay_esn;
        u32 w = r->window;
        if (!w)
            return;
        u32 pos = xfrm_ring_pos(r->in_seq, w), bit;
        if (seq > r->in_seq) {
            u32 d = seq - r->in_seq;
            xfrm_ring_advance(r, pos, d, w);
            // The sum is taken in 64 bits because d can be close to 2^32, and a wrapped sum would
            // give another remainder unless w is a power of two.
            bit = u32((u64(pos) + d) % w);
            r->in_seq = seq;
        } else {
            bit = xfrm_ring_bit(pos, r->in_seq - seq, w);
        }
        set_ring(r, bit);
        break;
    }
    case XFRM_REPLAY_MODE_ESN: {
        xfrm_replay_ext* r = x->replay_esn;
        u32 w = r->window;
        if (!w)
            return;
        // Gives 0, 1 or -1, and must be computed before in_seq moves, since the inference reads
        // it.
        s32 wrap = s32(xfrm_replay_seqhi(x, net_seq) - r->in_seq_hi);
        u32 pos = xfrm_ring_pos(xfrm_esn_in_seq64(r), w), bit;
        if ((wrap == 0 && seq > r->in_seq) || wrap > 0) {
            // The modulo difference also holds across the boundary: from 0xfffffff0 to 5 is 21.
            u32 d = seq - r->in_seq;
            xfrm_ring_advance(r, pos, d, w);
            bit = u32((u64(pos) + d) % w);
            r->in_seq = seq;
            if (wrap > 0)
                r->in_seq_hi++;
        } else {
            bit = xfrm_ring_bit(pos, r->in_seq - seq, w);
        }
        set_ring(r, bit);
        break;
    }
    default:
        return;
    }
    xfrm_replay_maybe_notify(x);
}

int xfrm_replay_overflow(xfrm_state* x, sk_buff* skb)
{
    // Types without replay protection get no number, and the packet's control block is left
    // untouched.
    if (!x->type || !(x->type->flags & XFRM_TYPE_REPLAY_PROT))
        return 0;
    xfrm_seq_view* sv = XFRM_SKB_SEQ(skb);
    if (x->replay_mode == XFRM_REPLAY_MODE_ESN) {
        xfrm_replay_ext* r = x->replay_esn;
        sv->seq_low = ++r->out_seq;
        // Stored in host order here, whereas the inbound recheck expects the same field in
        // big-endian.
        sv->seq_high = r->out_seq_hi;
        if (r->out_seq == 0) {
            sv->seq_high = ++r->out_seq_hi;
            if (r->out_seq_hi == 0) {
                // Both halves stay at their maximum, so each later call wraps again and fails too
                // instead of reusing numbers.
                r->out_seq = r->out_seq_hi = 0xffffffff;
                return -EOVERFLOW;
            }
        }
    } else {
        u32* out = x->replay_mode == XFRM_REPLAY_MODE_BMP ? &x->replay_esn->out_seq : &x->replay.out_seq;
        sv->seq_low = ++*out;
        sv->seq_high = 0;
        if (*out == 0 && !(x->props.extra_flags & XFRM_SA_XFLAG_OSEQ_MAY_WRAP)) {
            *out = 0xffffffff;
            return -EOVERFLOW;
        }
    }
    xfrm_replay_maybe_notify(x);
    return 0;
}

void xfrm_replay_timer_handler(timer* t)
{
    xfrm_state* x = owner_of<&xfrm_state::replay_timer>(t);
    spin_bh_guard guard(&x->lock);
    // A state no longer valid sends nothing and does not rearm its timer.
    if (x->walk.state != XFRM_STATE_VALID)
        return;
    if (xfrm_aevent_is_on(x->net))
        xfrm_replay_notify(x, XFRM_AE_CE);
    else
        x->internal_flags |= XFRM_TIME_DEFER;
}

EXPORT_SYMBOL(xfrm_init_replay);
EXPORT_SYMBOL(xfrm_replay_seqhi);

}  // namespace orvek
