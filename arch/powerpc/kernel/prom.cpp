// The early device-tree scan: what start-up needs from the flattened tree
// before memory management exists (model, /chosen, memory, reservations,
// the boot CPU), and the early pass of the boot options.
#include <orvek/libfdt.h>

#include <orvek/arch/cputable.h>
#include <orvek/arch/reg_booke.h>
#include <orvek/arch/setup.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/cmdline.h>
#include <orvek/cpu.h>
#include <orvek/init.h>
#include <orvek/jump_label.h>
#include <orvek/kernel.h>
#include <orvek/memblock.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/start.h>
#include <orvek/string.h>

#include <cstdarg>

namespace orvek {

// Stays negative until early_init_dt_scan_cpus finds the boot CPU's node and sets it to 0;
// early_init_devtree stops with BUG() if it is still negative after that scan.
int boot_cpuid = -1;
// Starts at the highest address so that the first range registered is taken as the lowest.
// first_memblock_size is the size of that same range, so the two change together.
phys_addr_t memstart_addr = ~phys_addr_t(0);
phys_addr_t first_memblock_size;
// In bytes; 0 means no limit. The /chosen property sets it first and a "mem" option, parsed later,
// replaces that value.
u64 memory_limit;

namespace {

// The hardware id of the boot CPU, found by the scan of the CPU nodes.
u32 boot_cpu_hwid;

constexpr int HW_DESC_SIZE = 128;
char hw_desc[HW_DESC_SIZE];
size_t hw_desc_len;

constexpr u64 FOUR_GB = 0x100000000ull;
// The last address, not the size: a range is cut so that base + size still fits in 32 bits.
constexpr phys_addr_t PHYS_ADDR_MAX = 0xffffffffu;

// Holds only for addresses in the kernel's linear mapping, where KERNELBASE stands for physical
// address 0.
phys_addr_t virt_to_phys(const void* p)
{
    return phys_addr_t(reinterpret_cast<unsigned long>(p) - KERNELBASE);
}

// One row ties a bit of a feature property to the masks it controls. pabyte counts from the start
// of the section's data, after its two header bytes, and pabit counts from the most significant
// bit. With invert set, a clear bit turns the masks on.
struct ibm_feature {
    u32 cpu_features;
    u32 mmu_features;
    u32 cpu_user_ftrs;
    u32 cpu_user_ftrs2;
    unsigned char pabyte;
    unsigned char pabit;
    unsigned char invert;
};

// The fifth row, byte 1 and bit 2, tests mask 0x20 of data[1] and controls 0x20000000 in
// mmu_features. A row whose masks are all 0 changes nothing, whichever way its bit reads.
__initconst const ibm_feature ibm_pa_features[] = {
    {0, 0, 0x04000000, 0, 0, 0, 0},
    {0, 0, 0x08000000, 0, 0, 1, 0},
    {0, 0, 0, 0, 0, 3, 0},
    {0x00000100, 0, 0, 0, 0, 6, 0},
    {0, 0x20000000, 0, 0, 1, 2, 0},
    {0, 0, 0x00000002, 0, 5, 0, 0},
    {0, 0, 0, 0, 22, 0, 0},
    {0, 0, 0, 0, 64, 0, 0},
    {0, 0, 0, 0, 68, 5, 0},
};

__initconst const ibm_feature ibm_pi_features[] = {
    {0, 0x80000000, 0, 0, 0, 3, 0},
};

__init void scan_features(unsigned long node, const unsigned char* ftrs, unsigned long tablelen,
                          const ibm_feature* fp, unsigned long ft_size)
{
    // The first section of type 0: a length byte, a type byte, the data.
    while (tablelen > 0) {
        // A section needs its two header bytes and at least one byte after them.
        if (tablelen <= 2)
            return;
        unsigned long len = ftrs[0];
        // The length byte counts the data alone. With 6 bytes left and a length of 5 the section
        // would need 7, so the scan gives up and leaves the features as they were.
        if (tablelen < len + 2)
            return;
        if (ftrs[1] == 0)
            break;
        tablelen -= len + 2;
        ftrs += len + 2;
    }
    // The sections ended exactly at the end of the property and none had type 0.
    if (tablelen == 0)
        return;
    unsigned long len = ftrs[0];
    const unsigned char* data = ftrs + 2;
    for (unsigned long i = 0; i < ft_size; ++i, ++fp) {
        // A byte past the end of the section says nothing about its feature, so the current
        // setting stays instead of being cleared. A length of 24 covers the row for byte 22 but
        // skips those for 64 and 68.
        if (fp->pabyte >= len)
            continue;
        bool bit = (data[fp->pabyte] >> (7 - fp->pabit)) & 1;
        if (bit != bool(fp->invert)) {
            cur_cpu_spec->cpu_features |= fp->cpu_features;
            cur_cpu_spec->mmu_features |= fp->mmu_features;
            cur_cpu_spec->cpu_user_features |= fp->cpu_user_ftrs;
            cur_cpu_spec->cpu_user_features2 |= fp->cpu_user_ftrs2;
        } else {
            // A bit that reads as absent also removes features that cur_cpu_spec already had, so
            // this must run after the CPU has been identified.
            cur_cpu_spec->cpu_features &= ~fp->cpu_features;
            cur_cpu_spec->mmu_features &= ~fp->mmu_features;
            cur_cpu_spec->cpu_user_features &= ~fp->cpu_user_ftrs;
            cur_cpu_spec->cpu_user_features2 &= ~fp->cpu_user_ftrs2;
        }
    }
}

__init void check_cpu_features(unsigned long node, const char* name, const ibm_feature* fp,
                               unsigned long ft_size)
{
    int tablelen = 0;
    const auto* prop = static_cast<const unsigned char*>(of_get_flat_dt_prop(node, name, &tablelen));
    if (prop && tablelen > 0)
        scan_features(node, prop, static_cast<unsigned long>(tablelen), fp, ft_size);
}

__init int early_init_dt_scan_model(unsigned long node, const char*, int depth, void*)
{
    if (depth != 0)
        return 0;
    int len = 0;
    const char* model = static_cast<const char*>(of_get_flat_dt_prop(node, "model", &len));
    if (model && len > 0)
        ppc_hw_desc_append("%s ", model);
    return 1;  // the root is all this scan reads
}

__init int early_init_dt_scan_chosen_ppc(unsigned long, const char*, int depth, void* data)
{
    // The generic /chosen scan reads the tree itself; one call is enough.
    if (depth != 0)
        return 0;
    // Returning 0 only lets the walk go on, and the depth test turns away the deeper nodes, so
    // after a negative result the memory limit is not looked up either.
    if (early_init_dt_scan_chosen(static_cast<char*>(data)) < 0)
        return 0;
    int offset = fdt_path_offset(of_flat_tree, "/chosen");
    if (offset < 0)
        offset = fdt_path_offset(of_flat_tree, "/chosen@0");
    int len = 0;
    const void* limit = offset >= 0 ? fdt_getprop(of_flat_tree, offset, "orvek,memory-limit", &len) : nullptr;
    if (limit && len >= 4)
        memory_limit = get_unaligned_be32(limit);
    return 1;
}

__init int early_init_dt_scan_cpus(unsigned long node, const char*, int, void* data)
{
    const char* type = static_cast<const char*>(of_get_flat_dt_prop(node, "device_type", nullptr));
    if (!type || strcmp(type, "cpu"))
        return 0;
    int len = 0;
    const u8* ids = static_cast<const u8*>(of_get_flat_dt_prop(node, "ibm,ppc-interrupt-server#s", &len));
    // Either property holds one 4-byte id for each thread of the core; this second lookup also
    // replaces len.
    if (!ids)
        ids = static_cast<const u8*>(of_get_flat_dt_prop(node, "reg", &len));
    u32 boot_id = *static_cast<const u32*>(data);
    bool found = false;
    // A node without ids gets 0 threads and is never matched. Past the test of found, nthreads is
    // therefore at least 1 and the remainder below cannot divide by zero.
    int nthreads = ids ? len / 4 : 0;
    for (int i = 0; i < nthreads && !found; ++i)
        found = get_unaligned_be32(ids + 4 * i) == boot_id;
    if (!found)
        return 0;
    boot_cpuid = 0;
    boot_cpu_hwid = boot_id;
    // One CPU in this build: a core with more threads leaves the count at 1.
    if (1 % nthreads) {
        pr_warn("nr_cpu_ids was not a multiple of threads_per_core, adjusted to %d\n", 1);
        WARN_ON(1);
    }

    const void* version = of_get_flat_dt_prop(node, "cpu-version", &len);
    u32 logical_pvr = 0;
    // Only a value with 0x0f in its top byte counts as a logical version: 0x0f000005 passes,
    // 0x00800000 does not. The identification comes before the feature checks because those edit
    // cur_cpu_spec in place.
    if (version && len >= 4 && (get_unaligned_be32(version) & 0xff000000) == 0x0f000000) {
        logical_pvr = get_unaligned_be32(version);
        identify_cpu(0, logical_pvr);
    }
    check_cpu_features(node, "ibm,pa-features", ibm_pa_features, ARRAY_SIZE(ibm_pa_features));
    check_cpu_features(node, "ibm,pi-features", ibm_pi_features, ARRAY_SIZE(ibm_pi_features));

    ppc_hw_desc_append("%s 0x%04lx ", cur_cpu_spec->cpu_name, static_cast<unsigned long>(ppc_read_pvr()));
    if (logical_pvr)
        ppc_hw_desc_append("0x%04x ", logical_pvr);
    return 0;
}

__init void reserve_reserved_ranges()
{
    int len = 0;
    const u8* p = static_cast<const u8*>(fdt_getprop(of_flat_tree, 0, "reserved-ranges", &len));
    // An entry is a 64-bit base and a 64-bit size, big-endian, whose low words lie at offsets 4
    // and 12. A partial entry at the end is ignored: a length of 40 gives two entries.
    for (int i = 0; p && i + 16 <= len; i += 16) {
        u32 base = get_unaligned_be32(p + i + 4);
        u32 size = get_unaligned_be32(p + i + 12);
        if (size)
            memblock_reserve(base, size);
    }
}

__init void reserve_initrd()
{
    if (!phys_initrd_size)
        return;
    // Rounded outwards to whole pages, so that nothing else is allocated in the image's first or
    // last page. With 4 KiB pages, start 0x1234 and size 0x1000 reserve 0x1000 up to 0x3000.
    phys_addr_t start = phys_initrd_start & ~phys_addr_t(PAGE_SIZE - 1);
    phys_addr_t end = (phys_initrd_start + phys_initrd_size + PAGE_SIZE - 1) & ~phys_addr_t(PAGE_SIZE - 1);
    memblock_reserve(start, end - start);
}

// The old reservation map: 32-bit pairs (base, size), ended by a size of 0,
// recognised by a first 64-bit entry that does not fit in 32 bits.
__init void reserve_old_style_map()
{
    const auto* blob = static_cast<const u8*>(of_flat_tree);
    const u8* rsv = blob + get_unaligned_be32(blob + 16);
    // The word at offset 16 of the header is the map's offset. An old pair (0x01000000, 0x2000)
    // reads here as 0x0100000000002000 and is recognised; a 64-bit entry with an address below 4
    // GB has a high word of 0 and is left alone.
    u64 first = u64(get_unaligned_be32(rsv)) << 32 | get_unaligned_be32(rsv + 4);
    if (first <= 0xffffffffull)
        return;
    u32 total = fdt_totalsize(of_flat_tree);
    // The tree's total size bounds the walk if no pair with size 0 ends it.
    for (u32 at = get_unaligned_be32(blob + 16); at + 8 <= total; at += 8) {
        u32 base = get_unaligned_be32(blob + at), size = get_unaligned_be32(blob + at + 4);
        if (!size)
            break;
        memblock_reserve(base, size);
    }
}

__init bool tree_needs_moving()
{
    phys_addr_t start = of_flat_tree_phys;
    // Kept in 64 bits so that a tree ending at the top of the 32-bit range does not wrap to a low
    // address.
    u64 end = u64(start) + fdt_totalsize(of_flat_tree);
    if (memory_limit && memory_limit < FOUR_GB && end > memory_limit)
        return true;
    if (!memblock_is_memory(phys_addr_t(end - 1)))
        return true;
    if (phys_initrd_size) {
        u64 rd_start = phys_initrd_start & ~u64(PAGE_SIZE - 1);
        u64 rd_end = (u64(phys_initrd_start) + phys_initrd_size + PAGE_SIZE - 1) & ~u64(PAGE_SIZE - 1);
        // Both ranges exclude their end, so a tree that ends exactly where the initrd's first page
        // begins does not overlap it. The initrd is rounded to pages as in reserve_initrd.
        if (start < rd_end && end > rd_start)
            return true;
    }
    return false;
}

// Runs after the reservations and the memory limit, so that the new copy lands neither on reserved
// memory nor on memory that the limit removed.
__init void move_device_tree()
{
    if (!tree_needs_moving())
        return;
    size_t size = fdt_totalsize(of_flat_tree);
    void* p = memblock_alloc(size, PAGE_SIZE);
    if (!p)
        panic("Failed to allocate %lu bytes to move device tree\n", static_cast<unsigned long>(size));
    memcpy(p, of_flat_tree, size);
    // The virtual and physical addresses must change together; later reads of the tree, such as
    // the boot CPU's id, go to the copy.
    of_flat_tree = p;
    of_flat_tree_phys = virt_to_phys(p);
    pr_debug("Moved device tree to 0x%p\n", p);
}

__init int early_parse_mem(char* p)
{
    if (!p)
        return 1;
    // Rounded up to a whole page: "mem=64M" gives 0x4000000, and with 4 KiB pages "mem=1000" gives
    // 4096.
    memory_limit = ALIGN(memparse(p, &p), PAGE_SIZE);
    pr_debug("memory limit = 0x%llx\n", static_cast<unsigned long long>(memory_limit));
    return 0;
}

}  // namespace

early_param("mem", early_parse_mem);

void ppc_hw_desc_append(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // vscnprintf returns the characters stored, not those wanted. The length therefore stops at
    // 127, at least one byte remains for the terminator, and text that does not fit is cut off.
    hw_desc_len += size_t(vscnprintf(hw_desc + hw_desc_len, HW_DESC_SIZE - hw_desc_len, fmt, ap));
    va_end(ap);
}

const char* ppc_hw_desc_text() { return hw_desc; }

// One CPU: whatever the CPU number, the id names it when its low 32 bits are
// the boot CPU's, as the tree's header gives it.
bool arch_match_cpu_phys_id(int, u64 phys_id) { return u32(phys_id) == boot_cpu_hwid; }

int of_get_ibm_chip_id(device_node* np)
{
    if (!np)
        return -1;
    // The walk drops the reference of each node it leaves; keep the caller's.
    of_node_get(np);
    for (; np; np = of_get_next_parent(np)) {
        u32 chip_id;
        if (!of_property_read_u32(np, "ibm,chip-id", &chip_id)) {
            // The loop holds one reference, on the current node. It is dropped here on a match;
            // when the parents run out, the walk has already dropped the last one.
            of_node_put(np);
            return int(chip_id);
        }
    }
    return -1;
}

int cpu_to_chip_id(int cpu)
{
    device_node* np = of_get_cpu_node(cpu, nullptr);
    if (!np)
        return -1;
    // The search takes its own reference, so the one from of_get_cpu_node is still held and is
    // dropped afterwards. A missing node and a missing id both give -1.
    int ret = of_get_ibm_chip_id(np);
    of_node_put(np);
    return ret;
}

// Physical addresses are 32 bits wide here: memory at or above 4 GB cannot
// be reached and is left out, and a range that crosses 4 GB is cut there,
// so that no range wraps onto low addresses.
__init void early_init_dt_add_memory_arch(u64 base, u64 size)
{
    if (base >= FOUR_GB)
        return;
    // Base 0xc0000000 with size 0x80000000 is cut to size 0x3fffffff. The base is below 4 GB here,
    // so the subtraction cannot go negative.
    size = min(size, u64(PHYS_ADDR_MAX) - base);
    if (base < memstart_addr) {
        memstart_addr = phys_addr_t(base);
        first_memblock_size = phys_addr_t(size);
    }
    memblock_add(phys_addr_t(base), phys_addr_t(size));
}

// The order matters: the scans register memory and find the options, the options may set the
// limit, the reservations precede the first allocation, and the CPU scan reads the tree at its
// final place.
__init void early_init_devtree(void* params)
{
    if (!early_init_dt_verify(params, virt_to_phys(params)))
        panic("BUG: Failed verifying flat device tree, bad version?");

    of_scan_flat_dt(early_init_dt_scan_model, nullptr);
    of_scan_flat_dt(early_init_dt_scan_chosen_ppc, boot_command_line);
    early_init_dt_scan_root();
    early_init_dt_scan_memory();

    // Set before the options are parsed, so that their handlers run with static keys marked ready.
    static_key_initialized = true;
    parse_early_param();

    if (memory_limit && memory_limit < FOUR_GB && first_memblock_size > memory_limit)
        first_memblock_size = phys_addr_t(memory_limit);
    setup_initial_memory_limit(memstart_addr, first_memblock_size);

    memblock_reserve(0, virt_to_phys(_end));
    early_init_fdt_reserve_self();
    early_init_fdt_scan_reserved_mem();
    reserve_reserved_ranges();
    reserve_initrd();
    reserve_old_style_map();

    // A limit beyond what 32-bit physical addresses reach cuts nothing.
    u64 limit = memory_limit ? memory_limit : u64(memblock_phys_mem_size());
    // With no limit given, the total memory size stands in and nothing is cut. The clamp comes
    // before the cast because a limit of exactly 4 GB would otherwise become 0 in 32 bits.
    memblock_enforce_memory_limit(phys_addr_t(min(ALIGN(limit, u64(PAGE_SIZE)), u64(PHYS_ADDR_MAX))));
    memblock_allow_resize();
    memblock_dump_all();

    move_device_tree();

    // The header gives a hardware id, not a CPU number; the scan compares it with the ids in each
    // CPU node.
    u32 boot_id = fdt_boot_cpuid(of_flat_tree);
    of_scan_flat_dt(early_init_dt_scan_cpus, &boot_id);
    if (boot_cpuid < 0) {
        printk("Failed to identify boot CPU !\n");
        BUG();
    }
}

}  // namespace orvek
