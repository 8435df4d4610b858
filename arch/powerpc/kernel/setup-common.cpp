// The architecture step of start-up: the device tree, the board record, the
// early console and the command line.
#include <orvek/arch/cputable.h>
#include <orvek/arch/machdep.h>
#include <orvek/arch/setup.h>
#include <orvek/legacy_serial.h>
#include <orvek/memblock.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/printk.h>
#include <orvek/start.h>

namespace orvek {

machine_desc ppc_md;
const machine_desc* machine_id;
int dcache_bsize;
int icache_bsize;

namespace {

// The build's constant masks of possible and always-present CPU features.
constexpr unsigned long CPU_FTRS_POSSIBLE = 0x10010108;
constexpr unsigned long CPU_FTRS_ALWAYS = 0x10010108;

// Chooses the first board record whose compatible string the tree's root
// matches and whose probe, if any, accepts the board.
__init void probe_machine()
{
    const auto* words = reinterpret_cast<const unsigned long*>(&ppc_md);
    for (unsigned i = 0; i < sizeof ppc_md / sizeof *words; ++i) {
        if (words[i])
            pr_err("Entry %d in ppc_md non empty before machine probe !\n", i);
    }
    for (machine_id = __start_orvek_machine_desc; machine_id < __stop_orvek_machine_desc; ++machine_id) {
        if (machine_id->compatible && !of_machine_is_compatible(machine_id->compatible))
            continue;
        ppc_md = *machine_id;
        if (ppc_md.probe && !ppc_md.probe())
            continue;
        return;
    }
    pr_err("No suitable machine description found !\n");
    for (;;)
        ;
}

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

}  // namespace

// TODO(interim): the initrd, panic and power-save set-up, the memory
// topology, the exception stacks and paging come with the subsystems that own
// them; this finds the board and the console and reports what it found.
__init void setup_arch(char** cmdline_p)
{
    *cmdline_p = boot_command_line;
    unflatten_device_tree();
    dcache_bsize = int(cur_cpu_spec->dcache_bsize);  // initialize_cache_info
    icache_bsize = int(cur_cpu_spec->icache_bsize);
    probe_machine();

    ppc_hw_desc_append("%s", ppc_md.name);
    pr_info("Hardware name: %s\n", ppc_hw_desc_text());

    find_legacy_serial_ports();
    register_early_udbg_console();
    print_system_info();

    if (ppc_md.setup_arch)
        ppc_md.setup_arch();
}

}  // namespace orvek
