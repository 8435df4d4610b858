// How the program-check and alignment handlers use the instruction
// emulation: success steps past the instruction, a fault and a refusal
// become the signals the handlers promise. The emulation itself is replaced
// here by one whose answer each test chooses.
#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include <orvek/jiffies.h>
#include <orvek/ptrace.h>
#include <orvek/ratelimit.h>
#include <orvek/sched.h>
#include <orvek/traps.h>

#include "lib/test_support.h"

namespace {

int alignment_answer;
int emulation_answer;
int alignment_calls;
int emulation_calls;

}  // namespace

namespace orvek {

int fix_alignment(pt_regs*)
{
    ++alignment_calls;
    return alignment_answer;
}

int emulate_instruction(pt_regs*)
{
    ++emulation_calls;
    return emulation_answer;
}

}  // namespace orvek

namespace {

constexpr unsigned long NIP = 0x10000100;
constexpr unsigned long DAR = 0x1000beef;

orvek::pt_regs user_frame(unsigned long trap)
{
    orvek::pt_regs r{};
    r.msr = orvek::MSR_USER;
    r.nip = NIP;
    r.trap = trap;
    r.dar = DAR;
    return r;
}

// The signal report is rate-limited (ten lines at first): the cases of this
// executable stay below that.
class EmulationDispatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        alignment_calls = emulation_calls = 0;
        task = orvek::current;
        saved_ctl = task->thread.unaligned_ctl;
        task->thread.last_fault_code = 99;
        // The signal reports are rate-limited: the earlier ones lie past
        // the interval (the program's clock does not tick by itself).
        orvek::jiffies_64 += orvek::DEFAULT_RATELIMIT_INTERVAL + 1;
    }
    void TearDown() override { task->thread.unaligned_ctl = saved_ctl; }
    orvek::task_struct* task;
    unsigned long saved_ctl;
};

TEST_F(EmulationDispatch, AlignmentResults)
{
    struct {
        int answer;
        const char* text;  // the signal report, or nullptr for none
        unsigned long code;
    } cases[] = {
        {1, nullptr, 99},
        {-EFAULT, "segfault (11) at 1000beef", 2},
        {0, "bus error (7) at 1000beef", 1},
        {-EIO, "bus error (7) at 1000beef", 1},
        {-EINVAL, "bus error (7) at 1000beef", 1},
    };
    for (const auto& c : cases) {
        SetUp();
        libtest::log_capture log;
        alignment_answer = c.answer;
        orvek::pt_regs r = user_frame(0x600);
        orvek::alignment_exception(&r);
        EXPECT_EQ(1, alignment_calls) << c.answer;
        if (c.text) {
            EXPECT_NE(log.text().find(c.text), std::string::npos) << log.text();
            EXPECT_EQ(NIP, r.nip) << c.answer;
        } else {
            EXPECT_EQ(log.text().find("bus error"), std::string::npos) << log.text();
            EXPECT_EQ(NIP + 4, r.nip) << "an emulated access steps past the instruction";
        }
        EXPECT_EQ(c.code, task->thread.last_fault_code) << c.answer;
    }
}

TEST_F(EmulationDispatch, TasksAskingForSigbusAreNotEmulated)
{
    libtest::log_capture log;
    alignment_answer = 1;
    task->thread.unaligned_ctl = 0x2;
    orvek::pt_regs r = user_frame(0x600);
    orvek::alignment_exception(&r);
    EXPECT_EQ(0, alignment_calls);
    EXPECT_NE(log.text().find("bus error (7) at 1000beef"), std::string::npos) << log.text();
    EXPECT_EQ(1u, task->thread.last_fault_code);
    EXPECT_EQ(NIP, r.nip);
}

TEST_F(EmulationDispatch, ProgramCheckResults)
{
    struct {
        unsigned long esr;
        int answer;
        const char* text;
        unsigned long code;
    } cases[] = {
        {orvek::ESR_PIL, 0, nullptr, 99},
        {orvek::ESR_PPR, 0, nullptr, 99},
        {orvek::ESR_PIL | orvek::ESR_PUO, 0, nullptr, 99},
        {orvek::ESR_PIL, -EFAULT, "segfault (11) at 10000100", 1},
        {orvek::ESR_PIL, -EINVAL, "illegal instruction (4) at 10000100", 1},
        {orvek::ESR_PPR, -EINVAL, "illegal instruction (4) at 10000100", 5},
    };
    for (const auto& c : cases) {
        SetUp();
        libtest::log_capture log;
        emulation_answer = c.answer;
        orvek::pt_regs r = user_frame(0x700);
        r.dsisr = c.esr;
        orvek::program_check_exception(&r);
        EXPECT_EQ(1, emulation_calls) << c.esr << " " << c.answer;
        if (c.text) {
            EXPECT_NE(log.text().find(c.text), std::string::npos) << log.text();
            EXPECT_EQ(NIP, r.nip);
        } else {
            EXPECT_EQ(NIP + 4, r.nip) << "an emulated instruction is stepped over";
        }
        EXPECT_EQ(c.code, task->thread.last_fault_code) << c.esr << " " << c.answer;
    }
}

TEST_F(EmulationDispatch, TrapsAndFloatingPointAreNotEmulated)
{
    for (unsigned long esr : {orvek::ESR_PTR, orvek::ESR_FP}) {
        libtest::log_capture log;
        orvek::pt_regs r = user_frame(0x700);
        r.dsisr = esr;
        orvek::program_check_exception(&r);
    }
    EXPECT_EQ(0, emulation_calls);
}

// An unaligned kernel access the fix-up cannot emulate takes the board's
// kernel error path: no exception-table entry, so the report of the access
// and then the oops, fatal by default (panic_on_oops).
using EmulationDispatchDeathTest = EmulationDispatch;

TEST_F(EmulationDispatchDeathTest, AnUnemulatedKernelAccessIsReportedThenOopses)
{
    alignment_answer = 0;
    orvek::pt_regs r = user_frame(0x600);
    r.msr = orvek::MSR_USER & ~orvek::MSR_PR;
    r.nip = 0xc0001000;
    EXPECT_DEATH(orvek::alignment_exception(&r),
                 "BUG: Unable to handle kernel unaligned access at 0x1000beef\n"
                 ".*Faulting instruction address: 0xc0001000\n"
                 ".*Oops: Kernel access of bad area, sig: 7 ");
}

}  // namespace
