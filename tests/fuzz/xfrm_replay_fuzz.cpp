// Replay windows over fuzzed windows, modes and sequence streams: each
// received number is checked and, when it passes, advanced, and the verdict
// is compared with a model that is the set of accepted 64-bit numbers, the
// highest one and the window rule (extended numbers infer their upper half
// from the window's bottom). The window and replay drop counts and, with
// extended numbers, the highest number must agree at the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/skbuff.h>
#include <orvek/xfrm.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

struct reader {
    const uint8_t* p;
    size_t left;
    u8 byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
};

void check(bool ok, int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "xfrm_replay: the check at line %d failed\n", line);
        std::abort();
    }
}

struct model {
    u64 window;
    bool esn;
    u64 top = 0;
    std::set<u64> seen;
    u32 window_drops = 0, replay_drops = 0;

    u64 number_of(u32 s) const
    {
        if (!esn)
            return s;
        u32 lo = u32(top), hi = u32(top >> 32), bottom = u32(lo - window + 1);
        if (lo >= window - 1)
            return u64(s < bottom ? hi + 1 : hi) << 32 | s;
        return u64(s >= bottom ? hi - 1 : hi) << 32 | s;
    }
    int receive(u32 s)
    {
        if (!window)
            return 0;
        u64 n = number_of(s);
        if (n == 0 || (!esn && s == 0))
            return -EINVAL;
        if (n > top) {
            top = n;
            seen.insert(n);
            return 0;
        }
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

// The input: mode, window (two bytes), spare bitmap words, where the
// stream starts, then one step per byte: its low bits pick late,
// duplicate, next or jump, the rest how far.
void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    reader r{in->data, in->size};
    int mode = r.byte() % 3;
    u32 window = u32(r.byte() << 8 | r.byte());
    u32 spare = r.byte() & 3;
    u8 where = r.byte();

    auto* x = static_cast<xfrm_state*>(calloc(1, sizeof(xfrm_state)));
    x->net = &init_net;
    x->walk.state = XFRM_STATE_VALID;
    u32 words = 0;
    if (mode == XFRM_REPLAY_MODE_LEGACY) {
        window &= 0xff;
        x->props.replay_window = u8(window);
    } else {
        window %= 300;
        words = (window + 31) / 32 + spare;
        size_t bytes = sizeof(xfrm_replay_ext) + 4 * words;
        x->replay_esn = static_cast<xfrm_replay_ext*>(calloc(1, bytes));
        x->replay_esn_notified = static_cast<xfrm_replay_ext*>(calloc(1, bytes));
        x->replay_esn->bitmap_words = words;
        x->replay_esn->window = window;
        if (mode == XFRM_REPLAY_MODE_ESN)
            x->props.flags |= XFRM_STATE_ESN;
    }
    int err = xfrm_init_replay(x, nullptr);
    if (mode == XFRM_REPLAY_MODE_ESN && !window) {
        check(err == -EINVAL);
    } else {
        check(err == 0 && x->replay_mode == mode);
        if (mode == XFRM_REPLAY_MODE_LEGACY)
            check(x->props.replay_window == (window < 32 ? window : 32));
        u32 effective = mode == XFRM_REPLAY_MODE_LEGACY ? x->props.replay_window : window;
        model m{effective, mode == XFRM_REPLAY_MODE_ESN};
        sk_buff* skb = alloc_skb(64, GFP_KERNEL);
        auto receive = [&](u32 s) {
            int got = xfrm_replay_check(x, skb, cpu_to_be32(s));
            if (!got)
                xfrm_replay_advance(x, cpu_to_be32(s));
            check(got == m.receive(s));
        };
        // Starts: the beginning, below the 32-bit wrap, or (extended)
        // below the next one; reached without a gap.
        static const u64 starts[] = {0, 0xffffff00ull, 0x1ffffff00ull};
        u64 start = starts[where % (m.esn ? 3 : 2)] + (where >> 2);
        for (u64 n = start > effective ? start - effective : 1; start && n <= start; n++)
            receive(u32(n));
        u64 sender = start;
        while (r.left) {
            u8 step = r.byte();
            u64 far = step >> 2;
            u64 n;
            switch (step & 3) {
            case 0:  // late or duplicate; an extended number that fell
                     // behind the window would read as one 2^32 ahead,
                     // so those stay inside it
                n = sender - (m.esn ? far % (effective ? effective : 1) : far);
                break;
            case 1:  // a jump ahead
                n = sender + 1 + far * (far & 1 ? 1 : 4);
                break;
            default:
                n = sender + 1 + (far & 1);
                break;
            }
            if (s64(n) <= 0)
                n = 1;
            if (!m.esn && n > 0xffffffffull)
                n = 0xffffffffull;
            if (n > sender)
                sender = n;
            receive(u32(n));
        }
        check(x->stats.replay_window_drops == m.window_drops);
        check(x->stats.replay_drops == m.replay_drops);
        if (m.esn)
            check((u64(x->replay_esn->in_seq_hi) << 32 | x->replay_esn->in_seq) == m.top);
        kfree_skb(skb);
    }
    free(x->replay_esn);
    free(x->replay_esn_notified);
    free(x);
}

void setup(void*) {}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
