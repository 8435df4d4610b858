// The board's signal frames in simulated user memory: the words of both
// frames at their offsets, the registers a handler starts with, the return
// through rt_sigreturn and sigreturn, and the restart rules of an interrupted
// system call.
#include <csignal>
#include <cstring>

#include <gtest/gtest.h>

#include <orvek/arch/atomic.h>
#include <orvek/arch/cputable.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/pgtable.h>
#include <orvek/arch/signal.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/host/platform.h>
#include <orvek/mm_types.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/thread_state.h>
#include <orvek/sched/signal.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

namespace {
// The MMU context the fake PID register holds, and what it held when the
// trampoline was flushed.
unsigned int fake_pid;
// All ones until the first flush, a value no test uses as a PID.
unsigned int pid_at_flush = ~0u;
unsigned long flushed_at;
}  // namespace

namespace orvek {
// Null outside the tests that need MMU_FTR_KUAP. Those point it at a spec on their own stack, so
// they must set it back to null before returning.
cpu_spec* cur_cpu_spec;
void mmu_write_pid(unsigned int pid) { fake_pid = pid; }
// The board's cache primitive the trampoline is flushed with: one line.
void flush_icache_line(unsigned long addr)
{
    // Taken at the moment of the flush, since the window is closed again by the time the frame
    // builder returns.
    pid_at_flush = fake_pid;
    flushed_at = addr;
}
}  // namespace orvek

namespace {

constexpr unsigned long UBASE = 0x10000000;  // 16 KB of user stack
// 0x10003f00, which leaves 0x100 mapped bytes above the interrupted stack pointer.
constexpr unsigned long STACK_TOP = UBASE + 0x4000 - 0x100;
// The fixture maps nothing here; the address is only compared, not executed.
constexpr unsigned long HANDLER = 0x10800000;
constexpr orvek::pte_t USER_RW = orvek::_PAGE_USER | orvek::_PAGE_RW | orvek::_PAGE_DIRTY | orvek::_PAGE_ACCESSED;

// Reads one word through the task's own user mapping. On a fault the expectation fails and the
// result is 0.
orvek::u32 word(unsigned long at)
{
    orvek::u32 v = 0;
    EXPECT_EQ(orvek::copy_from_user(&v, reinterpret_cast<const void __user*>(at), 4), 0u);
    return v;
}

// The assertion leaves only this helper, so after a failed write the calling test still runs on.
void put_word(unsigned long at, orvek::u32 v)
{
    ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(at), &v, 4), 0u);
}

// Runs each test as the current task with a fresh 16 KB user stack and a known register set. The
// tests call the frame builders and the return system calls directly on regs, and compare with
// saved, the state at the interruption.
class Frames : public ::testing::Test {
protected:
    void SetUp() override
    {
        self = orvek::current;
        pgdir = orvek::host_pgdir_alloc();
        ASSERT_EQ(orvek::host_user_map(pgdir, UBASE, 0x4000, USER_RW), 0);
        self->thread.page_dir = pgdir;
        // Each register gets its own value, so a word stored at a wrong offset shows; r1 is then
        // replaced by the stack pointer.
        for (int i = 0; i < 32; ++i)
            regs.gpr[i] = 0x100 + unsigned(i);
        regs.gpr[1] = STACK_TOP;
        regs.nip = 0x10000400;
        regs.msr = orvek::MSR_USER | 0x1;  // little-endian mode on
        regs.link = 0x10000500;
        regs.ctr = 0x77;
        regs.ccr = 0x22;
        regs.trap = orvek::TRAP_SYSCALL;
        saved = regs;
        // The task finds its user registers through this pointer, so it must point at the same
        // regs the tests pass in, and is cleared in TearDown before the fixture object goes away.
        self->thread.user_frame = reinterpret_cast<unsigned long>(&regs);
        saved_blocked = self->blocked;
        orvek::sigemptyset(&self->blocked);
        saved_action = self->sighand->actions[SIGUSR1 - 1];
    }
    // The task outlives the fixture, so everything a test can leave on it is reset: mask, SIGUSR1
    // action, pending set, alternate stack, SPE use and the flags that delivery and return set.
    // The TLB flush drops translations of the page directory just detached.
    void TearDown() override
    {
        self->thread.page_dir = 0;
        self->thread.user_frame = 0;
        self->blocked = saved_blocked;
        self->sighand->actions[SIGUSR1 - 1] = saved_action;
        orvek::sigemptyset(&self->pending.signal);
        self->altstack_sp = self->altstack_size = 0;
        self->altstack_flags = 0;
        self->thread.spe_used = 0;
        orvek::fetch_andnot(&self->ti.flags, orvek::TIF_SIGPENDING | orvek::TIF_RESTOREALL);
        orvek::local_flush_tlb_all();
    }
    // A signal as it looks once taken from the queue, ready for a frame builder. The code -1 and
    // the sender 42 are values the real-time frame must show at offsets 8 and 12.
    orvek::signal_delivery delivery(orvek::u32 flags)
    {
        orvek::signal_delivery k{};
        k.sig = SIGUSR1;
        k.ka.handler = HANDLER;
        k.ka.flags = flags;
        k.info.si_signo = SIGUSR1;
        k.info.si_code = -1;
        k.info.f.kill.pid = 42;
        return k;
    }
    orvek::task_struct* self = nullptr;
    unsigned long pgdir = 0;
    orvek::pt_regs regs{};
    orvek::pt_regs saved{};
    orvek::sigset_t saved_blocked{};
    orvek::k_sigaction saved_action{};
};

TEST_F(Frames, RealTimeFrameLayoutAndHandlerRegisters)
{
    orvek::signal_delivery k = delivery(0x4);
    orvek::sigset_t old{{0x1234, 0x8000}};
    self->altstack_sp = 0x30000000;
    self->altstack_size = 4096;
    ASSERT_EQ(orvek::handle_rt_signal32(&k, &old, self), 0);
    // 0x10003f00 less 1536, aligned down to 16, is 0x10003900; that puts the ucontext at
    // 0x10003980 and the register words at 0x10003a40.
    unsigned long frame = (STACK_TOP - 1536) & ~15ul;
    unsigned long uc = frame + 128, mc = frame + 320;
    EXPECT_EQ(word(frame), unsigned(SIGUSR1)) << "the signal information first";
    EXPECT_EQ(word(frame + 8), orvek::u32(-1));
    EXPECT_EQ(word(frame + 12), 42u);
    EXPECT_EQ(word(frame + 124), 0u);
    EXPECT_EQ(word(uc), 0u);
    EXPECT_EQ(word(uc + 4), 0u);
    EXPECT_EQ(word(uc + 8), 0x30000000u) << "the alternate stack";
    EXPECT_EQ(word(uc + 12), unsigned(SS_ONSTACK) & 0u) << "not on it";
    EXPECT_EQ(word(uc + 16), 4096u);
    EXPECT_EQ(word(uc + 48), mc);
    EXPECT_EQ(word(uc + 52), 0x1234u);
    EXPECT_EQ(word(uc + 56), 0x8000u);
    // The registers lie in order, one word each; r1 holds the interrupted stack pointer, not the
    // one the handler gets.
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(word(mc + 4 * unsigned(i)), i == 1 ? STACK_TOP : 0x100 + unsigned(i)) << i;
    EXPECT_EQ(word(mc + 32 * 4), 0x10000400u) << "nip";
    EXPECT_EQ(word(mc + 33 * 4), orvek::MSR_USER | 0x1) << "msr";
    EXPECT_EQ(word(mc + 36 * 4), 0x10000500u) << "link";
    // The two instructions of the trampoline, li r0,172 and sc: with 172, the number of
    // rt_sigreturn, in r0, they enter the kernel when the handler returns. They were written as
    // data, so the instruction cache must be flushed at that address.
    EXPECT_EQ(word(mc + 456), 0x38000000u | 172);
    EXPECT_EQ(word(mc + 460), 0x44000002u);
    EXPECT_EQ(flushed_at, mc + 456);
    // The handler's registers.
    EXPECT_EQ(regs.gpr[1], frame - 80);
    EXPECT_EQ(word(frame - 80), STACK_TOP) << "the back chain";
    EXPECT_EQ(regs.gpr[3], unsigned(SIGUSR1));
    // r4 points at the signal information, r5 at the ucontext: the second and third arguments of
    // the handler.
    EXPECT_EQ(regs.gpr[4], frame);
    EXPECT_EQ(regs.gpr[5], uc);
    EXPECT_EQ(regs.gpr[6], frame);
    EXPECT_EQ(regs.link, mc + 456) << "returns through the trampoline";
    EXPECT_EQ(regs.nip, HANDLER);
    EXPECT_EQ(regs.msr, orvek::MSR_USER) << "big-endian for the handler";
}

TEST_F(Frames, TheTrampolineIsFlushedThroughTheUserWindow)
{
    orvek::cpu_spec guarded{};
    guarded.mmu_features = orvek::MMU_FTR_KUAP;
    orvek::cur_cpu_spec = &guarded;
    // With the KUAP feature the PID register opens and closes user access: 7 is this task's open
    // window, 0 the closed one.
    self->thread.user_pid = 7;
    fake_pid = 0;
    orvek::signal_delivery k = delivery(0);
    orvek::sigset_t old{};
    EXPECT_EQ(orvek::handle_signal32(&k, &old, self), 0);
    EXPECT_EQ(pid_at_flush, 7u) << "the user lines are reachable during the flush";
    EXPECT_EQ(fake_pid, 0u) << "and the window is closed again";
    orvek::cur_cpu_spec = nullptr;
    self->thread.user_pid = 0;
}

TEST_F(Frames, ClassicFrameLayout)
{
    orvek::signal_delivery k = delivery(0);
    orvek::sigset_t old{{0x55, 0x66}};
    ASSERT_EQ(orvek::handle_signal32(&k, &old, self), 0);
    // 0x10003f00 less 1248 is already aligned: 0x10003a20. The register words follow at offset 32,
    // again at 0x10003a40.
    unsigned long frame = (STACK_TOP - 1248) & ~15ul;
    // The classic frame splits the mask: its second word is at offset 12, its first at offset 24.
    EXPECT_EQ(word(frame + 12), 0x66u);
    EXPECT_EQ(word(frame + 16), unsigned(SIGUSR1));
    EXPECT_EQ(word(frame + 20), HANDLER);
    EXPECT_EQ(word(frame + 24), 0x55u);
    EXPECT_EQ(word(frame + 28), frame + 32);
    EXPECT_EQ(word(frame + 32 + 3 * 4), 0x103u);
    // The same pair as in the real-time frame, but with 119, the number of sigreturn.
    EXPECT_EQ(word(frame + 32 + 456), 0x38000000u | 119);
    EXPECT_EQ(regs.gpr[1], frame - 64);
    EXPECT_EQ(regs.gpr[3], unsigned(SIGUSR1));
    EXPECT_EQ(regs.gpr[4], frame);
    EXPECT_EQ(regs.link, frame + 32 + 456);

    // sigreturn with the handler's stack pointer comes back to the start.
    regs.gpr[5] = 0xdead;
    // Overwritten so the saved values can come back only from the frame. r1 is left alone, because
    // sigreturn finds the frame from it.
    regs.nip = 0x12345678;
    EXPECT_EQ(orvek::sys_sigreturn(&regs), 0);
    EXPECT_EQ(regs.gpr[5], saved.gpr[5]);
    EXPECT_EQ(regs.gpr[1], STACK_TOP);
    EXPECT_EQ(regs.nip, saved.nip);
    EXPECT_EQ(self->blocked.sig[0], 0x55u);
    EXPECT_EQ(self->blocked.sig[1], 0x66u);
    EXPECT_NE(self->ti.flags & orvek::TIF_RESTOREALL, 0u);
}

TEST_F(Frames, AProcessWithAVdsoReturnsThroughItsTrampolines)
{
    static orvek::mm_struct with_vdso;
    // Only the vdso base matters here; a nonzero one makes the builders return through the vdso
    // instead of writing code to the stack.
    with_vdso.arch_context.vdso = 0x20002000;
    orvek::mm_struct* saved_mm = self->mm;
    self->mm = &with_vdso;
    // Clears the place where the pair would go, 0x10003c08, so that a write there would show.
    put_word(((STACK_TOP - 1536) & ~15ul) + 320 + 456, 0);
    flushed_at = 0;
    orvek::signal_delivery k = delivery(0x4);
    orvek::sigset_t old{};
    ASSERT_EQ(orvek::handle_rt_signal32(&k, &old, self), 0);
    unsigned long mc = ((STACK_TOP - 1536) & ~15ul) + 320;
    EXPECT_EQ(regs.link, 0x20002000u + 0x3d0);
    EXPECT_EQ(word(mc + 456), 0u) << "no pair on the stack";
    EXPECT_EQ(flushed_at, 0u);

    // The first delivery moved r1 and nip; starting again from the saved registers puts the second
    // frame at its usual address.
    regs = saved;
    k = delivery(0);
    ASSERT_EQ(orvek::handle_signal32(&k, &old, self), 0);
    EXPECT_EQ(regs.link, 0x20002000u + 0x3c4);
    // The fixture does not restore mm, so the test must.
    self->mm = saved_mm;
}

TEST_F(Frames, RtSigreturnRestoresRegistersMaskAndStackButOnlyTheByteOrderOfTheMsr)
{
    orvek::signal_delivery k = delivery(0x4);
    orvek::sigset_t old{{0x1000, 0x2}};
    self->altstack_sp = 0x30000000;
    self->altstack_size = 8192;
    self->altstack_flags = 0;
    ASSERT_EQ(orvek::handle_rt_signal32(&k, &old, self), 0);
    unsigned long frame = (STACK_TOP - 1536) & ~15ul;
    unsigned long mc = frame + 320;
    // The handler rewrote its context: every MSR bit set, a new r7, and a
    // disabled alternate stack.
    put_word(mc + 33 * 4, 0xffffffff);
    // A register edited by the handler must come back as edited, which shows that the frame, not
    // the kernel's own copy, is read.
    put_word(mc + 7 * 4, 0x7777);
    put_word(frame + 128 + 8, 0);
    put_word(frame + 128 + 12, orvek::u32(SS_DISABLE));
    put_word(frame + 128 + 16, 0);
    self->blocked.sig[0] = 0xffff;
    // Little-endian mode is off here and every bit is set in the frame's MSR word. The result must
    // gain bit 0x1 alone; any other bit taken over would let a handler choose privileged state.
    regs.msr = orvek::MSR_USER;
    EXPECT_EQ(orvek::sys_rt_sigreturn(&regs), 0);
    EXPECT_EQ(regs.gpr[7], 0x7777u);
    EXPECT_EQ(regs.gpr[1], STACK_TOP);
    EXPECT_EQ(regs.nip, saved.nip);
    EXPECT_EQ(regs.link, saved.link);
    EXPECT_EQ(regs.msr, orvek::MSR_USER | 0x1) << "LE came back, nothing else";
    EXPECT_EQ(self->blocked.sig[0], 0x1000u);
    EXPECT_EQ(self->blocked.sig[1], 0x2u);
    EXPECT_EQ(self->altstack_size, 0u);
    // Marks the registers so that the restored r3 is not taken for the result of a call to
    // restart; a pending restart function is dropped as well.
    EXPECT_NE(regs.trap & orvek::TRAP_FLAG_NORESTART, 0u);
    EXPECT_EQ(self->restart_block.fn, &orvek::do_no_restart_syscall);
}

TEST_F(Frames, AFrameThatWouldReachKernelSpaceIsRefused)
{
    orvek::signal_delivery k = delivery(0x4);
    orvek::sigset_t old{};
    // The frame would run from 0xbffffa10 to 0xc0000010, 16 bytes too far.
    regs.gpr[1] = 0xbffffa00 + 1536 + 16;
    EXPECT_EQ(orvek::handle_rt_signal32(&k, &old, self), 1);
    EXPECT_EQ(regs.nip, saved.nip);
}

// Stacks on which a frame cannot be written whole: nothing mapped below,
// the frame's lower words below the mapped stack, its upper words above it,
// and a frame at 32, whose back-chain word below it would wrap. Either frame
// fails without touching the registers, and the user window is closed again
// whichever word faulted.
TEST_F(Frames, AFrameThatFaultsPartWayIsRefusedWithTheWindowClosed)
{
    struct row {
        int (*handle)(orvek::signal_delivery*, orvek::sigset_t*, orvek::task_struct*);
        orvek::u32 flags;
        unsigned long size;
    };
    orvek::cpu_spec guarded{};
    guarded.mmu_features = orvek::MMU_FTR_KUAP;
    orvek::cur_cpu_spec = &guarded;
    self->thread.user_pid = 7;
    for (row r : {row{orvek::handle_signal32, 0, 1248}, row{orvek::handle_rt_signal32, 0x4, 1536}}) {
        // With the 1248-byte frame these give, in turn: a frame in unmapped memory; one that
        // starts below UBASE; one at 0x10003f00, of which only the first 256 bytes are mapped; and
        // one at 32, whose back chain at 32 - 64 would be below zero.
        for (unsigned long sp : {0x20000000ul, UBASE + 600, UBASE + 0x4000 + 1000, r.size + 32}) {
            regs = saved;
            regs.gpr[1] = sp;
            fake_pid = 0;
            orvek::signal_delivery k = delivery(r.flags);
            orvek::sigset_t old{};
            EXPECT_EQ(r.handle(&k, &old, self), 1) << r.size << " at " << std::hex << sp;
            EXPECT_EQ(fake_pid, 0u) << r.size << " at " << std::hex << sp;
            // The registers may be changed only once the whole frame is written, or the task would
            // go on with a half-built handler call.
            EXPECT_EQ(regs.gpr[1], sp);
            EXPECT_EQ(regs.nip, saved.nip);
        }
    }
    orvek::cur_cpu_spec = nullptr;
    self->thread.user_pid = 0;
}

// A classic frame whose context pointer the handler moved to an unmapped
// page, to one whose register words run off the mapped stack, or to one
// whose register words are mapped but whose SPE status word is not: sigreturn
// ends in SIGSEGV with the window closed, and with the registers as they
// were when the register words could not be read.
TEST_F(Frames, ASigreturnWhoseContextFaultsEndsInSigsegvWithTheWindowClosed)
{
    orvek::cpu_spec guarded{};
    guarded.mmu_features = orvek::MMU_FTR_KUAP;
    orvek::cur_cpu_spec = &guarded;
    self->thread.user_pid = 7;
    unsigned long frame = (STACK_TOP - 1248) & ~15ul;
    struct row {
        unsigned long mcp;
        bool regs_read;
    };
    // The second pointer leaves 100 mapped bytes, or 25 words, so the 48 register words are cut.
    // The third leaves 300, enough for their 192 bytes but not for the SPE status word at offset
    // 600.
    for (row r : {row{0x20000000ul, false}, row{UBASE + 0x4000 - 100, false}, row{UBASE + 0x4000 - 300, true}}) {
        unsigned long mcp = r.mcp;
        regs = saved;
        orvek::signal_delivery k = delivery(0);
        orvek::sigset_t old{};
        ASSERT_EQ(orvek::handle_signal32(&k, &old, self), 0);
        // Offset 28 of the classic frame holds the pointer sigreturn follows to the register
        // words.
        put_word(frame + 28, orvek::u32(mcp));
        // The failing sigreturn starts from the handler's registers, so these, not saved, are what
        // must remain.
        orvek::pt_regs handler = regs;
        // Drops a SIGSEGV left by the previous row, so that the one checked below belongs to this
        // row.
        orvek::flush_sigqueue(&self->pending);
        fake_pid = 0;
        // The call itself returns 0; the failure shows only as the pending signal.
        EXPECT_EQ(orvek::sys_sigreturn(&regs), 0);
        EXPECT_TRUE(orvek::sigismember(&self->pending.signal, SIGSEGV)) << std::hex << mcp;
        EXPECT_EQ(fake_pid, 0u) << std::hex << mcp;
        if (!r.regs_read) {
            EXPECT_EQ(regs.nip, handler.nip) << "nothing restored";
            EXPECT_EQ(regs.gpr[1], handler.gpr[1]);
            // Not one register word changed, whether the words lay in one
            // unmapped page or ran off the mapped one into the next.
            EXPECT_EQ(std::memcmp(&regs, &handler, 48 * 4), 0) << std::hex << mcp;
        }
    }
    orvek::flush_sigqueue(&self->pending);
    orvek::cur_cpu_spec = nullptr;
    self->thread.user_pid = 0;
}

TEST_F(Frames, SwapcontextChecksItsSize)
{
    orvek::pt_regs r = regs;
    // r3 is where the current context is saved, r4 the context to load and r5 the size of the
    // caller's structure, of which 1184 bytes is the least accepted.
    r.gpr[3] = UBASE;
    r.gpr[4] = 0;
    r.gpr[5] = 1183;
    EXPECT_EQ(orvek::sys_swapcontext(&r), -EINVAL);
    r.gpr[5] = 1184;
    EXPECT_EQ(orvek::sys_swapcontext(&r), 0) << "a null new context only saves";
    // The same layout as the ucontext in a real-time frame: offset 48 points at the register
    // words, 192 bytes in.
    EXPECT_EQ(word(UBASE + 48), UBASE + 192);
    EXPECT_EQ(word(UBASE + 192 + 32 * 4), saved.nip);
}

TEST_F(Frames, SpeStateTravelsWithTheContextAndAClearedSpeBitZeroesIt)
{
    // Marks the unit as used by the task; the saved MSR word then shows SPE even though regs.msr
    // lacks it.
    self->thread.spe_used = 1;
    for (int i = 0; i < 32; ++i)
        self->thread.spe_high[i] = 0xa000 + unsigned(i);
    self->thread.spe_acc = 0x1122334455667788ull;
    self->thread.spefscr = 0x55;
    orvek::signal_delivery k = delivery(0x4);
    orvek::sigset_t old{};
    ASSERT_EQ(orvek::handle_rt_signal32(&k, &old, self), 0);
    unsigned long frame = (STACK_TOP - 1536) & ~15ul;
    unsigned long mc = frame + 320;
    EXPECT_EQ(word(mc + 33 * 4), orvek::MSR_USER | 0x1 | orvek::MSR_SPE) << "the saved MSR shows the SPE area";
    // The SPE area starts right after the trampoline pair: 32 upper halves from offset 464, the
    // 64-bit accumulator at 592 and SPEFSCR at 600.
    EXPECT_EQ(word(mc + 464), 0xa000u);
    EXPECT_EQ(word(mc + 464 + 31 * 4), 0xa01fu);
    orvek::u64 acc = 0;
    EXPECT_EQ(orvek::copy_from_user(&acc, reinterpret_cast<const void __user*>(mc + 464 + 32 * 4), 8), 0u);
    EXPECT_EQ(acc, 0x1122334455667788ull) << "the accumulator";
    EXPECT_EQ(word(mc + 464 + 34 * 4), 0x55u) << "SPEFSCR";

    // The handler changed one upper half and SPEFSCR: both come back.
    put_word(mc + 464 + 5 * 4, 0xbeef);
    put_word(mc + 464 + 34 * 4, 0x66);
    // Wipes the task's copy, so the values checked after the return can come only from the frame:
    // r5's half as edited, r6's as saved.
    std::memset(self->thread.spe_high, 0, sizeof self->thread.spe_high);
    self->thread.spe_acc = 0;
    EXPECT_EQ(orvek::sys_rt_sigreturn(&regs), 0);
    EXPECT_EQ(self->thread.spe_high[5], 0xbeefu);
    EXPECT_EQ(self->thread.spe_high[6], 0xa006u);
    EXPECT_EQ(self->thread.spe_acc, 0x1122334455667788ull);
    EXPECT_EQ(self->thread.spefscr, 0x66u);
    EXPECT_EQ(orvek::arch_read_spefscr(), 0x66u) << "the running task's register holds it too";
    EXPECT_EQ(regs.msr & orvek::MSR_SPE, 0u) << "the unit is given up";

    // A context whose MSR word lacks SPE wipes the state.
    regs = saved;
    // Starting from the saved registers puts the frame at the same address, so mc is still right.
    ASSERT_EQ(orvek::handle_rt_signal32(&k, &old, self), 0);
    put_word(mc + 33 * 4, orvek::MSR_USER);
    EXPECT_EQ(orvek::sys_rt_sigreturn(&regs), 0);
    EXPECT_EQ(self->thread.spe_high[5], 0u);
    EXPECT_EQ(self->thread.spe_acc, 0u);
    self->thread.spe_used = 0;
}

TEST_F(Frames, ABadReturnFrameEndsInSigsegv)
{
    struct row {
        long (*call)(orvek::pt_regs*);
        unsigned long sp;
    };
    // A stack pointer with no mapped frame above it, and one whose frame
    // would reach kernel space.
    for (row r : {row{orvek::sys_sigreturn, 0x20000000}, row{orvek::sys_rt_sigreturn, 0x20000000},
                  row{orvek::sys_rt_sigreturn, 0xbffffa00 - 80 + 16}}) {
        // Without this a SIGSEGV from the previous row would satisfy the check.
        orvek::flush_sigqueue(&self->pending);
        regs = saved;
        regs.gpr[1] = r.sp;
        EXPECT_EQ(r.call(&regs), 0);
        EXPECT_TRUE(orvek::sigismember(&self->pending.signal, SIGSEGV));
        EXPECT_EQ(regs.nip, saved.nip) << "nothing restored";
    }
    orvek::flush_sigqueue(&self->pending);
}

TEST_F(Frames, SwapcontextLoadsANewContextOrKillsTheTask)
{
    // Save a context, change the registers, load it back.
    orvek::pt_regs r = regs;
    r.gpr[3] = UBASE;
    r.gpr[4] = 0;
    r.gpr[5] = 1184;
    ASSERT_EQ(orvek::sys_swapcontext(&r), 0);
    put_word(UBASE + 52, 0xa00);  // the mask to install: SIGUSR1, SIGUSR2
    // Every MSR bit is offered, but only the byte order may be taken.
    put_word(UBASE + 192 + 33 * 4, 0xffffffff);
    orvek::pt_regs n = saved;
    n.gpr[2] = 0x2222;
    // A null save pointer skips the saving, so the context at UBASE is not overwritten before it
    // is loaded.
    n.gpr[3] = 0;
    n.gpr[4] = UBASE;
    n.gpr[5] = 1184;
    n.gpr[9] = 0x9999;
    n.msr = orvek::MSR_USER;
    EXPECT_EQ(orvek::sys_swapcontext(&n), 0);
    EXPECT_EQ(n.gpr[9], saved.gpr[9]);
    EXPECT_EQ(n.gpr[2], 0x2222u) << "a context switch keeps the thread pointer";
    EXPECT_EQ(n.msr, orvek::MSR_USER | 0x1);
    EXPECT_EQ(self->blocked.sig[0], 0xa00u);
    EXPECT_NE(self->ti.flags & orvek::TIF_RESTOREALL, 0u);

    // A new context outside user memory is refused before anything changes.
    n.gpr[3] = 0;
    // 1184 bytes from here end at 0xc0000001, one byte past the last address allowed.
    n.gpr[4] = 0xbffffb61;
    n.gpr[5] = 1184;
    EXPECT_EQ(orvek::sys_swapcontext(&n), -EFAULT);
    // One whose register area cannot be read kills the task.
    put_word(UBASE + 48, 0x20000000);
    // The context is readable but its register pointer is not, so the failure comes after the
    // switch has begun; the task cannot go on, and an immutable SIGSEGV action keeps it from
    // handling the signal.
    n.gpr[4] = UBASE;
    EXPECT_EQ(orvek::sys_swapcontext(&n), -EFAULT);
    EXPECT_TRUE(orvek::sigismember(&self->pending.signal, SIGSEGV));
    EXPECT_NE(self->sighand->actions[SIGSEGV - 1].flags & orvek::ACTION_IMMUTABLE, 0u);
    // The fixture restores only the SIGUSR1 action, so the forced one is removed here.
    self->sighand->actions[SIGSEGV - 1] = {};
    orvek::flush_sigqueue(&self->pending);
}

TEST_F(Frames, DebugSetcontextSingleStepOperations)
{
    orvek::pt_regs r = regs;
    r.gpr[3] = UBASE;
    r.gpr[4] = 0;
    r.gpr[5] = 1184;
    ASSERT_EQ(orvek::sys_swapcontext(&r), 0);  // a valid context at UBASE
    const unsigned long ops = UBASE + 0x2000;
    struct row {
        // One operation as it lies in user memory, a type word and a value word, then what is
        // expected of the call, of MSR bit 0x200 and of dbcr0.
        orvek::u32 type, value;
        long result;
        bool de;
        unsigned long dbcr0;
    };
    // Type 1 switches single-step on or off by its value; type 2 is unknown and must leave dbcr0
    // untouched.
    for (row c : {row{1, 1, 0, true, 0x48000000}, row{1, 0, 0, false, 0}, row{2, 1, -EINVAL, false, 0}}) {
        self->thread.debug_state.dbcr0 = 0;
        put_word(ops, c.type);
        put_word(ops + 4, c.value);
        orvek::pt_regs d = saved;
        // The bit starts opposite to what the row expects, so a call that did nothing would fail
        // the check.
        d.msr = orvek::MSR_USER | (c.value ? 0 : 0x200);
        d.gpr[3] = UBASE;
        // r4 counts the operations and r5 points at them; r3 is the context to load afterwards.
        d.gpr[4] = 1;
        d.gpr[5] = ops;
        EXPECT_EQ(orvek::sys_debug_setcontext(&d), c.result) << c.type << " " << c.value;
        EXPECT_EQ(self->thread.debug_state.dbcr0, c.dbcr0);
        if (!c.result) {
            EXPECT_EQ((d.msr & 0x200) != 0, c.de);
        }
    }
    // Clearing single-step keeps debug mode while another event is on.
    self->thread.debug_state.dbcr0 = 0x48000000 | 0x00010000;
    put_word(ops, 1);
    put_word(ops + 4, 0);
    orvek::pt_regs d = saved;
    d.msr = orvek::MSR_USER | 0x200;
    d.gpr[3] = UBASE;
    d.gpr[4] = 1;
    d.gpr[5] = ops;
    EXPECT_EQ(orvek::sys_debug_setcontext(&d), 0);
    // Of 0x48010000 only 0x08000000 goes: the other event, 0x00010000, still needs 0x40000000 and
    // the MSR bit.
    EXPECT_EQ(self->thread.debug_state.dbcr0, 0x40010000u);
    EXPECT_NE(d.msr & 0x200, 0u);
    // Unreadable operations, and a context past the end of user memory.
    d.gpr[3] = UBASE;
    d.gpr[4] = 1;
    d.gpr[5] = 0x20000000;
    EXPECT_EQ(orvek::sys_debug_setcontext(&d), -EFAULT);
    d.gpr[4] = 0;
    // The end of the 1184 bytes would be 0xc0000004. With no operations asked for, the context
    // alone causes the error.
    d.gpr[3] = 0xbffffb64;
    EXPECT_EQ(orvek::sys_debug_setcontext(&d), -EFAULT);
    // The fixture does not reset the debug registers.
    self->thread.debug_state.dbcr0 = 0;
}

// The restart rules, by the error of the interrupted call and what the
// delivery does.
struct restart_case {
    // The positive error number the interrupted call left in r3.
    long error;
    int handler;  // 0 none, 1 without SA_RESTART, 2 with it
    // The expected r3: in the registers themselves without a handler, in the frame's saved words
    // with one.
    unsigned long r3;
    // Bytes nip moves back: 4 runs the sc again, 0 goes on after it.
    long nip_back;
    // Checked only without a handler; 0 means the restart goes through the restart system call
    // instead of call 3.
    unsigned long r0;
};

// Takes the stack, registers and clean-up from Frames and adds one table row per test.
class Restart : public Frames, public ::testing::WithParamInterface<restart_case> {};

TEST_P(Restart, Table)
{
    const restart_case& c = GetParam();
    regs.gpr[0] = 3;
    regs.gpr[3] = static_cast<unsigned long>(c.error);
    // The first argument as it was before the call overwrote r3; a restart must put it back.
    regs.orig_r3 = 0x99;
    // The summary overflow bit tells that r3 holds an error; without it the value would pass for a
    // normal result.
    regs.ccr |= orvek::CR0_SO;
    regs.nip = 0x10000404;  // after the sc
    if (c.handler) {
        self->sighand->actions[SIGUSR1 - 1].handler = HANDLER;
        self->sighand->actions[SIGUSR1 - 1].flags = c.handler == 2 ? 0x10000000u : 0u;
        // Made pending directly, without a queued entry; the delivery in do_notify_resume then
        // takes it from the set.
        orvek::sigaddset(&self->pending.signal, SIGUSR1);
    }
    orvek::fetch_or(&self->ti.flags, orvek::TIF_SIGPENDING);
    orvek::do_notify_resume(&regs, orvek::TIF_SIGPENDING);
    if (c.handler) {
        EXPECT_EQ(regs.nip, HANDLER);
        // The actions lack flag 0x4, so the classic frame is built and its register words are at
        // 0x10003a40.
        unsigned long mc = ((STACK_TOP - 1248) & ~15ul) + 32;
        EXPECT_EQ(word(mc + 3 * 4), c.r3) << "r3 seen after the handler";
        EXPECT_EQ(word(mc + 32 * 4), 0x10000404u - unsigned(c.nip_back));
    } else {
        EXPECT_EQ(regs.gpr[3], c.r3);
        EXPECT_EQ(regs.nip, 0x10000404u - unsigned(c.nip_back));
        EXPECT_EQ(regs.gpr[0], c.r0);
    }
    // Set in every row, restarted or not, so the same call is not adjusted twice.
    EXPECT_NE(regs.trap & orvek::TRAP_FLAG_NORESTART, 0u);
}

// 512 restarts unless a handler without SA_RESTART runs, which then sees 4. 513 restarts even
// then. 514 restarts only when no handler runs, even with SA_RESTART. 516 without a handler steps
// back with r0 set to 0 and r3 left alone, and with one becomes 4. An ordinary error, 4, is not
// restarted.
INSTANTIATE_TEST_SUITE_P(
    ByError, Restart,
    ::testing::Values(restart_case{512, 0, 0x99, 4, 3}, restart_case{512, 1, 4, 0, 3}, restart_case{512, 2, 0x99, 4, 3},
                      restart_case{513, 0, 0x99, 4, 3}, restart_case{513, 1, 0x99, 4, 3},
                      restart_case{514, 0, 0x99, 4, 3}, restart_case{514, 2, 4, 0, 3},
                      restart_case{516, 0, 516, 4, 0}, restart_case{516, 2, 4, 0, 3},
                      restart_case{4, 0, 4, 0, 3}));

}  // namespace
