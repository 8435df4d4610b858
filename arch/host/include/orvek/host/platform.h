// The simulated board as tests drive it: RAM and its memory map, virtual time,
// interrupt lines, user address spaces, system calls from tests, the device
// bus and bring-up. None of this exists on the board.
#pragma once

#include <orvek/arch/pgtable.h>
#include <orvek/arch/ptrace.h>
#include <orvek/syscalls.h>
#include <orvek/types.h>

namespace orvek {

struct task_struct;

// ---- RAM ------------------------------------------------------------------

// The RAM size of the simulated board, 128 MB unless a test executable sets
// another with ORVEK_HOST_RAM_SIZE(bytes) at file scope in one of its sources,
// or asks with ORVEK_HOST_RAM_BEYOND_IMAGE(bytes) for that much RAM beside
// its own image (which the RAM holds at its start), whatever the image's size.
extern unsigned long host_ram_size;
extern unsigned long host_ram_beyond_image;
#define ORVEK_HOST_RAM_SIZE(bytes)             \
    namespace orvek {                          \
    unsigned long host_ram_size = (bytes);     \
    }
#define ORVEK_HOST_RAM_BEYOND_IMAGE(bytes)         \
    namespace orvek {                              \
    unsigned long host_ram_beyond_image = (bytes); \
    }

struct host_memory_range {
    phys_addr_t base;
    phys_addr_t size;
};

// The board's memory map: the RAM, and the ranges in it that are taken before
// the boot-time allocator runs (the test executable's own image, which is
// linked at 0xc0000000 as the board's image is; the device tree; pages handed
// to test helpers).
struct host_memory_map {
    host_memory_range memory[1];
    unsigned nr_memory;
    host_memory_range reserved[4];
    unsigned nr_reserved;
};

// Maps RAM at 0xc0000000 (done before main; idempotent).
void host_ram_init();
// The board's memory map as its boot loader gives it; setup_arch hands it to
// the boot-time allocator, and test helpers read it.
const host_memory_map* host_get_memory_map();
// A zeroed page of RAM for test helpers (page tables and user pages): from
// the page allocator once it owns RAM, before that from the top of RAM,
// reserved in the memory map.
void* host_alloc_page();

// The process protection that the page-attribute changes of module_set_memory
// leave on a page of the kernel window: whether a kernel write to it is
// allowed (the no-fault copies ask), and the forgetting of that change when
// the page's kernel mapping changes (a fresh mapping is read/write again).
bool host_kernel_page_writable(unsigned long addr);
void host_kernel_page_prot_reset(unsigned long addr);

// ---- Time and interrupts --------------------------------------------------

// Advances virtual time, delivering each interrupt at the time it falls due
// when interrupts are enabled (otherwise it stays pending until they are).
// Returns the new timebase.
u64 host_time_advance(u64 ticks);
u64 host_time_advance_ns(u64 ns);

// A timed event of a device model, run at virtual time `when` (a timebase
// value) with interrupts disabled.
struct host_event {
    u64 when;
    void (*fn)(host_event* ev);
    host_event* next;
    bool queued;
};
void host_event_schedule(host_event* ev, u64 when);
void host_event_cancel(host_event* ev);

// The core's external-interrupt input, driven by the interrupt controller
// model: while asserted and interrupts are enabled, do_IRQ runs.
void host_set_external_interrupt(bool asserted);
// For tests: while set, probe is called at every point where interrupts
// become enabled (in that context, interrupts on, before pending sources
// are taken), so a test can raise an interrupt at a chosen one. Null
// clears it.
void host_set_irq_enable_probe(void (*probe)());

// The interrupt controller a test wires to the core's external-interrupt
// input. The simulated board probes no board record, so no init_IRQ picks a
// controller: get_irq names the pending source (0 for none), the board's own
// mpic_get_irq for a test that runs the board's MPIC driver or a test's model
// of a controller; handle_irq, when set, takes the place of the interrupt
// core's generic_handle_irq for a test of its own. Both null: every external
// interrupt is spurious.
struct host_irq_hooks {
    unsigned (*get_irq)();
    void (*handle_irq)(unsigned virq);
};
extern host_irq_hooks host_irq;

struct host_irq_stats {
    unsigned timer_event_count;  // decrementer interrupts that ran the event handler
    unsigned timer_other_count;  // decrementer interrupts that only re-armed it
    unsigned external_count;     // external interrupts taken
    unsigned spurious_count;     // external interrupts with nothing to handle
};
extern host_irq_stats host_irq_counts;

// ---- User memory ----------------------------------------------------------

// Page tables built by hand, for tests of the user-access rules (each entry
// with the protection bits the test chooses) and for tests that only need
// user memory at a chosen address, without a memory descriptor or areas. A
// fault on such a directory is not resolved, unless it is the running
// task's own address space, whose faults go to the memory-mapping layer.
// host_pgdir_alloc returns the kernel address of a zeroed page directory;
// host_user_map maps zeroed pages over [addr, addr + size) in it with the
// given PTE protection bits (present is added), allocating page tables as
// needed; host_user_pte finds an entry (null when its table is absent);
// host_pgdir_free gives a directory that host_user_map filled, its tables and
// the pages mapped in it back to the page allocator (pages taken before the
// allocator owned RAM stay reserved), after flushing it from the TLB; no task
// runs on it any more.
unsigned long host_pgdir_alloc();
int host_user_map(unsigned long page_dir, unsigned long addr, unsigned long size, pte_t prot);
pte_t* host_user_pte(unsigned long page_dir, unsigned long addr);
void host_pgdir_free(unsigned long page_dir);

// The user-access window (<orvek/arch/user_access.h>): whether it is open,
// and how many times it was opened since start-up, by an operation's
// user_read_access_begin or by a copy primitive called with it closed.
struct host_user_window_state {
    bool open;
    unsigned long opens;
};
extern host_user_window_state host_user_window;

// ---- System calls from tests ----------------------------------------------

// A test's own system-call table (NR_syscalls entries, null for a number
// without a handler, which answers -ENOSYS) stands in for the kernel's while
// it is set; null selects the kernel's table.
extern const syscall_fn_t* host_syscall_table;

// Makes system call nr with up to six arguments on the current task as if its
// user program had executed `sc`: the frame at the top of the task's kernel
// stack is filled in as the entry does, the call goes through the board's
// dispatch and exit path (result conversion, pending work), and the result
// is returned as user space decodes it: the value, or minus the error number.
long host_syscall(unsigned long nr, unsigned long a0 = 0, unsigned long a1 = 0, unsigned long a2 = 0,
                  unsigned long a3 = 0, unsigned long a4 = 0, unsigned long a5 = 0);
// The current task's user frame (where host_syscall left its registers).
pt_regs* host_user_frame(task_struct* t);

// ---- Threads for programs without start-up ---------------------------------

// A new kernel thread that runs fn(arg) and then exits, for a test or
// benchmark program that runs no start-up sequence (the task caches are made
// at the first call); not yet started: it runs once woken with
// wake_up_new_task, and is released at its exit, reaped by nobody's wait.
// Null when memory runs out.
task_struct* host_test_thread_create(int (*fn)(void*), void* arg, const char* name);

// ---- Chip identity ----------------------------------------------------------

// What the processor version and system version registers read
// (fsl_read_pvr, fsl_read_svr).
extern u32 host_cpu_pvr;
extern u32 host_cpu_svr;
// What the machine-check address register reads (fsl_read_mcar).
extern u32 host_cpu_mcar;

// The name the oops header gives the board (arch_machine_name): "" by
// default, as for a board record without a name; null, as before a board
// record is matched.
extern const char* host_machine_name;

// ---- Random seed ------------------------------------------------------------

// The board's random-seed source as a test models it (the board record's
// hook): fills the first long and returns true, or returns false when it has
// nothing to give. Null (the default, as on every board): no source, and
// arch_get_random_seed_longs supplies nothing.
extern bool (*host_random_seed)(unsigned long* v);

// ---- Device bus -----------------------------------------------------------

// A register-level model of a device: called for every access through an
// ioremap-ped address inside its physical range, with the offset from its
// base. Values are register values as the board's big-endian accessors see
// them.
struct host_mmio_ops {
    u32 (*read)(void* dev, u32 offset, unsigned size);
    void (*write)(void* dev, u32 offset, unsigned size, u32 value);
};
// 0, or -EBUSY when the range overlaps a registered model, -ENOSPC when the
// bus is full.
int host_mmio_register(phys_addr_t base, u32 size, const host_mmio_ops* ops, void* dev);
void host_mmio_unregister(phys_addr_t base);

// The board's I/O-port space as a test models it: each access returns false
// for a port that does not answer. Null: there is no port space.
struct host_port_ops {
    bool (*read)(unsigned long port, u8* val);
    bool (*write)(unsigned long port, u8 val);
};
extern const host_port_ops* host_port_space;

// The simulated board's PCI I/O window (without the board's host-controller
// code): CPU addresses host_pci_io_phys .. + host_pci_io_size - 1 are ports
// 0 .. host_pci_io_size - 1 for the device tree's address translation. A
// size of 0 (the default) means no window.
extern phys_addr_t host_pci_io_phys;
extern u32 host_pci_io_size;

// ---- Bring-up -------------------------------------------------------------

// Boots the kernel through start_kernel, on the boot task and its own stack,
// until the end of `stage` (a boot_stage), and returns to the caller; a later
// call with a higher stage resumes start-up where it stopped. The device tree
// blob is read from dtb_path on the first call. The caller then runs as the
// test's own task, with interrupts enabled.
void host_boot(const char* dtb_path, int stage);
// Once start-up has passed rest_init: PID 1, stopped at its stage, calls
// fn(arg) as itself (fn may sleep, which lets the other tasks and the idle
// loop run, and virtual time advance), then yields until no other task is
// runnable, and returns to the test. A null fn only lets the runnable tasks
// run. Before rest_init nothing but the boot task exists and this returns at
// once. Called from a kernel task, it runs fn in place and then lets the
// other runnable tasks run.
void host_run_in_kernel(void (*fn)(void* arg), void* arg);
inline void host_run_tasks() { host_run_in_kernel(nullptr, nullptr); }
// The last stage start_kernel completed (0 before boot).
int host_boot_stage();
// True once start_kernel has restarted the machine.
bool host_machine_restarted();
// The device tree blob as the simulated boot loader placed it in RAM.
const void* host_dtb();

}  // namespace orvek
