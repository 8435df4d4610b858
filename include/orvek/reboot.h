// Restarting, halting and powering off the machine: the reboot system call,
// the in-kernel sequences, the reboot notifiers and the sys-off handlers
// through which drivers prepare for and perform the transitions.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct notifier_block;
struct atomic_notifier_head;
struct blocking_notifier_head;
struct device;
struct pt_regs;

// The reboot system call's magic numbers and commands.
constexpr u32 REBOOT_MAGIC1 = 0xfee1dead;
constexpr u32 REBOOT_MAGIC2 = 0x28121969;
constexpr u32 REBOOT_MAGIC2A = 0x05121996;
constexpr u32 REBOOT_MAGIC2B = 0x16041998;
constexpr u32 REBOOT_MAGIC2C = 0x20112000;
constexpr u32 REBOOT_CMD_RESTART = 0x01234567;
constexpr u32 REBOOT_CMD_HALT = 0xcdef0123;
constexpr u32 REBOOT_CMD_CAD_ON = 0x89abcdef;
constexpr u32 REBOOT_CMD_CAD_OFF = 0x00000000;
constexpr u32 REBOOT_CMD_POWER_OFF = 0x4321fedc;
constexpr u32 REBOOT_CMD_RESTART2 = 0xa1b2c3d4;

// Reboot-notifier events.
constexpr unsigned long SYS_DOWN = 1;  // restart
constexpr unsigned long SYS_RESTART = SYS_DOWN;
constexpr unsigned long SYS_HALT = 2;
constexpr unsigned long SYS_POWER_OFF = 3;

// Reboot modes, passed to restart handlers.
enum reboot_mode : int {
    REBOOT_UNDEFINED = -1,
    REBOOT_COLD = 0,
    REBOOT_WARM = 1,
    REBOOT_HARD = 2,
    REBOOT_SOFT = 3,
    REBOOT_GPIO = 4,
};

// Sys-off handler modes and priorities.
enum sys_off_mode : int {
    SYS_OFF_MODE_POWER_OFF_PREPARE = 0,  // blocking, after device shutdown
    SYS_OFF_MODE_POWER_OFF = 1,          // atomic, the platform's power-off
    SYS_OFF_MODE_RESTART_PREPARE = 2,    // blocking, after device shutdown
    SYS_OFF_MODE_RESTART = 3,            // atomic, the platform's restart
};
constexpr int SYS_OFF_PRIO_PLATFORM = -256;
constexpr int SYS_OFF_PRIO_DEFAULT = 0;
constexpr int SYS_OFF_PRIO_LOW = -128;
constexpr int SYS_OFF_PRIO_HIGH = 192;
constexpr int SYS_OFF_PRIO_FIRMWARE = 224;

// What a sys-off callback is given.
struct sys_off_data {
    int mode;
    void* cb_data;
    const char* cmd;  // restart only, else null
    device* dev;      // always null here
};
static_assert(sizeof(sys_off_data) == 16);

struct sys_off_handler;

ORVEK_C_BEGIN
// The platform's final steps; restart and power-off call back into
// do_kernel_restart and do_kernel_power_off.
[[noreturn]] void machine_restart(char* cmd);
[[noreturn]] void machine_halt();
[[noreturn]] void machine_power_off();
// Prints the halt message and stops with interrupts off.
[[noreturn]] void machine_hang();

extern int reboot_mode;
extern int reboot_cpu;
// The legacy power-off hook, null when none.
extern void (*pm_power_off)();
// The PID that receives the Ctrl-Alt-Del signal.
extern struct pid* cad_pid;
// The ctrl-alt-del setting: stored only.
extern int C_A_D;
// The power-off command of orderly_poweroff (256 bytes).
extern char poweroff_cmd[256];

// The transitions; none returns.
[[noreturn]] void kernel_restart(char* cmd);
[[noreturn]] void kernel_halt();
[[noreturn]] void kernel_power_off();
// Registers the SysRq power-off key 'o' (a subsystem initcall).
int pm_sysrq_init();
// A restart without notifiers or device shutdown.
void emergency_restart();
// Run the restart and power-off handler chains (for the platform).
void do_kernel_restart(char* cmd);
void do_kernel_power_off();
bool kernel_can_power_off();

// The chains the two pairs below join: the reboot notifiers, told of every
// transition before it starts, and the restart handlers, which restart the
// machine in priority order.
extern blocking_notifier_head reboot_notifier_list;
extern atomic_notifier_head restart_handler_list;

int register_reboot_notifier(notifier_block* nb);
int unregister_reboot_notifier(notifier_block* nb);
int devm_register_reboot_notifier(device* dev, notifier_block* nb);
int register_restart_handler(notifier_block* nb);
int unregister_restart_handler(notifier_block* nb);

// A handler record, or an error pointer (-EBUSY, -ENOMEM, -EINVAL or the
// registration's error). Priority -256 uses the one platform slot.
sys_off_handler* register_sys_off_handler(int mode, int priority, int (*callback)(sys_off_data* data),
                                          void* cb_data);
void unregister_sys_off_handler(sys_off_handler* handler);
int devm_register_sys_off_handler(device* dev, int mode, int priority, int (*callback)(sys_off_data* data),
                                  void* cb_data);
int devm_register_power_off_handler(device* dev, int (*callback)(sys_off_data* data), void* cb_data);
int devm_register_restart_handler(device* dev, int (*callback)(sys_off_data* data), void* cb_data);
int register_platform_power_off(void (*power_off)());
void unregister_platform_power_off(void (*power_off)());

// Run the power-off command (or "/sbin/reboot") from a work item, falling
// back to the forced transition as described at each.
int orderly_poweroff(bool force);
void orderly_reboot();
void hw_protection_shutdown(const char* reason, int ms_until_forced);

// The "reboot=" boot option: mode letters, "panic_" items and a CPU number.
int reboot_setup(char* str);

long sys_reboot(pt_regs* regs);
long __do_sys_reboot(int magic1, int magic2, unsigned int cmd, void __user* arg);
ORVEK_C_END

}  // namespace orvek
