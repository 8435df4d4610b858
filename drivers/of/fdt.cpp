// The flattened device tree: header check, the early scans, and the node table
// that stands in for the unflattened tree.
#include <orvek/libfdt.h>

#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/printk.h>
#include <orvek/start.h>
#include <orvek/start_services.h>
#include <orvek/string.h>

namespace orvek {

void* initial_boot_params;
phys_addr_t initial_boot_params_phys;

bool early_init_dt_verify(void* params, phys_addr_t phys)
{
    if (!params || fdt_check_header(params) != 0)
        return false;
    initial_boot_params = params;
    initial_boot_params_phys = phys;
    return true;
}

int of_scan_flat_dt(int (*it)(unsigned long node, const char* uname, int depth, void* data), void* data)
{
    const void* blob = initial_boot_params;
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

unsigned long of_get_flat_dt_root() { return 0; }

const void* of_get_flat_dt_prop(unsigned long node, const char* name, int* size)
{
    return fdt_getprop(initial_boot_params, int(node), name, size);
}

int of_flat_dt_is_compatible(unsigned long node, const char* compat)
{
    return fdt_node_check_compatible(initial_boot_params, int(node), compat) == 0;
}

u32 fdt_boot_cpuid(const void* params) { return fdt_boot_cpuid_phys(params); }

int early_init_dt_scan_chosen(char* cmdline)
{
    const void* blob = initial_boot_params;
    int offset = fdt_path_offset(blob, "/chosen");
    if (offset < 0)
        offset = fdt_path_offset(blob, "/chosen@0");
    if (offset < 0)
        return -2;  // -ENOENT

    // The initrd's physical bounds, one or two cells each.
    int start_len = 0, end_len = 0;
    const void* rd_start = fdt_getprop(blob, offset, "orvek,initrd-start", &start_len);
    const void* rd_end = fdt_getprop(blob, offset, "orvek,initrd-end", &end_len);
    if (rd_start && rd_end && (start_len == 4 || start_len == 8) && (end_len == 4 || end_len == 8)) {
        u64 start = of_read_number(rd_start, start_len / 4);
        u64 end = of_read_number(rd_end, end_len / 4);
        if (end > start) {
            phys_initrd_start = phys_addr_t(start);
            phys_initrd_size = static_cast<unsigned long>(end - start);
        }
    }

    // TODO(interim): the random seed is read with the random-pool code.
    int len = 0;
    const char* args = static_cast<const char*>(fdt_getprop(blob, offset, "bootargs", &len));
    if (args && len > 0 && args[0])
        strncpy(cmdline, args, min<size_t>(size_t(len), COMMAND_LINE_SIZE));
    if (!cmdline[0])
        strncpy(cmdline, CONFIG_CMDLINE, COMMAND_LINE_SIZE);
    cmdline[COMMAND_LINE_SIZE - 1] = '\0';
    pr_debug("Command line is: %s\n", cmdline);
    return 0;
}

// --- The node table -------------------------------------------------------

device_node* of_root;
device_node* of_chosen;
device_node* of_aliases;

namespace {

// TODO(interim): fixed capacities; nodes beyond them are left out with a
// message.
constexpr int MAX_NODES = 256;
constexpr size_t NAME_POOL = 16384;

device_node node_table[MAX_NODES];
int node_count;
char name_pool[NAME_POOL];
size_t name_used;

const char* pool_strndup(const char* s, size_t n)
{
    if (name_used + n + 1 > NAME_POOL)
        return nullptr;
    char* p = name_pool + name_used;
    memcpy(p, s, n);
    p[n] = '\0';
    name_used += n + 1;
    return p;
}

const char* pool_path(const device_node* parent, const char* uname)
{
    if (!parent)
        return pool_strndup("/", 1);
    size_t plen = strlen(parent->full_name);
    size_t ulen = strlen(uname);
    bool root = plen == 1;
    size_t n = (root ? 0 : plen) + 1 + ulen;
    if (name_used + n + 1 > NAME_POOL)
        return nullptr;
    char* p = name_pool + name_used;
    if (!root)
        memcpy(p, parent->full_name, plen);
    p[root ? 0 : plen] = '/';
    memcpy(p + (root ? 1 : plen + 1), uname, ulen + 1);
    name_used += n + 1;
    return p;
}

}  // namespace

void unflatten_device_tree()
{
    const void* blob = initial_boot_params;
    // Built once at boot; a later call (the test platform's) starts afresh.
    node_count = 0;
    name_used = 0;
    memset(node_table, 0, sizeof node_table);
    of_root = of_chosen = of_aliases = nullptr;
    if (!blob)
        return;
    device_node* stack[64] = {};  // the last node seen at each depth
    device_node* last_child[64] = {};
    device_node* prev = nullptr;
    int depth = -1;
    for (int offset = fdt_next_node(blob, -1, &depth); offset >= 0 && depth >= 0;
         offset = fdt_next_node(blob, offset, &depth)) {
        if (depth >= int(ARRAY_SIZE(stack))) {
            pr_err("OF: node at offset %d is nested too deeply\n", offset);
            continue;
        }
        device_node* parent = depth ? stack[depth - 1] : nullptr;
        if (depth && !parent)
            continue;  // below a node that was left out
        const char* uname = fdt_get_name(blob, offset, nullptr);
        if (!uname)
            uname = "";
        const char* at = strchr(uname, '@');
        const char* name = pool_strndup(uname, at ? size_t(at - uname) : strlen(uname));
        const char* path = name ? pool_path(parent, uname) : nullptr;
        if (node_count == MAX_NODES || !path) {
            pr_err("OF: no room for node %s, left out\n", uname);
            stack[depth] = nullptr;
            continue;
        }
        device_node* np = &node_table[node_count++];
        of_node_init(np);
        np->name = name;
        np->full_name = path;
        int len = 0;
        const char* type = static_cast<const char*>(fdt_getprop(blob, offset, "device_type", &len));
        np->type = type && len > 0 ? type : "<NULL>";
        np->phandle = fdt_get_phandle(blob, offset);
        np->parent = parent;
        np->fdt_offset = offset;
        if (parent) {
            if (last_child[depth])
                last_child[depth]->sibling = np;
            else
                parent->child = np;
        }
        last_child[depth] = np;
        if (depth + 1 < int(ARRAY_SIZE(last_child)))
            last_child[depth + 1] = nullptr;
        stack[depth] = np;
        if (prev)
            prev->allnext = np;
        prev = np;
    }
    of_root = node_count ? &node_table[0] : nullptr;
    of_chosen = of_find_node_by_path("/chosen");
    if (!of_chosen)
        of_chosen = of_find_node_by_path("/chosen@0");
    of_aliases = of_find_node_by_path("/aliases");
}

}  // namespace orvek
