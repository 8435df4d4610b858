// Bring-up of the simulated board. A test boots the kernel through the same
// start_kernel as the board: start_kernel runs on the boot task (init_task,
// on its own stack), and at the end of every stage it reports to
// arch_boot_stage_reached; once the stage the test asked for is reached, the
// reporting task (the boot task, or PID 1 for the stages after rest_init)
// switches back to the test's own task and host_boot returns. A later
// host_boot resumes that task where it stopped.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstdio>
#include <cstdlib>

#include <orvek/arch/page.h>
#include <orvek/arch/processor.h>
#include <orvek/byteorder.h>
#include <orvek/cred.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>
#include <orvek/libfdt.h>
#include <orvek/reboot.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/sched/signal.h>
#include <orvek/start.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/string.h>

#include "host_internal.h"

namespace orvek {

extern unsigned char init_thread_union[THREAD_SIZE];

namespace {

// The test's own task: the host thread that runs the test body once the boot
// task has its own stack. It runs on the host thread's stack; its task stack
// holds only the user frame area, for system calls made from the test.
alignas(16) unsigned char test_task_stack[THREAD_SIZE];
task_struct host_test_task = {
    .ti = {.preempt_count = 0, .local_flags = 0, .flags = 0},
    .state = 0,
    .stack = test_task_stack,
    .usage = {{1}},
    .flags = PF_KTHREAD,
    .pid = 0,
    .group_leader = &host_test_task,
    .objective_cred = &boot_cred,
    .subjective_cred = &boot_cred,
    .comm = "test",
    .signal = &init_signals,
    .sighand = &init_sighand,
    .pending = {.list = {&host_test_task.pending.list, &host_test_task.pending.list}, .signal = {}},
    .thread = {},
    .cpus_ptr = &host_test_task.cpus_mask,
    .cpus_mask = {{1ul}},
    .restart_block = {.fn = do_no_restart_syscall, .nanosleep = {}, .futex = {}},
    .pi_waiters = RB_ROOT_CACHED,
    .pi_state_list = {&host_test_task.pi_state_list, &host_test_task.pi_state_list},
    .futex_exit_mutex = __MUTEX_INITIALIZER(host_test_task.futex_exit_mutex),
};

const char* dtb_file;
void* dtb_address;
int stage_reached;
int stage_wanted;
bool restarted;
bool boot_started;
bool test_irqs_on;

host_mpic board_mpic;
host_uart16550 board_uart[2];

[[noreturn]] void boot_failure(const char* fmt, const char* arg)
{
    std::fprintf(stderr, "orvek: bring-up: ");
    std::fprintf(stderr, fmt, arg);
    std::fprintf(stderr, "\n");
    std::abort();
}

// The task that runs start-up where the test stopped it: the boot task until
// rest_init, PID 1 from there on.
task_struct* boot_resume_task = &init_task;

// What the test asked PID 1 to run where start-up stopped.
void (*run_request_fn)(void*);
void* run_request_arg;
bool run_requested;

// Hands the CPU back to the test; the reporting task resumes here on the
// next host_boot, or runs what host_run_in_kernel asked for and hands the
// CPU back again.
void return_to_test()
{
    for (;;) {
        bool boot_irqs_on = host_irqs_on;
        host_irqs_on = false;
        boot_resume_task = current;
        host_switch(boot_resume_task, &host_test_task);
        host_irqs_on = boot_irqs_on;
        if (!run_requested)
            return;
        run_requested = false;
        host_deliver_interrupts();
        if (run_request_fn)
            run_request_fn(run_request_arg);
        while (nr_running() > 1)
            yield();
    }
}

void boot_task_entry()
{
    start_kernel();
}

int boot_task_start(void*)
{
    // schedule_tail has enabled interrupts; start_kernel disables them first.
    boot_task_entry();
    return 0;
}

// The simulated boot loader: the device tree blob goes into RAM, after the
// image and in the first 64 MB, as the board's boot loader leaves it.
void load_device_tree()
{
    std::FILE* f = std::fopen(dtb_file, "rb");
    if (!f)
        boot_failure("cannot open the device tree blob %s", dtb_file);
    unsigned char header[8];
    if (std::fread(header, 1, 8, f) != 8)
        boot_failure("%s is too short for a device tree blob", dtb_file);
    u32 magic = u32(header[0]) << 24 | u32(header[1]) << 16 | u32(header[2]) << 8 | header[3];
    u32 size = u32(header[4]) << 24 | u32(header[5]) << 16 | u32(header[6]) << 8 | header[7];
    if (magic != 0xd00dfeed || size < 40 || size > (1u << 20))
        boot_failure("%s is not a device tree blob", dtb_file);
    const host_memory_map* map = host_get_memory_map();
    phys_addr_t at = (map->reserved[0].size + 0xfffff) & ~0xfffffu;  // 1 MB above the image
    dtb_address = __va(at);
    std::rewind(f);
    if (std::fread(dtb_address, 1, size, f) != size)
        boot_failure("cannot read %s", dtb_file);
    std::fclose(f);
    host_reserve_memory(at, (size + PAGE_SIZE - 1) & PAGE_MASK);
}

// The "bootargs" text of /chosen, as the board's boot loader hands the
// command line over, or none.
const char* chosen_bootargs(const void* fdt)
{
    if (fdt_check_header(fdt))
        return nullptr;
    int node = fdt_path_offset(fdt, "/chosen");
    int len = 0;
    const auto* value = node < 0 ? nullptr : static_cast<const char*>(fdt_getprop(fdt, node, "bootargs", &len));
    return value && len > 0 && !value[len - 1] ? value : nullptr;
}

}  // namespace

host_mpic* host_board_mpic() { return &board_mpic; }
host_uart16550* host_board_uart(unsigned index) { return index < 2 ? &board_uart[index] : nullptr; }

void host_board_init()
{
    if (host_mpic_init(&board_mpic, HOST_MPIC_BASE) ||
        host_uart16550_init(&board_uart[0], HOST_UART0_BASE, &board_mpic, HOST_UART0_IRQ) ||
        host_uart16550_init(&board_uart[1], HOST_UART1_BASE, &board_mpic, HOST_UART1_IRQ))
        boot_failure("%s", "cannot put the board's devices on the bus");
}

void setup_arch(char** cmdline)
{
    host_ram_init();
    if (dtb_file)
        load_device_tree();
    host_board_init();
    // The simulated board's memory map goes to the boot-time allocator, as the
    // board's early device-tree scan hands over its memory nodes.
    host_memory_layout();
    const char* args = dtb_address ? chosen_bootargs(dtb_address) : nullptr;
    if (args) {
        size_t n = strnlen(args, COMMAND_LINE_SIZE - 1);
        memcpy(boot_command_line, args, n);
        boot_command_line[n] = 0;
    }
    *cmdline = boot_command_line;
}

void arch_boot_stage_reached(int stage)
{
    stage_reached = stage;
    // Start-up run by a test without host_boot has no test task to return to.
    if (boot_started && stage >= stage_wanted)
        return_to_test();
}

void machine_restart(char*)
{
    restarted = true;
    std::fprintf(stderr, "orvek: the simulated board restarts\n");
    if (!boot_started)
        std::exit(0);
    // The restarting task is done for good; the test goes on.
    for (;;)
        return_to_test();
}

// Halting and powering off end the simulated board as a restart does; a
// power-off runs the kernel's power-off handlers first, as the board's does.
void machine_halt()
{
    restarted = true;
    std::fprintf(stderr, "orvek: the simulated board halts\n");
    if (!boot_started)
        std::exit(0);
    for (;;)
        return_to_test();
}

void machine_power_off()
{
    do_kernel_power_off();
    restarted = true;
    std::fprintf(stderr, "orvek: the simulated board powers off\n");
    if (!boot_started)
        std::exit(0);
    for (;;)
        return_to_test();
}

void host_boot(const char* dtb_path, int stage)
{
    if (restarted || stage <= stage_reached)
        return;
    stage_wanted = stage;
    if (!boot_started) {
        if (current != &init_task)
            boot_failure("%s", "host_boot must be called from the test's start, on the boot task");
        // The test's host thread becomes the test's own task; the boot task
        // gets its own stack and starts in start_kernel.
        *host_thread_of(&host_test_task) = *host_thread_of(&init_task);
        host_test_task.thread.page_dir = init_task.thread.page_dir;
        set_current(&host_test_task);
        init_task.stack = init_thread_union;
        arch_copy_kernel_thread(&init_task, boot_task_start, nullptr);
        dtb_file = dtb_path;
        boot_started = true;
    }
    test_irqs_on = host_irqs_on;
    host_irqs_on = false;
    host_switch(&host_test_task, boot_resume_task);
    host_irqs_on = true;
    host_deliver_interrupts();
}

void host_run_in_kernel(void (*fn)(void*), void* arg)
{
    if (!boot_started || restarted || boot_resume_task == &init_task)
        return;
    if (current != &host_test_task) {
        // Called from the kernel's side already (a test that runs as PID 1).
        if (fn)
            fn(arg);
        while (nr_running() > 1)
            yield();
        return;
    }
    run_request_fn = fn;
    run_request_arg = arg;
    run_requested = true;
    host_irqs_on = false;
    host_switch(&host_test_task, boot_resume_task);
    host_irqs_on = true;
    host_deliver_interrupts();
}

int host_boot_stage() { return stage_reached; }
bool host_machine_restarted() { return restarted; }
const void* host_dtb() { return dtb_address; }

}  // namespace orvek
