// The sysctl options of the command line: both spellings, aliases, ignored
// words, missing values and every logged refusal.
#include <string>

#include <gtest/gtest.h>

#include <orvek/start.h>
#include <orvek/sysctl.h>

#include "lib/test_support.h"

namespace {

using namespace orvek;

// The table entries point straight at these variables, so a value written by one case stays for
// the next one and for a repeated run in the same process. The entry for locked has mode 0444, so
// 3 is what its refused write must leave.
int watches = 8192, locked = 3, ranged = 0;
int zero = 0, ten = 10;
char label[16] = "";

ctl_table inotify_table[] = {
    {.procname = "max_user_watches", .data = &watches, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec},
    {.procname = "locked", .data = &locked, .maxlen = sizeof(int), .mode = 0444, .proc_handler = proc_dointvec},
    {.procname = "ranged", .data = &ranged, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &ten},
    {.procname = "label", .data = label, .maxlen = sizeof(label), .mode = 0644, .proc_handler = proc_dostring},
};

// Runs the boot step over the given command line and gives its log.
std::string apply(std::string line)
{
    libtest::log_capture log;
    char* saved = kept_command_line;
    // The parameter is a by-value copy, which gives the boot step a writable, NUL-terminated
    // buffer. That buffer dies when apply returns, so the global pointer has to be put back first.
    kept_command_line = line.data();
    do_sysctl_args();
    kept_command_line = saved;
    return log.text();
}

TEST(SysctlArgs, OptionsWriteTheirFiles)
{
    // The entries' values as an earlier run's writes left them.
    watches = 8192;
    // The refused case ranged=11 expects 0 afterwards, so an 8 left by an earlier run would fail
    // it.
    ranged = 0;
    ctl_table_header* h = register_sysctl("tpa/inotify", inotify_table);
    ASSERT_NE(h, nullptr);
    // The order of the cases matters, because want is the value after the line has run. The first
    // three spellings move watches to 16384, 16385 and 16386, and the next five lines must leave
    // 16386. For ranged, 11 lies outside 0 to 10 and leaves 0; then 7 and 8 on one line end at 8,
    // so the words are applied from left to right.
    struct {
        const char* line;
        int* value;
        int want;
        const char* log;  // expected in the log; "" for a silent run
    } cases[] = {
        {"console=ttyS0 sysctl.tpa.inotify.max_user_watches=16384", &watches, 16384, ""},
        {"sysctl/tpa/inotify/max_user_watches=16385 quiet", &watches, 16385, ""},
        {"sysctl.tpa/inotify.max_user_watches=16386", &watches, 16386, ""},
        {"sysctlx.tpa.inotify.max_user_watches=1", &watches, 16386, ""},
        {"sysctl=1", &watches, 16386, ""},
        {"sysctl.tpa.inotify.max_user_watches", &watches, 16386,
         "Setting sysctl args: `' invalid for parameter `sysctl.tpa.inotify.max_user_watches'\n"},
        {"sysctl.tpa.inotify.max_user_watches=", &watches, 16386,
         "Setting sysctl args: `' invalid for parameter `sysctl.tpa.inotify.max_user_watches'\n"},
        {"sysctl.tpa.inotify.nosuch=1", &watches, 16386,
         "Failed to set sysctl parameter 'tpa.inotify.nosuch=1': parameter not found\n"},
        {"sysctl.tpa.inotify.locked=9", &locked, 3,
         "Failed to set sysctl parameter 'tpa.inotify.locked=9': permission denied (read-only?)\n"},
        {"sysctl.tpa.inotify.ranged=11", &ranged, 0,
         "Failed to set sysctl parameter 'tpa.inotify.ranged=11': invalid value\n"},
        {"sysctl.tpa.inotify.ranged=7 sysctl.tpa.inotify.ranged=8", &ranged, 8, ""},
        {"hung_task_panic=1", &ranged, 8, "Failed to set sysctl parameter 'kernel.hung_task_panic=1': parameter not found\n"},
        {"sysctl.tpa.inotify=1", &ranged, 8,
         "Error -EISDIR opening proc file to set sysctl parameter 'tpa.inotify=1'\n"},
    };
    for (auto& c : cases) {
        std::string log = apply(c.line);
        EXPECT_EQ(*c.value, c.want) << c.line;
        // A silent case only has to keep the word "sysctl" out of the log.
        if (*c.log)
            EXPECT_NE(log.find(c.log), std::string::npos) << c.line << "\n" << log;
        else
            EXPECT_EQ(log.find("sysctl"), std::string::npos) << c.line << "\n" << log;
    }
    // A value with spaces in quotes reaches a string entry whole.
    EXPECT_EQ(apply("sysctl.tpa.inotify.label=\"two words\""), "");
    EXPECT_STREQ(label, "two words");
    unregister_sysctl_table(h);
}

TEST(SysctlArgs, AliasesAreKnownByTheirBootNames)
{
    for (const char* alias : {"hardlockup_all_cpu_backtrace", "hung_task_panic", "numa_zonelist_order",
                              "softlockup_all_cpu_backtrace"})
        EXPECT_TRUE(sysctl_is_alias(alias)) << alias;
    // An alias matches as a whole word: the dotted full name, the mere prefix "hung_task" and the
    // empty string are refused.
    for (const char* other : {"kernel.hung_task_panic", "hung_task", "sysctl.kernel.panic", "", "panic"})
        EXPECT_FALSE(sysctl_is_alias(other)) << other;
}

}  // namespace
