// Start-up entry points and state shared between the boot code and the rest of
// the kernel.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

// Who built the image, as the version banner and /proc/version print it:
// the build defines it for the banner; elsewhere this default stands.
#ifndef ORVEK_BUILD_HOST
#define ORVEK_BUILD_HOST "orvek@build"
#endif

namespace orvek {

struct fs_type;

constexpr int COMMAND_LINE_SIZE = 2048;

// 0 while booting, 1 once the scheduler runs, 2 while init memory is freed,
// 3 when running.
enum system_states : int {
    SYSTEM_BOOTING = 0,
    SYSTEM_SCHEDULING = 1,
    SYSTEM_FREEING_INITMEM = 2,
    SYSTEM_RUNNING = 3,
    SYSTEM_HALT = 4,
    SYSTEM_POWER_OFF = 5,
    SYSTEM_RESTART = 6,
};

// The stages of start_kernel, in the order they complete. Each stage of the
// start-up sequence adds its enumerator here, before BOOT_STAGE_COMPLETE.
enum boot_stage : int {
    BOOT_STAGE_ARCH = 1,        // setup_arch: memory map, device tree, command line
    BOOT_STAGE_OPTIONS = 2,     // the command line is parsed and split for init
    BOOT_STAGE_EARLY_CORE = 3,  // the core services before interrupts are enabled
    BOOT_STAGE_LATE_CORE = 4,   // the services after the console (end of start_kernel)
    BOOT_STAGE_WORKQUEUE = 5,   // PID 1 has brought the first workqueue workers up
    BOOT_STAGE_INITCALLS = 6,   // the initcall levels have run
    BOOT_STAGE_COMPLETE = 100,  // the whole sequence has run
};

// The argument and environment vectors of the first user program: 32 entries
// from the command line after the defaults, and always a null pointer last.
constexpr int MAX_INIT_ARGS = 32;
constexpr int MAX_INIT_ENVS = 32;

ORVEK_C_BEGIN
extern int system_state;
extern const char* init_arg_vector[MAX_INIT_ARGS + 2];
extern const char* init_env_vector[MAX_INIT_ENVS + 2];
extern char* initramfs_init_path;
extern char* requested_init_path;
// Set when the command line overflowed a vector: "init" or "env", and the
// word that did not fit. start_kernel panics once the console works.
extern const char* deferred_panic_kind;
extern const char* deferred_panic_param;
extern char* kept_command_line;
extern size_t kept_command_line_len;
extern char* work_command_line;
extern int reset_devices;
extern bool ro_protection_enabled;
extern bool initcall_debug;
extern bool early_boot_irqs_disabled;
extern char boot_command_line[COMMAND_LINE_SIZE];
extern const char orvek_banner[];

[[noreturn]] void start_kernel();
// The architecture's start-up work: finds the board, its console and the
// command line to use.
void setup_arch(char** cmdline);
// Called by start_kernel at the end of every stage. The board runs there the
// boot self-tests of its self-test image that the command line names (the
// product image has none); the host test platform uses it to stop start-up
// at the level a test asks for and to resume it later.
void arch_boot_stage_reached(int stage);

// The early pass of the boot options over a copy of the boot command line;
// runs once (the early device-tree scan calls it first).
void parse_early_param();
void parse_early_options(char* cmdline);
int do_early_param(char* param, char* val, const char* doing, void* arg);
// The handlers of the main pass, of the words after "--" and of the per-level
// passes.
int unknown_bootoption(char* param, char* val, const char* doing, void* arg);
int set_init_arg(char* param, char* val, const char* doing, void* arg);
int ignore_unknown_bootoption(char* param, char* val, const char* doing, void* arg);
// Undoes the name=value split of the parameter parser.
void repair_env_string(char* param, char* val);

// Initcalls: one init function with the blacklist and debug timing (-1 when
// blacklisted); the levels run by kernel_init.
int do_one_initcall(int (*fn)());
bool initcall_blacklisted(int (*fn)());
void do_initcalls();
void do_pre_smp_initcalls();

[[noreturn]] void rest_init();
void arch_call_rest_init();
int kernel_init(void* unused);
void kernel_init_freeable();
int run_init_process(const char* init_filename);
int try_to_run_init_process(const char* init_filename);
void console_on_rootfs();
ORVEK_C_END

ORVEK_C_BEGIN
// The architecture's steps of start-up: time and the delay loop, text
// patching, and the freeing and protection of init memory.
void time_init();
void calibrate_delay();
void poking_init();
void free_initmem();
void mark_rodata_ro();
void arch_post_acpi_subsys_init();

// The initramfs and the root file system: the wait for the unpacking, and
// the mount of the root.
void wait_for_initramfs();
void prepare_namespace();
// Chooses what the initial root file system, the type "rootfs", is made of;
// called by the mount start-up before it mounts that type.
void init_rootfs();
extern fs_type rootfs_fs_type;
// Whether rootfs is a tmpfs (else a ramfs), as init_rootfs decided.
extern bool rootfs_is_tmpfs;
// The initrd's kernel addresses (0 without one), whether start-up may let it
// overlap used memory, and its physical start and size.
extern unsigned long initrd_start, initrd_end;
extern int initrd_below_start_ok;
extern phys_addr_t phys_initrd_start;
extern unsigned long phys_initrd_size;
// Set by the board's boot self-checks for the word "initramfs_bench": the
// initrd's unpacking is then timed against a memcpy of its length.
extern bool initramfs_bench_requested;
// Takes an initrd found by the early device-tree scan when it lies in the
// kernel's address range (the root device becomes the first RAM disk), else
// forgets it; called by setup_arch.
void check_for_initrd();
// The root device number (major in the upper 12 bits, minor in the lower 20;
// 0: none yet). Flash partitions and volumes named "rootfs" set it while it
// is still 0.
extern dev_t root_dev_number;
ORVEK_C_END

}  // namespace orvek
