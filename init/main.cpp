// start_kernel: brings the subsystems up in their fixed order on the boot task.
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/start.h>

namespace orvek {

int system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;

void start_kernel()
{
    local_irq_disable();
    early_boot_irqs_disabled = true;

    printk(KERN_NOTICE "%s", orvek_banner);
    char* command_line = nullptr;
    setup_arch(&command_line);
    pr_notice("Kernel command line: %s\n", boot_command_line);

    // TODO(interim): the start-up sequence ends here until the memory core,
    // the scheduler and the interrupt subsystems exist. The board is restarted
    // so that a boot under the emulator ends by itself.
    pr_notice("start_kernel: reached the end of early start-up, restarting\n");
    machine_restart(nullptr);
}

}  // namespace orvek
