// Signal delivery on the board: the restart rules of an interrupted system
// call, the classic and real-time frames on the user stack with their
// return trampolines, sigreturn and rt_sigreturn, and the user-context calls
// swapcontext and debug_setcontext.
#include <orvek/arch/atomic.h>
#include <orvek/arch/cacheflush.h>
#include <orvek/arch/processor.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/signal.h>
#include <orvek/arch/user_access.h>
#include <orvek/arch/user_window.h>
#include <orvek/arch/vdso.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/mm.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/ptrace.h>
#include <orvek/ratelimit.h>
#include <orvek/restart_block.h>
#include <orvek/sched.h>
#include <orvek/syscalls.h>
#include <orvek/task_work.h>
#include <orvek/thread_state.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

constexpr unsigned long MSR_LE_BIT = 0x1;
constexpr unsigned long MSR_FRAME_CLEAR = 0x00800000;  // never shown in a saved context
// What a restore clears: SPE, FP and the FP-exception modes.
constexpr unsigned long MSR_RESTORE_KEEP = 0xfdffd6ff;
constexpr unsigned long DBCR0_IC_BIT = 0x08000000;
constexpr u32 INSN_LI_R0 = 0x38000000;
constexpr u32 INSN_SC = 0x44000002;
constexpr unsigned long SIGNAL_FRAMESIZE = 64;
constexpr int DBG_SINGLE_STEP = 1;

// The highest address at which n bytes still end below user space's end.
constexpr unsigned long last_start(unsigned long n) { return TASK_SIZE - n; }

pt_regs* task_user_regs(task_struct* t) { return reinterpret_cast<pt_regs*>(t->thread.user_frame); }

void set_thread_flag_bits(unsigned long bits) { fetch_or(&current_thread_info()->flags, bits); }
void clear_thread_flag_bits(unsigned long bits) { fetch_andnot(&current_thread_info()->flags, bits); }

// uc_regs and uc_sigmask of a user context, which lie side by side: written
// and read in one copy.
struct context_head {
    u32 mcp;
    sigset_t set;
};
static_assert(sizeof(context_head) == 12);

void set_trap_norestart(pt_regs* regs) { regs->trap |= TRAP_FLAG_NORESTART; }

// The register words of a context, the first 48 words of the register frame.
constexpr unsigned CONTEXT_WORDS = 48;

bool word_aligned(const void __user* p) { return (reinterpret_cast<unsigned long>(p) & 3) == 0; }

// The register words stored one by one inside the caller's open window at a
// word-aligned address: false on a fault.
[[gnu::always_inline]] inline bool put_context_words(u32 __user* to, const pt_regs* regs)
{
    const char* from = static_cast<const char*>(__builtin_assume_aligned(regs, 4));
#pragma GCC unroll 48
    for (unsigned i = 0; i < CONTEXT_WORDS; ++i) {
        u32 w;
        __builtin_memcpy(&w, from + 4 * i, 4);
        unsafe_put_user(w, user_elem(to, i), fault);
    }
    return true;
fault:
    return false;
}

// The register words read one by one, in order, inside the caller's open
// window from a word-aligned address into the words at `to` (a local buffer
// or the register frame itself): false on a fault.
[[gnu::always_inline]] inline bool get_context_words(void* to, const u32 __user* from)
{
    char* words = static_cast<char*>(__builtin_assume_aligned(to, 4));
#pragma GCC unroll 48
    for (unsigned i = 0; i < CONTEXT_WORDS; ++i) {
        u32 w;
        unsafe_get_user(w, user_elem(from, i), fault);
        __builtin_memcpy(words + 4 * i, &w, 4);
    }
    return true;
fault:
    return false;
}

// Whether n bytes from a lie in one page.
bool within_one_page(const void __user* a, unsigned long n)
{
    return (reinterpret_cast<unsigned long>(a) & (PAGE_SIZE - 1)) + n <= PAGE_SIZE;
}

// The register words of the frame with the adjusted MSR, and the SPE area,
// written inside the caller's open user window: false on a fault. Every
// context the kernel places is 16-byte aligned, so its words are stored one
// by one.
bool write_user_regs(pt_regs* regs, mcontext __user* frame, task_struct* tsk)
{
    // The frame's register words are the first 48 words of the register
    // frame, copied straight from it; after the SPE words the MSR word is
    // written over with the value the frame shows.
    static_assert(sizeof(frame->gregs) == 48 * 4 && sizeof(frame->gregs) <= sizeof(pt_regs));
    static_assert(__builtin_offsetof(pt_regs, msr) == 33 * 4);
    unsigned long msr = regs->msr & ~MSR_FRAME_CLEAR;
    if (tsk->thread.spe_used)
        msr |= MSR_SPE;
    if (!put_context_words(frame->gregs, regs))
        goto fault;
    if (tsk->thread.spe_used) {
        u32 spe[34];
        __builtin_memcpy(spe, tsk->thread.spe_high, sizeof(tsk->thread.spe_high));
        __builtin_memcpy(&spe[32], &tsk->thread.spe_acc, sizeof(tsk->thread.spe_acc));
        unsafe_copy_to_user(frame->vregs, spe, sizeof(spe), fault);
    }
    unsafe_put_user(tsk->thread.spefscr, &frame->vregs[34], fault);
    unsafe_put_user(msr, &frame->gregs[33], fault);
    return true;
fault:
    return false;
}

// The same with a window of its own over the context.
int save_user_regs(pt_regs* regs, mcontext __user* frame, task_struct* tsk)
{
    if (!user_access_begin(frame, sizeof(*frame)))
        return 1;
    bool done = write_user_regs(regs, frame, tsk);
    user_access_end();
    return done ? 0 : 1;
}

// The address of the return trampoline: the vDSO's, or the pair written
// into the frame's context, inside the caller's open user window: false on
// a fault.
bool write_trampoline(task_struct* tsk, mcontext __user* mctx, u32 nr, bool rt, unsigned long* tramp)
{
    if (unsigned long v = vdso_trampoline(tsk, rt)) {
        *tramp = v;
        return true;
    }
    unsafe_put_user(INSN_LI_R0 | nr, &mctx->tramp[0], fault);
    unsafe_put_user(INSN_SC, &mctx->tramp[1], fault);
    *tramp = reinterpret_cast<unsigned long>(mctx->tramp);
    // The cache operations touch user memory like any other user access:
    // they run with the window still open. Both frames are 16-byte aligned
    // with the pair 8 bytes into a 16-byte block, so it lies in one line.
    static_assert((__builtin_offsetof(signal_frame, mctx) + __builtin_offsetof(mcontext, tramp)) % 16 == 8);
    static_assert((__builtin_offsetof(rt_signal_frame, uc) + __builtin_offsetof(ucontext, uc_mcontext) +
                   __builtin_offsetof(mcontext, tramp)) %
                      16 ==
                  8);
    static_assert(sizeof(mctx->tramp) == 8 && L1_CACHE_LINE % 16 == 0);
    flush_icache_line(*tramp);
    return true;
fault:
    return false;
}

void do_signal(task_struct* tsk)
{
    pt_regs* regs = task_user_regs(tsk);
    sigset_t oldset = tsk->restore_sigmask ? tsk->saved_sigmask : tsk->blocked;
    // get_signal fills the information and the action of the signal it
    // takes; only the number must read 0 when it takes none.
    signal_delivery ksig;
    ksig.sig = 0;
    get_signal(&ksig);
    check_syscall_restart(regs, &ksig.ka, ksig.sig > 0);
    if (ksig.sig <= 0) {
        restore_saved_sigmask();
        set_trap_norestart(regs);
        return;
    }
    int failed = (ksig.ka.flags & SA_SIGINFO) ? handle_rt_signal32(&ksig, &oldset, tsk)
                                              : handle_signal32(&ksig, &oldset, tsk);
    set_trap_norestart(regs);
    signal_setup_done(failed, &ksig, int(READ_ONCE(tsk->ti.flags) & TIF_SINGLESTEP));
}

}  // namespace

void do_notify_resume(pt_regs* regs, unsigned long thread_flags)
{
    if (thread_flags & (TIF_SIGPENDING | TIF_NOTIFY_SIGNAL)) {
        BUG_ON(regs != task_user_regs(current));
        do_signal(current);
    }
    if (thread_flags & TIF_NOTIFY_RESUME) {
        clear_thread_flag_bits(TIF_NOTIFY_RESUME);
        if (task_work_pending(current))
            task_work_run();
    }
}

unsigned long get_sigframe(signal_delivery* ksig, task_struct* tsk, unsigned long frame_size, int)
{
    unsigned long sp = task_user_regs(tsk)->gpr[1];
    if ((ksig->ka.flags & SA_ONSTACK) && tsk->altstack_size &&
        ((tsk->altstack_flags & SS_AUTODISARM) || !on_sig_stack(sp)))
        sp = tsk->altstack_sp + tsk->altstack_size;
    return (sp - frame_size) & ~0xful;
}

unsigned long get_min_sigframe_size() { return 1616; }
unsigned long get_min_sigframe_size_32() { return 1616; }

void signal_fault(task_struct* tsk, pt_regs* regs, const char* where, void __user* ptr)
{
    static constinit ratelimit rs = {.interval = 500, .burst = 10};
    if (show_unhandled_signals && __ratelimit(&rs))
        pr_info("%s[%d]: bad frame in %s: %p nip %08lx lr %08lx\n", tsk->comm, tsk->pid, where,
                static_cast<void*>(ptr), regs->nip, regs->link);
}

int handle_rt_signal32(signal_delivery* ksig, sigset_t* oldset, task_struct* tsk)
{
    pt_regs* regs = task_user_regs(tsk);
    unsigned long frame = get_sigframe(ksig, tsk, sizeof(rt_signal_frame), 1);
    auto* rt_sf = user_ptr<rt_signal_frame>(frame);
    mcontext __user* mctx = &rt_sf->uc.uc_mcontext;
    unsigned long tramp = 0;
    unsigned long newsp = frame - (SIGNAL_FRAMESIZE + 16);
    u32 __user* info = user_field<u32>(rt_sf, __builtin_offsetof(rt_signal_frame, info));
    stack_t st;
    u32 info_words[sizeof(kernel_siginfo) / 4];
    if (tsk->thread.spe_used)
        flush_spe_to_thread(tsk);
    if (frame > last_start(sizeof(rt_signal_frame)))
        goto badframe;
    st = altstack_record(regs->gpr[1]);
    static_assert(sizeof(kernel_siginfo) % 4 == 0 && sizeof(kernel_siginfo) <= SIGINFO_USER_SIZE);
    __builtin_memcpy(info_words, &ksig->info, sizeof(info_words));
    // The frame and the back-chain word below it are one range: checked
    // once, written in one window, word by word (the frame is 16-byte
    // aligned).
    if (!user_access_begin(user_ptr<void>(newsp), frame + sizeof(rt_signal_frame) - newsp))
        goto badframe;
    unsafe_put_user(0u, &rt_sf->uc.uc_flags, fault);
    unsafe_put_user(0u, &rt_sf->uc.uc_link, fault);
    unsafe_put_user(st.ss_sp, &rt_sf->uc.uc_stack.ss_sp, fault);
    unsafe_put_user(st.ss_flags, &rt_sf->uc.uc_stack.ss_flags, fault);
    unsafe_put_user(st.ss_size, &rt_sf->uc.uc_stack.ss_size, fault);
    unsafe_put_user(reinterpret_cast<unsigned long>(mctx), &rt_sf->uc.uc_regs, fault);
    unsafe_put_user(oldset->sig[0], &rt_sf->uc.uc_sigmask.sig[0], fault);
    unsafe_put_user(oldset->sig[1], &rt_sf->uc.uc_sigmask.sig[1], fault);
    if (!write_user_regs(regs, mctx, tsk) || !write_trampoline(tsk, mctx, NR_RT_SIGRETURN, true, &tramp))
        goto fault;
    // The signal information, then zeros to the user record's size.
#pragma GCC unroll 8
    for (unsigned i = 0; i < sizeof(info_words) / 4; ++i)
        unsafe_put_user(info_words[i], user_elem(info, i), fault);
#pragma GCC unroll 24
    for (unsigned i = sizeof(info_words) / 4; i < SIGINFO_USER_SIZE / 4; ++i)
        unsafe_put_user(0u, user_elem(info, i), fault);
    regs->link = tramp;
    unsafe_put_user(regs->gpr[1], user_ptr<u32>(newsp), fault);
    user_access_end();
    regs->gpr[1] = newsp;
    regs->gpr[3] = unsigned(ksig->sig);
    regs->gpr[4] = frame;
    regs->gpr[5] = reinterpret_cast<unsigned long>(&rt_sf->uc);
    regs->gpr[6] = frame;
    regs->msr &= ~MSR_LE_BIT;
    regs->nip = ksig->ka.handler;
    return 0;

fault:
    user_access_end();
badframe:
    signal_fault(tsk, regs, "handle_rt_signal32", rt_sf);
    return 1;
}

int handle_signal32(signal_delivery* ksig, sigset_t* oldset, task_struct* tsk)
{
    pt_regs* regs = task_user_regs(tsk);
    unsigned long frame = get_sigframe(ksig, tsk, sizeof(signal_frame), 1);
    auto* sf = user_ptr<signal_frame>(frame);
    mcontext __user* mctx = &sf->mctx;
    unsigned long tramp = 0;
    unsigned long newsp = frame - SIGNAL_FRAMESIZE;
    if (tsk->thread.spe_used)
        flush_spe_to_thread(tsk);
    if (frame > last_start(sizeof(signal_frame)))
        goto badframe;
    // The frame and the back-chain word below it are one range: checked
    // once, written in one window. The frame is 16-byte aligned, so its
    // words are stored one by one.
    if (!user_access_begin(user_ptr<void>(newsp), frame + sizeof(signal_frame) - newsp))
        goto badframe;
    static_assert(__builtin_offsetof(signal_context, oldmask_high) == 12 && sizeof(signal_context) == 32);
    unsafe_put_user(0u, &sf->sctx.unused[0], fault);
    unsafe_put_user(0u, &sf->sctx.unused[1], fault);
    unsafe_put_user(0u, &sf->sctx.unused[2], fault);
    unsafe_put_user(oldset->sig[1], &sf->sctx.oldmask_high, fault);
    unsafe_put_user(ksig->sig, &sf->sctx.signal, fault);
    unsafe_put_user(ksig->ka.handler, &sf->sctx.handler, fault);
    unsafe_put_user(oldset->sig[0], &sf->sctx.oldmask, fault);
    unsafe_put_user(reinterpret_cast<unsigned long>(mctx), &sf->sctx.regs, fault);
    if (!write_user_regs(regs, mctx, tsk) || !write_trampoline(tsk, mctx, NR_SIGRETURN, false, &tramp))
        goto fault;
    regs->link = tramp;
    unsafe_put_user(regs->gpr[1], user_ptr<u32>(newsp), fault);
    user_access_end();
    regs->gpr[1] = newsp;
    regs->gpr[3] = unsigned(ksig->sig);
    regs->gpr[4] = frame;
    regs->msr &= ~MSR_LE_BIT;
    regs->nip = ksig->ka.handler;
    return 0;

fault:
    user_access_end();
badframe:
    signal_fault(tsk, regs, "handle_signal32", sf);
    return 1;
}

int restore_user_regs(pt_regs* regs, mcontext __user* sr, int sig)
{
    task_struct* tsk = current;
    u32 gregs[48];
    u32 spefscr;
    unsigned long msr, user_msr;
    // A context switch keeps the thread pointer of the running thread.
    unsigned long save_r2 = regs->gpr[2];
    // The context is one range: checked once, read in one window. The
    // caller's address may have any alignment: its words are reached by
    // their offsets, never through a C++ member access; word by word when
    // it is word-aligned, else through the copy routine, which takes any
    // alignment.
    const u32 __user* words = user_field<const u32>(sr, __builtin_offsetof(mcontext, gregs));
    const u32 __user* spe_words = user_field<const u32>(sr, __builtin_offsetof(mcontext, vregs));
    const u32 __user* status = user_elem(spe_words, 34);
    bool aligned = word_aligned(sr);
    if (!user_access_begin(sr, sizeof(*sr)))
        return 1;
    // Every word but the MSR's is taken as it is; the MSR word is set below
    // from the frame's byte-order bit alone.
    static_assert(sizeof(gregs) <= sizeof(pt_regs) && __builtin_offsetof(pt_regs, msr) == 33 * 4);
    msr = regs->msr;
    if (aligned && within_one_page(words, sizeof(gregs))) {
        // Register words in one page are read straight into the frame: the
        // page is readable for all of them or for none, and nothing else
        // runs between two of the reads (no preemption in the kernel, and
        // only a fault at the first word can sleep), so a fault can only
        // come at the first word, before anything was written.
        if (!get_context_words(regs, words))
            goto fault;
        user_msr = regs->msr;
    } else {
        // Across two pages, or unaligned, the words go through a local copy
        // first, so that a fault on the second page leaves the registers as
        // they were.
        if (aligned) {
            if (!get_context_words(gregs, words))
                goto fault;
        } else {
            unsafe_copy_from_user(gregs, words, sizeof(gregs), fault);
        }
        char* to = static_cast<char*>(__builtin_assume_aligned(regs, 4));
#pragma GCC unroll 48
        for (unsigned i = 0; i < CONTEXT_WORDS; ++i)
            __builtin_memcpy(to + 4 * i, &gregs[i], 4);
        user_msr = gregs[33];
    }
    if (!sig)
        regs->gpr[2] = save_r2;
    set_trap_norestart(regs);
    // Only the byte order may change; the units are given up.
    msr = (msr & ~MSR_LE_BIT) | (user_msr & MSR_LE_BIT);
    regs->msr = msr & MSR_RESTORE_KEEP;
    if (user_msr & MSR_SPE) {
        u32 spe[34];
        unsafe_copy_from_user(spe, spe_words, sizeof(spe), fault);
        __builtin_memcpy(tsk->thread.spe_high, spe, sizeof(tsk->thread.spe_high));
        __builtin_memcpy(&tsk->thread.spe_acc, &spe[32], sizeof(tsk->thread.spe_acc));
        tsk->thread.spe_used = 1;
    } else if (tsk->thread.spe_used) {
        __builtin_memset(tsk->thread.spe_high, 0, sizeof(tsk->thread.spe_high));
        tsk->thread.spe_acc = 0;
    }
    if (aligned)
        unsafe_get_user(spefscr, status, fault);
    else
        unsafe_copy_from_user(&spefscr, status, sizeof(spefscr), fault);
    user_access_end();
    // SPEFSCR is the running task's own register, saved over the field at its
    // next switch: the restored value is loaded into it as well.
    tsk->thread.spefscr = spefscr;
    arch_write_spefscr(spefscr);
    return 0;

fault:
    user_access_end();
    return 1;
}

int do_setcontext(ucontext __user* ucp, pt_regs* regs, int sig)
{
    if (reinterpret_cast<unsigned long>(ucp) > last_start(sizeof(ucontext)))
        return -EFAULT;
    static_assert(__builtin_offsetof(ucontext, uc_sigmask) == __builtin_offsetof(ucontext, uc_regs) + 4);
    context_head head;
    // The caller's address may have any alignment: the words are reached by
    // their offsets, one by one when they are word-aligned.
    const u32 __user* at = user_field<const u32>(ucp, __builtin_offsetof(ucontext, uc_regs));
    if (!user_access_begin(at, sizeof(head)))
        return -EFAULT;
    if (word_aligned(at)) {
        unsafe_get_user(head.mcp, at, fault);
        unsafe_get_user(head.set.sig[0], user_elem(at, 1), fault);
        unsafe_get_user(head.set.sig[1], user_elem(at, 2), fault);
    } else {
        unsafe_copy_from_user(&head, at, sizeof(head), fault);
    }
    user_access_end();
    set_current_blocked(&head.set);
    if (restore_user_regs(regs, user_ptr<mcontext>(head.mcp), sig))
        return -EFAULT;
    return 0;

fault:
    user_access_end();
    return -EFAULT;
}

long sys_sigreturn(pt_regs* regs)
{
    task_struct* tsk = current;
    tsk->restart_block.fn = do_no_restart_syscall;
    auto* sc = user_ptr<signal_context>(regs->gpr[1] + SIGNAL_FRAMESIZE);
    signal_context sigctx;
    sigset_t set;
    // The whole record must be readable. At a word-aligned address the
    // words it needs are read one by one, with its first word: the 32 bytes
    // lie on at most two pages, and its first and last word reach both.
    bool aligned = word_aligned(sc);
    if (!user_access_begin(sc, sizeof(*sc)))
        goto badframe;
    if (aligned) {
        unsafe_get_user(sigctx.unused[0], &sc->unused[0], fault);
        unsafe_get_user(sigctx.oldmask_high, &sc->oldmask_high, fault);
        unsafe_get_user(sigctx.oldmask, &sc->oldmask, fault);
        unsafe_get_user(sigctx.regs, &sc->regs, fault);
    } else {
        unsafe_copy_from_user(&sigctx, sc, sizeof(sigctx), fault);
    }
    user_access_end();
    set.sig[0] = sigctx.oldmask;
    set.sig[1] = sigctx.oldmask_high;
    set_current_blocked(&set);
    if (restore_user_regs(regs, user_ptr<mcontext>(sigctx.regs), 1))
        goto badframe;
    set_thread_flag_bits(TIF_RESTOREALL);
    return 0;

fault:
    user_access_end();
badframe:
    signal_fault(tsk, regs, "sys_sigreturn", sc);
    force_sig(SIGSEGV);
    return 0;
}

long sys_rt_sigreturn(pt_regs* regs)
{
    task_struct* tsk = current;
    tsk->restart_block.fn = do_no_restart_syscall;
    unsigned long frame = regs->gpr[1] + SIGNAL_FRAMESIZE + 16;
    auto* rt_sf = user_ptr<rt_signal_frame>(frame);
    if (frame > last_start(sizeof(rt_signal_frame)))
        goto bad;
    if (do_setcontext(&rt_sf->uc, regs, 1))
        goto bad;
    if (restore_altstack(&rt_sf->uc.uc_stack))
        goto bad;
    set_thread_flag_bits(TIF_RESTOREALL);
    return 0;

bad:
    signal_fault(tsk, regs, "sys_rt_sigreturn", rt_sf);
    force_sig(SIGSEGV);
    return 0;
}

long sys_swapcontext(pt_regs* regs)
{
    task_struct* tsk = current;
    auto* old_ctx = user_ptr<ucontext>(regs->gpr[3]);
    auto* new_ctx = user_ptr<ucontext>(regs->gpr[4]);
    unsigned long ctx_size = regs->gpr[5];
    if (ctx_size < sizeof(ucontext))
        return -EINVAL;
    if (old_ctx) {
        auto* mctx = user_ptr<mcontext>((regs->gpr[3] + __builtin_offsetof(ucontext, uc_mcontext)) & ~0xful);
        if (tsk->thread.spe_used)
            flush_spe_to_thread(tsk);
        if (!access_ok(old_ctx, ctx_size) || save_user_regs(regs, mctx, tsk) ||
            copy_to_user(&old_ctx->uc_sigmask, &tsk->blocked, sizeof(sigset_t)) ||
            put_user(u32(reinterpret_cast<unsigned long>(mctx)), &old_ctx->uc_regs))
            return -EFAULT;
    }
    if (!new_ctx)
        return 0;
    if (!access_ok(new_ctx, ctx_size) ||
        fault_in_readable(reinterpret_cast<const char __user*>(new_ctx), ctx_size))
        return -EFAULT;
    // A context that cannot be loaded leaves the registers half-made: the
    // task cannot go on.
    if (do_setcontext(new_ctx, regs, 0)) {
        force_exit_sig(SIGSEGV);
        return -EFAULT;
    }
    set_thread_flag_bits(TIF_RESTOREALL);
    return 0;
}

long sys_debug_setcontext(pt_regs* regs)
{
    task_struct* tsk = current;
    auto* ctx = user_ptr<ucontext>(regs->gpr[3]);
    long ndbg = long(regs->gpr[4]);
    auto* dbg = user_ptr<u32>(regs->gpr[5]);
    unsigned long new_msr = regs->msr;
    unsigned long new_dbcr0 = tsk->thread.debug_state.dbcr0;
    for (long i = 0; i < ndbg; ++i) {
        u32 op[2];
        if (copy_from_user(op, dbg + 2 * i, sizeof(op)))
            return -EFAULT;
        if (op[0] != u32(DBG_SINGLE_STEP))
            return -EINVAL;
        if (op[1]) {
            new_msr |= MSR_DE;
            new_dbcr0 |= DBCR0_IDM | DBCR0_IC_BIT;
        } else {
            new_dbcr0 &= ~DBCR0_IC_BIT;
            if (!(new_dbcr0 & DBCR0_EVENTS)) {
                new_msr &= ~MSR_DE;
                new_dbcr0 &= ~DBCR0_IDM;
            }
        }
    }
    regs->msr = new_msr;
    tsk->thread.debug_state.dbcr0 = new_dbcr0;
    if (reinterpret_cast<unsigned long>(ctx) > last_start(sizeof(ucontext)) ||
        fault_in_readable(reinterpret_cast<const char __user*>(ctx), sizeof(*ctx)))
        return -EFAULT;
    if (do_setcontext(ctx, regs, 1)) {
        signal_fault(tsk, regs, "sys_debug_setcontext", ctx);
        force_sig(SIGSEGV);
        return 0;
    }
    restore_altstack(&ctx->uc_stack);
    set_thread_flag_bits(TIF_RESTOREALL);
    return 0;
}

}  // namespace orvek
