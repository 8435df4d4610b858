// The "kernel" sysctl entries of the log and of the panic code: their
// values, bounds, refusals and the administrator-only writes.
#include <gtest/gtest.h>

#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/sysctl.h>

#include <cstring>
#include <string>

#include "support/own_process.h"

namespace orvek {
void printk_sysctl_init();
int control_devkmsg(char* str);
}

namespace {

// This is the answer the wrapped capable() gives for whatever capability is asked. SetUp puts it
// back to false before each test, so a test that raises it cannot hand the right on to the next
// one.
bool privileged;

}  // namespace

// Link-time wrapper (see test.cmake) of orvek::capable(int).
extern "C" bool __wrap__ZN5orvek7capableEi(int cap) { return privileged; }

namespace {

struct KernelSysctls : ::testing::Test {
    static void SetUpTestSuite()
    {
        // The entries are registered once for the whole suite and their values live in globals. A
        // test that changes a value therefore has to put it back, or the defaults test could see
        // the change when it runs later.
        orvek::sysctl_init_bases();
        orvek::printk_sysctl_init();
        orvek::kernel_panic_sysctls_init();
    }
    void SetUp() override { privileged = false; }

    // A missing entry is recorded as a failure but does not stop the test, because the expectation
    // is not fatal. Callers get a null pointer then and must check it before use.
    static orvek::ctl_table* entry(const char* name)
    {
        orvek::ctl_table* t = orvek::find_sysctl_entry("kernel", name);
        EXPECT_NE(t, nullptr) << name;
        return t;
    }
    // A write of the whole text at position 0, as a write(2) of a fresh open
    // file would make it.
    static int write(const char* name, const std::string& text, size_t* consumed = nullptr)
    {
        orvek::ctl_table* t = entry(name);
        if (!t)
            return -ENOENT;
        // The handler takes a writable buffer, so it gets a copy and the caller's const text stays
        // as it was.
        std::string buf = text;
        size_t len = buf.size();
        orvek::loff_t pos = 0;
        int ret = t->proc_handler(t, 1, buf.data(), &len, &pos);
        // The handler takes the length by pointer and may change it. What it leaves there is the
        // number of bytes consumed, not necessarily the size passed in.
        if (consumed)
            *consumed = len;
        return ret;
    }
    static std::string read(const char* name)
    {
        orvek::ctl_table* t = entry(name);
        if (!t)
            return "missing";
        char buf[256];
        size_t len = sizeof buf;
        orvek::loff_t pos = 0;
        int ret = t->proc_handler(t, 0, buf, &len, &pos);
        // A failed read comes back as text such as "error -22". It matches no expected value, so
        // the comparison fails and shows the code.
        return ret ? "error " + std::to_string(ret) : std::string(buf, len);
    }
};

TEST_F(KernelSysctls, EntriesWithTheirModesAndDefaults)
{
    struct {
        const char* name;
        const char* text;
    } const defaults[] = {
        {"printk", "7\t4\t1\t7\n"},  {"printk_ratelimit", "5\n"}, {"printk_ratelimit_burst", "10\n"},
        {"printk_delay", "0\n"},     {"printk_devkmsg", "ratelimit\n"}, {"dmesg_restrict", "1\n"},
        {"kptr_restrict", "0\n"},    {"warn_limit", "0\n"},      {"panic_on_oops", "1\n"},
        {"panic_on_warn", "0\n"},   {"panic_print", "0\n"},
    };
    for (const auto& d : defaults) {
        EXPECT_EQ(read(d.name), d.text) << d.name;
        orvek::ctl_table* t = entry(d.name);
        // This has to be fatal, since the next line dereferences the pointer.
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->mode, 0644) << d.name;
    }
}

// The overflow ids of the base table: 65534 by default, 0 to 65535.
TEST_F(KernelSysctls, OverflowIdsAreBoundedToSixteenBits)
{
    for (const char* name : {"overflowuid", "overflowgid"}) {
        EXPECT_EQ(read(name), "65534\n") << name;
        EXPECT_EQ(entry(name)->mode, 0644) << name;
        EXPECT_EQ(write(name, "65536"), -EINVAL) << name;
        EXPECT_EQ(write(name, "-1"), -EINVAL) << name;
        EXPECT_EQ(write(name, "65535"), 0) << name;
        EXPECT_EQ(read(name), "65535\n") << name;
        // The default goes back for the other tests of the process.
        EXPECT_EQ(write(name, "65534"), 0) << name;
    }
}

// One entry holds four ints. Input may be separated by spaces, output is separated by tabs, and
// the first element is console_loglevel.
TEST_F(KernelSysctls, ConsoleLevelsAllFourAtOnce)
{
    EXPECT_EQ(write("printk", "3 4 1 7\n"), 0);
    EXPECT_EQ(console_loglevel, 3);
    EXPECT_EQ(read("printk"), "3\t4\t1\t7\n");
    EXPECT_EQ(write("printk", "8"), 0) << "elements without input keep their values";
    EXPECT_EQ(read("printk"), "8\t4\t1\t7\n");
    // Blanks alone hold no number and are refused, unlike a short list, which sets just its
    // leading elements.
    EXPECT_EQ(write("printk", "  \n"), -EINVAL);
    EXPECT_EQ(write("printk", "7x"), -EINVAL);
    EXPECT_EQ(write("printk", "7 4 1 7"), 0);
}

TEST_F(KernelSysctls, RatelimitIsShownInSecondsAndStoredInJiffies)
{
    EXPECT_EQ(write("printk_ratelimit", "5\n"), 0);
    // The stored int is read directly, past the conversion: 5 seconds are 500 jiffies, so a second
    // is 100 jiffies here.
    EXPECT_EQ(*static_cast<int*>(entry("printk_ratelimit")->data), 500);
    EXPECT_EQ(read("printk_ratelimit"), "5\n");
    // 21474837 * 100 is 2147483700, above the largest int 2147483647. One second less would give
    // 2147483600, which still fits.
    EXPECT_EQ(write("printk_ratelimit", "21474837"), -EINVAL) << "too many seconds for an int of jiffies";
    EXPECT_EQ(write("printk_ratelimit_burst", "20"), 0);
    EXPECT_EQ(read("printk_ratelimit_burst"), "20\n");
    EXPECT_EQ(write("printk_ratelimit_burst", "10"), 0);
}

// The bounds are 0 and 10000 milliseconds, both included. The variable is checked after the
// refusals because a handler could return an error and still have stored the value.
TEST_F(KernelSysctls, DelayIsBoundedToTenSeconds)
{
    EXPECT_EQ(write("printk_delay", "10000"), 0);
    EXPECT_EQ(orvek::printk_delay_msec, 10000);
    EXPECT_EQ(write("printk_delay", "10001"), -EINVAL);
    EXPECT_EQ(write("printk_delay", "-1"), -EINVAL);
    EXPECT_EQ(orvek::printk_delay_msec, 10000) << "a refused value stores nothing";
    EXPECT_EQ(write("printk_delay", "0"), 0);
}

TEST_F(KernelSysctls, RestrictionsNeedTheAdministrator)
{
    for (const char* name : {"dmesg_restrict", "kptr_restrict"}) {
        std::string before = read(name);
        // The right is checked even when the write would change nothing: dmesg_restrict is 1 by
        // default, and writing 1 is still refused.
        EXPECT_EQ(write(name, "1"), -EPERM) << name;
        EXPECT_EQ(read(name), before) << name << ": reading stays allowed";
    }
    // From here on a refusal comes from the range, since the right no longer stands in the way: 0
    // to 1 for dmesg_restrict and 0 to 2 for kptr_restrict.
    privileged = true;
    EXPECT_EQ(write("dmesg_restrict", "0"), 0);
    EXPECT_EQ(orvek::dmesg_restrict, 0);
    EXPECT_EQ(write("dmesg_restrict", "2"), -EINVAL);
    EXPECT_EQ(write("dmesg_restrict", "1"), 0);
    EXPECT_EQ(write("kptr_restrict", "2"), 0);
    EXPECT_EQ(orvek::kptr_restrict, 2);
    EXPECT_EQ(write("kptr_restrict", "3"), -EINVAL);
    EXPECT_EQ(write("kptr_restrict", "-1"), -EINVAL);
    EXPECT_EQ(write("kptr_restrict", "0"), 0);
}

TEST_F(KernelSysctls, DevkmsgTakesAKeywordAndItsNewline)
{
    EXPECT_EQ(write("printk_devkmsg", "on\n"), 0);
    EXPECT_EQ(orvek::devkmsg_log, orvek::DEVKMSG_LOG_MASK_ON);
    EXPECT_EQ(read("printk_devkmsg"), "on\n");
    EXPECT_EQ(write("printk_devkmsg", "off\n"), 0);
    EXPECT_EQ(orvek::devkmsg_log, orvek::DEVKMSG_LOG_MASK_OFF);
    // Without the newline, with trailing letters or unknown: refused and the
    // old mode kept.
    for (const char* bad : {"on", "onx\n", "sometimes\n"}) {
        EXPECT_EQ(write("printk_devkmsg", bad), -EINVAL) << bad;
        EXPECT_EQ(read("printk_devkmsg"), "off\n") << bad;
        EXPECT_EQ(orvek::devkmsg_log, orvek::DEVKMSG_LOG_MASK_OFF) << bad;
    }
    EXPECT_EQ(write("printk_devkmsg", "ratelimit\n"), 0);
    // The rate-limited mode is the absence of flags, so the variable is 0 and not a mask of its
    // own.
    EXPECT_EQ(orvek::devkmsg_log, 0);
}

TEST_F(KernelSysctls, WarnLimitIsOneUnsignedValue)
{
    size_t consumed = 0;
    EXPECT_EQ(write("warn_limit", "3\n", &consumed), 0);
    // "3\n" is two bytes, so the newline is counted although it adds nothing to the value.
    EXPECT_EQ(consumed, 2u) << "the whole write counts as consumed";
    EXPECT_EQ(orvek::warn_limit, 3u);
    EXPECT_EQ(read("warn_limit"), "3\n");
    EXPECT_EQ(write("warn_limit", "4294967295"), 0);
    EXPECT_EQ(orvek::warn_limit, 4294967295u);
    // The refused texts are a minus sign, a plus sign, 2^32 (one above the largest value), a digit
    // with a trailing letter, and blanks without a digit. The check after the loop shows that none
    // of them replaced 4294967295.
    for (const char* bad : {"-1", "+1", "4294967296", "3x", " \n"})
        EXPECT_EQ(write("warn_limit", bad), -EINVAL) << bad;
    EXPECT_EQ(orvek::warn_limit, 4294967295u);
    EXPECT_EQ(write("warn_limit", "0"), 0);
}

TEST_F(KernelSysctls, PanicSettings)
{
    // The timeout is saved and put back directly because this test does not assume a default for
    // it.
    int old_timeout = orvek::panic_timeout;
    EXPECT_EQ(write("panic", "-1\n"), 0);
    EXPECT_EQ(orvek::panic_timeout, -1);
    EXPECT_EQ(read("panic"), "-1\n");
    EXPECT_EQ(write("panic", "2147483648"), -EINVAL);
    EXPECT_EQ(write("panic", "-2147483648"), 0) << "the smallest int";
    // The smallest int is written as a subtraction because 2147483648 does not fit an int as a
    // literal, and the minus sign would be applied only after it.
    EXPECT_EQ(orvek::panic_timeout, -2147483647 - 1);
    orvek::panic_timeout = old_timeout;

    EXPECT_EQ(read("panic_on_oops"), "1\n");
    EXPECT_EQ(write("panic_on_warn", "2"), -EINVAL);
    EXPECT_EQ(write("panic_on_warn", "-1"), -EINVAL);
    EXPECT_EQ(orvek::panic_on_warn, 0);
    EXPECT_EQ(write("panic_on_warn", "1"), 0);
    EXPECT_EQ(orvek::panic_on_warn, 1);
    EXPECT_EQ(write("panic_on_warn", "0"), 0);

    // The largest accepted value is 4294967295. Both -1 and 4294967296 are refused below and leave
    // it in place.
    EXPECT_EQ(write("panic_print", "4294967295"), 0);
    EXPECT_EQ(orvek::panic_print, 4294967295ul);
    EXPECT_EQ(read("panic_print"), "4294967295\n");
    EXPECT_EQ(write("panic_print", "-1"), -EINVAL);
    EXPECT_EQ(write("panic_print", "4294967296"), -EINVAL);
    EXPECT_EQ(orvek::panic_print, 4294967295ul);
    EXPECT_EQ(write("panic_print", "0"), 0);
}

}  // namespace

namespace {

// The boot option fixes the mode: the sysctl can no longer change it. It
// cannot be undone in the boot: the case has a process of its own.
TEST_F(KernelSysctls, TheBootOptionLocksTheMode)
{
    // A true result means that the case has been handed to its own process, so this one returns
    // with its mode still unlocked for the other tests.
    if (test_support::ran_in_own_process())
        return;
    char bad[] = "maybe";
    // The return value is 1 for a bad word as well as for a good one, so only devkmsg_log tells
    // whether the option took effect.
    EXPECT_EQ(orvek::control_devkmsg(bad), 1);
    EXPECT_EQ(orvek::devkmsg_log & orvek::DEVKMSG_LOG_MASK_LOCK, 0) << "a bad value changes nothing";
    char off[] = "off";
    EXPECT_EQ(orvek::control_devkmsg(off), 1);
    // The lock is a flag beside the mode, so the mode is still readable and the sysctl goes on
    // showing "off".
    EXPECT_EQ(orvek::devkmsg_log, orvek::DEVKMSG_LOG_MASK_OFF | orvek::DEVKMSG_LOG_MASK_LOCK);
    EXPECT_EQ(read("printk_devkmsg"), "off\n");
    // "on\n" is a valid write while the mode is unlocked, so this refusal comes from the lock and
    // not from the text.
    EXPECT_EQ(write("printk_devkmsg", "on\n"), -EINVAL);
    EXPECT_EQ(read("printk_devkmsg"), "off\n");
}

}  // namespace
