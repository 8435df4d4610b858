// The boot option "reboot_selftest=restart" or "reboot_selftest=poweroff"
// ends start-up through the reboot system call once the initcalls run: a
// restart resets the board; a power-off on a board without a power-off
// handler halts it.
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/string.h>

namespace orvek {

namespace {

unsigned int reboot_selftest_cmd;

__init int reboot_selftest_setup(char* str)
{
    if (!strcmp(str, "restart"))
        reboot_selftest_cmd = REBOOT_CMD_RESTART;
    else if (!strcmp(str, "poweroff"))
        reboot_selftest_cmd = REBOOT_CMD_POWER_OFF;
    return 1;
}
__setup("reboot_selftest=", reboot_selftest_setup);

int reboot_selftest_init()
{
    if (!reboot_selftest_cmd)
        return 0;
    pr_info("reboot_selftest: reboot command %#x\n", reboot_selftest_cmd);
    long ret = __do_sys_reboot(int(REBOOT_MAGIC1), int(REBOOT_MAGIC2A), reboot_selftest_cmd, nullptr);
    pr_err("reboot_selftest: the reboot call returned %ld\n", ret);
    return 0;
}
late_initcall(reboot_selftest_init);

}  // namespace

}  // namespace orvek
