// The user-mode helper: refusal while disabled, the wait modes and their
// results, a killed waiter handing the request over, the disable's
// time-out, and the capability sets of new helpers.
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/sysctl.h>
#include <orvek/umh.h>

#include "sys_support.h"

namespace {

using sys_test::program;

// Builds helper requests with request(), passes them to call_usermodehelper_exec and judges the
// outcome by the return value, by cleanups and by programs_started. The fixture fills the loader's
// table of programs and points block_release at its own completion, so a test decides when
// /bin/block exits. The enable state is global, which is why the fixture enables helpers both
// before and after a test. Tests that need a blocked waiter put it in a thread of its own, leaving
// PID 1 free to kill it, time it or release the program.
int cleanups;
void count_cleanup(orvek::usermodehelper_info*) { ++cleanups; }

// These arrays have static storage, so they are still valid when a no-wait request runs after the
// call that made it has returned.
char arg0[] = "prog";
char* argv[] = {arg0, nullptr};
char* envp[] = {nullptr};

// The result must go to call_usermodehelper_exec, which takes the request over on success and
// failure alike; count_cleanup then shows when it was freed.
orvek::usermodehelper_info* request(const char* path)
{
    return orvek::call_usermodehelper_setup(path, argv, envp, orvek::GFP_KERNEL, nullptr, count_cleanup, nullptr);
}

class Umh : public ::testing::Test {
protected:
    void SetUp() override
    {
        cleanups = 0;
        sys_test::programs = {{"/bin/true", {program::EXIT, 0}},
                              {"/bin/false", {program::EXIT, 1}},
                              {"/bin/block", {program::BLOCK, 3}},
                              {"/bin/badexec", {program::FAIL, -EACCES}}};
        sys_test::programs_started = 0;
        orvek::init_completion(&release);
        sys_test::block_release = &release;
        orvek::usermodehelper_enable();
    }
    void TearDown() override
    {
        // complete_all lets go of any number of blocked programs and does no harm if the test has
        // already released them. The two ticks let them finish before the fixture, and release
        // with it, is destroyed.
        orvek::complete_all(&release);
        sys_test::sleep_ticks(2);
        orvek::usermodehelper_enable();
    }
    orvek::completion release;
};

TEST_F(Umh, RefusedWhileDisabledAndTheRequestIsCleanedUp)
{
    orvek::__usermodehelper_set_disable_depth(orvek::UMH_DISABLED);
    EXPECT_EQ(orvek::call_usermodehelper_exec(request("/bin/true"), orvek::UMH_WAIT_PROC), -EBUSY);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(sys_test::programs_started, 0);
}

TEST_F(Umh, EmptyPathRunsNothingAndNullPathIsInvalid)
{
    EXPECT_EQ(orvek::call_usermodehelper_exec(request(""), orvek::UMH_WAIT_PROC), 0);
    EXPECT_EQ(orvek::call_usermodehelper_exec(request(nullptr), orvek::UMH_WAIT_PROC), -EINVAL);
    EXPECT_EQ(cleanups, 2);
    EXPECT_EQ(sys_test::programs_started, 0);
}

TEST_F(Umh, WaitModeResults)
{
    // UMH_WAIT_PROC reports a wait status, not the bare exit code: code 1 from /bin/false comes
    // back as 1 << 8 = 256. Failures to start the program are negative errors in both wait modes.
    struct {
        const char* path;
        int wait;
        int result;
    } const cases[] = {
        {"/bin/false", orvek::UMH_WAIT_PROC, 256},
        {"/bin/true", orvek::UMH_WAIT_PROC, 0},
        {"/bin/missing", orvek::UMH_WAIT_PROC, -ENOENT},
        {"/bin/badexec", orvek::UMH_WAIT_PROC, -EACCES},
        {"/bin/missing", orvek::UMH_WAIT_EXEC, -ENOENT},
        {"/bin/missing", orvek::UMH_WAIT_EXEC | orvek::UMH_KILLABLE, -ENOENT},
        {"/bin/false", orvek::UMH_WAIT_PROC | orvek::UMH_KILLABLE, 256},
    };
    int n = 0;
    for (const auto& c : cases) {
        EXPECT_EQ(orvek::call_usermodehelper_exec(request(c.path), c.wait), c.result) << c.path << " " << c.wait;
        // The count is read straight after the call, so a waited request has to be freed by the
        // time the call returns, in the failing rows too.
        EXPECT_EQ(cleanups, ++n) << "the request is freed once";
    }
}

TEST_F(Umh, NoWaitReturnsAtOnceAndTheHelperFreesTheRequest)
{
    // The program does not exist, yet the result is 0: without a wait the exec error has no caller
    // to go to.
    EXPECT_EQ(orvek::call_usermodehelper_exec(request("/bin/missing"), orvek::UMH_NO_WAIT), 0);
    EXPECT_EQ(cleanups, 0) << "nothing has run yet";
    sys_test::sleep_ticks(2);
    EXPECT_EQ(cleanups, 1) << "freed after the exec attempt";
    EXPECT_EQ(orvek::call_usermodehelper("/bin/true", argv, envp, orvek::UMH_NO_WAIT), 0);
    sys_test::sleep_ticks(2);
    // This second request carries no count_cleanup, so the started program is the evidence. The
    // count is 1, not 2, because the missing program never started.
    EXPECT_EQ(sys_test::programs_started, 1);
}

TEST_F(Umh, KilledKillableWaiterLeavesTheRequestToTheHelper)
{
    int result = 1;
    sys_test::thread waiter([&] {
        result = orvek::call_usermodehelper_exec(request("/bin/block"), orvek::UMH_WAIT_PROC | orvek::UMH_KILLABLE);
    });
    sys_test::sleep_ticks(2);
    ASSERT_EQ(sys_test::programs_started, 1) << "the program runs";
    // The program must be running before the kill, or the test would not reach the case where
    // waiter and helper both have an interest in the request.
    sys_test::kill_task(waiter.task);
    waiter.wait();
    EXPECT_EQ(result, -orvek::ERESTARTSYS);
    EXPECT_EQ(cleanups, 0) << "the program still runs; the request is the helper's";
    orvek::complete_all(&release);
    sys_test::sleep_ticks(2);
    EXPECT_EQ(cleanups, 1) << "the helper side freed it when the program ended";
}

TEST_F(Umh, DisableTimesOutAfterFiveSecondsWhileAHelperRuns)
{
    int result = 1;
    sys_test::thread waiter(
        [&] { result = orvek::call_usermodehelper_exec(request("/bin/block"), orvek::UMH_WAIT_PROC); });
    sys_test::sleep_ticks(2);
    unsigned long start = orvek::jiffies;
    EXPECT_EQ(orvek::__usermodehelper_disable(orvek::UMH_DISABLED), -EAGAIN);
    // Five seconds at 100 ticks a second are 500 ticks; the upper limit leaves 10 ticks of slack.
    // The start is read after the two-tick sleep, so that sleep is not counted.
    EXPECT_GE(orvek::jiffies - start, 500ul);
    EXPECT_LT(orvek::jiffies - start, 510ul);
    EXPECT_EQ(orvek::usermodehelper_disabled, orvek::UMH_ENABLED) << "helpers stay enabled";
    orvek::complete_all(&release);
    waiter.wait();
    // /bin/block exits with code 3, so the wait status is 3 << 8 = 768.
    EXPECT_EQ(result, 3 << 8);
    EXPECT_EQ(orvek::__usermodehelper_disable(orvek::UMH_DISABLED), 0) << "nothing runs any more";
    EXPECT_EQ(orvek::__usermodehelper_disable(0), -EINVAL);
}

TEST_F(Umh, ReadLockFollowsTheEnableState)
{
    ASSERT_EQ(orvek::usermodehelper_read_trylock(), 0);
    orvek::usermodehelper_read_unlock();
    orvek::__usermodehelper_set_disable_depth(orvek::UMH_DISABLED);
    EXPECT_EQ(orvek::usermodehelper_read_trylock(), -EAGAIN);
    EXPECT_EQ(orvek::usermodehelper_read_lock_wait(-1), -EINVAL);
    // A result of 0 or below leaves nothing to unlock; a positive one means the lock is held and
    // needs the matching read_unlock, as further down.
    EXPECT_EQ(orvek::usermodehelper_read_lock_wait(10), 0) << "timed out, not held";
    orvek::usermodehelper_enable();
    EXPECT_GT(orvek::usermodehelper_read_lock_wait(10), 0);
    orvek::usermodehelper_read_unlock();
}

// Reads or writes the capability set through the sysctl handler.
int cap_io(orvek::u64* set, bool write, std::string& text)
{
    orvek::ctl_table t = {.procname = "bset", .data = set, .maxlen = 8, .mode = 0600,
                          .proc_handler = orvek::proc_cap_handler};
    char buf[64] = {};
    std::memcpy(buf, text.data(), text.size() < 63 ? text.size() : 63);
    // On a read, len goes in as the room of 63 bytes and comes back as the number of bytes
    // produced, which is what text then takes.
    size_t len = write ? text.size() : sizeof(buf) - 1;
    orvek::loff_t pos = 0;
    int err = orvek::proc_cap_handler(&t, write, buf, &len, &pos);
    if (!write && !err)
        text.assign(buf, len);
    return err;
}

TEST_F(Umh, CapabilitySetsOnlyLoseBits)
{
    orvek::u64 saved = orvek::usermodehelper_bset;
    std::string text;
    ASSERT_EQ(cap_io(&orvek::usermodehelper_bset, false, text), 0);
    EXPECT_EQ(text, "4294967295\t511\n") << "low 32 bits first, then the high 9";
    // 1023 has ten bits where the upper half of the set has nine (511), so the extra one must be
    // dropped and not stored.
    text = "4294967295 1023\n";
    ASSERT_EQ(cap_io(&orvek::usermodehelper_bset, true, text), 0);
    EXPECT_EQ(orvek::usermodehelper_bset, 0x1ffffffffffull) << "no bit is added";
    text = "5 1\n";
    ASSERT_EQ(cap_io(&orvek::usermodehelper_bset, true, text), 0);
    // The second number holds bits 32 and up: 5 + (1 << 32) = 0x100000005.
    EXPECT_EQ(orvek::usermodehelper_bset, 0x100000005ull);
    text = "0 0\n";
    ASSERT_EQ(cap_io(&orvek::usermodehelper_bset, true, text), 0);
    EXPECT_EQ(orvek::usermodehelper_bset, 0u);
    // The set is global and writes through the handler can't give bits back, so the old value is
    // assigned directly.
    orvek::usermodehelper_bset = saved;
}

TEST_F(Umh, CapabilitySetWriteNeedsPrivilege)
{
    // The capabilities are dropped in a separate thread, so PID 1 keeps its own credentials for
    // the tests that follow.
    sys_test::as_user(1000, [] {
        std::string text = "0 0\n";
        EXPECT_EQ(cap_io(&orvek::usermodehelper_inheritable, true, text), -EPERM);
        EXPECT_EQ(orvek::usermodehelper_inheritable, 0x1ffffffffffull);
    });
}

}  // namespace
