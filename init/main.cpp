// start_kernel: brings the subsystems up in their fixed order on the boot task.
#include <orvek/irqflags.h>
#include <orvek/printk.h>
#include <orvek/reboot.h>
#include <orvek/start.h>

namespace orvek {

int system_state = SYSTEM_BOOTING;
bool early_boot_irqs_disabled;

// A target with nothing to do at stage ends links this empty default.
[[gnu::weak]] void arch_boot_stage_reached(int) {}

void start_kernel()
{
    local_irq_disable();
    early_boot_irqs_disabled = true;

    printk(KERN_NOTICE "%s", orvek_banner);
    char* command_line = nullptr;
    setup_arch(&command_line);
    pr_notice("Kernel command line: %s\n", boot_command_line);
    arch_boot_stage_reached(BOOT_STAGE_ARCH);

    // TODO(interim): the start-up sequence ends here until the memory core,
    // the scheduler and the interrupt subsystems exist. The board is restarted
    // so that a boot under the emulator ends by itself.
    pr_notice("start_kernel: reached the end of early start-up, restarting\n");
    arch_boot_stage_reached(BOOT_STAGE_COMPLETE);
    machine_restart(nullptr);
}

}  // namespace orvek
