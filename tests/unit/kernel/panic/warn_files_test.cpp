// The files of the WARN accounting: /sys/kernel/warn_count and the debugfs
// "clear_warn_once" that re-arms the once-only WARN sites.
#include <gtest/gtest.h>

#include <orvek/bug.h>
#include <orvek/debugfs.h>

#include "lib/debugfs_files.h"
#include <orvek/kobject.h>
#include <orvek/panic.h>
#include <orvek/sched/task.h>
#include <orvek/sysfs.h>

#include <string>

#include "../../lib/test_support.h"

namespace {

// A failure becomes text such as "error -13", so one string comparison covers both outcomes. The
// length comes from the call, since the buffer need not end in a NUL.
std::string read_sys(const char* path)
{
    char buf[64];
    ssize_t n = orvek::sysfs_read_file(path, buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

struct WarnFiles : ::testing::Test {
    // This runs once for the suite, and the order matters: /sys/kernel must exist before the two
    // counter files go into it, and debugfs must be ready before the warning file is registered.
    static void SetUpTestSuite()
    {
        ASSERT_EQ(orvek::ksysfs_init(), 0);
        ASSERT_EQ(orvek::kernel_panic_sysfs_init(), 0);
        ASSERT_EQ(orvek::kernel_exit_sysfs_init(), 0);
        debugfs_files::ready();
        ASSERT_EQ(orvek::register_warn_debugfs(), 0);
    }
    // gtest builds a new fixture for each test, so each one starts with its own capture.
    libtest::log_capture log;
};

TEST_F(WarnFiles, WarnCountShowsEveryReport)
{
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/kernel/warn_count"), 0444);
    // The counter may already stand above zero, so the file is compared with this start value;
    // WARN_ON and WARN add one each.
    unsigned before = orvek::warn_count_read();
    EXPECT_EQ(read_sys("/sys/kernel/warn_count"), std::to_string(before) + "\n");
    WARN_ON(true);
    WARN(true, "twice %d\n", 2);
    EXPECT_EQ(read_sys("/sys/kernel/warn_count"), std::to_string(before + 2) + "\n");
    EXPECT_EQ(orvek::sysfs_write_file("/sys/kernel/warn_count", "0\n", 2), -EACCES) << "read-only";
    EXPECT_EQ(orvek::warn_count_read(), before + 2);
}

TEST_F(WarnFiles, OopsCountShowsTheOopsesSoFar)
{
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/kernel/oops_count"), 0444);
    // The counter is set directly, which avoids causing real oopses, and is put back to 0
    // afterwards.
    orvek::atomic_set(&orvek::oops_count, 3);
    EXPECT_EQ(read_sys("/sys/kernel/oops_count"), "3\n");
    orvek::atomic_set(&orvek::oops_count, 0);
}

// The once-only state belongs to the place in the source, so each macro sits in a function of its
// own that can be called repeatedly. Writing the macro out twice would make two sites.
void warn_once_site() { WARN_ONCE(true, "once with text\n"); }
void warn_on_once_site() { WARN_ON_ONCE(true); }
void print_once_site() { pr_warn_once("printed once\n"); }

TEST_F(WarnFiles, ClearWarnOnceRearmsEveryOnceSite)
{
    for (int i = 0; i < 3; ++i) {
        warn_once_site();
        warn_on_once_site();
        print_once_site();
    }
    EXPECT_EQ(count_of(log.text(), "once with text"), 1u);
    // Two and not three: both WARN sites print this header, while the plain once-only message has
    // none.
    EXPECT_EQ(count_of(log.text(), "WARNING: CPU: 0"), 2u) << log.text();
    EXPECT_EQ(count_of(log.text(), "printed once"), 1u);

    EXPECT_EQ(debugfs_files::write_file("clear_warn_once", "1\n", 2), 2);
    // The old reports are dropped so that the counts below cover only what is printed after the
    // re-arming.
    log.clear();
    for (int i = 0; i < 2; ++i) {
        warn_once_site();
        warn_on_once_site();
        print_once_site();
    }
    EXPECT_EQ(count_of(log.text(), "once with text"), 1u) << "re-armed, then once again";
    EXPECT_EQ(count_of(log.text(), "WARNING: CPU: 0"), 2u) << log.text();
    EXPECT_EQ(count_of(log.text(), "printed once"), 1u);
}

TEST_F(WarnFiles, ClearWarnOnceIsWriteOnlyAndTakesANumber)
{
    char buf[32];
    EXPECT_EQ(debugfs_files::read_file("clear_warn_once", buf, sizeof buf), -EACCES);
    // A write that succeeds returns the number of bytes taken, here 1 for "0" and above 2 for
    // "1\n"; text that is no number is refused.
    EXPECT_EQ(debugfs_files::write_file("clear_warn_once", "yes", 3), -EINVAL);
    EXPECT_EQ(debugfs_files::write_file("clear_warn_once", "0", 1), 1) << "any number re-arms";
    EXPECT_EQ(debugfs_files::write_file("no_such_file", "1", 1), -ENOENT);
}

}  // namespace
