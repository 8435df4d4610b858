// Trampolines (shared by key, every link rolled back as no code can be
// written), tracing links of extension programs over them, the entry accounting around a program run, and the XDP
// dispatcher's table of programs.
#include <orvek/bpf_jit.h>
#include <orvek/fdtable.h>
#include <orvek/filter.h>
#include <orvek/errno.h>
#include <orvek/jump_label.h>
#include <orvek/list.h>

#include "bpf_support.h"
#include "lib/workqueue_boot.h"

namespace bpf_tramp_tests {
namespace {

using orvek::bpf_prog;
using orvek::u32;

// Checks trampoline sharing, link rollback, entry accounting and the XDP dispatcher by calling the
// kernel functions directly on small native programs. Each program comes from native() and runs
// ret7, so no bytecode is needed; tests overwrite its type and attach type to get the case they
// want. Reference counts are the main evidence: a test reads them after an operation, then puts
// what it took. Tests that create programs end with settle(), so that deferred work has run before
// the next test starts.
unsigned int ret7(const void*, const orvek::bpf_insn*) { return 7; }

bpf_prog* native() { return orvek::bpf_prog_alloc_native(orvek::BPF_PROG_TYPE_XDP, ret7); }

// Waits for pending RCU callbacks, then runs the work they queued. One round is not enough when
// that work queues a further callback: the second round waits for it and runs whatever it queued
// in turn.
void settle()
{
    for (int i = 0; i < 2; i++) {
        orvek::rcu_barrier();
        wq_boot::run_queued_work();
    }
}

TEST(BpfTrampoline, ProgramsOfOneTargetShareItsTrampoline)
{
    orvek::bpf_attach_target_info tgt{};
    // Nothing in this test calls through the address. It is read back below as func_addr, which
    // shows that the target info reaches a new trampoline.
    tgt.tgt_addr = 0x1234;
    // With no target program and no BTF the key is just the type id, as the check against 77
    // shows. Asking for 77 twice gives one object with two references; 78 gives a second object.
    orvek::bpf_trampoline* a = orvek::bpf_trampoline_get(orvek::bpf_trampoline_compute_key(nullptr, nullptr, 77), &tgt);
    orvek::bpf_trampoline* b = orvek::bpf_trampoline_get(orvek::bpf_trampoline_compute_key(nullptr, nullptr, 77), &tgt);
    orvek::bpf_trampoline* c = orvek::bpf_trampoline_get(orvek::bpf_trampoline_compute_key(nullptr, nullptr, 78), &tgt);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b);
    EXPECT_NE(a, c);
    EXPECT_EQ(a->func_addr, reinterpret_cast<void*>(0x1234));
    EXPECT_EQ(a->key, 77u);
    // a and b are the same object, so it has to survive this put. Each successful get needs its
    // own put, whatever the order.
    orvek::bpf_trampoline_put(a);
    orvek::bpf_trampoline_put(c);
    orvek::bpf_trampoline_put(b);  // the last one frees it (the leak check sees it)
    orvek::bpf_trampoline_put(nullptr);
}

TEST(BpfTrampoline, ALinkIsRolledBackWithNotSupported)
{
    orvek::bpf_attach_target_info tgt{};
    // The key is given directly. The symbol name searched for at the end of the test,
    // bpf_trampoline_5, carries the same number.
    orvek::bpf_trampoline* tr = orvek::bpf_trampoline_get(5, &tgt);
    ASSERT_NE(tr, nullptr);
    struct {
        u32 type, attach_type;
        int kind;
    } cases[] = {
        {26, orvek::BPF_TRACE_FENTRY, orvek::BPF_TRAMP_FENTRY},
        {26, orvek::BPF_TRACE_FEXIT, orvek::BPF_TRAMP_FEXIT},
        {26, orvek::BPF_MODIFY_RETURN, orvek::BPF_TRAMP_MODIFY_RETURN},
        {orvek::BPF_PROG_TYPE_EXT, 0, -1},
    };
    // One trampoline serves all the cases, so state left by a failed link would also disturb the
    // rounds after it.
    for (auto c : cases) {
        bpf_prog* p = native();
        p->type = c.type;
        p->expected_attach_type = c.attach_type;
        orvek::bpf_tramp_link link{};
        link.link.prog = p;
        // Puts the node in the unhashed state that the check after the failed link expects to find
        // again.
        INIT_HLIST_NODE(&link.tramp_hlist);
        EXPECT_EQ(orvek::bpf_trampoline_link_prog(&link, tr), -orvek::ENOTSUPP);
        EXPECT_TRUE(orvek::hlist_unhashed(&link.tramp_hlist));
        EXPECT_EQ(tr->extension_prog, nullptr);
        // Looks at each kind of list, not just the one the program was meant for, so a count or
        // node left in the wrong place is caught too.
        for (int k = 0; k < orvek::BPF_TRAMP_MAX; k++) {
            EXPECT_EQ(tr->progs_cnt[k], 0);
            EXPECT_TRUE(orvek::hlist_empty(&tr->progs_hlist[k]));
        }
        EXPECT_EQ(tr->cur_image, nullptr);
        // The link on the stack borrowed the program without taking a reference, so this drops the
        // one from native().
        orvek::bpf_prog_put(p);
    }
    // No image symbol stays listed.
    unsigned long value;
    char type, name[orvek::KSYM_NAME_LEN];
    // Walks the symbols by index until the lookup returns nonzero, which marks the end of the
    // list.
    for (unsigned i = 0; orvek::bpf_get_kallsym(i, &value, &type, name) == 0; i++)
        EXPECT_STRNE(name, "bpf_trampoline_5");
    orvek::bpf_trampoline_put(tr);
    settle();
}

bpf_prog* extension()
{
    bpf_prog* p = native();
    p->type = orvek::BPF_PROG_TYPE_EXT;
    return p;
}

TEST(BpfTracingLink, RefusalsComeBeforeAnyTrampolineIsTaken)
{
    bpf_prog* ext = extension();
    bpf_prog* target = native();
    int target_fd = orvek::bpf_prog_new_fd(target);
    ASSERT_GE(target_fd, 0);
    // bpf_prog_new_fd takes over the reference it is given. Without a second one, closing the
    // descriptor would free target while the test still holds the pointer.
    orvek::bpf_prog_inc(target);  // the descriptor's reference
    static const char name[] = "sys_enter";
    struct {
        const char* what;
        u32 type, attach_type;
        // A descriptor and a BTF id are valid only as a pair, hence the rows that give just one of
        // them. With both given the descriptor is looked up, so 999 ends in -EBADF instead of
        // -EINVAL.
        int tgt_fd;
        u32 btf_id;
        int want;
    } cases[] = {
        {"not an extension", orvek::BPF_PROG_TYPE_XDP, 0, 0, 0, -EINVAL},
        {"an attach type", orvek::BPF_PROG_TYPE_EXT, orvek::BPF_TRACE_FENTRY, 0, 0, -EINVAL},
        {"a target without a BTF id", orvek::BPF_PROG_TYPE_EXT, 0, target_fd, 0, -EINVAL},
        {"a BTF id without a target", orvek::BPF_PROG_TYPE_EXT, 0, 0, 3, -EINVAL},
        {"no load-time trampoline left", orvek::BPF_PROG_TYPE_EXT, 0, 0, 0, -EINVAL},
        {"a target without BTF", orvek::BPF_PROG_TYPE_EXT, 0, target_fd, 3, -EINVAL},
        {"a bad descriptor", orvek::BPF_PROG_TYPE_EXT, 0, 999, 3, -EBADF},
    };
    for (auto c : cases) {
        // ext is reused for each row, so both fields are set every time and put back after the
        // loop.
        ext->type = c.type;
        ext->expected_attach_type = c.attach_type;
        EXPECT_EQ(orvek::bpf_tracing_prog_attach(ext, c.tgt_fd, c.btf_id, 0), c.want) << c.what;
        EXPECT_EQ(ext->aux->dst_trampoline, nullptr) << c.what;
    }
    ext->type = orvek::BPF_PROG_TYPE_EXT;
    ext->expected_attach_type = 0;
    // A tracepoint name is refused for an extension, and a missing name is refused for the XDP
    // target. The last call has the right type and no name, but ext holds no trampoline to link
    // to.
    EXPECT_EQ(orvek::bpf_raw_tp_link_attach(ext, name), -EINVAL);
    EXPECT_EQ(orvek::bpf_raw_tp_link_attach(target, nullptr), -EINVAL);
    EXPECT_EQ(orvek::bpf_raw_tp_link_attach(ext, nullptr), -EINVAL);
    // The target's references are where they were: the descriptor's and ours.
    EXPECT_EQ(orvek::atomic64_read(&target->aux->refcnt), 2);
    orvek::close_fd(unsigned(target_fd));
    orvek::bpf_prog_put(target);
    orvek::bpf_prog_put(ext);
    settle();
}

TEST(BpfTracingLink, TheLoadTimeTrampolineStaysWhenTheLinkIsRefused)
{
    bpf_prog* ext = extension();
    orvek::bpf_attach_target_info tgt{};
    orvek::bpf_trampoline* tr = orvek::bpf_trampoline_get(orvek::bpf_trampoline_compute_key(nullptr, nullptr, 9), &tgt);
    ASSERT_NE(tr, nullptr);
    // From here the program owns the only reference to tr, so the test never puts the trampoline
    // itself.
    ext->aux->dst_trampoline = tr;
    // No code can be written here, so linking fails and leaves nothing
    // behind: no descriptor, no link id, the trampoline still the load's.
    int next_fd = orvek::get_unused_fd_flags(0);
    ASSERT_GE(next_fd, 0);
    orvek::put_unused_fd(unsigned(next_fd));
    // The second round shows that a refused attach can be repeated: a reference lost or gained in
    // the first would show in refcnt.
    for (int round = 0; round < 2; round++) {
        EXPECT_EQ(orvek::bpf_tracing_prog_attach(ext, 0, 0, 42), -orvek::ENOTSUPP);
        EXPECT_EQ(ext->aux->dst_trampoline, tr);
        EXPECT_EQ(orvek::refcount_read(&tr->refcnt), 1u);
        EXPECT_EQ(tr->extension_prog, nullptr);
        settle();
        int fd = orvek::get_unused_fd_flags(0);
        EXPECT_EQ(fd, next_fd);
        orvek::put_unused_fd(unsigned(fd));
    }
    // Without a tracepoint name this entry point ends in the same linking step as the direct
    // attach, so it gives the same error.
    EXPECT_EQ(orvek::bpf_raw_tp_link_attach(ext, nullptr), -orvek::ENOTSUPP);
    EXPECT_EQ(ext->aux->dst_trampoline, tr);
    orvek::bpf_prog_put(ext);  // frees the program and puts its trampoline
    settle();
}

TEST(BpfTrampoline, TheEntryCountsRecursionAndStatistics)
{
    bpf_prog* p = native();
    orvek::bpf_tramp_run_ctx ctx{}, inner{};
    // The outer entry marks the program active and returns a nonzero start, meaning it may run.
    // The nested entry finds the mark, counts a recursion miss and returns 0, meaning the program
    // must be skipped.
    orvek::u64 start = orvek::__bpf_prog_enter_sleepable_recur(p, &ctx);
    EXPECT_EQ(start, 1u);  // statistics are off
    EXPECT_EQ(orvek::__bpf_prog_enter_sleepable_recur(p, &inner), 0u);
    // The refused entry raised the active count as well, so it needs its exit too. Only after both
    // exits is the count back at 0.
    orvek::__bpf_prog_exit_sleepable_recur(p, 0, &inner);
    orvek::__bpf_prog_exit_sleepable_recur(p, start, &ctx);
    EXPECT_EQ(*p->active, 0);
    orvek::bpf_prog_stats stats;
    orvek::bpf_prog_get_stats(p, &stats);
    EXPECT_EQ(stats.recursion_misses, 1u);
    EXPECT_EQ(stats.run_cnt, 0u);

    // Raises the static key's counter directly to switch statistics on. It has to be lowered again
    // below, or later tests would run with them on.
    orvek::atomic_inc(&orvek::bpf_stats_enabled_key.enabled);
    start = orvek::__bpf_prog_enter_sleepable_recur(p, &ctx);
    EXPECT_GE(start, 1u);
    orvek::__bpf_prog_exit_sleepable_recur(p, start, &ctx);
    orvek::atomic_dec(&orvek::bpf_stats_enabled_key.enabled);
    orvek::bpf_prog_get_stats(p, &stats);
    // A start of 1 means that no time was taken, and such a run is not counted. The expected count
    // therefore follows the value the entry really returned.
    EXPECT_EQ(stats.run_cnt, start > 1 ? 1u : 0u);
    orvek::bpf_prog_put(p);
    settle();
}

TEST(BpfDispatcher, TheTableFollowsTheAttachmentsAndCallsStayIndirect)
{
    orvek::bpf_dispatcher* d = &orvek::bpf_dispatcher_xdp;
    bpf_prog* a = native();
    bpf_prog* b = native();
    // Going from null to a is an attachment. The table takes a reference of its own, so the count
    // rises from 1 to 2.
    orvek::bpf_prog_change_xdp(nullptr, a);
    EXPECT_EQ(d->num_progs, 1);
    EXPECT_EQ(orvek::atomic64_read(&a->aux->refcnt), 2);
    // From A to B.
    orvek::bpf_prog_change_xdp(a, b);
    EXPECT_EQ(d->num_progs, 1);
    EXPECT_EQ(orvek::atomic64_read(&a->aux->refcnt), 1);
    EXPECT_EQ(orvek::atomic64_read(&b->aux->refcnt), 2);
    EXPECT_EQ(d->func, orvek::bpf_dispatcher_nop_func);
    // The nop function passes the call on to the function given as its third argument, so the 7
    // comes from ret7.
    EXPECT_EQ(d->func(nullptr, nullptr, b->bpf_func), 7u);
    // A second device with B: one entry, two users.
    orvek::bpf_prog_change_xdp(nullptr, b);
    EXPECT_EQ(d->num_progs, 1);
    EXPECT_EQ(orvek::atomic64_read(&b->aux->refcnt), 2);
    // Removes one of b's two users, so the entry stays. The second detach removes the entry and
    // gives back the table's reference.
    orvek::bpf_prog_change_xdp(b, nullptr);
    EXPECT_EQ(d->num_progs, 1);
    orvek::bpf_prog_change_xdp(b, nullptr);
    EXPECT_EQ(d->num_progs, 0);
    EXPECT_EQ(orvek::atomic64_read(&b->aux->refcnt), 1);
    EXPECT_EQ(d->func, orvek::bpf_dispatcher_nop_func);
    // The image's symbol is listed under the dispatcher's name.
    char name[orvek::KSYM_NAME_LEN];
    // An address one byte past the start shows that the lookup goes by range and not by exact
    // start.
    EXPECT_NE(orvek::__bpf_address_lookup(d->ksym.start + 1, nullptr, nullptr, name), nullptr);
    EXPECT_STREQ(name, "bpf_dispatcher_xdp");
    orvek::bpf_prog_put(a);
    orvek::bpf_prog_put(b);
    settle();
}

}  // namespace
}  // namespace bpf_tramp_tests
