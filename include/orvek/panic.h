// Taint flags, the panic settings and the panic notifier chain.
#pragma once

#include <orvek/bug.h>
#include <orvek/compiler.h>
#include <orvek/notifier.h>

namespace orvek {

// The lock-debugging mode of add_taint.
constexpr int LOCKDEP_STILL_OK = 0;
constexpr int LOCKDEP_NOW_UNRELIABLE = 1;

constexpr unsigned TAINT_PROPRIETARY_MODULE = 0;
constexpr unsigned TAINT_FORCED_MODULE = 1;
constexpr unsigned TAINT_CPU_OUT_OF_SPEC = 2;
constexpr unsigned TAINT_FORCED_RMMOD = 3;
constexpr unsigned TAINT_MACHINE_CHECK = 4;
constexpr unsigned TAINT_BAD_PAGE = 5;
constexpr unsigned TAINT_USER = 6;
constexpr unsigned TAINT_DIE = 7;
constexpr unsigned TAINT_OVERRIDDEN_ACPI_TABLE = 8;
// TAINT_WARN (9) is in bug.h.
constexpr unsigned TAINT_CRAP = 10;
constexpr unsigned TAINT_FIRMWARE_WORKAROUND = 11;
constexpr unsigned TAINT_OOT_MODULE = 12;
constexpr unsigned TAINT_UNSIGNED_MODULE = 13;
constexpr unsigned TAINT_SOFTLOCKUP = 14;
constexpr unsigned TAINT_LIVEPATCH = 15;
constexpr unsigned TAINT_AUX = 16;
constexpr unsigned TAINT_RANDSTRUCT = 17;
constexpr unsigned TAINT_TEST = 18;
constexpr unsigned TAINT_FLAGS_COUNT = 19;
constexpr unsigned long TAINT_FLAGS_MAX = (1ul << TAINT_FLAGS_COUNT) - 1;

struct taint_flag {
    char c_true;
    char c_false;
    bool module;
};

ORVEK_C_BEGIN
extern const taint_flag taint_flags[TAINT_FLAGS_COUNT];

extern int panic_timeout;
extern int panic_on_oops;
extern int panic_on_warn;
extern unsigned long panic_print;
extern int pause_on_oops;
extern bool crash_kexec_post_notifiers;
extern unsigned warn_limit;
extern unsigned long panic_on_taint;
extern bool panic_on_taint_nousertaint;
extern int panic_reboot_mode;
extern long (*panic_blink)(int state);
extern int panic_cpu;
extern atomic_notifier_head panic_notifier_list;

// lockdep_ok: LOCKDEP_STILL_OK, or LOCKDEP_NOW_UNRELIABLE to switch lock
// debugging off.
void add_taint(unsigned flag, int lockdep_ok);
bool test_taint(unsigned flag);
unsigned long get_taint();
// "Not tainted", or "Tainted: " and one letter per taint flag.
const char* print_tainted();
void check_panic_on_warn(const char* origin);
void nmi_panic(pt_regs* regs, const char* msg);
void oops_enter();
void oops_exit();
unsigned warn_count_read();

int oops_setup(char* s);
// Registers "warn_limit" under /proc/sys/kernel.
int kernel_panic_sysctls_init();
// Adds the read-only "warn_count" to /sys/kernel.
int kernel_panic_sysfs_init();
// Creates the write-only debugfs file "clear_warn_once".
int register_warn_debugfs();
int panic_on_taint_setup(char* s);
ORVEK_C_END

}  // namespace orvek
