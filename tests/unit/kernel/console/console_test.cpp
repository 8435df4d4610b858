// Console selection from "console=", registration against the preferred
// entries, and the hand-over from a boot console to the real one. The
// preferred-console table, the registered consoles and the log buffer are
// set up once in a boot: each case has a process of its own.
#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/cpuhotplug.h>
#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>

#include "boot_allocator.h"
#include "support/own_process.h"

#include <cstring>
#include <string>
#include <deque>

namespace {

std::string boot_out, real_out, setup_options;
int setup_calls;

void boot_write(orvek::console*, const char* s, unsigned n) { boot_out.append(s, n); }
void real_write(orvek::console*, const char* s, unsigned n) { real_out.append(s, n); }
int real_setup(orvek::console*, char* options)
{
    ++setup_calls;
    setup_options = options ? options : "(null)";
    return 0;
}

char* text(const char* s)
{
    static std::deque<std::string> keep;
    keep.emplace_back(s);
    return keep.back().data();
}

// The host platform's own console goes first, so that boot consoles are not
// refused as too late.
void drop_registered_consoles()
{
    while (!orvek::list_empty(&orvek::console_list)) {
        auto* con = list_first_entry(&orvek::console_list, orvek::console, node);
        orvek::unregister_console(con);
    }
}

// "console=ttyS0,115200" given, the serial console registered and showing
// the log in real_out, as the boot leaves them.
void serial_console_up()
{
    drop_registered_consoles();
    orvek::printk_time = false;
    ASSERT_EQ(orvek::console_setup(text("ttyS0,115200")), 1);
    static orvek::console serial = {};
    std::strcpy(serial.name, "ttyS");
    serial.write = real_write;
    serial.setup = real_setup;
    serial.index = -1;
    orvek::register_console(&serial);
    ASSERT_TRUE(serial.flags & orvek::CON_ENABLED);
}

TEST(Console, CommandLineSelectsTheSerialConsoleAndHandsOverFromTheBootConsole)
{
    if (test_support::ran_in_own_process())
        return;
    drop_registered_consoles();
    orvek::printk_time = false;

    // console=ttyS0,115200
    ASSERT_EQ(orvek::console_setup(text("ttyS0,115200")), 1);
    const orvek::console_cmdline* c = orvek::preferred_console_entry(0);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "ttyS");
    EXPECT_EQ(c->index, 0);
    EXPECT_STREQ(c->options, "115200");
    EXPECT_TRUE(c->user_specified);
    EXPECT_EQ(orvek::console_set_on_cmdline, 1);

    // The platform's boot console is enabled already and is accepted.
    static orvek::console boot = {};
    std::strcpy(boot.name, "udbg");
    boot.write = boot_write;
    boot.flags = orvek::CON_REPLAY | orvek::CON_ENABLED | orvek::CON_BOOT | orvek::CON_ANYTIME;
    pr_info("before any console\n");
    orvek::register_console(&boot);
    EXPECT_NE(boot_out.find("before any console\n"), std::string::npos) << "the boot console replays the log";
    EXPECT_NE(boot_out.find("printk: bootconsole [udbg0] enabled\n"), std::string::npos) << boot_out;

    // A console of another name matches no entry and stays off the list.
    static orvek::console other = {};
    std::strcpy(other.name, "ttyX");
    other.write = real_write;
    other.index = -1;
    orvek::register_console(&other);
    EXPECT_EQ(orvek::unregister_console(&other), -ENODEV);

    pr_info("while booting\n");
    static orvek::console serial = {};
    std::strcpy(serial.name, "ttyS");
    serial.write = real_write;
    serial.setup = real_setup;
    serial.index = -1;
    serial.flags = orvek::CON_REPLAY | orvek::CON_ANYTIME;
    real_out.clear();
    orvek::register_console(&serial);
    EXPECT_EQ(serial.index, 0);
    EXPECT_EQ(setup_calls, 1);
    EXPECT_EQ(setup_options, "115200");
    EXPECT_TRUE(serial.flags & orvek::CON_ENABLED);
    EXPECT_TRUE(serial.flags & orvek::CON_PREFERRED);
    EXPECT_FALSE(serial.flags & orvek::CON_REPLAY) << "the boot console showed the log already";
    EXPECT_EQ(real_out.find("while booting"), std::string::npos) << real_out;
    EXPECT_EQ(real_out.rfind("printk: console [ttyS0] enabled\n", 0), 0u) << real_out;
    EXPECT_NE(real_out.find("printk: bootconsole [udbg0] disabled\n"), std::string::npos) << real_out;
    EXPECT_FALSE(boot.flags & orvek::CON_ENABLED) << "the boot console is gone";

    // Too late for another boot console.
    static orvek::console late = {};
    std::strcpy(late.name, "early");
    late.write = boot_write;
    late.flags = orvek::CON_BOOT | orvek::CON_ENABLED;
    orvek::register_console(&late);
    EXPECT_NE(real_out.find("printk: Too late to register bootconsole early0\n"), std::string::npos) << real_out;

    boot_out.clear();
    real_out.clear();
    pr_info("after\n");
    EXPECT_EQ(real_out, "after\n");
    EXPECT_EQ(boot_out, "");
}

TEST(Console, CommandLineEntries)
{
    if (test_support::ran_in_own_process())
        return;
    serial_console_up();
    ASSERT_EQ(orvek::console_setup(text("1")), 1);
    const orvek::console_cmdline* c = orvek::preferred_console_entry(1);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "ttyS");
    EXPECT_EQ(c->index, 1);
    EXPECT_EQ(c->options, nullptr);

    ASSERT_EQ(orvek::console_setup(text("null")), 1);
    ASSERT_NE(orvek::preferred_console_entry(2), nullptr);
    EXPECT_STREQ(orvek::preferred_console_entry(2)->name, "ttynull");
    EXPECT_EQ(orvek::preferred_console_entry(2)->index, 0);
    ASSERT_EQ(orvek::console_setup(text("")), 1);
    EXPECT_EQ(orvek::preferred_console_entry(3), nullptr) << "the same entry again";

    // A repeat only becomes the preferred entry again.
    ASSERT_EQ(orvek::console_setup(text("ttyS0,9600")), 1);
    EXPECT_STREQ(orvek::preferred_console_entry(0)->options, "115200");

    char opts[8] = "57600";
    EXPECT_EQ(orvek::add_preferred_console("ttyAM", 2, opts), 0);
    std::strcpy(opts, "gone");
    EXPECT_STREQ(orvek::preferred_console_entry(3)->options, "57600") << "kept beyond the caller's buffer";
    EXPECT_FALSE(orvek::preferred_console_entry(3)->user_specified);

    for (int i = 4; i < orvek::MAX_CMDLINECONSOLES; ++i)
        EXPECT_EQ(orvek::add_preferred_console("ttyQ", i, nullptr), 0);
    EXPECT_EQ(orvek::add_preferred_console("ttyZ", 0, nullptr), -E2BIG) << "a ninth entry";
}

// Each of the three buffers the resize takes may be unavailable: the resize
// gives back what it took, says which one failed and keeps the static buffer.
TEST(LogBuffer, ABufferNotAvailableKeepsTheStaticOne)
{
    if (test_support::ran_in_own_process())
        return;
    serial_console_up();
    namespace tba = test_boot_allocator;
    real_out.clear();
    EXPECT_EQ(orvek::log_buf_len_setup(text("4G")), 0);
    EXPECT_NE(real_out.find("printk: log_buf over 2G is not supported.\n"), std::string::npos) << real_out;
    const size_t count = (2u << 20) >> 5;  // records of a 2 MiB log
    const struct {
        int fail_at;
        std::string message;
    } cases[] = {
        {0, "printk: log_buf_len: 2147483648 text bytes not available\n"},  // beyond what the allocator has
        {1, "printk: log_buf_len: 2097152 text bytes not available\n"},
        {2, "printk: log_buf_len: " + std::to_string(count * sizeof(orvek::prb_desc)) + " desc bytes not available\n"},
        {3, "printk: log_buf_len: " + std::to_string(count * sizeof(orvek::printk_info)) +
                " info bytes not available\n"},
    };
    for (const auto& c : cases) {
        if (c.fail_at) {
            EXPECT_EQ(orvek::log_buf_len_setup(text("2M")), 0);
        }
        tba::active = true;
        tba::fail_at = c.fail_at;
        tba::allocations = tba::frees = 0;
        real_out.clear();
        orvek::setup_log_buf(0);
        tba::active = false;
        EXPECT_NE(real_out.find(c.message), std::string::npos) << real_out;
        EXPECT_EQ(orvek::log_buf_len, 131072u) << c.message;
        EXPECT_EQ(tba::frees, c.fail_at ? c.fail_at - 1 : 0) << c.message;
    }
    EXPECT_EQ(real_out.find("WARNING"), std::string::npos) << real_out;
}

TEST(LogBuffer, ALargerBufferTakesOverTheRecords)
{
    if (test_support::ran_in_own_process())
        return;
    serial_console_up();
    namespace tba = test_boot_allocator;
    EXPECT_EQ(orvek::log_buf_len_setup(nullptr), -EINVAL);
    EXPECT_EQ(orvek::log_buf_len_setup(text("100k")), 0);
    orvek::setup_log_buf(0);
    EXPECT_EQ(orvek::log_buf_len, 131072u) << "not larger than the static buffer";
    pr_info("kept across the switch\n");
    EXPECT_EQ(orvek::log_buf_len_setup(text("1M")), 0);
    real_out.clear();
    tba::active = true;
    tba::fail_at = 0;
    tba::allocations = 0;
    orvek::setup_log_buf(0);
    tba::active = false;
    EXPECT_EQ(tba::allocations, 3) << "text, descriptors and infos from the boot allocator";
    EXPECT_EQ(orvek::log_buf_len, 1u << 20);
    EXPECT_TRUE(orvek::printk_percpu_data_ready);
    EXPECT_NE(real_out.find("printk: log_buf_len: 1048576 bytes\n"), std::string::npos) << real_out;
    EXPECT_NE(real_out.find("printk: early log buf free: "), std::string::npos) << real_out;

    static orvek::console replay = {};
    std::strcpy(replay.name, "ttyS");
    replay.index = 1;
    replay.write = boot_write;
    replay.flags = orvek::CON_REPLAY;
    ASSERT_EQ(orvek::console_setup(text("ttyS1")), 1);  // its entry
    boot_out.clear();
    orvek::register_console(&replay);
    EXPECT_NE(boot_out.find("kept across the switch\n"), std::string::npos) << boot_out;
}

// The late step registers the log's sysctl table, whose allocation brings
// up the boot-time allocator the log-buffer cases expect to find empty.
TEST(ConsoleLateInit, RegistersTheHotplugCallbacks)
{
    if (test_support::ran_in_own_process())
        return;
    EXPECT_EQ(orvek::printk_late_init(), 0);
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(orvek::CPUHP_PRINTK_DEAD, "again", nullptr, nullptr), -EBUSY);
    EXPECT_EQ(orvek::cpuhp_setup_state_nocalls(orvek::CPUHP_AP_ONLINE_DYN, "next", nullptr, nullptr),
              orvek::CPUHP_AP_ONLINE_DYN + 1)
        << "printk:online took the first dynamic state";
}

}  // namespace
