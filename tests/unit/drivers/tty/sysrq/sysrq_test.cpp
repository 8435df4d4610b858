// Magic SysRq: /proc/sysrq-trigger runs one key whatever the enable mask,
// the help line lists each command once in table order, the log level key,
// the mask as handle_sysrq tests it, and key registration.
#include <string>

#include <gtest/gtest.h>

#include <orvek/printk.h>
#include <orvek/sysrq.h>

#include "fs/proc/pid_support.h"
#include "lib/test_support.h"

namespace {

using namespace orvek;

// Each test writes to the proc trigger or calls the key functions directly, then judges the result
// by captured log text, return codes or the counter that count_key raises. The console log level
// and the enable mask are global, so the fixture saves both before a test and puts them back after
// it. Key registrations are not restored by the fixture: a test that registers 'a' must also
// unregister it, or the next registration of 'a' gets -1.
class SysrqTest : public pid_support::ProcFixture {
protected:
    void SetUp() override
    {
        ProcFixture::SetUp();
        saved_level_ = console_loglevel;
        saved_mask_ = sysrq_mask();
    }
    void TearDown() override
    {
        console_loglevel = saved_level_;
        sysrq_toggle_support(saved_mask_);
        ProcFixture::TearDown();
    }
    // What one write of text to /proc/sysrq-trigger logged.
    std::string trigger(const std::string& text, ssize_t* result = nullptr)
    {
        // Capture starts before the write, so what the key's handler logs during the write is in
        // the returned text.
        libtest::log_capture log;
        ssize_t n = write("sysrq-trigger", text);
        // A caller that passes result judges the return value itself. Otherwise the whole text
        // must count as written, so "a\n" returns 2 although only one key runs.
        if (result)
            *result = n;
        else
            EXPECT_EQ(n, ssize_t(text.size()));
        return log.text();
    }

private:
    int saved_level_ = 0;
    int saved_mask_ = 1;
};

// Shared by the tests and never reset by the fixture, so a test sets it to 0 before counting.
int calls;
u8 last_key;
void count_key(u8 key)
{
    calls++;
    last_key = key;
}
constexpr sysrq_key_record counting_op = {count_key, "count(a)", "Counting", SYSRQ_ENABLE_DUMP};

TEST_F(SysrqTest, TriggerRunsTheFirstByteOnly)
{
    ASSERT_EQ(register_sysrq_key('a', &counting_op), 0);
    calls = 0;
    std::string text = trigger("a\n");
    EXPECT_EQ(calls, 1) << "the line feed is no second key";
    EXPECT_EQ(last_key, 'a');
    EXPECT_NE(text.find("sysrq: Counting\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("HELP"), std::string::npos) << text;
    EXPECT_EQ(unregister_sysrq_key('a', &counting_op), 0);
}

TEST_F(SysrqTest, TheProcTriggerIgnoresTheEnableMask)
{
    ASSERT_EQ(register_sysrq_key('a', &counting_op), 0);
    sysrq_toggle_support(0);
    calls = 0;
    trigger("a");
    EXPECT_EQ(calls, 1);
    handle_sysrq('a');
    EXPECT_EQ(calls, 1) << "handle_sysrq does nothing with the mask 0";
    // A mask with other bits set but not the dump bit refuses the key and logs the refusal.
    sysrq_toggle_support(SYSRQ_ENABLE_SYNC);
    libtest::log_capture log;
    handle_sysrq('a');
    EXPECT_EQ(calls, 1) << "the dump bit is not in the mask";
    EXPECT_NE(log.text().find("sysrq: This sysrq operation is disabled.\n"), std::string::npos) << log.text();
    sysrq_toggle_support(SYSRQ_ENABLE_SYNC | SYSRQ_ENABLE_DUMP);
    handle_sysrq('a');
    EXPECT_EQ(calls, 2);
    sysrq_toggle_support(1);
    handle_sysrq('a');
    EXPECT_EQ(calls, 3) << "1 allows everything";
    EXPECT_EQ(unregister_sysrq_key('a', &counting_op), 0);
}

TEST_F(SysrqTest, AKeyWithoutACommandPrintsTheHelpLine)
{
    std::string text = trigger("x");
    // The match is exact, so a "count(a)" left registered by another test would break it. The ten
    // digit keys share one entry.
    const std::string help =
        "sysrq: HELP : loglevel(0-9) reboot(b) crash(c) terminate-all-tasks(e) memory-full-oom-kill(f) "
        "kill-all-tasks(i) thaw-filesystems(j) show-memory-usage(m) nice-all-RT-tasks(n) poweroff(o) "
        "show-registers(p) show-all-timers(q) sync(s) show-task-states(t) unmount(u) show-blocked-tasks(w) \n";
    EXPECT_NE(text.find(help), std::string::npos) << text;
}

TEST_F(SysrqTest, TheLogLevelKeyShowsItsLineAndSetsTheLevel)
{
    // Starting from 1 proves that the final 5 was set by the key.
    console_loglevel = 1;
    std::string text = trigger("5");
    EXPECT_NE(text.find("sysrq: Changing Loglevel\n"), std::string::npos) << text;
    EXPECT_NE(text.find("sysrq: Loglevel set to 5\n"), std::string::npos) << text;
    EXPECT_EQ(console_loglevel, 5);
}

TEST_F(SysrqTest, ShowRegistersFromAProcessPrintsNoRegisters)
{
    // The write runs in process context, with no interrupted registers to dump, so only the
    // heading appears.
    std::string text = trigger("p");
    EXPECT_NE(text.find("sysrq: Show Regs\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("NIP"), std::string::npos) << text;
    EXPECT_EQ(text.find("GPR"), std::string::npos) << text;
}

TEST_F(SysrqTest, AnEmptyWriteDoesNothing)
{
    // Starts at -1 so that the 0 checked below can only come from the write.
    ssize_t n = -1;
    std::string text = trigger("", &n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(text.find("sysrq"), std::string::npos) << text;
}

TEST_F(SysrqTest, RegistrationTakesOnlyAFreeSlot)
{
    EXPECT_EQ(register_sysrq_key('a', &counting_op), 0);
    EXPECT_EQ(register_sysrq_key('a', &counting_op), -1) << "taken";
    EXPECT_EQ(register_sysrq_key('#', &counting_op), 0) << "no slot: nothing done";
    // Removal compares the given record with the slot's. A key without a slot counts as holding
    // null, so null matches and counting_op does not.
    EXPECT_EQ(unregister_sysrq_key('#', nullptr), 0);
    EXPECT_EQ(unregister_sysrq_key('#', &counting_op), -1);
    EXPECT_EQ(unregister_sysrq_key('b', &counting_op), -1) << "the slot holds another record";
    EXPECT_EQ(unregister_sysrq_key('a', &counting_op), 0);
    EXPECT_EQ(unregister_sysrq_key('a', &counting_op), -1) << "already empty";
    EXPECT_EQ(register_sysrq_key('o', &counting_op), -1) << "the power-off key is registered at start-up";
}

TEST_F(SysrqTest, TheTriggerIsWriteOnlyForItsOwner)
{
    path p{};
    ASSERT_EQ(pid_support::lookup(m, "sysrq-trigger", &p), 0);
    // Compares the full mode, so any extra permission bit fails.
    EXPECT_EQ(p.dentry->d_inode->i_mode, umode_t(S_IFREG | 0200));
    path_put(&p);
}

}  // namespace
