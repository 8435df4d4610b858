// The SysRq power-off key: 'o' powers the machine off from a work item on
// the first processor (the only one), outside the context that typed the key.
#include <orvek/init.h>
#include <orvek/reboot.h>
#include <orvek/sysrq.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

void do_poweroff(work_struct*) { kernel_power_off(); }

DECLARE_WORK(poweroff_work, do_poweroff);

void handle_poweroff(u8) { schedule_work_on(0, &poweroff_work); }

constexpr sysrq_key_record sysrq_poweroff_op = {handle_poweroff, "poweroff(o)", "Power Off", SYSRQ_ENABLE_BOOT};

}  // namespace

__init int pm_sysrq_init()
{
    register_sysrq_key('o', &sysrq_poweroff_op);
    return 0;
}
subsys_initcall(pm_sysrq_init);

}  // namespace orvek
