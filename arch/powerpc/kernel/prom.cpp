// The early device-tree scan: what start-up needs from the flattened tree
// before memory management exists.
#include <orvek/arch/cputable.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/setup.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/memblock.h>
#include <orvek/of_fdt.h>
#include <orvek/printk.h>
#include <orvek/start.h>
#include <orvek/string.h>

namespace orvek {

int boot_cpuid = -1;
phys_addr_t memstart_addr = ~phys_addr_t(0);
phys_addr_t first_memblock_size;

namespace {

__init int scan_model(unsigned long node, const char*, int depth, void*)
{
    if (depth != 0)
        return 0;
    int len = 0;
    const char* model = static_cast<const char*>(of_get_flat_dt_prop(node, "model", &len));
    if (model && len > 0)
        ppc_hw_desc_append("%s ", model);
    return 1;  // the root is all this scan reads
}

__init int scan_chosen(unsigned long, const char*, int depth, void* data)
{
    // The generic /chosen scan reads the tree itself; one call is enough.
    if (depth != 0)
        return 0;
    if (early_init_dt_scan_chosen(static_cast<char*>(data)) < 0)
        return 0;
    // TODO(interim): "orvek,memory-limit" is read with the memory limit.
    return 1;
}

__init int scan_cpus(unsigned long node, const char*, int, void* data)
{
    const char* type = static_cast<const char*>(of_get_flat_dt_prop(node, "device_type", nullptr));
    if (!type || strcmp(type, "cpu"))
        return 0;
    int len = 0;
    const u8* ids = static_cast<const u8*>(of_get_flat_dt_prop(node, "ibm,ppc-interrupt-server#s", &len));
    if (!ids)
        ids = static_cast<const u8*>(of_get_flat_dt_prop(node, "reg", &len));
    u32 boot_id = *static_cast<const u32*>(data);
    bool found = false;
    int nthreads = ids ? len / 4 : 0;
    for (int i = 0; i < nthreads && !found; ++i)
        found = get_unaligned_be32(ids + 4 * i) == boot_id;
    if (!found)
        return 0;
    boot_cpuid = 0;
    if (nthreads > 1)
        WARN(1, "nr_cpu_ids was not a multiple of threads_per_core, adjusted to %d\n", 1);
    u32 pvr;
    __asm__ __volatile__("mfpvr %0" : "=r"(pvr));
    // TODO(interim): logical PVRs and the CPU feature properties are applied
    // with the rest of the CPU identification.
    ppc_hw_desc_append("%s 0x%04lx ", cur_cpu_spec->cpu_name, static_cast<unsigned long>(pvr));
    return 0;
}

}  // namespace

__init void early_init_dt_add_memory_arch(u64 base, u64 size)
{
    if (base < 0x100000000ull && base < memstart_addr) {
        memstart_addr = phys_addr_t(base);
        first_memblock_size = phys_addr_t(size);
    }
    memblock_add(phys_addr_t(base), phys_addr_t(size));
}

// TODO(interim): the reservations, early options, memory limit and the move
// of the tree come with the boot-time allocator; this scan reads the model,
// /chosen, the memory ranges and the boot CPU.
__init void early_init_devtree(void* params)
{
    if (!early_init_dt_verify(params, phys_addr_t(reinterpret_cast<unsigned long>(params) - KERNELBASE)))
        panic("BUG: Failed verifying flat device tree, bad version?");

    of_scan_flat_dt(scan_model, nullptr);
    of_scan_flat_dt(scan_chosen, boot_command_line);
    if (!early_init_dt_scan_root())
        early_init_dt_scan_memory();
    static_key_initialized = true;

    u32 boot_id = fdt_boot_cpuid(initial_boot_params);
    of_scan_flat_dt(scan_cpus, &boot_id);
    if (boot_cpuid < 0) {
        printk("Failed to identify boot CPU !\n");
        BUG();
    }
}

}  // namespace orvek
