// The machinery every test run shares: the repeat loop and its mean time,
// a signal ending the loop, the copy-out rules of the output data and
// context, the input context rules, and the test targets.
#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_test_run.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/signal.h>
#include <orvek/timekeeping.h>

#include "test_run.h"
#include "test_run_env.h"
#include "test_run_frames.h"
#include "test_run_support.h"

namespace {

using namespace test_run;

// The program returns its own run count, so one counter checks both how often the loop ran and
// whose verdict is reported: repeat 7 must give 7 runs and a retval of 7, and repeat 0 counts as
// 1.
TEST(TestRunLoop, RepeatZeroRunsOnceAndRepeatRunsThatOften)
{
    struct {
        u32 repeat;
        int runs;
    } cases[] = {{0, 1}, {1, 1}, {7, 7}, {1000, 1000}};
    for (auto& c : cases) {
        int runs = 0;
        native_prog p(BPF_PROG_TYPE_SCHED_CLS, [&runs](const void*) {
            runs++;
            return u32(runs);
        });
        request r;
        r.data_in = udp4();
        r.repeat = c.repeat;
        result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
        EXPECT_EQ(res.ret, 0) << c.repeat;
        EXPECT_EQ(runs, c.runs) << c.repeat;
        // The verdict is the last run's.
        EXPECT_EQ(res.retval, u32(c.runs)) << c.repeat;
    }
}

// Each run sees the task inside a program run, through a one-item array
// naming the program; the context before the run comes back after it.
TEST(TestRunLoop, RunsInstallTheProgramsRunContext)
{
    // A context is already installed before the run, so that putting it back can be told apart
    // from merely clearing the pointer to null.
    bpf_run_ctx outer;
    bpf_run_ctx* before = bpf_set_run_ctx(&outer);
    const bpf_prog* seen = nullptr;
    bool inside = false;
    native_prog p(BPF_PROG_TYPE_SCHED_CLS, [&](const void*) {
        inside = has_current_bpf_ctx();
        // The cast holds only while the run's own context is installed, so the item is read inside
        // the program; after the run the task points at outer again.
        auto* rc = reinterpret_cast<bpf_prog_array_run_ctx*>(orvek::current->bpf_ctx);
        seen = rc->prog_item->prog;
        return 0u;
    });
    request r;
    r.data_in = udp4();
    EXPECT_EQ(run_direct(bpf_prog_test_run_skb, p.prog, r).ret, 0);
    EXPECT_TRUE(inside);
    EXPECT_EQ(seen, p.prog);
    EXPECT_EQ(orvek::current->bpf_ctx, &outer);
    // This returns the task to what it had before the test. The expectation after it relies on
    // that having been no context at all.
    bpf_reset_run_ctx(before);
    EXPECT_FALSE(has_current_bpf_ctx());
}

TEST(TestRunLoop, DurationIsTheMeanTimeOfARun)
{
    // Five runs measured at 5000 ns in all: 1000 ns each (plus the little
    // time that passes here).
    bpf_test_timer t = {NO_MIGRATE, 0, 0, 0};
    bpf_test_timer_enter(&t);
    // The total is planted after the timer has started, so the finishing call adds the real time
    // since then to 5000 and divides by the repeat count: a little over 5000 / 5 = 1000.
    t.time_spent = 5000;
    int err = 1;
    u32 duration = 0;
    // Four of five runs are counted, so the loop goes on; the next call adds the fifth and ends
    // it. err starts at 1 so that the 0 expected afterwards must have been written by the timer.
    EXPECT_TRUE(bpf_test_timer_continue(&t, 4, 5, &err, &duration));
    EXPECT_FALSE(bpf_test_timer_continue(&t, 1, 5, &err, &duration));
    EXPECT_EQ(err, 0);
    EXPECT_GE(duration, 1000u);
    // The slack is 50 ms on the mean, which over five runs allows about 250 ms of real time
    // between entering the timer and the last call, enough for a busy machine.
    EXPECT_LT(duration, 1000u + 50000000u);
    bpf_test_timer_leave(&t);

    // A whole run reports some mean time without failing.
    native_prog p(BPF_PROG_TYPE_SCHED_CLS, [](const void*) { return 0u; });
    request r;
    r.data_in = udp4();
    r.repeat = 5;
    EXPECT_EQ(run_direct(bpf_prog_test_run_skb, p.prog, r).ret, 0);
}

TEST(TestRunLoop, TimerSaturatesTheMeanAndCountsBatches)
{
    bpf_test_timer t = {NO_MIGRATE, 0, 0, 0};
    bpf_test_timer_enter(&t);
    // With a repeat of 1 the mean is the whole 2^40 ns. Plain truncation to 32 bits would leave a
    // value near 0, since the low 32 bits of 2^40 are zero; the mean must stick at the largest u32
    // instead.
    t.time_spent = u64(1) << 40;  // far more than 32 bits of nanoseconds
    int err = 1;
    u32 duration = 0;
    EXPECT_FALSE(bpf_test_timer_continue(&t, 1, 1, &err, &duration));
    EXPECT_EQ(err, 0);
    EXPECT_EQ(duration, 0xFFFFFFFFu);
    // One run was counted, so 0 here means that the finishing call cleared the counter.
    EXPECT_EQ(t.i, 0u);

    // Batches add up to the repeat count.
    bpf_test_timer u = {NO_MIGRATE, 0, 0, 0};
    bpf_test_timer_enter(&u);
    // The second argument is how many runs the batch did: 64 of 100 leaves the loop going, and 36
    // more reach exactly 100 and end it.
    EXPECT_TRUE(bpf_test_timer_continue(&u, 64, 100, &err, &duration));
    EXPECT_EQ(u.i, 64u);
    EXPECT_FALSE(bpf_test_timer_continue(&u, 36, 100, &err, &duration));
    EXPECT_EQ(err, 0);
    bpf_test_timer_leave(&u);
    EXPECT_EQ(u.time_start, 0u);
}

// A repeat of a million cannot plausibly be where the loop stops, so a count of exactly 3 means
// the pending signal was noticed right after the run that raised it.
TEST(TestRunLoop, PendingSignalEndsTheLoopWithEintr)
{
    int runs = 0;
    native_prog p(BPF_PROG_TYPE_SCHED_CLS, [&runs](const void*) {
        // A signal arrives during the third run.
        if (++runs == 3)
            current->ti.flags |= TIF_SIGPENDING;
        return 0u;
    });
    request r;
    r.data_in = udp4();
    r.repeat = 1000000;
    result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
    // The flag sits on the task that the other tests share. It is cleared before the expectations,
    // since left set it would cut short the loops of later tests.
    current->ti.flags &= ~TIF_SIGPENDING;
    EXPECT_EQ(res.ret, -EINTR);
    EXPECT_EQ(runs, 3);
}

TEST(TestRunFinish, DataOutSizeRules)
{
    native_prog p(BPF_PROG_TYPE_SCHED_CLS, [](const void*) { return 0u; });
    bytes in = udp4();
    // No limit: everything.
    {
        request r;
        r.data_in = in;
        result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
        ASSERT_EQ(res.ret, 0);
        EXPECT_EQ(res.data_size_out, in.size());
        EXPECT_EQ(res.data_out, in);
    }
    // A smaller buffer: what fits, the full size, -ENOSPC.
    {
        request r;
        r.data_in = in;
        r.data_size_out = 20;
        result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
        EXPECT_EQ(res.ret, -ENOSPC);
        EXPECT_EQ(res.data_size_out, in.size());
        ASSERT_EQ(res.data_out.size(), 20u);
        EXPECT_TRUE(std::equal(in.begin(), in.begin() + 20, res.data_out.begin()));
        // The byte just past the 20 allowed ones must still hold the fill value 0xee, which shows
        // that the copy stopped at the caller's limit although the frame is longer.
        bytes after = get_user_bytes(U_DATA_OUT + 20, 1);
        EXPECT_EQ(after[0], 0xee);
    }
    // An exact fit is no error.
    {
        request r;
        r.data_in = in;
        r.data_size_out = u32(in.size());
        EXPECT_EQ(run_direct(bpf_prog_test_run_skb, p.prog, r).ret, 0);
    }
    // A fault on the output buffer.
    {
        request r;
        r.data_in = in;
        // The attribute is built by hand here: the input is placed and a valid attribute made
        // first, then only the output address is spoiled, so the fault can come from nothing else.
        // The changed attribute is written to user memory too, because the runner gets both the
        // kernel copy and the user pointer.
        place(r);
        bpf_attr a = make_attr(r, 0);
        a.test.data_out = U_UNMAPPED;
        put_user_bytes(U_ATTR, &a, sizeof(a));
        EXPECT_EQ(bpf_prog_test_run_skb(p.prog, &a, reinterpret_cast<bpf_attr*>(U_ATTR)), -EFAULT);
    }
}

TEST(TestRunFinish, ContextRules)
{
    native_prog p(BPF_PROG_TYPE_SCHED_CLS, [](const void*) { return 0u; });
    bytes ctx(sizeof(__sk_buff), 0);
    u32 mark = 0x11223344;
    // The mark is the u32 at offset 8 of __sk_buff. It is the value followed through the run, from
    // the input context to the output one.
    std::memcpy(ctx.data() + 8, &mark, 4);
    // The context is 192 bytes long. Input of 300 bytes is accepted while the extra 108 are zero,
    // but a single 1 in the last of them gives -E2BIG, as does a length of 4097, one above a page.
    // The 12-byte output buffer is the shortest that still holds the mark, in bytes 8 to 11.
    struct {
        const char* what;
        bytes ctx_in;
        u32 ctx_size_out;
        long ret;
        u32 reported;
    } cases[] = {
        {"whole context out", ctx, 192, 0, 192},
        {"a short out buffer", ctx, 12, -ENOSPC, 192},
        {"zero tail past the known size", [&] { bytes b = ctx; b.resize(300, 0); return b; }(), 192, 0, 192},
        {"non-zero tail past the known size", [&] { bytes b = ctx; b.resize(300, 0); b[299] = 1; return b; }(), 192,
         -E2BIG, 0},
        {"context above a page", [&] { bytes b = ctx; b.resize(4097, 0); return b; }(), 192, -E2BIG, 0},
    };
    for (auto& c : cases) {
        request r;
        r.data_in = udp4();
        r.ctx_in = c.ctx_in;
        r.ctx_out = true;
        r.ctx_size_out = c.ctx_size_out;
        result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
        EXPECT_EQ(res.ret, c.ret) << c.what;
        // A reported size of 0 marks the rows refused before any context is copied out. The
        // -ENOSPC row is still checked, because it reports the full size and delivers the bytes
        // that fit.
        if (c.reported) {
            EXPECT_EQ(res.ctx_size_out, c.reported) << c.what;
            u32 got = 0;
            ASSERT_GE(res.ctx_out.size(), 12u) << c.what;
            std::memcpy(&got, res.ctx_out.data() + 8, 4);
            EXPECT_EQ(got, mark) << c.what;
        }
    }
    // An output context with no input one starts zeroed.
    request r;
    r.data_in = udp4();
    r.ctx_out = true;
    r.ctx_size_out = 192;
    result res = run_direct(bpf_prog_test_run_skb, p.prog, r);
    ASSERT_EQ(res.ret, 0);
    ASSERT_EQ(res.ctx_out.size(), 192u);
    EXPECT_EQ(res.ctx_out[8], 0);
    EXPECT_EQ(res.ctx_out[40], 1);  // ifindex: the loopback device
}

TEST(TestRunInit, InputFaultsAndSizes)
{
    native_prog p(BPF_PROG_TYPE_SCHED_CLS, [](const void*) { return 0u; });
    request r;
    r.data_in = udp4();
    r.data_in_at = U_UNMAPPED;
    EXPECT_EQ(run_direct(bpf_prog_test_run_skb, p.prog, r).ret, -EFAULT);

    // The frame is readable this time, so the fault must come from the context.
    request c;
    c.data_in = udp4();
    c.ctx_in = bytes(192, 0);
    c.ctx_in_at = U_UNMAPPED;
    EXPECT_EQ(run_direct(bpf_prog_test_run_skb, p.prog, c).ret, -EFAULT);
}

TEST(TestTargets, AnswerAsDocumented)
{
    EXPECT_EQ(bpf_fentry_test1(41), 42);
    u32 v = 0xdeadbeef;
    // The value has its top bit set, so a sign-extended result would differ from the 64-bit
    // constant.
    EXPECT_EQ(bpf_fentry_test9(&v), 0xdeadbeefull);
    int b = 4;
    // The target increments b first and then adds it: 10 + 5 = 15. In the seven-argument one b
    // goes from 1 to 2, which is the 2 in the sum.
    EXPECT_EQ(bpf_modify_return_test(10, &b), 15);
    EXPECT_EQ(b, 5);
    b = 1;
    EXPECT_EQ(bpf_modify_return_test2(1, &b, 3, 4, reinterpret_cast<void*>(5), 6, 7), 1 + 2 + 3 + 4 + 5 + 6 + 7);
    EXPECT_EQ(b, 2);

    prog_test_ref_kfunc obj = {};
    // Starting at 2 keeps the release from dropping the last reference to an object on the stack.
    refcount_set(&obj.cnt, 2);
    bpf_kfunc_call_test_release(&obj);
    EXPECT_EQ(refcount_read(&obj.cnt), 1u);
    prog_test_member m = {};
    bpf_kfunc_call_memb_release(&m);
    EXPECT_EQ(bpf_prog_test_run_init(), 0);
}

TEST(TestRunDispatch, TypesWithoutARunnerAreRefused)
{
    // Socket-operations, stream, message and reuseport-selection programs
    // have no test run.
    int saved_jit = bpf_jit_enable;
    bpf_jit_enable = 0;
    int loaded = 0;
    for (u32 type : {u32(BPF_PROG_TYPE_SOCK_OPS), u32(BPF_PROG_TYPE_SK_SKB), u32(BPF_PROG_TYPE_SK_MSG),
                     u32(BPF_PROG_TYPE_SK_REUSEPORT)}) {
        long fd = load(type, {mov64(0, 1), exit_insn()});
        // A type that cannot be loaded here is passed over. The count of loaded programs keeps the
        // test from passing when all four were skipped.
        if (fd < 0)
            continue;
        loaded++;
        fd_guard g(fd);
        request r;
        r.data_in = udp4();
        EXPECT_EQ(run_fd(fd, r).ret, -ENOTSUPP) << type;
    }
    bpf_jit_enable = saved_jit;
    EXPECT_GT(loaded, 0);
}

}  // namespace
