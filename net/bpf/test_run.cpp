// Program test runs: the common machinery (input and output buffers,
// contexts, the timed repeat loop) and the functions test programs attach
// to or call.
#include "test_run.h"

#include <orvek/bottom_half.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_test_run.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/filter.h>
#include <orvek/init.h>
#include <orvek/jump_label.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/refcount.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>
#include <orvek/xdp.h>

namespace orvek {

// ---- The repeat loop's timer ---------------------------------------------------------------------

void bpf_test_timer_enter(bpf_test_timer* t)
{
    // Either mode keeps the run on the processor it started on, which this
    // one-processor system does by itself.
    t->time_start = ktime_get_ns();
}

void bpf_test_timer_leave(bpf_test_timer* t) { t->time_start = 0; }

// The count is tested before the signal, so a signal that arrives during the last round does not
// turn a finished measurement into -EINTR. On -EINTR *duration stays unwritten. Neither exit
// clears time_spent, so the next measurement needs a freshly zeroed timer.
bool bpf_test_timer_continue(bpf_test_timer* t, int n, u32 repeat, int* err, u32* duration)
{
    t->i += u32(n);
    if (t->i >= repeat) {
        t->time_spent += ktime_get_ns() - t->time_start;
        // The divisor is the number of runs made, not the number asked for: with repeat 3 and n 2,
        // i goes 2, then 4, and 1000 ns spent give a mean of 250.
        u64 mean = t->time_spent / t->i;
        *duration = mean > U32_MAX ? U32_MAX : u32(mean);
        *err = 0;
        t->i = 0;
        return false;
    }
    if (signal_pending(current)) {
        *err = -EINTR;
        t->i = 0;
        return false;
    }
    if (test_tsk_need_resched(current)) {
        // Time spent away from the runs is not measured.
        t->time_spent += ktime_get_ns() - t->time_start;
        t->time_start = 0;
        cond_resched();
        t->time_start = ktime_get_ns();
    }
    return true;
}

// ---- Buffers and contexts ------------------------------------------------------------------------

void* bpf_test_init(const union bpf_attr* kattr, u32 user_size, u32 size, u32 headroom, u32 tailroom)
{
    // The rooms are held against the limit first, so the subtraction on the right cannot wrap
    // below zero. With 66 bytes of headroom and 30 of tailroom, up to 4000 user bytes pass.
    if (headroom + tailroom > BPF_TEST_BUF_MAX || user_size > BPF_TEST_BUF_MAX - headroom - tailroom)
        return ERR_PTR(-EINVAL);
    // Rounds up to a multiple of 32: 60 becomes 64, and 64 stays. The bytes past user_size stay
    // zero from kzalloc.
    size = (size + 31) & ~31u;
    auto* data = static_cast<u8*>(kzalloc(size + headroom + tailroom, GFP_USER));
    if (!data)
        return ERR_PTR(-ENOMEM);
    if (copy_from_user(data + headroom, u64_to_bpfptr_addr(kattr->test.data_in), user_size)) {
        kfree(data);
        return ERR_PTR(-EFAULT);
    }
    return data;
}

// Callers test for an error pointer first and then decide what null means to them; they free the
// buffer with kfree. A call that names only ctx_out gets an all-zero context.
void* bpf_ctx_init(const union bpf_attr* kattr, u32 max_size)
{
    u32 size = kattr->test.ctx_size_in;
    if (!kattr->test.ctx_in && !kattr->test.ctx_out)
        return nullptr;
    void* data = kzalloc(max_size, GFP_USER);
    if (!data)
        return ERR_PTR(-ENOMEM);
    if (kattr->test.ctx_in) {
        void __user* ctx_in = u64_to_bpfptr_addr(kattr->test.ctx_in);
        // An input longer than max_size is accepted only if this check of its tail passes, and
        // then just its first max_size bytes are copied. A shorter input leaves the rest of the
        // context zero.
        int err = bpf_check_uarg_tail_zero(USER_BPFPTR(ctx_in), max_size, size);
        if (err) {
            kfree(data);
            return ERR_PTR(err);
        }
        if (copy_from_user(data, ctx_in, size < max_size ? size : max_size)) {
            kfree(data);
            return ERR_PTR(-EFAULT);
        }
    }
    return data;
}

// A short output buffer still gets what fits, and the full size is reported next to -ENOSPC so
// that the caller can retry. With size 56 and ctx_size_out 40, 40 bytes are copied, ctx_size_out
// becomes 56 and the result is -ENOSPC.
int bpf_ctx_finish(const union bpf_attr* kattr, union bpf_attr* uattr, const void* data, u32 size)
{
    if (!data || !kattr->test.ctx_out)
        return 0;
    void __user* ctx_out = u64_to_bpfptr_addr(kattr->test.ctx_out);
    u32 copy_size = size;
    int err = 0;
    if (copy_size > kattr->test.ctx_size_out) {
        copy_size = kattr->test.ctx_size_out;
        err = -ENOSPC;
    }
    if (copy_to_user(ctx_out, data, copy_size) ||
        copy_to_user(&static_cast<union bpf_attr __user*>(uattr)->test.ctx_size_out, &size, sizeof(size)))
        return -EFAULT;
    return err;
}

int bpf_test_finish(const union bpf_attr* kattr, union bpf_attr* uattr, const void* data,
                    const skb_shared_info* sinfo, u32 size, u32 retval, u32 duration)
{
    auto* out = static_cast<union bpf_attr __user*>(uattr);
    void __user* data_out = u64_to_bpfptr_addr(kattr->test.data_out);
    u32 copy_size = size;
    // err starts as the answer for a failed copy. If nothing was cut short it is still -EFAULT at
    // the end of the function, where the last line turns everything but -ENOSPC into 0.
    int err = -EFAULT;
    // A zero output size means no limit.
    if (kattr->test.data_size_out && copy_size > kattr->test.data_size_out) {
        copy_size = kattr->test.data_size_out;
        err = -ENOSPC;
    }
    if (data_out) {
        // The linear part first, then the fragments, so that a short buffer
        // gets the packet's first bytes.
        int len = int(copy_size);
        // size counts the fragments too, so the linear part is the difference. With size 3000,
        // 1000 of it in fragments, and room for 2500, len drops to 2000 and the loop below takes
        // the other 500 from the fragments.
        if (sinfo && int(size) - int(sinfo->xdp_frags_size) < len)
            len = int(size) - int(sinfo->xdp_frags_size);
        // Reached when the fragments claim more bytes than the whole size; a negative len must not
        // become a huge unsigned count in the copy.
        if (len < 0) {
            err = -ENOSPC;
            return err;
        }
        if (copy_to_user(data_out, data, unsigned(len)))
            return err;
        if (sinfo) {
            int offset = len;
            for (unsigned i = 0; i < sinfo->nr_frags; i++) {
                const skb_frag* frag = &sinfo->frags[i];
                // Fragments remain but the output is full. When everything fits, the loop runs out
                // of fragments before this test can hold.
                if (offset >= int(copy_size)) {
                    err = -ENOSPC;
                    break;
                }
                int n = int(copy_size) - offset;
                if (n > int(frag->len))
                    n = int(frag->len);
                if (copy_to_user(static_cast<u8 __user*>(data_out) + offset,
                                 static_cast<const u8*>(page_address(frag->page)) + frag->offset, unsigned(n)))
                    return err;
                offset += n;
            }
        }
    }
    // The size written is the whole one, not copy_size, so a caller that got -ENOSPC learns how
    // much room it needs.
    if (copy_to_user(&out->test.data_size_out, &size, sizeof(size)) ||
        copy_to_user(&out->test.retval, &retval, sizeof(retval)) ||
        copy_to_user(&out->test.duration, &duration, sizeof(duration)))
        return err;
    return err == -ENOSPC ? -ENOSPC : 0;
}

// ---- Running the program -------------------------------------------------------------------------

u32 bpf_test_run_prog(const bpf_prog* prog, const void* ctx, bool xdp)
{
    if (!xdp)
        return bpf_prog_run(prog, ctx);
    if (!static_key_enabled(&bpf_stats_enabled_key) || !prog->stats)
        return bpf_dispatcher_xdp_func(ctx, prog->insnsi, prog->bpf_func);
    u64 start = sched_clock_cpu(0);
    u32 ret = bpf_dispatcher_xdp_func(ctx, prog->insnsi, prog->bpf_func);
    u64 took = sched_clock_cpu(0) - start;
    // Interrupts stay off while the sequence count is odd: a reader of these counters interrupting
    // on this processor would wait forever for the write to end. Both clock reads come earlier, so
    // the update is not part of the measured time.
    irq_save_guard irq;
    bpf_prog_stats* stats = prog->stats;
    write_seqcount_begin(&stats->syncp);
    stats->run_cnt++;
    stats->run_time_ns += took;
    write_seqcount_end(&stats->syncp);
    return ret;
}

u32 bpf_test_run_xdp_once(bpf_prog* prog, xdp_buff* xdp)
{
    // A map left by an earlier run would otherwise be taken for this run's redirect target.
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    if (ri->map_id || ri->map_type) {
        ri->map_id = 0;
        ri->map_type = 0;
    }
    u32 act = bpf_test_run_prog(prog, xdp, true);
    // The enabled counter is tested first, so the device is looked at only while it is above zero.
    // A missing rxq or dev leaves the verdict as it is.
    if (atomic_read(&bpf_master_redirect_enabled_key) > 0 && act == XDP_TX && xdp->rxq) {
        net_device* dev = xdp->rxq->dev;
        if (dev && (dev->flags & IFF_SLAVE) && (dev->priv_flags & IFF_BONDING))
            act = xdp_master_redirect(xdp);
    }
    return act;
}

// Every round gets the same ctx, and nothing resets it in between: what the program changes in one
// round, the next one sees. *time is written only when the result is 0.
int bpf_test_run(bpf_prog* prog, void* ctx, u32 repeat, u32* retval, u32* time, bool xdp)
{
    if (!repeat)
        repeat = 1;
    // The program runs as the one item of an array, so what it calls finds
    // the task inside a program run.
    bpf_prog_array_item item = {prog, 0};
    bpf_prog_array_run_ctx run_ctx = {{}, &item, 0};
    // The previous run context is kept and put back after the loop, so a caller that is itself
    // inside a program run finds its own again.
    bpf_run_ctx* old_ctx = bpf_set_run_ctx(&run_ctx.run_ctx);
    bpf_test_timer t = {NO_MIGRATE, 0, 0, 0};
    int ret = 0;
    bpf_test_timer_enter(&t);
    do {
        // Bottom halves are off for one run at a time, not for the loop, because
        // bpf_test_timer_continue may reschedule and must not do so with them disabled.
        local_bh_disable();
        if (xdp)
            *retval = bpf_test_run_xdp_once(prog, static_cast<xdp_buff*>(ctx));
        else
            *retval = bpf_test_run_prog(prog, ctx, false);
        local_bh_enable();
    } while (bpf_test_timer_continue(&t, 1, repeat, &ret, time));
    bpf_test_timer_leave(&t);
    bpf_reset_run_ctx(old_ctx);
    return ret;
}

// ---- Test targets --------------------------------------------------------------------------------

int bpf_fentry_test1(int a) { return a + 1; }

u64 bpf_fentry_test9(u32* a) { return *a; }

// The sum uses *b after the increment: a = 1 and *b = 2 leave *b at 3 and return 4.
int bpf_modify_return_test(int a, int* b)
{
    *b += 1;
    return a + *b;
}

// With 1, *b = 2, 3, 4, 5, 6 and 7 the result is 1 + 3 + 3 + 4 + 5 + 6 + 7 = 29. The pointer e
// counts as a plain number, cut to an int.
int bpf_modify_return_test2(int a, int* b, short c, int d, void* e, char f, int g)
{
    *b += 1;
    return a + *b + c + d + int(reinterpret_cast<uintptr_t>(e)) + f + g;
}

void bpf_kfunc_call_test_release(prog_test_ref_kfunc* p)
{
    // Test objects are never freed here: the last reference going is a leak
    // of the caller's, which the reference count reports.
    refcount_dec(&p->cnt);
}

void bpf_kfunc_call_memb_release(prog_test_member*) {}

namespace {

// The id sets are filled by the build's type-information step, which this
// image does not carry: they are registered empty.
constexpr u32 BPF_PROG_TYPE_TRACING_NR = 26;

constinit btf_id_flags_set test_modify_return_ids = {0, 0};
constinit btf_id_flags_set test_sk_check_kfunc_ids = {0, 0};

const btf_kfunc_id_set bpf_test_modify_return_set = {nullptr, &test_modify_return_ids, nullptr};
const btf_kfunc_id_set bpf_prog_test_kfunc_set = {nullptr, &test_sk_check_kfunc_ids, nullptr};

// The destructor pairs (object type, release kfunc); their ids come from
// the same step.
const btf_id_dtor_kfunc bpf_prog_test_dtor_kfunc[2] = {{0, 0}, {0, 0}};

}  // namespace

int bpf_prog_test_run_init()
{
    // The first failure skips the remaining registrations and becomes the result; the ones already
    // made stay in place.
    int ret = register_btf_fmodret_id_set(&bpf_test_modify_return_set);
    if (!ret)
        ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, &bpf_prog_test_kfunc_set);
    if (!ret)
        ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_TRACING_NR, &bpf_prog_test_kfunc_set);
    if (!ret)
        ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_SYSCALL, &bpf_prog_test_kfunc_set);
    if (!ret)
        ret = register_btf_id_dtor_kfuncs(bpf_prog_test_dtor_kfunc, 2, nullptr);
    return ret;
}
late_initcall(bpf_prog_test_run_init);

EXPORT_SYMBOL(bpf_fentry_test1);

}  // namespace orvek
