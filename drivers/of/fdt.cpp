// The flattened device tree: header check, the early single-fact readers and
// the chosen-node scan, the flat address translator, and unflattening into
// the live tree.
#define pr_fmt(fmt) "OF: fdt: " fmt

#include <orvek/libfdt.h>

#include "of_private.h"

#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/crc.h>
#include <orvek/ctype.h>
#include <orvek/earlycon.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kobject.h>
#include <orvek/kernel.h>
#include <orvek/memblock.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/page_layout.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

void* of_flat_tree;
phys_addr_t of_flat_tree_phys;
u32 of_flat_tree_crc;
int of_flat_root_addr_cells = 1;
int of_flat_root_size_cells = 1;
int of_chosen_offset = -1;

namespace {

DEFINE_MUTEX(of_unflatten_mutex);

u32 blob_crc(const void* blob) { return crc32_be(~0u, static_cast<const u8*>(blob), fdt_totalsize(blob)); }

// A property's value as a text (zero-terminated within its length), or null.
const char* fdt_string_prop(const void* blob, int node, const char* name)
{
    int len;
    const char* s = static_cast<const char*>(fdt_getprop(blob, node, name, &len));
    return s && len > 0 && strnlen(s, size_t(len)) < size_t(len) ? s : nullptr;
}

// One pass over the structure block's tags: every tag and property value
// lies inside the block, the nodes nest, and the block ends with its end
// tag. The tree's readers step from tag to tag by the lengths the block
// gives, in int arithmetic; a property length past the block's end makes
// that arithmetic overflow, or step backwards (or onto the same tag) and
// send every later walk round the same tags for ever. The lengths are
// checked here in unsigned arithmetic, before any reader uses them.
bool structure_walks(const void* blob)
{
    const auto* base = static_cast<const u8*>(blob) + fdt_off_dt_struct(blob);
    size_t size = fdt_version(blob) >= 17 ? fdt_size_dt_struct(blob) : fdt_totalsize(blob) - fdt_off_dt_struct(blob);
    size_t off = 0;
    int depth = 0;
    for (;;) {
        if (off > size || size - off < sizeof(fdt32_t))
            return false;
        u32 tag = get_unaligned_be32(base + off);
        off += sizeof(fdt32_t);
        switch (tag) {
        case FDT_BEGIN_NODE: {
            const void* nul = memchr(base + off, '\0', size - off);
            if (!nul)
                return false;
            off = size_t(static_cast<const u8*>(nul) - base) + 1;
            depth++;
            break;
        }
        case FDT_END_NODE:
            if (--depth < 0)
                return false;
            break;
        case FDT_PROP: {
            if (size - off < 2 * sizeof(fdt32_t))
                return false;
            u32 len = get_unaligned_be32(base + off);
            off += 2 * sizeof(fdt32_t);
            // Before version 16 a value of 8 bytes or more starts on an
            // 8-byte boundary.
            if (fdt_version(blob) < 0x10 && len >= 8 && off % 8)
                off += 4;
            if (off > size || len > size - off)
                return false;
            off += len;
            break;
        }
        case FDT_NOP:
            break;
        case FDT_END:
            return depth == 0;
        default:
            return false;
        }
        off = (off + 3) & ~size_t(3);
    }
}

// The header's own checks, the alignment the format gives the structure
// block (the tree's tags and cells are read as whole 32-bit words, so a
// blob whose structure block is off a word boundary is refused, not
// misread), and a structure block that can be walked.
bool blob_usable(const void* blob)
{
    if (fdt_check_header(blob) != 0)
        return false;
    if ((reinterpret_cast<uintptr_t>(blob) + fdt_off_dt_struct(blob)) % sizeof(fdt32_t) != 0)
        return false;
    return structure_walks(blob);
}

}  // namespace

bool early_init_dt_verify(void* params, phys_addr_t phys)
{
    if (!params || !blob_usable(params))
        return false;
    of_flat_tree = params;
    of_flat_tree_phys = phys;
    of_flat_tree_crc = blob_crc(params);
    of_chosen_offset = -1;
    return true;
}

// --- Single facts of the flat tree -----------------------------------------------

int of_scan_flat_dt(int (*it)(unsigned long node, const char* uname, int depth, void* data), void* data)
{
    const void* blob = of_flat_tree;
    if (!blob)
        return 0;
    int depth = -1;
    int rc = 0;
    for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0 && !rc;
         offset = fdt_next_node(blob, offset, &depth)) {
        const char* name = fdt_get_name(blob, offset, nullptr);
        rc = it(unsigned(offset), name ? name : "", depth, data);
    }
    return rc;
}

int of_scan_flat_dt_subnodes(unsigned long parent, int (*it)(unsigned long node, const char* uname, void* data),
                             void* data)
{
    const void* blob = of_flat_tree;
    int node;
    fdt_for_each_subnode(node, blob, int(parent)) {
        const char* name = fdt_get_name(blob, node, nullptr);
        int rc = it(unsigned(node), name ? name : "", data);
        if (rc)
            return rc;
    }
    return 0;
}

int of_get_flat_dt_subnode_by_name(unsigned long node, const char* uname)
{
    return fdt_subnode_offset(of_flat_tree, int(node), uname);
}

unsigned long of_get_flat_dt_root() { return 0; }

const void* of_get_flat_dt_prop(unsigned long node, const char* name, int* size)
{
    return fdt_getprop(of_flat_tree, int(node), name, size);
}

u32 of_get_flat_dt_phandle(unsigned long node) { return fdt_get_phandle(of_flat_tree, int(node)); }

int of_fdt_is_compatible(const void* blob, unsigned long node, const char* compat)
{
    int len;
    const char* cp = static_cast<const char*>(fdt_getprop(blob, int(node), "compatible", &len));
    if (!cp)
        return 0;
    for (int score = 1; len > 0; score++) {
        size_t l = strnlen(cp, size_t(len));
        if (l == size_t(len))
            return 0;  // a last string without its terminator
        if (!strcasecmp(cp, compat))
            return score;
        cp += l + 1;
        len -= int(l + 1);
    }
    return 0;
}

int of_flat_dt_is_compatible(unsigned long node, const char* compat)
{
    return of_fdt_is_compatible(of_flat_tree, node, compat);
}

bool of_fdt_device_is_available(const void* blob, unsigned long node)
{
    int len;
    const char* status = static_cast<const char*>(fdt_getprop(blob, int(node), "status", &len));
    if (!status)
        return true;
    return len > 0 && strnlen(status, size_t(len)) < size_t(len) && (!strcmp(status, "ok") || !strcmp(status, "okay"));
}

u32 fdt_boot_cpuid(const void* params) { return fdt_boot_cpuid_phys(params); }

const char* of_flat_dt_get_machine_name()
{
    const char* name = fdt_string_prop(of_flat_tree, 0, "model");
    return name ? name : fdt_string_prop(of_flat_tree, 0, "compatible");
}

const void* of_flat_dt_match_machine(const void* default_match,
                                     const void* (*get_next_compat)(const char* const** compat))
{
    const void* best_data = nullptr;
    unsigned int best_score = ~1u;
    const void* data;
    const char* const* compat;
    while ((data = get_next_compat(&compat))) {
        unsigned int score = ~1u;
        for (; compat && *compat; compat++) {
            unsigned int s = unsigned(of_fdt_is_compatible(of_flat_tree, 0, *compat));
            if (s > 0 && s < score)
                score = s;
        }
        if (score < best_score) {
            best_data = data;
            best_score = score;
        }
    }
    if (!best_data)
        best_data = default_match;
    if (!best_data) {
        pr_err("\n unrecognized device tree list:\n[ ");
        int size;
        const char* prop = static_cast<const char*>(fdt_getprop(of_flat_tree, 0, "compatible", &size));
        while (prop && size > 0) {
            size_t l = strnlen(prop, size_t(size));
            if (l == size_t(size))
                break;
            printk("'%s' ", prop);
            size -= int(l + 1);
            prop += l + 1;
        }
        printk("]\n\n");
        return nullptr;
    }
    pr_info("Machine model: %s\n", of_flat_dt_get_machine_name());
    return best_data;
}

void of_fdt_limit_memory(int limit)
{
    void* blob = of_flat_tree;
    int root = fdt_path_offset(blob, "/");
    if (root < 0 || limit < 0)
        return;
    int len;
    const void* p = fdt_getprop(blob, root, "#address-cells", &len);
    u32 addr_cells = p && len >= 4 ? get_unaligned_be32(p) : 1;
    p = fdt_getprop(blob, root, "#size-cells", &len);
    u32 size_cells = p && len >= 4 ? get_unaligned_be32(p) : 1;
    int memory = fdt_path_offset(blob, "/memory");
    if (memory < 0)
        return;
    const void* val = fdt_getprop(blob, memory, "reg", &len);
    u64 cell_size = 4 * (u64(addr_cells) + size_cells);
    if (val && u64(len) > u64(limit) * cell_size) {
        len = int(u64(limit) * cell_size);
        pr_debug("Limiting number of entries to %d\n", limit);
        if (fdt_setprop(blob, memory, "reg", val, len) == 0)
            of_flat_tree_crc = blob_crc(blob);
    }
}

// --- The chosen node -------------------------------------------------------------

namespace {

// The initrd's bounds, one number of any cell count each.
void early_init_dt_check_for_initrd(const void* blob, int node)
{
    int len;
    const void* prop = fdt_getprop(blob, node, "orvek,initrd-start", &len);
    if (!prop)
        return;
    u64 start = of_read_number(prop, len / 4);
    prop = fdt_getprop(blob, node, "orvek,initrd-end", &len);
    if (!prop)
        return;
    u64 end = of_read_number(prop, len / 4);
    if (start > end)
        return;
    initrd_start = static_cast<unsigned long>(start) + PAGE_OFFSET;
    initrd_end = static_cast<unsigned long>(end) + PAGE_OFFSET;
    initrd_below_start_ok = 1;
    phys_initrd_start = phys_addr_t(start);
    phys_initrd_size = static_cast<unsigned long>(end - start);
    pr_debug("initrd_start=0x%llx  initrd_end=0x%llx\n", static_cast<unsigned long long>(start),
             static_cast<unsigned long long>(end));
}

int chosen_node_offset(const void* blob)
{
    int offset = fdt_path_offset(blob, "/chosen");
    if (offset < 0)
        offset = fdt_path_offset(blob, "/chosen@0");
    return offset;
}

// Copies at most count - 1 bytes of a text of at most len bytes, and a zero.
void copy_text(char* dst, const char* src, size_t len, size_t count)
{
    if (!count)
        return;
    size_t n = strnlen(src, min(len, count - 1));
    memcpy(dst, src, n);
    dst[n] = '\0';
}

}  // namespace

int early_init_dt_scan_chosen_stdout()
{
    const void* blob = of_flat_tree;
    int node = blob ? chosen_node_offset(blob) : -1;
    if (node < 0)
        return -ENOENT;
    int len;
    const char* path = static_cast<const char*>(fdt_getprop(blob, node, "stdout-path", &len));
    if (!path)
        path = static_cast<const char*>(fdt_getprop(blob, node, "orvek,stdout-path", &len));
    if (!path || len <= 0 || !path[0])
        return -ENOENT;
    // The path ends at the first ':' (or at the value's end); what follows
    // the ':' is the options text.
    int plen = int(strnlen(path, size_t(len)));
    const char* options = nullptr;
    if (const char* colon = static_cast<const char*>(memchr(path, ':', size_t(plen)))) {
        options = colon + 1;
        plen = int(colon - path);
    }
    int offset = fdt_path_offset_namelen(blob, path, plen);
    if (offset < 0) {
        pr_warn("earlycon: stdout-path %.*s not found\n", plen, path);
        return 0;
    }
    for (size_t i = 0; i < early_console_table_size; ++i) {
        const early_console_entry* entry = &early_console_table[i];
        if (!entry->compatible[0] || fdt_node_check_compatible(blob, offset, entry->compatible))
            continue;
        int ret = of_setup_earlycon(entry, static_cast<unsigned long>(offset), options);
        if (ret == 0 || ret == -EALREADY)
            return 0;
    }
    return -ENODEV;
}

int early_init_dt_scan_chosen(char* cmdline)
{
    void* blob = of_flat_tree;
    int node = blob ? chosen_node_offset(blob) : -1;
    if (node >= 0) {
        of_chosen_offset = node;
        early_init_dt_check_for_initrd(blob, node);

        // The seed goes to the random generator and leaves the tree, so
        // that nothing can read it later; the tree's checksum follows.
        int len;
        const void* seed = fdt_getprop(blob, node, "rng-seed", &len);
        if (seed && len > 0) {
            add_bootloader_randomness(seed, size_t(len));
            fdt_nop_property(blob, node, "rng-seed");
            of_flat_tree_crc = blob_crc(blob);
        }

        // Each counts only with a value; the copy ends with a zero within
        // COMMAND_LINE_SIZE bytes whether or not the value has one.
        const char* p = static_cast<const char*>(fdt_getprop(blob, node, "bootargs", &len));
        if (p && len > 0)
            copy_text(cmdline, p, size_t(len), min<size_t>(size_t(len), COMMAND_LINE_SIZE));
        p = static_cast<const char*>(fdt_getprop(blob, node, "bootargs-append", &len));
        if (p && len > 0) {
            size_t cur = strlen(cmdline);
            size_t total = min<size_t>(cur + size_t(len), COMMAND_LINE_SIZE);
            copy_text(cmdline + cur, p, size_t(len), total - cur);
        }
        p = static_cast<const char*>(fdt_getprop(blob, node, "bootargs-override", &len));
        if (p && len > 0)
            copy_text(cmdline, p, size_t(len), min<size_t>(size_t(len), COMMAND_LINE_SIZE));
    }
    if (!cmdline[0])
        strscpy(cmdline, CONFIG_CMDLINE, COMMAND_LINE_SIZE);
    pr_debug("Command line is: %s\n", cmdline);
    return 0;
}

void early_init_dt_check_for_usable_mem_range()
{
    const void* blob = of_flat_tree;
    if (!blob || of_chosen_offset < 0)
        return;
    int len;
    const be32* prop = static_cast<const be32*>(fdt_getprop(blob, of_chosen_offset, "orvek,usable-memory-range", &len));
    int entry = 4 * (of_flat_root_addr_cells + of_flat_root_size_cells);
    if (!prop || entry <= 0 || len % entry || len / entry > 2 || len <= 0)
        return;
    phys_addr_t cap_base = 0, cap_size = 0;
    for (int i = 0; i < len / entry; i++) {
        phys_addr_t base = phys_addr_t(dt_mem_next_cell(of_flat_root_addr_cells, &prop));
        phys_addr_t size = phys_addr_t(dt_mem_next_cell(of_flat_root_size_cells, &prop));
        pr_debug("cap_mem_regions[%d]: base=%pa, size=%pa\n", i, &base, &size);
        if (i == 0) {
            cap_base = base;
            cap_size = size;
            memblock_cap_memory_range(cap_base, cap_size);
        } else if (size) {
            memblock_add(base, size);
        }
    }
}

void early_init_dt_scan_nodes()
{
    early_init_dt_scan_root();
    early_init_dt_scan_chosen(boot_command_line);
    early_init_dt_scan_memory();
    early_init_dt_check_for_usable_mem_range();
}

bool early_init_dt_scan(void* params, phys_addr_t phys)
{
    if (!early_init_dt_verify(params, phys))
        return false;
    early_init_dt_scan_nodes();
    return true;
}

// --- Flat address translation ----------------------------------------------------

namespace {

constexpr int FDT_MAX_ADDR_CELLS = 4;
constexpr u64 FDT_BAD_ADDR = ~0ull;

bool cells_valid(int na, int ns) { return na > 0 && na <= FDT_MAX_ADDR_CELLS && ns > 0; }

void bus_counts(const void* blob, int parent, int* na, int* ns)
{
    int len;
    const void* p = fdt_getprop(blob, parent, "#address-cells", &len);
    *na = p && len >= 4 ? int(get_unaligned_be32(p)) : of_flat_root_addr_cells;
    p = fdt_getprop(blob, parent, "#size-cells", &len);
    *ns = p && len >= 4 ? int(get_unaligned_be32(p)) : of_flat_root_size_cells;
}

u64 addr_number(const u32* addr, int na)
{
    u64 r = 0;
    for (int i = 0; i < na; i++)
        r = (r << 32) | addr[i];
    return r;
}

// Adds a 64-bit number to the last two cells of an address of na cells. The
// cells are numbers in the processor's order, not device-tree cells.
void addr_add(u32* addr, u64 v, int na)
{
    u64 a = addr_number(addr + na - 2, 2) + v;
    addr[na - 2] = u32(a >> 32);
    addr[na - 1] = u32(a);
}

u64 cells_number(const be32* p, int n)
{
    u64 r = 0;
    for (int i = 0; i < n; i++)
        r = (r << 32) | be32_to_cpu(p[i]);
    return r;
}

}  // namespace

u64 of_flat_dt_translate_address(unsigned long node)
{
    const void* blob = of_flat_tree;
    int offset = int(node);
    int len;
    const be32* reg = static_cast<const be32*>(fdt_getprop(blob, offset, "reg", &len));
    if (!reg) {
        pr_err("warning: device tree node '%s' has no address.\n", fdt_get_name(blob, offset, nullptr));
        return FDT_BAD_ADDR;
    }
    int parent = fdt_parent_offset(blob, offset);
    if (parent < 0)
        return FDT_BAD_ADDR;
    int na, ns;
    bus_counts(blob, parent, &na, &ns);
    if (!cells_valid(na, ns)) {
        pr_err("Bad cell count for %s\n", fdt_get_name(blob, offset, nullptr));
        return FDT_BAD_ADDR;
    }
    if (len < 4 * na)
        return FDT_BAD_ADDR;
    // Addresses are kept with at least two cells, the top ones zero.
    u32 addr[FDT_MAX_ADDR_CELLS + 2] = {};
    int width = max(na, 2);
    for (int i = 0; i < na; i++)
        addr[width - na + i] = be32_to_cpu(reg[i]);
    for (;;) {
        offset = parent;
        parent = fdt_parent_offset(blob, offset);
        if (parent < 0)
            return addr_number(addr, width);
        int pna, pns;
        bus_counts(blob, parent, &pna, &pns);
        if (!cells_valid(pna, pns)) {
            pr_err("Bad cell count for %s\n", fdt_get_name(blob, offset, nullptr));
            return FDT_BAD_ADDR;
        }
        int rlen;
        const be32* ranges = static_cast<const be32*>(fdt_getprop(blob, offset, "ranges", &rlen));
        if (!ranges)
            return FDT_BAD_ADDR;
        u64 offset_in = 0;
        u32 next[FDT_MAX_ADDR_CELLS + 2] = {};
        int next_width = max(pna, 2);
        if (rlen == 0) {
            // One to one: the whole address is the offset.
            offset_in = addr_number(addr, width);
        } else {
            int rone = na + pna + ns;
            bool found = false;
            u64 a = addr_number(addr, width);
            for (int at = 0; (rlen / 4 - at) >= rone; at += rone) {
                u64 cp = cells_number(ranges + at, na);
                u64 s = cells_number(ranges + at + na + pna, ns);
                if (cp <= a && a - cp < s) {
                    offset_in = a - cp;
                    for (int i = 0; i < pna; i++)
                        next[next_width - pna + i] = be32_to_cpu(ranges[at + na + i]);
                    found = true;
                    break;
                }
            }
            if (!found)
                return FDT_BAD_ADDR;
        }
        memcpy(addr, next, sizeof addr);
        width = next_width;
        addr_add(addr, offset_in, width);
        na = pna;
        ns = pns;
    }
}

// --- Unflattening ----------------------------------------------------------------

namespace {

// Nodes this deep or deeper do not fit the table of parents.
constexpr int FDT_MAX_DEPTH = 64;

// Reserves size bytes at *mem, aligned; the counting pass starts at 0.
void* unflatten_dt_alloc(uintptr_t* mem, size_t size, size_t align)
{
    *mem = ALIGN(*mem, uintptr_t(align));
    void* res = reinterpret_cast<void*>(*mem);
    *mem += size;
    return res;
}

void populate_properties(const void* blob, int offset, uintptr_t* mem, device_node* np, const char* nodename,
                         bool dryrun)
{
    // The counting pass reserves from address 0 and never touches a record.
    property** pprev = dryrun ? nullptr : &np->properties;
    bool has_name = false;
    for (int cur = fdt_first_property_offset(blob, offset); cur >= 0; cur = fdt_next_property_offset(blob, cur)) {
        const char* pname;
        int sz;
        const void* val = fdt_getprop_by_offset(blob, cur, &pname, &sz);
        if (!val) {
            pr_warn("Cannot locate property at 0x%x\n", cur);
            continue;
        }
        if (!pname) {
            pr_warn("Cannot find property name at 0x%x\n", cur);
            continue;
        }
        if (!strcmp(pname, "name"))
            has_name = true;
        auto* pp = static_cast<property*>(unflatten_dt_alloc(mem, sizeof(property), alignof(property)));
        if (dryrun)
            continue;
        // The first phandle met counts; "ibm,phandle" always wins.
        if (sz >= 4 && (!strcmp(pname, "phandle") || !strcmp(pname, "orvek,phandle")) && !np->phandle)
            np->phandle = get_unaligned_be32(val);
        if (sz >= 4 && !strcmp(pname, "ibm,phandle"))
            np->phandle = get_unaligned_be32(val);
        pp->name = pname;
        pp->length = sz;
        pp->value = val;
        *pprev = pp;
        pprev = &pp->next;
    }

    // Without a "name" property the node gets one: its name after the last
    // '/' and before the unit address.
    if (!has_name) {
        const char* ps = nodename;
        for (const char* p = nodename; *p; p++)
            if (*p == '/')
                ps = p + 1;
        const char* pa = strchr(ps, '@');
        if (!pa)
            pa = ps + strlen(ps);
        size_t len = size_t(pa - ps) + 1;
        auto* pp = static_cast<property*>(unflatten_dt_alloc(mem, sizeof(property) + len, alignof(property)));
        if (!dryrun) {
            char* text = reinterpret_cast<char*>(pp + 1);
            memcpy(text, ps, len - 1);
            text[len - 1] = '\0';
            pp->name = "name";
            pp->length = int(len);
            pp->value = text;
            *pprev = pp;
        }
    }
}

// Reserves (and when building, fills) one node with its properties; 0, or
// the blob's error when it does not give the node's name.
int populate_node(const void* blob, int offset, uintptr_t* mem, device_node* dad, device_node** pnp, bool dryrun)
{
    int len;
    const char* pathp = fdt_get_name(blob, offset, &len);
    if (!pathp) {
        *pnp = nullptr;
        return len < 0 ? len : -FDT_ERR_BADSTRUCTURE;
    }
    size_t allocl = size_t(len) + 1;
    auto* np = static_cast<device_node*>(unflatten_dt_alloc(mem, sizeof(device_node) + allocl, alignof(device_node)));
    if (!dryrun) {
        char* fn = reinterpret_cast<char*>(np + 1);
        memcpy(fn, pathp, allocl - 1);
        fn[allocl - 1] = '\0';
        np->node_name = fn;
        of_node_init(np);
        if (dad) {
            np->parent = dad;
            np->sibling = dad->child;
            dad->child = np;
        }
    }
    populate_properties(blob, offset, mem, np, pathp, dryrun);
    if (!dryrun) {
        np->name = "<NULL>";
        for (property* pp = np->properties; pp; pp = pp->next) {
            if (!strcmp(pp->name, "name")) {
                // Only a text: a value without its zero would be read past.
                const char* value = static_cast<const char*>(pp->value);
                if (pp->length > 0 && strnlen(value, size_t(pp->length)) < size_t(pp->length))
                    np->name = value;
                break;
            }
        }
    }
    *pnp = np;
    return 0;
}

// Children were built each in front of its elder siblings; puts every child
// list below `parent` back in blob order.
void reverse_nodes(device_node* parent)
{
    for (device_node* child = parent->child; child; child = child->sibling)
        reverse_nodes(child);
    device_node* child = parent->child;
    parent->child = nullptr;
    while (child) {
        device_node* next = child->sibling;
        child->sibling = parent->child;
        parent->child = child;
        child = next;
    }
}

// One pass over the blob's nodes: counting with no memory, else building
// into it. Returns the bytes the tree takes, or a negative error.
int unflatten_dt_nodes(const void* blob, void* mem, device_node* dad, device_node** nodepp)
{
    device_node* nps[FDT_MAX_DEPTH];
    device_node* root = dad;
    bool dryrun = !mem;
    uintptr_t base = reinterpret_cast<uintptr_t>(mem);
    uintptr_t cursor = base;
    if (nodepp)
        *nodepp = nullptr;
    int depth = dad ? 1 : 0;
    int initial_depth = depth;
    nps[depth] = dad;
    int offset = 0;
    for (; offset >= 0 && depth >= initial_depth; offset = fdt_next_node(blob, offset, &depth)) {
        if (WARN_ON_ONCE(depth >= FDT_MAX_DEPTH - 1))
            continue;
        // A node without a name ends the pass with the blob's error: the
        // nodes before it are no tree.
        if (int err = populate_node(blob, offset, &cursor, nps[depth], &nps[depth + 1], dryrun))
            return err;
        if (!dryrun && nodepp && !*nodepp)
            *nodepp = nps[depth + 1];
        if (!dryrun && !root)
            root = nps[depth + 1];
    }
    if (offset < 0 && offset != -FDT_ERR_NOTFOUND) {
        pr_err("Error %d processing FDT\n", offset);
        return -EINVAL;
    }
    if (!dryrun && root)
        reverse_nodes(root);
    return int(cursor - base);
}

void* kernel_tree_alloc(u64 size, u64 align) { return kzalloc(size_t(size), GFP_KERNEL); }

unsigned int count_nodes(device_node* root)
{
    unsigned int n = 0;
    for (device_node* np = root; np; np = __of_find_all_nodes(np))
        n++;
    return n;
}

}  // namespace

void* __unflatten_device_tree(const void* blob, device_node* dad, device_node** mynodes,
                              void* (*dt_alloc)(u64 size, u64 align), bool detached)
{
    if (mynodes)
        *mynodes = nullptr;
    if (!blob)
        return nullptr;
    if (!blob_usable(blob)) {
        pr_err("Invalid device tree blob header\n");
        return nullptr;
    }
    int size = unflatten_dt_nodes(blob, nullptr, dad, nullptr);
    if (size <= 0)
        return nullptr;
    size = ALIGN(size, 4);
    auto* mem = static_cast<u8*>(dt_alloc(u64(size) + 4, 4));
    if (!mem)
        return nullptr;
    memset(mem, 0, size_t(size));
    put_unaligned_be32(0xdeadbeef, mem + size);
    device_node* first = nullptr;
    int ret = unflatten_dt_nodes(blob, mem, dad, &first);
    if (mynodes)
        *mynodes = first;
    u32 guard = get_unaligned_be32(mem + size);
    if (guard != 0xdeadbeef)
        pr_warn("End of tree marker overwritten: %08x\n", guard);
    if (ret <= 0)
        return nullptr;
    if (detached && first)
        of_node_set_flag(first, OF_NODE_DETACHED);
    return mem;
}

void* early_init_dt_alloc_memory_arch(u64 size, u64 align)
{
    // A tree unflattened once the general allocator runs (or before any boot
    // memory was described, as a test does) takes its block from there.
    void* ptr = slab_is_available() || !memblock.memory.total_size
                    ? kzalloc(size_t(size), GFP_KERNEL)
                    : memblock_alloc_try_nid(phys_addr_t(size), phys_addr_t(align), 0, MEMBLOCK_ALLOC_ACCESSIBLE,
                                             NUMA_NO_NODE);
    if (!ptr)
        panic("%s: Failed to allocate %llu bytes align=0x%llx\n", "early_init_dt_alloc_memory_arch",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(align));
    return ptr;
}

void unflatten_device_tree()
{
    // Built once at boot; a later call (a test's) replaces the whole tree.
    of_tree_reset();
    device_node* root = nullptr;
    __unflatten_device_tree(of_flat_tree, nullptr, &root, early_init_dt_alloc_memory_arch, false);
    of_root = root;
    of_tree_nodes = count_nodes(of_root);
    of_alias_scan(early_init_dt_alloc_memory_arch);
}

void unflatten_and_copy_device_tree()
{
    if (!of_flat_tree) {
        pr_warn("No valid device tree found, continuing without\n");
        return;
    }
    size_t size = fdt_totalsize(of_flat_tree);
    void* dt = early_init_dt_alloc_memory_arch(size, 64);
    memcpy(dt, of_flat_tree, size);
    of_flat_tree = dt;
    unflatten_device_tree();
}

void* of_fdt_unflatten_tree(const unsigned long* blob, device_node* dad, device_node** mynodes)
{
    mutex_guard guard(&of_unflatten_mutex);
    return __unflatten_device_tree(blob, dad, mynodes, kernel_tree_alloc, true);
}

// /sys/firmware/fdt: the blob as the boot loader handed it over, read-only
// for its owner.
namespace {

ssize_t of_fdt_raw_read(file*, kobject*, bin_attribute*, char* buf, loff_t off, size_t count)
{
    memcpy(buf, static_cast<const char*>(of_flat_tree) + off, count);
    return ssize_t(count);
}

bin_attribute of_fdt_raw_attr = {.attr = {.name = "fdt", .mode = 0400}, .size = 0, .read = of_fdt_raw_read};

}  // namespace

int of_fdt_raw_init()
{
    if (!of_flat_tree || !firmware_kobj)
        return 0;
    // Publishing a blob that changed since it was checked would show what
    // the boot loader did not hand over.
    if (blob_crc(of_flat_tree) != of_flat_tree_crc) {
        pr_warn("not creating '/sys/firmware/fdt': CRC check failed\n");
        return 0;
    }
    of_fdt_raw_attr.size = fdt_totalsize(of_flat_tree);
    return sysfs_create_bin_file(firmware_kobj, &of_fdt_raw_attr);
}
late_initcall(of_fdt_raw_init);

}  // namespace orvek
