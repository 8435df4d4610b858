// Register dumps, the stack walk over a made-up kernel stack, the oops
// header and the fault paths' signal report.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/arch/time.h>
#include <orvek/atomic.h>
#include <orvek/host/platform.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/ptrace.h>
#include <orvek/sched.h>
#include <orvek/traps.h>

#include "../../lib/test_support.h"

namespace {

// A frame with recognisable contents: register i holds 0x101 * i, so r24 reads 00001818 in a dump.
// Trap and MSR are left to the caller, as they decide which lines are printed and whether the
// frame counts as user mode. r1 becomes 0x101, which is no stack address; the tests that go on to
// dump a stack or a code line set it to 0 first.
orvek::pt_regs sample_frame(unsigned long trap, unsigned long msr)
{
    orvek::pt_regs r{};
    for (unsigned i = 0; i < 32; ++i)
        r.gpr[i] = 0x100 * i + i;
    r.nip = 0xc0001234;
    r.link = 0xc0005678;
    r.ctr = 0xdeadbeef;
    r.msr = msr;
    r.ccr = 0x24000042;
    r.xer = 0x20000000;
    r.trap = trap;
    r.dar = 0x1000beef;
    r.dsisr = 0x00800000;
    return r;
}

// Finds a complete line, not a part of one. The newline put before the text lets its first line
// match too; a last line without a newline at its end does not match.
bool has_line(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(ShowRegs, RegisterBlockLines)
{
    libtest::log_capture log;
    orvek::pt_regs r = sample_frame(0x700, 0x00029000);
    orvek::__show_regs(&r);
    const std::string& t = log.text();
    EXPECT_TRUE(has_line(t, "NIP:  c0001234 LR: c0005678 CTR: deadbeef")) << t;
    char regs_line[80];
    // This line holds the frame's address and the taint text, so it is built at run time. An oops
    // raised by another test in the same program changes the taint text.
    std::snprintf(regs_line, sizeof regs_line, "REGS: %08lx TRAP: 0700   %s  (6.6.159)",
                  reinterpret_cast<unsigned long>(&r), orvek::print_tainted());
    EXPECT_TRUE(has_line(t, regs_line)) << t;
    // The search runs on into GPR00 to show that nothing is printed between the MSR line and the
    // registers for trap 0x700.
    EXPECT_NE(t.find("\nMSR:  00029000 <CE,EE,ME>  CR: 24000042  XER: 20000000\nGPR00: "), std::string::npos) << t;
    EXPECT_TRUE(has_line(t, "GPR00: 00000000 00000101 00000202 00000303 00000404 00000505 00000606 00000707 "))
        << t;
    EXPECT_TRUE(has_line(t, "GPR24: 00001818 00001919 00001a1a 00001b1b 00001c1c 00001d1d 00001e1e 00001f1f "))
        << t;
    // Stops after the bracket, because the symbol text that follows depends on how the program was
    // linked.
    EXPECT_NE(t.find("\nNIP [c0001234] "), std::string::npos) << t;
    EXPECT_NE(t.find("\nLR [c0005678] "), std::string::npos) << t;
    EXPECT_EQ(t.find("DEAR"), std::string::npos) << t;
}

TEST(ShowRegs, FaultAddressLineOnlyForStorageAndAlignmentTraps)
{
    // An instruction storage trap (0x400) gets no fault-address line, since the address that
    // failed there is the NIP itself.
    struct {
        unsigned long trap;
        bool dear;
    } cases[] = {{0x300, true}, {0x204, true}, {0x600, true}, {0x500, false}, {0x400, false}, {0xc00, false}};
    for (auto c : cases) {
        libtest::log_capture log;
        orvek::pt_regs r = sample_frame(c.trap, 0);
        orvek::__show_regs(&r);
        // The text spans the end of the MSR line up to GPR00, so the fault-address line must also
        // stand in its place between them.
        bool found = log.text().find("  CR: 24000042  XER: 20000000\nDEAR: 1000beef ESR: 00800000 \nGPR00: ") !=
                     std::string::npos;
        EXPECT_EQ(found, c.dear) << std::hex << c.trap << "\n" << log.text();
    }
}

TEST(ShowRegs, MsrNamesInTableOrder)
{
    libtest::log_capture log;
    // The names run from the highest bit down: VEC 0x02000000, VSX 0x00800000, CE 0x20000, PR
    // 0x4000, FP 0x2000, ME 0x1000, DE 0x200, IR 0x20, DR 0x10 and PMM 0x4 add up to 0x02827234.
    orvek::pt_regs r = sample_frame(0x900, 0x02827234);
    orvek::__show_regs(&r);
    EXPECT_NE(log.text().find("MSR:  02827234 <VEC,VSX,CE,PR,FP,ME,DE,IR,DR,PMM>  CR:"), std::string::npos)
        << log.text();
}

// A task with a kernel stack of its own, on which the test lays out frames.
struct fake_task {
    // Counted in 4-byte words and zeroed, so a word that a test does not fill reads as 0, which
    // ends a back chain.
    std::vector<unsigned long> stack = std::vector<unsigned long>(orvek::THREAD_SIZE / 4);
    orvek::task_struct task{};
    fake_task()
    {
        task.stack = stack.data();
        // One reference stands for a stack that still exists. The walk takes its own on top, and
        // with a count of 0 it prints nothing.
        orvek::refcount_set(&task.stack_refcount, 1);
        std::strcpy(task.comm, "walker");
    }
    unsigned long base() const { return reinterpret_cast<unsigned long>(stack.data()); }
    // Turns a byte offset into a word of the stack; base() plus the same offset is the address to
    // store in a back chain.
    unsigned long* at(unsigned long off) { return &stack[off / 4]; }
};

TEST(ShowStack, WalksBackChainsAndExceptionFrames)
{
    fake_task f;
    // The place of the user frame, the last INT_FRAME_SIZE bytes of the stack.
    const unsigned long top = orvek::THREAD_SIZE - orvek::INT_FRAME_SIZE;
    // Frame A (innermost) -> exception frame B -> frame C -> top frame.
    const unsigned long a = 0x1000, b = 0x1100, c = 0x1300;
    *f.at(a) = f.base() + b;
    *f.at(a + 4) = 0xc0000100;
    *f.at(b) = f.base() + c;
    *f.at(b + 4) = 0xc0000200;
    *f.at(b + 8) = orvek::STACK_FRAME_REGS_MARKER;
    // The saved registers start 16 bytes into an exception frame, behind the back chain, the
    // return address and the marker.
    auto* regs = reinterpret_cast<orvek::pt_regs*>(f.at(b + 16));
    *regs = sample_frame(0x700, 0x00021000);
    // The same address as the one saved in frame C. The walk compares the two to leave out the
    // repeated entry.
    regs->link = 0xc0000300;
    *f.at(c) = f.base() + top;
    *f.at(c + 4) = 0xc0000300;  // the interrupted LR again: not printed twice
    *f.at(top) = 0;
    *f.at(top + 4) = 0xc0000400;
    *f.at(top + 8) = orvek::STACK_FRAME_REGS_MARKER;  // empty user frame: no register block

    libtest::log_capture log;
    orvek::show_stack(&f.task, f.at(a), "");
    const std::string& t = log.text();
    char line[128];
    std::snprintf(line, sizeof line, "[%08lx] [c0000100] ", f.base() + a);
    EXPECT_NE(t.find(std::string("Call Trace:\n") + line), std::string::npos) << t;
    // The innermost frame's saved return address is marked, because the function running there may
    // not have stored one yet.
    EXPECT_NE(t.find(" (unreliable)\n"), std::string::npos) << t;
    std::snprintf(line, sizeof line, "\n[%08lx] [c0000200] ", f.base() + b);
    EXPECT_NE(t.find(line), std::string::npos) << t;
    // An exception frame is bracketed by two lines: this one before its registers and the bare
    // "--- interrupt: 700" after them.
    EXPECT_NE(t.find("--- interrupt: 700 at "), std::string::npos) << t;
    EXPECT_NE(t.find("\n--- interrupt: 700\n"), std::string::npos) << t;
    EXPECT_EQ(t.find("] [c0000300]"), std::string::npos) << t;
    std::snprintf(line, sizeof line, "\n[%08lx] [c0000400] ", f.base() + top);
    EXPECT_NE(t.find(line), std::string::npos) << t;
    EXPECT_NE(t.find("--- interrupt: 0 at "), std::string::npos) << t;
    // The empty user frame gets the opening line alone, without registers and without the closing
    // line.
    EXPECT_EQ(t.find("--- interrupt: 0\n"), std::string::npos) << t;
    // Exactly one register block: the exception frame's.
    EXPECT_EQ(t.find("NIP:  "), t.rfind("NIP:  ")) << t;
    // The reference taken for the walk has been given back.
    EXPECT_EQ(orvek::refcount_read(&f.task.stack_refcount), 1u);
}

// A kernel thread's stack as its creation leaves it: a zeroed 16-byte frame
// at the very top holding the first-return address, and no user frame. Its
// trace ends there, with no interrupt line and no register block.
TEST(ShowStack, KernelThreadEndsAtTheZeroedTopFrame)
{
    fake_task f;
    // The 16-byte top frame lies inside the area where a user frame would be, so the marker left
    // below it must not be taken for a frame the chain never reaches.
    const unsigned long top = orvek::THREAD_SIZE - orvek::STACK_FRAME_MIN_SIZE;
    const unsigned long a = 0x1e00;
    // Whatever an earlier user of the stack left where a user frame would be.
    *f.at(orvek::THREAD_SIZE - orvek::INT_FRAME_SIZE + 8) = orvek::STACK_FRAME_REGS_MARKER;
    *f.at(a) = f.base() + top;
    *f.at(a + 4) = 0xc0000100;
    *f.at(top) = 0;
    *f.at(top + 4) = 0xc0000500;

    libtest::log_capture log;
    orvek::show_stack(&f.task, f.at(a), "");
    const std::string& t = log.text();
    char line[128];
    std::snprintf(line, sizeof line, "\n[%08lx] [c0000500] ", f.base() + top);
    EXPECT_NE(t.find(line), std::string::npos) << t;
    EXPECT_EQ(t.find("--- interrupt"), std::string::npos) << t;
    EXPECT_EQ(t.find("NIP:"), std::string::npos) << t;
    // The top frame's line is the last one.
    EXPECT_EQ(t.rfind('\n', t.size() - 2), t.find(line)) << t;
}

TEST(ShowStack, StopsOutsideTheStackAndAtTheFrameLimit)
{
    fake_task f;
    // A chain that loops on itself ends after 65 frames.
    *f.at(0x800) = f.base() + 0x800;
    *f.at(0x804) = 0xc0000100;
    libtest::log_capture log;
    orvek::show_stack(&f.task, f.at(0x800), "<4>");
    int lines = 0;
    for (size_t p = log.text().find("[c0000100]"); p != std::string::npos; p = log.text().find("[c0000100]", p + 1))
        ++lines;
    // The looping frame yields the same return address at each step, so counting that address
    // counts the frames printed.
    EXPECT_EQ(lines, 65) << log.text();

    log.clear();
    // The address lies outside the task's stack. The heading is printed before the first frame is
    // checked, so it stands alone.
    orvek::show_stack(&f.task, reinterpret_cast<unsigned long*>(0x1000), "");
    EXPECT_EQ(log.text(), "Call Trace:\n");

    // A task whose stack is gone prints nothing.
    orvek::refcount_set(&f.task.stack_refcount, 0);
    log.clear();
    orvek::show_stack(&f.task, f.at(0x800), "");
    EXPECT_EQ(log.text(), "");
}

TEST(ShowStack, AStackReferenceCountThatSaturatesWarnsAndStaysSaturated)
{
    fake_task f;
    *f.at(0x800) = 0;
    *f.at(0x804) = 0xc0000100;
    // The largest count that is not negative as a signed number. Taking one more reference
    // saturates it to 0xc0000000, and the release afterwards leaves it there.
    orvek::refcount_set(&f.task.stack_refcount, 0x7fffffff);
    libtest::log_capture log;
    orvek::show_stack(&f.task, f.at(0x800), "");
    EXPECT_NE(log.text().find("refcount_t: saturated; leaking memory."), std::string::npos) << log.text();
    // The warning does not stop the walk; the frame is still printed.
    EXPECT_NE(log.text().find("[c0000100]"), std::string::npos) << log.text();
    // Never wraps, never drops to 0: the stack is leaked rather than freed
    // under a reader.
    EXPECT_EQ(orvek::refcount_read(&f.task.stack_refcount), 0xc0000000u);
}

TEST(ValidateSp, TaskStackBounds)
{
    fake_task f;
    EXPECT_EQ(orvek::validate_sp_size(f.base(), &f.task, 16), 1);
    // The last 16 bytes of the stack still fit, ending exactly at its end. One byte further up,
    // the frame would cross it and is refused.
    EXPECT_EQ(orvek::validate_sp_size(f.base() + orvek::THREAD_SIZE - 16, &f.task, 16), 1);
    EXPECT_EQ(orvek::validate_sp_size(f.base() + orvek::THREAD_SIZE - 15, &f.task, 16), 0);
    EXPECT_EQ(orvek::validate_sp_size(f.base() - 4, &f.task, 16), 0);
    // A small number that lies in no part of this stack.
    EXPECT_EQ(orvek::validate_sp_size(0x1fff, &f.task, 16), 0);
}

TEST(Wchan, FirstReturnAddressAfterTheSwitchFrame)
{
    fake_task f;
    f.task.state = 1;  // sleeping
    // ksp -> frame 1 -> frame 2 -> frame 3 -> end.
    f.task.thread.kernel_sp = f.base() + 0x100;
    *f.at(0x100) = f.base() + 0x200;
    *f.at(0x200) = f.base() + 0x300;
    *f.at(0x204) = 0xc0000aaa;  // skipped: the first frame's return
    *f.at(0x300) = f.base() + 0x400;
    *f.at(0x304) = 0xc0000bbb;
    *f.at(0x400) = 0;
    // From 0x100 the chain leads to 0x200, whose return address is passed over, and then to 0x300,
    // whose 0xc0000bbb is the answer.
    EXPECT_EQ(orvek::__get_wchan(&f.task), 0xc0000bbbu);
    f.task.state = 0;  // running: nothing to report
    EXPECT_EQ(orvek::__get_wchan(&f.task), 0u);
    // Sleeping again, so that the 0 below comes from the bad stack pointer and not from the
    // running state.
    f.task.state = 1;
    f.task.thread.kernel_sp = 0x1000;  // not on its stack
    EXPECT_EQ(orvek::__get_wchan(&f.task), 0u);
    // The count is back at 1 after the found, the running and the off-stack case, so none of them
    // keeps a reference.
    EXPECT_EQ(orvek::refcount_read(&f.task.stack_refcount), 1u);
}

TEST(Die, OopsHeaderAndRegisterDump)
{
    libtest::log_capture log;
    orvek::pt_regs r = sample_frame(0x100, 0x00021000);  // system reset: die returns
    r.gpr[1] = 0;
    orvek::die("Exception in kernel mode", &r, 5);
    const std::string& t = log.text();
    // rfind from position 0 tests how the text begins. The number after # is left open, since it
    // depends on the oopses raised before this one.
    EXPECT_EQ(t.rfind("Oops: Exception in kernel mode, sig: 5 [#", 0), 0u) << t;
    EXPECT_TRUE(has_line(t, "BE PAGE_SIZE=4K ")) << t;
    EXPECT_NE(t.find("CPU: 0 PID: "), std::string::npos) << t;
    EXPECT_NE(t.find("NIP:  c0001234 LR: c0005678 CTR: deadbeef\n"), std::string::npos) << t;
    EXPECT_NE(t.find("Call Trace:\n"), std::string::npos) << t;
    EXPECT_NE(t.find("\nCode: "), std::string::npos) << t;
    EXPECT_EQ(t.substr(t.size() - 2), "\n\n") << t;
    // The oops has tainted the kernel, and the taint stays for the tests that run later in this
    // program.
    EXPECT_STRNE(orvek::print_tainted(), "Not tainted");
}

// The header's second line names the board record; an oops before a
// record is matched warns first.
TEST(Die, HeaderNamesTheBoardAndWarnsBeforeOneIsMatched)
{
    struct row {
        const char* machine;
        bool warns;
        const char* line;
    };
    // A null name means that no record is matched yet and brings the warning. An empty name is a
    // matched record without a name: the line looks the same, but nothing is warned about.
    const row rows[] = {
        {nullptr, true, "BE PAGE_SIZE=4K "},
        {"", false, "BE PAGE_SIZE=4K "},
        {"MPC8544 DS", false, "BE PAGE_SIZE=4K MPC8544 DS"},
    };
    // The name is shared by the whole program, so it is put back after the loop.
    const char* saved = orvek::host_machine_name;
    for (const row& c : rows) {
        SCOPED_TRACE(c.machine ? c.machine : "(no record)");
        orvek::host_machine_name = c.machine;
        libtest::log_capture log;
        orvek::pt_regs r = sample_frame(0x100, 0x00021000);  // system reset: die returns
        r.gpr[1] = 0;
        orvek::die("Exception in kernel mode", &r, 5);
        const std::string& t = log.text();
        EXPECT_TRUE(has_line(t, c.line)) << t;
        size_t warning = t.find("WARNING: CPU: 0 PID: ");
        EXPECT_EQ(warning != std::string::npos, c.warns) << t;
        if (c.warns) {
            // The text is searched from its start, so a smaller position means that it was printed
            // earlier.
            EXPECT_LT(warning, t.find("Oops: ")) << "the warning comes first";
        }
    }
    orvek::host_machine_name = saved;
}

TEST(Die, CodeLineMarksTheFaultingWord)
{
    // The low digits count up, so a dump that starts at the wrong word would show. Index 12 holds
    // the word that is to be marked.
    alignas(4) static const orvek::u32 code[16] = {0x38600000, 0x38600001, 0x38600002, 0x38600003, 0x38600004,
                                                   0x38600005, 0x38600006, 0x38600007, 0x38600008, 0x38600009,
                                                   0x3860000a, 0x3860000b, 0x7fe00008, 0x3860000d, 0x3860000e,
                                                   0x3860000f};
    libtest::log_capture log;
    orvek::pt_regs r = sample_frame(0x100, 0);
    r.gpr[1] = 0;
    // The dump starts twelve words before the NIP, here at code[0], and puts the NIP's own word in
    // angle brackets.
    r.nip = reinterpret_cast<unsigned long>(&code[12]);
    orvek::show_regs(&r);
    char expect[200];
    std::snprintf(expect, sizeof expect, "Code: %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x %08x <%08x> ",
                  code[0], code[1], code[2], code[3], code[4], code[5], code[6], code[7], code[8], code[9], code[10],
                  code[11], code[12]);
    EXPECT_NE(log.text().find(expect), std::string::npos) << log.text();

    // Words that cannot be read.
    log.clear();
    // Twelve words before 0x10 lies below address 0 and wraps to the top of the address space.
    // Unreadable words are printed as X and the dump goes on.
    r.nip = 0x10;
    orvek::show_regs(&r);
    EXPECT_NE(log.text().find("Code: XXXXXXXX XXXXXXXX "), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("<"), std::string::npos);
}

TEST(Die, UserModeFramesHaveNoCodeLine)
{
    libtest::log_capture log;
    orvek::pt_regs r = sample_frame(0x700, orvek::MSR_USER);
    r.gpr[1] = 0;
    orvek::show_regs(&r);
    EXPECT_EQ(log.text().find("Code: "), std::string::npos) << log.text();
}

using DieDeathTest = ::testing::Test;

TEST_F(DieDeathTest, KernelModeFaultEndsTheTask)
{
    // The MSR lacks PR (0x4000), so the fault counts as the kernel's own and leads to an oops
    // instead of a signal.
    orvek::pt_regs r = sample_frame(0x700, 0x00021000);
    r.gpr[1] = 0;
    r.dsisr = orvek::ESR_PIL;
    // An oops is fatal by default (panic_on_oops): the kernel panics and the
    // board stops.
    EXPECT_DEATH(orvek::program_check_exception(&r),
                 "Kernel panic - not syncing: Fatal exception.*the simulated board halted");
}

// The time the oops took, reported from the panic that ends it.
orvek::u64 oops_started_at;
// Runs from the panic in the death test's child process and writes to stderr, the stream
// EXPECT_DEATH matches. Time base ticks are compared with HOST_TB_FREQ, the ticks of one second.
int report_oops_wait(orvek::notifier_block*, unsigned long, void*)
{
    orvek::u64 waited = orvek::get_tb() - oops_started_at;
    std::fprintf(stderr, waited >= orvek::HOST_TB_FREQ ? "oops waited a second\n" : "oops waited only %llu ticks\n",
                 static_cast<unsigned long long>(waited));
    return 0;
}

// Registers the report and then raises an oops that ends in a panic. The registration has to come
// first, because die does not return here.
void fatal_oops_with_wait_report()
{
    // Static, because the notifier chain keeps a pointer to the block after registration.
    static orvek::notifier_block nb = {.notifier_call = report_oops_wait, .next = nullptr, .priority = 0};
    orvek::atomic_notifier_chain_register(&orvek::panic_notifier_list, &nb);
    orvek::pt_regs r = sample_frame(0x700, 0x00021000);
    r.gpr[1] = 0;
    // Read just before die, so that the setup above does not count towards the wait.
    oops_started_at = orvek::get_tb();
    orvek::die("Exception in kernel mode", &r, 4);
}

TEST_F(DieDeathTest, FatalOopsOfTheIdleTaskWaitsASecond)
{
    // Pid 0 is the idle task; the wait measured below is the one expected for it.
    ASSERT_EQ(orvek::current->pid, 0);
    EXPECT_DEATH(fatal_oops_with_wait_report(), "oops waited a second");
}

// Another thread of the init process counts as init: the wait is taken and
// ending the thread group's last live thread is the init panic.
TEST_F(DieDeathTest, FatalOopsOfAThreadOfInitWaitsASecond)
{
    // The statement runs in a child process, so the changed ids do not reach the other tests. The
    // tgid of 1 makes the task part of init although its pid is 7.
    EXPECT_DEATH(
        {
            orvek::task_struct* t = orvek::current;
            t->pid = 7;
            t->tgid = 1;
            fatal_oops_with_wait_report();
        },
        "oops waited a second");
}

TEST(Exception, UserTrapReportsTheSignal)
{
    libtest::log_capture log;
    orvek::pt_regs r = sample_frame(0x700, orvek::MSR_USER);
    r.nip = 0x10000100;
    r.link = 0x10000200;
    // A trap instruction: reported as signal 5 (SIGTRAP) with code 1.
    r.dsisr = orvek::ESR_PTR;
    orvek::program_check_exception(&r);
    orvek::task_struct* t = orvek::current;
    char expect[160];
    std::snprintf(expect, sizeof expect, "%s[%d]: unhandled trap (5) at 10000100 nip 10000100 lr 10000200 code 1\n",
                  t->comm, t->pid);
    EXPECT_EQ(log.text().rfind(expect, 0), 0u) << log.text();
    // Nothing is mapped at the user address 0x10000100 in this test, so the code words come out as
    // X.
    EXPECT_NE(log.text().find("]: code: XXXXXXXX "), std::string::npos) << log.text();
    EXPECT_EQ(t->thread.last_fault_code, 1u);
    // The NIP stays on the trap instruction; it is not moved past it.
    EXPECT_EQ(r.nip, 0x10000100u);
}

TEST(Exception, SignalCodesOfProgramChecks)
{
    // The ESR bit selects the signal. PPR and PIL both give signal 4 and differ in the code: 5 for
    // a privileged instruction, 1 for an illegal one.
    struct {
        unsigned long esr;
        const char* text;
        unsigned long code;
    } cases[] = {
        {orvek::ESR_FP, "floating point exception (8)", 0},
        {orvek::ESR_PPR, "illegal instruction (4)", 5},
        {orvek::ESR_PIL, "illegal instruction (4)", 1},
    };
    for (auto c : cases) {
        libtest::log_capture log;
        orvek::pt_regs r = sample_frame(0x700, orvek::MSR_USER);
        r.dsisr = c.esr;
        orvek::program_check_exception(&r);
        EXPECT_NE(log.text().find(c.text), std::string::npos) << log.text();
        EXPECT_EQ(orvek::current->thread.last_fault_code, c.code);
    }
}

}  // namespace
