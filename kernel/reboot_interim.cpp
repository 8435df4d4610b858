// TODO(interim): the restart handler chain and the power-off call of the
// reboot code, the least that the architecture's restart and power-off paths
// need: no power-off handlers are registered yet, so powering off returns.
#include <orvek/notifier.h>
#include <orvek/reboot.h>

namespace orvek {

namespace {

ATOMIC_NOTIFIER_HEAD(restart_handler_list);

// The reboot mode handed to restart handlers: a cold reset.
constexpr unsigned long REBOOT_COLD = 0;

}  // namespace

[[gnu::weak]] int register_restart_handler(notifier_block* nb)
{
    return atomic_notifier_chain_register(&restart_handler_list, nb);
}

[[gnu::weak]] int unregister_restart_handler(notifier_block* nb)
{
    return atomic_notifier_chain_unregister(&restart_handler_list, nb);
}

[[gnu::weak]] void do_kernel_restart(char* cmd) { atomic_notifier_call_chain(&restart_handler_list, REBOOT_COLD, cmd); }

[[gnu::weak]] void do_kernel_power_off() {}

}  // namespace orvek
