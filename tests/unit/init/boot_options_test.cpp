// Splitting of the boot command line: setup options, words for the first
// user program, the words after "--", the early pass and the options of
// start-up itself.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "../lib/test_support.h"
#include "support/own_process.h"

#include <orvek/err.h>
#include <orvek/moduleparam.h>
#include <orvek/start.h>
#include <orvek/utsname.h>

namespace orvek {
// Of the four values only the first is used in these cases: it is the console level that
// loglevel=, quiet and debug change.
ORVEK_C_BEGIN
extern int console_printk[4];
ORVEK_C_END
}  // namespace orvek

// The table of kernel parameters, bounded by the linker.


namespace {

// Copies a null-terminated vector into owned strings, so a comparison no longer depends on the
// parsed buffers. It stops at the first null slot, so an entry behind a gap would not be seen, and
// the vector must keep an empty slot at its end.
std::vector<std::string> vec(const char* const* v)
{
    std::vector<std::string> out;
    for (; *v; ++v)
        out.emplace_back(*v);
    return out;
}

using strings = std::vector<std::string>;

class BootOptions : public ::testing::Test {
protected:
    void SetUp() override { boot_values(); }
    // The vectors go back to the boot's: they point into this case's
    // buffers, which go with it.
    void TearDown() override { boot_values(); }
    // Puts the shared start-up state back to what the expectations assume. The vectors and the
    // deferred panic are globals that outlive a case, so words left by one case would shift the
    // slots of the next.
    static void boot_values()
    {
        // Every slot is cleared, not just the first few, because a case may have filled the vector
        // up to its last usable slot.
        for (auto& p : orvek::init_arg_vector)
            p = nullptr;
        for (auto& p : orvek::init_env_vector)
            p = nullptr;
        orvek::init_arg_vector[0] = "init";
        // Two entries are preset, so the first new variable of a command line lands in slot 2.
        orvek::init_env_vector[0] = "HOME=/";
        orvek::init_env_vector[1] = "TERM=orvek";
        orvek::deferred_panic_kind = nullptr;
        orvek::deferred_panic_param = nullptr;
        orvek::requested_init_path = nullptr;
        orvek::initramfs_init_path = const_cast<char*>("/init");
    }

    // The main pass of start-up over a line, and the words after "--".
    void main_pass(const std::string& line)
    {
        // Each line gets its own buffer, as the parser needs writable text. When buffers_ grows,
        // the inner vectors are moved and their heap storage stays where it is, so pointers kept
        // from an earlier pass remain valid; short std::string objects would not give that.
        buffers_.emplace_back(line.begin(), line.end());
        // The copied range leaves out the terminator, which the parser needs to find the end.
        buffers_.back().push_back('\0');
        // With an empty parameter table no word can match a kernel parameter, so each one reaches
        // unknown_bootoption. The result is the text after "--", null if there is none, or an
        // encoded error, hence both checks before the second pass.
        char* rest = orvek::parse_args("Booting kernel", buffers_.back().data(), nullptr, 0, -1, -1,
                                       nullptr, orvek::unknown_bootoption);
        if (rest && !orvek::IS_ERR(rest))
            orvek::parse_args("Setting init args", rest, nullptr, 0, -1, -1, nullptr, orvek::set_init_arg);
    }

    strings args() const { return vec(orvek::init_arg_vector); }
    strings envs() const { return vec(orvek::init_env_vector); }

    // The vectors point into the parsed text, which must outlive the test.
    std::vector<std::vector<char>> buffers_;
};

TEST_F(BootOptions, ValuesGoToTheEnvironmentWordsToTheArgumentsAndDashesAppend)
{
    // a=1 has a value and goes to environment slot 2, while b goes to argument slot 1. The pass
    // stops at "--", and set_init_arg then appends c and d in slots 2 and 3 without clearing b.
    main_pass("a=1 b -- c d");
    EXPECT_EQ(envs(), (strings{"HOME=/", "TERM=orvek", "a=1"}));
    EXPECT_EQ(args(), (strings{"init", "b", "c", "d"}));
    EXPECT_EQ(orvek::deferred_panic_kind, nullptr);
}

TEST_F(BootOptions, AfterDashesEvenOptionLikeWordsGoToInit)
{
    // Before the dashes init= would set the requested path; here it is plain text for the first
    // program. The quotes hold "q r" together as one argument and are removed.
    main_pass("x -- init=/bin/sh y=2 \"q r\"");
    EXPECT_EQ(orvek::requested_init_path, nullptr);
    EXPECT_EQ(args(), (strings{"init", "x", "init=/bin/sh", "y=2", "q r"}));
}

TEST_F(BootOptions, QuotedValueReachesTheEnvironmentWithoutQuotes)
{
    main_pass("name=\"a b\" \"c d\"");
    EXPECT_EQ(envs(), (strings{"HOME=/", "TERM=orvek", "name=a b"}));
    EXPECT_EQ(args(), (strings{"init", "c d"}));
}

TEST_F(BootOptions, DroppedWordsAndReplacedEnvironmentEntries)
{
    main_pass("foo.bar=1 BOOT_IMAGE=/boot/image kexec_jump foo=1 HOME=/root foo=2 loglevel=3 quiet");
    // The dotted name belongs to code that is not built in; the boot image
    // and kexec words are dropped; the early options were handled early.
    EXPECT_EQ(envs(), (strings{"HOME=/root", "TERM=orvek", "foo=2"}));
    EXPECT_EQ(args(), (strings{"init"}));
}

TEST_F(BootOptions, SysctlAliasesAreKeptFromInit)
{
    // With or without a value, an alias of a sysctl is applied by the sysctl
    // code later and reaches neither vector; a lookalike name still does.
    main_pass("hung_task_panic=1 softlockup_all_cpu_backtrace hung_task_panics=1 numa_zonelist_orders");
    // One extra letter at the end is enough to make a different name, so aliases are compared
    // whole and not by prefix.
    EXPECT_EQ(envs(), (strings{"HOME=/", "TERM=orvek", "hung_task_panics=1"}));
    EXPECT_EQ(args(), (strings{"init", "numa_zonelist_orders"}));
}

TEST_F(BootOptions, InitOptionTakesTheRestAndDropsEarlierArguments)
{
    main_pass("a b init=/bin/sh c");
    ASSERT_NE(orvek::requested_init_path, nullptr);
    EXPECT_STREQ(orvek::requested_init_path, "/bin/sh");
    // a and b had taken slots 1 and 2; init= clears them, and c then starts again at slot 1.
    EXPECT_EQ(args(), (strings{"init", "c"}));

    // This pass continues on the same vectors, so the c left by the first one is what rdinit= has
    // to drop.
    main_pass("rdinit=/sbin/firstboot d");
    EXPECT_STREQ(orvek::initramfs_init_path, "/sbin/firstboot");
    EXPECT_EQ(args(), (strings{"init", "d"}));
}

TEST_F(BootOptions, DashAndUnderscoreMatchEitherWay)
{
    EXPECT_TRUE(orvek::parameq("initcall-blacklist", "initcall_blacklist"));
    EXPECT_TRUE(orvek::parameq("reset_devices", "reset-devices"));
    EXPECT_FALSE(orvek::parameq("reset_device", "reset_devices"));
    // Cleared first, so that the 1 below can only come from the option.
    orvek::reset_devices = 0;
    main_pass("reset-devices");
    EXPECT_EQ(orvek::reset_devices, 1);
    EXPECT_EQ(args(), (strings{"init"}));
}

TEST_F(BootOptions, TooManyArgumentsDeferAPanicAndKeepTheLastSlotEmpty)
{
    std::string line;
    for (int i = 0; i < 32; i++)
        line += "w" + std::to_string(i) + " ";
    main_pass(line);
    EXPECT_EQ(orvek::deferred_panic_kind, nullptr);  // slots 1-32 hold exactly 32 words
    EXPECT_EQ(args().size(), 33u);

    main_pass("extra later");
    EXPECT_STREQ(orvek::deferred_panic_kind, "init");
    EXPECT_STREQ(orvek::deferred_panic_param, "extra");
    // The last slot must stay null even after an overflow, since readers of the vector, vec()
    // included, stop there.
    EXPECT_EQ(orvek::init_arg_vector[33], nullptr);
    EXPECT_EQ(args().size(), 33u);  // later words are ignored
}

TEST_F(BootOptions, TooManyEnvironmentEntriesDeferAPanic)
{
    std::string line;
    for (int i = 0; i < 30; i++)  // slots 2-31
        line += "e" + std::to_string(i) + "=1 ";
    main_pass(line);
    EXPECT_EQ(orvek::deferred_panic_kind, nullptr);
    main_pass("last=1 over=1");  // last=1 takes slot 32
    EXPECT_STREQ(orvek::deferred_panic_kind, "env");
    // The whole entry is reported, so the equals sign that parsing replaced with a terminator is
    // back in place by then.
    EXPECT_STREQ(orvek::deferred_panic_param, "over=1");
    EXPECT_EQ(orvek::init_env_vector[33], nullptr);
}

TEST_F(BootOptions, TooManyWordsAfterDashes)
{
    // Nothing precedes the dashes, so set_init_arg alone meets the limit: w0 to w31 fill slots 1
    // to 32 and w32 is the first without a place.
    std::string line = "--";
    for (int i = 0; i < 33; i++)
        line += " w" + std::to_string(i);
    main_pass(line);
    EXPECT_STREQ(orvek::deferred_panic_kind, "init");
    EXPECT_STREQ(orvek::deferred_panic_param, "w32");
    EXPECT_EQ(orvek::init_arg_vector[33], nullptr);
}

TEST_F(BootOptions, KernelParametersOfTheMainPassAreAppliedNotPassed)
{
    bool saved = orvek::initcall_debug;
    orvek::initcall_debug = false;
    std::string line = "initcall-debug foo";
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    // Unlike main_pass, this hands over the real parameter table, its length taken from the
    // distance between its two bounds. initcall-debug is matched there despite the dash, and only
    // foo falls through to unknown_bootoption.
    orvek::parse_args("Booting kernel", buf.data(), orvek::__start___param,
                      unsigned(orvek::__stop___param - orvek::__start___param), -1, -1, nullptr,
                      orvek::unknown_bootoption);
    EXPECT_TRUE(orvek::initcall_debug);
    EXPECT_EQ(args(), (strings{"init", "foo"}));
    orvek::initcall_debug = saved;
}

TEST(RepairEnvString, PutsTheEqualsSignBackAndClosesTheQuoteGap)
{
    // This is the text as the parser leaves it, with a terminator where the equals sign was. The
    // value starts at offset 5, directly behind the four letters and that terminator.
    char plain[] = "name\0value";
    orvek::repair_env_string(plain, plain + 5);
    EXPECT_STREQ(plain, "name=value");

    // An opening quote sits at offset 5, so the value starts at 6. The equals sign goes to offset
    // 4 and the value moves one place left to cover the quote.
    char quoted[] = "name\0\"a b";
    orvek::repair_env_string(quoted, quoted + 6);
    EXPECT_STREQ(quoted, "name=a b");

    // A null value means the word had no equals sign, and the text stays as it is.
    char bare[] = "word";
    orvek::repair_env_string(bare, nullptr);
    EXPECT_STREQ(bare, "word");
}

TEST(EarlyOptions, LoglevelQuietDebugAndMalformedValues)
{
    int saved = orvek::console_printk[0];
    char line1[] = "loglevel=3 root=/dev/x";
    orvek::parse_early_options(line1);
    EXPECT_EQ(orvek::console_printk[0], 3);

    // Back to the previous level, so the warning below reaches the console.
    orvek::console_printk[0] = saved;
    libtest::log_capture log;
    char line2[] = "loglevel=x";
    orvek::parse_early_options(line2);
    EXPECT_EQ(orvek::console_printk[0], saved);
    EXPECT_NE(log.text().find("Malformed early option 'loglevel'"), std::string::npos);

    char line3[] = "quiet";
    orvek::parse_early_options(line3);
    EXPECT_EQ(orvek::console_printk[0], 4);
    char line4[] = "debug";
    orvek::parse_early_options(line4);
    EXPECT_EQ(orvek::console_printk[0], 10);
    orvek::console_printk[0] = saved;
}

TEST(EarlyOptions, OptionsWithoutTheirValue)
{
    libtest::log_capture log;
    int saved = orvek::console_printk[0];
    // Without a value the handlers differ: loglevel and randomize_kstack_offset are reported as
    // malformed, rodata reports an empty string itself, and hostname raises no malformed warning.
    char line[] = "loglevel hostname randomize_kstack_offset rodata";
    orvek::parse_early_options(line);
    EXPECT_EQ(orvek::console_printk[0], saved);
    EXPECT_NE(log.text().find("Malformed early option 'loglevel'"), std::string::npos);
    EXPECT_NE(log.text().find("Malformed early option 'randomize_kstack_offset'"), std::string::npos);
    EXPECT_NE(log.text().find("Invalid option string for rodata: ''"), std::string::npos);
    EXPECT_EQ(log.text().find("Malformed early option 'hostname'"), std::string::npos);
}

TEST(EarlyOptions, HostnameIsCutTo64Characters)
{
    libtest::log_capture log;
    std::string name(70, 'h');
    std::string line = "hostname=" + name;
    std::vector<char> buf(line.begin(), line.end());
    buf.push_back('\0');
    orvek::parse_early_options(buf.data());
    EXPECT_EQ(std::string(orvek::init_uts_ns.name.nodename), name.substr(0, 64));
    EXPECT_NE(log.text().find("hostname parameter exceeds 64 characters and will be truncated"), std::string::npos);
}

TEST(EarlyOptions, RodataTakesOnOrOff)
{
    libtest::log_capture log;
    char off[] = "rodata=off";
    orvek::parse_early_options(off);
    EXPECT_FALSE(orvek::ro_protection_enabled);
    char on[] = "rodata=on";
    orvek::parse_early_options(on);
    EXPECT_TRUE(orvek::ro_protection_enabled);
    // Tried while protection is on, so a bad value that switched it off would show.
    char bad[] = "rodata=maybe";
    orvek::parse_early_options(bad);
    EXPECT_TRUE(orvek::ro_protection_enabled);
    EXPECT_NE(log.text().find("Invalid option string for rodata: 'maybe'"), std::string::npos);
}

}  // namespace

// The options take effect once in a boot: the case has a process of its
// own.
TEST(EarlyOptions, PointerHashingOptions)
{
    // A true result means the case has already had its run in a separate process, so the body is
    // skipped here and the options never take effect in the process shared with the other cases.
    if (test_support::ran_in_own_process())
        return;
    libtest::log_capture log;
    char line[] = "no_hash_pointers debug_boot_weak_hash";
    orvek::parse_early_options(line);
    EXPECT_NE(log.text().find("** This system shows unhashed kernel memory addresses   **"), std::string::npos);
    EXPECT_NE(log.text().find("debug_boot_weak_hash enabled"), std::string::npos);
}
