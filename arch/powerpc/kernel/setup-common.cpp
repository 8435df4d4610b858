// The architecture step of start-up: the device tree, the board record, the
// early console, the system information, the exception-level stacks and the
// speculation options; and the architecture's init functions.
#include <orvek/delay.h>
#include <orvek/export.h>
#include <orvek/mmzone.h>
#include <orvek/arch/code_patching.h>
#include <orvek/arch/cputable.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/mmu.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/setup.h>
#include <orvek/bug.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/legacy_serial.h>
#include <orvek/memblock.h>
#include <orvek/notifier.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/printk.h>
#include <orvek/start.h>
#include <orvek/cpu.h>
#include <orvek/debugfs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/panic.h>
#include <orvek/proc_fs.h>
#include <orvek/string_helpers.h>
#include <orvek/traps.h>

namespace orvek {

// Start-up state passed between the steps below. setup_arch fills the cache sizes, loops_per_jiffy
// and high_memory; the parameter handlers set the two opt-out flags that setup_barrier_nospec and
// setup_spectre_v2 read; arch_kdebugfs_init sets the directory the device initcalls use.
ORVEK_C_BEGIN
int dcache_bsize;
int icache_bsize;
unsigned long loops_per_jiffy;
void* high_memory;
dentry* arch_debugfs_dir;
bool no_nospec;
bool no_spectrev2;

// The debug level's stack of the boot CPU (the interrupt code holds the
// others).
void* dbgirq_ctx;

ORVEK_C_END

namespace {

// The build's constant masks of possible and always-present CPU features.
constexpr unsigned long CPU_FTRS_POSSIBLE = 0x10010108;
// Equal to the possible mask, so the build leaves no feature bit to vary between CPUs.
constexpr unsigned long CPU_FTRS_ALWAYS = 0x10010108;
constexpr int STACK_SIZE = 8192;
constexpr int PANIC_PRIO_FIRST = 0x7fffffff;
// The lowest int, written as a subtraction because 0x80000000 does not fit a signed int:
// -2147483647 - 1 = -2147483648.
constexpr int PANIC_PRIO_LAST = -0x7fffffff - 1;

__init void print_system_info()
{
    static constexpr char dashes[] = "-----------------------------------------------------";
    pr_info("%s\n", dashes);
    pr_info("phys_mem_size     = 0x%llx\n", static_cast<unsigned long long>(memblock_phys_mem_size()));
    pr_info("dcache_bsize      = 0x%x\n", dcache_bsize);
    pr_info("icache_bsize      = 0x%x\n", icache_bsize);
    pr_info("cpu_features      = 0x%016lx\n", static_cast<unsigned long>(cur_cpu_spec->cpu_features));
    pr_info("  possible        = 0x%016lx\n", CPU_FTRS_POSSIBLE);
    pr_info("  always          = 0x%016lx\n", CPU_FTRS_ALWAYS);
    pr_info("cpu_user_features = 0x%08x 0x%08x\n", cur_cpu_spec->cpu_user_features,
            cur_cpu_spec->cpu_user_features2);
    pr_info("mmu_features      = 0x%08x\n", cur_cpu_spec->mmu_features);
    pr_info("%s\n", dashes);
}

int ppc_panic_fadump_handler(notifier_block*, unsigned long, void*)
{
    // Interrupts off for good; the rest of the panic runs on.
    local_irq_disable();  // MSR[EE] directly: there is no soft mask
    return 0;
}

// Calls the hook without a null check, which holds because setup_panic registers this handler only
// when the board has one.
int ppc_panic_platform_handler(notifier_block*, unsigned long, void* ptr)
{
    ppc_md.panic_notify(static_cast<char*>(ptr));
    return 0;
}

// The two priorities are the ends of the int range, so interrupts go off ahead of the other
// handlers and the board's hook comes after them.
notifier_block ppc_fadump_block = {.notifier_call = ppc_panic_fadump_handler, .priority = PANIC_PRIO_FIRST};
notifier_block ppc_panic_block = {.notifier_call = ppc_panic_platform_handler, .priority = PANIC_PRIO_LAST};

// Needs ppc_md filled in by the board probe; run earlier, it would miss the board's panic hook.
__init void setup_panic()
{
    atomic_notifier_chain_register(&panic_notifier_list, &ppc_fadump_block);
    if (ppc_md.panic_notify)
        atomic_notifier_chain_register(&panic_notifier_list, &ppc_panic_block);
}

// Never returns null: a failed allocation panics, so the callers store the result unchecked.
__init void* alloc_stack()
{
    // The size is also the alignment, so each stack starts on an 8 KiB boundary and clearing the
    // low 13 bits of an address inside it gives its base.
    void* p = memblock_alloc(STACK_SIZE, STACK_SIZE);
    if (!p)
        panic("cannot allocate %d bytes for stack at %pS\n", STACK_SIZE, __builtin_return_address(0));
    return p;
}

__init void irqstack_early_init()
{
    softirq_ctx = alloc_stack();
    hardirq_ctx = alloc_stack();
}

// Each level has its own stack because one can interrupt another, and a shared stack would be
// overwritten.
__init void exc_lvl_early_init()
{
    critirq_ctx = alloc_stack();
    dbgirq_ctx = alloc_stack();
    mcheckirq_ctx = alloc_stack();
}

// An opt-out returns before anything is touched, leaving both the flag and the patch sites as they
// were.
__init void setup_barrier_nospec()
{
    if (no_nospec || cpu_mitigations_off())
        return;
    u64 want = SEC_FTR_FAVOUR_SECURITY | SEC_FTR_BNDS_CHK_SPEC_BAR;
    // Both bits are required: with just one set, the masked value is non-zero but differs from
    // want, and the barrier is off.
    barrier_nospec_enabled = (powerpc_security_features & want) == want;
    do_barrier_nospec_fixups(barrier_nospec_enabled);
}

// Code is patched on the opt-out path only; otherwise the sites stay as built and the flag alone
// is set.
__init void setup_spectre_v2()
{
    if (no_spectrev2 || cpu_mitigations_off())
        do_btb_flush_fixups();
    else
        btb_flush_enabled = true;
}

__init int handle_nospectre_v1(char*)
{
    no_nospec = true;
    return 0;
}

__init int handle_nospectre_v2(char*)
{
    no_spectrev2 = true;
    return 0;
}

// A __setup handler returns 1 for an option it has consumed, whereas the early_param handlers
// above return 0 for success. The value is ignored.
__init int ppc_setup_l2cr(char*) { return 1; }
__init int ppc_setup_l3cr(char*) { return 1; }

}  // namespace

early_param("nospectre_v2", handle_nospectre_v2);
early_param("nospectre_v1", handle_nospectre_v1);
__setup("l3cr=", ppc_setup_l3cr);
__setup("l2cr=", ppc_setup_l2cr);

// The order matters: the device tree is unflattened before the board probe, and the probe comes
// before every use of ppc_md.
__init void setup_arch(char** cmdline_p)
{
    *cmdline_p = boot_command_line;
    loops_per_jiffy = 5000000;
    unflatten_device_tree();
    dcache_bsize = int(cur_cpu_spec->dcache_bsize);  // initialize_cache_info
    icache_bsize = int(cur_cpu_spec->icache_bsize);
    check_for_initrd();

    if (!probe_machine_in(__start_orvek_machine_desc, __stop_orvek_machine_desc)) {
        pr_err("No suitable machine description found !\n");
        for (;;)
            ;
    }
    ppc_hw_desc_append("%s", ppc_md.name);
    dump_stack_set_arch_desc("%s", ppc_hw_desc_text());
    pr_info("Hardware name: %s\n", ppc_hw_desc_text());

    setup_panic();
    ppc_md.power_save = e500_idle;  // setup_power_save

    find_legacy_serial_ports();
    register_early_udbg_console();

    mem_topology_setup();
    // All RAM is low memory: the highest frame is the end of the linear map.
    max_mapnr = lowmem_end_frame;
    // The first address past the linear map. With lowmem_end_frame 0x10000, the shift gives
    // 0x10000000, so this is KERNELBASE plus 256 MiB.
    high_memory = reinterpret_cast<void*>(KERNELBASE + (lowmem_end_frame << 12));

    print_system_info();

    setup_initial_init_mm(reinterpret_cast<void*>(KERNELBASE), _etext, _edata, _end);
    init_mm.cpu_mask |= 1;  // the boot CPU runs the kernel's address space

    irqstack_early_init();
    exc_lvl_early_init();
    initmem_init();

    if (ppc_md.setup_arch)
        ppc_md.setup_arch();

    // Both steps run after the board's hook, so they see powerpc_security_features as the hook
    // leaves it.
    setup_barrier_nospec();
    setup_spectre_v2();

    paging_init();
    mmu_context_init();
}

// --- Init functions of the architecture --------------------------------------

namespace {

__init int proc_ppc64_create()
{
    proc_dir_entry* root = proc_mkdir("powerpc", nullptr);
    if (!root)
        return 1;
    // The rtas entries appear only when the device tree has that node. The link sits in the proc
    // root, and its target is relative to it.
    if (of_find_node_by_path("/rtas")) {
        proc_mkdir("rtas", root);
        proc_symlink("rtas", nullptr, "powerpc/rtas");
    }
    return 0;
}
core_initcall(proc_ppc64_create);

__init int arch_kdebugfs_init()
{
    arch_debugfs_dir = debugfs_create_dir("powerpc", nullptr);
    return 0;
}
// Runs at an earlier initcall level than the two device initcalls below, which would otherwise
// pass a null parent and put their files in the debugfs root.
arch_initcall(arch_kdebugfs_init);

__init int ppc_init()
{
    // Clears the progress display.
    if (ppc_md.progress)
        ppc_md.progress("             ", 0xffff);
    if (ppc_md.platform_init)
        ppc_md.platform_init();
    return 0;
}
arch_initcall(ppc_init);

__init int security_feature_debugfs_init()
{
    // Takes the variable's address, so a read shows the current mask; mode 0400 gives the owner
    // read access only.
    debugfs_create_x64("security_features", 0400, arch_debugfs_dir, &powerpc_security_features);
    return 0;
}
device_initcall(security_feature_debugfs_init);

__init int barrier_nospec_debugfs_init()
{
    // The unsafe form leaves out debugfs's own guard against removal during use, so that is left
    // to the file operations.
    debugfs_create_file_unsafe("barrier_nospec", 0600, arch_debugfs_dir, nullptr, &fops_barrier_nospec);
    return 0;
}
device_initcall(barrier_nospec_debugfs_init);

}  // namespace

// The board has no step after the subsystem initcalls.
void arch_post_acpi_subsys_init() {}

// What loadable modules may bind to here.
EXPORT_SYMBOL(arch_debugfs_dir);

}  // namespace orvek
