// Reboot: the system call's magic numbers, capability and command table, the
// restart, halt and power-off sequences (in death tests, ended by the
// wrapped machine steps), the sys-off handler chains, "reboot=" and
// /sys/kernel/reboot/mode.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/reboot.h>
#include <orvek/sysfs.h>

#include "../../lib/test_support.h"
#include "sys_support.h"

extern "C" {
[[noreturn]] void __wrap__ZN5orvek15machine_restartEPc(char* cmd)
{
    std::fprintf(stderr, "machine restart (%s) mode %d\n", cmd ? cmd : "none", orvek::reboot_mode);
    orvek::do_kernel_restart(cmd);
    std::fflush(stderr);
    _exit(0);
}
[[noreturn]] void __wrap__ZN5orvek12machine_haltEv()
{
    std::fprintf(stderr, "machine halt\n");
    std::fflush(stderr);
    _exit(0);
}
[[noreturn]] void __wrap__ZN5orvek17machine_power_offEv()
{
    orvek::do_kernel_power_off();
    std::fprintf(stderr, "machine power off\n");
    std::fflush(stderr);
    _exit(0);
}
}

namespace {

constexpr unsigned long NR_reboot = 88;
constexpr unsigned long M1 = orvek::REBOOT_MAGIC1, M2 = orvek::REBOOT_MAGIC2;

long reboot(unsigned long m1, unsigned long m2, unsigned long cmd, unsigned long arg = 0)
{
    return sys_test::sc(NR_reboot, m1, m2, cmd, arg);
}

TEST(Reboot, MagicAndCapability)
{
    for (int bit = 0; bit < 32; ++bit)
        EXPECT_EQ(reboot(M1 ^ (1ul << bit), M2, orvek::REBOOT_CMD_CAD_ON), -EINVAL) << bit;
    EXPECT_EQ(reboot(M1, 0x12345678, orvek::REBOOT_CMD_CAD_ON), -EINVAL);
    sys_test::as_user(1000, [] { EXPECT_EQ(reboot(M1, M2, orvek::REBOOT_CMD_RESTART), -EPERM); });
}

TEST(Reboot, CommandsThatReturn)
{
    for (unsigned long m2 : {orvek::REBOOT_MAGIC2, orvek::REBOOT_MAGIC2A, orvek::REBOOT_MAGIC2B,
                             orvek::REBOOT_MAGIC2C}) {
        EXPECT_EQ(reboot(M1, m2, orvek::REBOOT_CMD_CAD_OFF), 0);
        EXPECT_EQ(orvek::C_A_D, 0);
        EXPECT_EQ(reboot(M1, m2, orvek::REBOOT_CMD_CAD_ON), 0);
        EXPECT_EQ(orvek::C_A_D, 1);
    }
    EXPECT_EQ(reboot(M1, M2, 0x12345678), -EINVAL);
    EXPECT_EQ(reboot(M1, M2, orvek::REBOOT_CMD_RESTART2, 0xc0000000), -EFAULT);
}

std::string restart_cmd_seen;
int record_restart(orvek::notifier_block*, unsigned long mode, void* cmd)
{
    std::fprintf(stderr, "restart handler mode %lu cmd %s\n", mode, cmd ? static_cast<char*>(cmd) : "none");
    return orvek::NOTIFY_DONE;
}
orvek::notifier_block restart_nb = {.notifier_call = record_restart, .next = nullptr, .priority = 0};

// The sequences end the process through the wrapped machine steps; each
// runs in a fresh copy of the test executable (the threadsafe death-test
// style re-executes it), booted as this one is.
TEST(RebootSequenceDeathTest, RestartWithTheSecondMagic)
{
    EXPECT_EXIT(([] { reboot(M1, orvek::REBOOT_MAGIC2A, orvek::REBOOT_CMD_RESTART); })(), ::testing::ExitedWithCode(0),
                "reboot: Restarting system\n.*machine restart \\(none\\) mode 0");
}

TEST(RebootSequenceDeathTest, RestartWithACommandPassesItToTheHandlers)
{
    EXPECT_EXIT(([] {
            orvek::register_restart_handler(&restart_nb);
            orvek::reboot_mode = orvek::REBOOT_WARM;
            sys_test::put_bytes(sys_test::UBASE, "bootloader", 11);
            reboot(M1, M2, orvek::REBOOT_CMD_RESTART2, sys_test::UBASE);
        })(), ::testing::ExitedWithCode(0),
                "reboot: Restarting system with command 'bootloader'.*restart handler mode 1 cmd bootloader");
}

TEST(RebootSequenceDeathTest, PowerOffWithoutAHandlerHalts)
{
    EXPECT_EXIT(([] { reboot(M1, M2, orvek::REBOOT_CMD_POWER_OFF); })(), ::testing::ExitedWithCode(0),
                "reboot: System halted\n.*machine halt");
}

int say_power_off(orvek::sys_off_data* d)
{
    std::fprintf(stderr, "power-off handler mode %d data %s\n", d->mode, static_cast<const char*>(d->cb_data));
    return orvek::NOTIFY_DONE;
}

TEST(RebootSequenceDeathTest, PowerOffRunsTheHandlers)
{
    EXPECT_EXIT(([] {
            static char name[] = "psu";
            orvek::register_sys_off_handler(orvek::SYS_OFF_MODE_POWER_OFF, 0, say_power_off, name);
            reboot(M1, M2, orvek::REBOOT_CMD_POWER_OFF);
        })(), ::testing::ExitedWithCode(0),
                "reboot: Power down\n.*power-off handler mode 1 data psu.*machine power off");
}

TEST(RebootSequenceDeathTest, HaltCommand)
{
    EXPECT_EXIT(([] { reboot(M1, M2, orvek::REBOOT_CMD_HALT); })(), ::testing::ExitedWithCode(0),
                "reboot: System halted\n.*machine halt");
}

TEST(RebootSequenceDeathTest, EmergencyRestartSkipsTheNotifiers)
{
    EXPECT_EXIT(([] { orvek::emergency_restart(); })(), ::testing::ExitedWithCode(0),
                "machine restart \\(none\\)");
}

std::vector<std::string> order;
int log_handler(orvek::sys_off_data* d)
{
    order.push_back(static_cast<const char*>(d->cb_data));
    return orvek::NOTIFY_DONE;
}
void platform_off() { order.push_back("platform"); }

TEST(SysOff, PrioritiesAreUniqueExceptTheDefault)
{
    order.clear();
    static char a[] = "a", b[] = "b", c[] = "c", d[] = "d";
    orvek::sys_off_handler* h10 = orvek::register_sys_off_handler(orvek::SYS_OFF_MODE_POWER_OFF, 10, log_handler, c);
    ASSERT_FALSE(orvek::IS_ERR(h10));
    orvek::sys_off_handler* dup = orvek::register_sys_off_handler(orvek::SYS_OFF_MODE_POWER_OFF, 10, log_handler, d);
    EXPECT_EQ(orvek::PTR_ERR(dup), -EBUSY);
    orvek::sys_off_handler* other_mode =
        orvek::register_sys_off_handler(orvek::SYS_OFF_MODE_RESTART, 10, log_handler, d);
    EXPECT_FALSE(orvek::IS_ERR(other_mode)) << "a priority is unique per chain";
    orvek::sys_off_handler* h0a = orvek::register_sys_off_handler(orvek::SYS_OFF_MODE_POWER_OFF, 0, log_handler, a);
    orvek::sys_off_handler* h0b = orvek::register_sys_off_handler(orvek::SYS_OFF_MODE_POWER_OFF, 0, log_handler, b);
    ASSERT_FALSE(orvek::IS_ERR(h0a));
    ASSERT_FALSE(orvek::IS_ERR(h0b));
    EXPECT_EQ(orvek::PTR_ERR(orvek::register_sys_off_handler(7, 0, log_handler, a)), -EINVAL);
    ASSERT_EQ(orvek::register_platform_power_off(platform_off), 0);
    EXPECT_EQ(orvek::register_platform_power_off(platform_off), -EBUSY);
    EXPECT_TRUE(orvek::kernel_can_power_off());

    orvek::do_kernel_power_off();
    EXPECT_EQ(order, (std::vector<std::string>{"c", "a", "b", "platform"}));

    orvek::unregister_platform_power_off(platform_off);
    EXPECT_EQ(orvek::register_platform_power_off(platform_off), 0) << "the slot is free again";
    orvek::unregister_platform_power_off(platform_off);
    for (auto* h : {h10, other_mode, h0a, h0b})
        orvek::unregister_sys_off_handler(h);
    orvek::unregister_sys_off_handler(nullptr);
    EXPECT_FALSE(orvek::kernel_can_power_off());
    order.clear();
    orvek::do_kernel_power_off();
    EXPECT_TRUE(order.empty());
}

void legacy_off() { order.push_back("legacy"); }

TEST(SysOff, LegacyHookRunsAsADefaultHandler)
{
    order.clear();
    orvek::pm_power_off = legacy_off;
    EXPECT_TRUE(orvek::kernel_can_power_off());
    orvek::do_kernel_power_off();
    orvek::do_kernel_power_off();
    EXPECT_EQ(order, (std::vector<std::string>{"legacy", "legacy"})) << "registered for each call only";
    orvek::pm_power_off = nullptr;
}

TEST(RebootOption, ModesAndCpu)
{
    struct {
        const char* text;
        int mode, panic_mode;
        bool cpu_ignored;
    } const cases[] = {
        {"w", orvek::REBOOT_WARM, -1, false},
        {"panic_c", orvek::REBOOT_HARD, orvek::REBOOT_COLD, false},
        {"s", orvek::REBOOT_SOFT, -1, false},
        {"smp0", orvek::REBOOT_HARD, -1, false},
        {"s1", orvek::REBOOT_HARD, -1, true},
        // Numbers past what an int or a 32-bit long holds are CPUs too.
        {"s2147483648", orvek::REBOOT_HARD, -1, true},
        {"smp4294967296", orvek::REBOOT_HARD, -1, true},
        {"g,panic_w", orvek::REBOOT_GPIO, orvek::REBOOT_WARM, false},
        {"b,a,k,t,e,p,f,x", orvek::REBOOT_HARD, -1, false},
        {"cold", orvek::REBOOT_COLD, -1, false},
    };
    for (const auto& c : cases) {
        orvek::reboot_mode = orvek::REBOOT_HARD;
        orvek::panic_reboot_mode = -1;
        std::string text = c.text;
        libtest::log_capture log;
        EXPECT_EQ(orvek::reboot_setup(text.data()), 1);
        EXPECT_EQ(orvek::reboot_mode, c.mode) << c.text;
        EXPECT_EQ(orvek::panic_reboot_mode, c.panic_mode) << c.text;
        EXPECT_EQ(orvek::reboot_cpu, 0) << c.text;
        EXPECT_EQ(log.text().find("reboot: Ignoring the CPU number in reboot= option.") != std::string::npos,
                  c.cpu_ignored)
            << c.text;
    }
    orvek::reboot_mode = orvek::REBOOT_COLD;
    orvek::panic_reboot_mode = -1;
}

TEST(RebootMode, SysfsFile)
{
    char buf[64] = {};
    orvek::reboot_mode = orvek::REBOOT_COLD;
    ASSERT_EQ(orvek::sysfs_read_file("/sys/kernel/reboot/mode", buf, sizeof(buf)), 5);
    EXPECT_STREQ(buf, "cold\n");
    EXPECT_EQ(orvek::sysfs_write_file("/sys/kernel/reboot/mode", "warmish\n", 8), 8) << "four bytes compared";
    EXPECT_EQ(orvek::reboot_mode, orvek::REBOOT_WARM);
    EXPECT_EQ(orvek::sysfs_write_file("/sys/kernel/reboot/mode", "off", 3), -EINVAL);
    orvek::reboot_mode = 9;
    std::memset(buf, 0, sizeof(buf));
    orvek::sysfs_read_file("/sys/kernel/reboot/mode", buf, sizeof(buf));
    EXPECT_STREQ(buf, "undefined\n");
    sys_test::as_user(1000, [] {
        EXPECT_EQ(orvek::sysfs_write_file("/sys/kernel/reboot/mode", "soft", 4), -EPERM);
    });
    orvek::reboot_mode = orvek::REBOOT_COLD;
}

TEST(KernelDir, FixedAttributes)
{
    char buf[300] = {};
    ASSERT_GT(orvek::sysfs_read_file("/sys/kernel/cpu_byteorder", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "big\n");
    std::memset(buf, 0, sizeof(buf));
    ASSERT_GT(orvek::sysfs_read_file("/sys/kernel/address_bits", buf, sizeof(buf)), 0);
    EXPECT_STREQ(buf, "32\n");
    std::memset(buf, 0, sizeof(buf));
    ASSERT_GT(orvek::sysfs_read_file("/sys/kernel/fscaps", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), std::to_string(orvek::file_caps_enabled) + "\n");
    std::memset(buf, 0, sizeof(buf));
    ASSERT_GT(orvek::sysfs_read_file("/sys/kernel/uevent_seqnum", buf, sizeof(buf)), 0);
    EXPECT_EQ(std::string(buf), std::to_string(orvek::uevent_seqnum) + "\n");

    std::string saved = orvek::uevent_helper;
    std::string path255(255, 'p');
    EXPECT_EQ(orvek::sysfs_write_file("/sys/kernel/uevent_helper", path255.c_str(), 255), 255);
    EXPECT_EQ(std::string(orvek::uevent_helper), path255);
    std::string path256(256, 'q');
    EXPECT_EQ(orvek::sysfs_write_file("/sys/kernel/uevent_helper", path256.c_str(), 256), -ENOENT);
    EXPECT_EQ(std::string(orvek::uevent_helper), path255) << "the old path stays";
    EXPECT_EQ(orvek::sysfs_write_file("/sys/kernel/uevent_helper", "/sbin/mdev\n", 11), 11);
    EXPECT_STREQ(orvek::uevent_helper, "/sbin/mdev");
    std::memset(buf, 0, sizeof(buf));
    orvek::sysfs_read_file("/sys/kernel/uevent_helper", buf, sizeof(buf));
    EXPECT_STREQ(buf, "/sbin/mdev\n");
    std::strcpy(orvek::uevent_helper, saved.c_str());
}

}  // namespace
