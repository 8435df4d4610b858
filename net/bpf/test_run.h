// What the test-run operations of the program types share: the input
// buffer, the input and output contexts, the timed repeat loop and the
// copy-out of the results to the caller's attribute record.
#pragma once

#include <orvek/bpf.h>
#include <orvek/types.h>

namespace orvek {

struct skb_shared_info;

// The most a test buffer holds, head and tail room included.
constexpr u32 BPF_TEST_BUF_MAX = 4096;

enum bpf_test_timer_mode : u32 {
    NO_PREEMPT = 0,
    NO_MIGRATE = 1,
};

// The measurement of one test run's repeat loop.
struct bpf_test_timer {
    bpf_test_timer_mode mode;
    u32 i;            // runs of the current measurement
    u64 time_start;   // 0 while not measuring
    u64 time_spent;
};

// Starts measuring (the modes only pin the run to this system's one
// processor).
void bpf_test_timer_enter(bpf_test_timer* t);
void bpf_test_timer_leave(bpf_test_timer* t);
// Counts n more runs: true while another round is to run; on false, *err
// is 0 (done, *duration the mean time of a run) or -EINTR.
bool bpf_test_timer_continue(bpf_test_timer* t, int n, u32 repeat, int* err, u32* duration);

// A zeroed buffer of (size rounded up to 32) + headroom + tailroom bytes
// holding the user's data_in (user_size bytes) at headroom, or an error
// pointer.
void* bpf_test_init(const union bpf_attr* kattr, u32 user_size, u32 size, u32 headroom, u32 tailroom);
// A zeroed context of max_size bytes holding ctx_in; null when the call
// names neither ctx_in nor ctx_out; an error pointer.
void* bpf_ctx_init(const union bpf_attr* kattr, u32 max_size);
// Copies the context out to ctx_out and its size to ctx_size_out.
int bpf_ctx_finish(const union bpf_attr* kattr, union bpf_attr* uattr, const void* data, u32 size);
// Copies the output data (the linear part at data, then the fragments of
// sinfo when given), its size, the verdict and the duration out.
int bpf_test_finish(const union bpf_attr* kattr, union bpf_attr* uattr, const void* data,
                    const skb_shared_info* sinfo, u32 size, u32 retval, u32 duration);
// Runs prog on ctx repeat times (0 counts as 1); the last verdict and the
// mean time of a run; 0 or -EINTR.
int bpf_test_run(bpf_prog* prog, void* ctx, u32 repeat, u32* retval, u32* time, bool xdp);

// One run of an XDP program as a receive path makes it: the redirect
// state's map is forgotten first, the program goes through the XDP
// dispatcher, and a bonding slave's transmit verdict may become the
// master's redirect.
u32 bpf_test_run_xdp_once(bpf_prog* prog, struct xdp_buff* xdp);
// A live run: repeat frames in batches drawn from a page pool of its own,
// their verdicts carried out; the mean time per frame.
int bpf_test_run_xdp_live(bpf_prog* prog, struct xdp_buff* ctx, u32 repeat, u32 batch_size, u32* time);
// A run counted in the program's statistics when they are on.
u32 bpf_test_run_prog(const bpf_prog* prog, const void* ctx, bool xdp);

// Whether bytes [from, to) of buf are all zero.
inline bool range_is_zero(const void* buf, size_t from, size_t to)
{
    const auto* p = static_cast<const u8*>(buf);
    for (size_t i = from; i < to; i++)
        if (p[i])
            return false;
    return true;
}

}  // namespace orvek
