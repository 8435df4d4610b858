// Device-tree look-ups over the node table, with properties read in place
// from the flattened tree (see <orvek/of.h>).
#include <orvek/libfdt.h>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/string.h>

namespace orvek {

u64 of_read_number(const void* cells, int size)
{
    const auto* p = static_cast<const u8*>(cells);
    u64 r = 0;
    for (int i = 0; i < size; ++i)
        r = (r << 32) | get_unaligned_be32(p + 4 * i);
    return r;
}

const char* of_node_full_basename(const device_node* np)
{
    const char* slash = strrchr(np->full_name, '/');
    return slash && slash[1] ? slash + 1 : np->full_name;
}

const void* of_get_property(const device_node* np, const char* name, int* lenp)
{
    if (np && np->properties) {
        property* pp = of_find_property(np, name, lenp);
        return pp ? pp->value : nullptr;
    }
    if (!np || !initial_boot_params || np->fdt_offset < 0)
        return nullptr;
    return fdt_getprop(initial_boot_params, np->fdt_offset, name, lenp);
}

bool of_property_present(const device_node* np, const char* name)
{
    return of_get_property(np, name, nullptr) != nullptr;
}

int of_device_is_compatible(const device_node* np, const char* compat)
{
    int len = 0;
    const char* list = static_cast<const char*>(of_get_property(np, "compatible", &len));
    if (!list || !compat)
        return 0;
    // Earlier entries of the list score higher.
    int score = 1 << 20;
    for (const char* s = list; s < list + len; s += strlen(s) + 1, score -= 4) {
        if (!strcmp(s, compat))
            return score;
    }
    return 0;
}

bool of_device_is_available(const device_node* np)
{
    int len = 0;
    const char* status = static_cast<const char*>(of_get_property(np, "status", &len));
    if (!np)
        return false;
    if (!status)
        return true;
    return len > 0 && (!strcmp(status, "okay") || !strcmp(status, "ok"));
}

bool of_node_name_eq(const device_node* np, const char* name)
{
    return np && name && !strcmp(np->name, name);
}

bool of_node_is_type(const device_node* np, const char* type)
{
    // Nodes made without a flattened tree may carry no type at all.
    return np && type && np->type && !strcmp(np->type, type);
}

int of_machine_is_compatible(const char* compat)
{
    return of_root ? of_device_is_compatible(of_root, compat) : 0;
}

device_node* of_get_parent(const device_node* np) { return np ? np->parent : nullptr; }

device_node* of_get_next_parent(device_node* np) { return np ? np->parent : nullptr; }

device_node* of_get_next_child(const device_node* np, device_node* prev)
{
    if (!np)
        return nullptr;
    return prev ? prev->sibling : np->child;
}

device_node* of_find_all_nodes(device_node* prev) { return prev ? prev->allnext : of_root; }

device_node* of_find_node_by_name(device_node* from, const char* name)
{
    for (device_node* np = of_find_all_nodes(from); np; np = np->allnext) {
        if (of_node_name_eq(np, name))
            return np;
    }
    return nullptr;
}

device_node* of_find_node_by_type(device_node* from, const char* type)
{
    for (device_node* np = of_find_all_nodes(from); np; np = np->allnext) {
        if (of_node_is_type(np, type))
            return np;
    }
    return nullptr;
}

device_node* of_find_compatible_node(device_node* from, const char* type, const char* compat)
{
    for (device_node* np = of_find_all_nodes(from); np; np = np->allnext) {
        if ((!type || of_node_is_type(np, type)) && of_device_is_compatible(np, compat))
            return np;
    }
    return nullptr;
}

namespace {

int match_score(const of_device_id* m, const device_node* np)
{
    int score = 1;
    if (m->compatible[0]) {
        int s = of_device_is_compatible(np, m->compatible);
        if (!s)
            return 0;
        score += s;
    }
    if (m->type[0]) {
        if (!of_node_is_type(np, m->type))
            return 0;
        score += 2;
    }
    if (m->name[0]) {
        if (!of_node_name_eq(np, m->name))
            return 0;
        score += 1;
    }
    return score;
}

// Finds the child of `parent` named by one path component (exactly, with its
// unit address when it has one).
device_node* find_child(device_node* parent, const char* comp, size_t len)
{
    for (device_node* c = parent->child; c; c = c->sibling) {
        const char* base = of_node_full_basename(c);
        if (strlen(base) == len && !strncmp(base, comp, len))
            return c;
    }
    return nullptr;
}

device_node* find_by_path_from(device_node* np, const char* path, size_t len)
{
    size_t i = 0;
    while (np && i < len) {
        while (i < len && path[i] == '/')
            ++i;
        if (i == len)
            break;
        size_t j = i;
        while (j < len && path[j] != '/')
            ++j;
        np = find_child(np, path + i, j - i);
        i = j;
    }
    return np;
}

}  // namespace

const of_device_id* of_match_node(const of_device_id* matches, const device_node* np)
{
    if (!matches || !np)
        return nullptr;
    const of_device_id* best = nullptr;
    int best_score = 0;
    for (const of_device_id* m = matches; m->name[0] || m->type[0] || m->compatible[0]; ++m) {
        int s = match_score(m, np);
        if (s > best_score) {
            best_score = s;
            best = m;
        }
    }
    return best;
}

device_node* of_find_matching_node_and_match(device_node* from, const of_device_id* matches,
                                             const of_device_id** match)
{
    for (device_node* np = of_find_all_nodes(from); np; np = np->allnext) {
        const of_device_id* m = of_match_node(matches, np);
        if (m) {
            if (match)
                *match = m;
            return np;
        }
    }
    return nullptr;
}

device_node* of_find_node_opts_by_path(const char* path, const char** opts)
{
    if (!path || !of_root)
        return nullptr;
    const char* colon = strchr(path, ':');
    if (opts)
        *opts = colon ? colon + 1 : nullptr;
    size_t len = colon ? size_t(colon - path) : strlen(path);
    if (path[0] == '/')
        return find_by_path_from(of_root, path, len);

    // An alias, optionally followed by a path below the aliased node.
    size_t alen = 0;
    while (alen < len && path[alen] != '/')
        ++alen;
    if (!of_aliases || !alen)
        return nullptr;
    char alias[32];
    if (alen >= sizeof alias)
        return nullptr;
    memcpy(alias, path, alen);
    alias[alen] = '\0';
    const char* target = nullptr;
    if (of_property_read_string(of_aliases, alias, &target) || target[0] != '/')
        return nullptr;
    device_node* np = find_by_path_from(of_root, target, strlen(target));
    return find_by_path_from(np, path + alen, len - alen);
}

int of_n_addr_cells(const device_node* np)
{
    for (const device_node* p = np ? np->parent : nullptr; p; p = p->parent) {
        u32 v;
        if (!of_property_read_u32(p, "#address-cells", &v))
            return int(v);
    }
    return 2;  // the device-tree default
}

int of_n_size_cells(const device_node* np)
{
    for (const device_node* p = np ? np->parent : nullptr; p; p = p->parent) {
        u32 v;
        if (!of_property_read_u32(p, "#size-cells", &v))
            return int(v);
    }
    return 1;
}

device_node* of_find_node_by_phandle(phandle handle)
{
    if (!handle)
        return nullptr;
    for (device_node* np = of_root; np; np = np->allnext)
        if (np->phandle == handle)
            return np;
    return nullptr;
}

int __of_parse_phandle_with_args(const device_node* np, const char* list_name, const char* cells_name,
                                 int cell_count, int index, of_phandle_args* out_args)
{
    int len;
    const be32* list = static_cast<const be32*>(of_get_property(np, list_name, &len));
    if (!list || index < 0)
        return -ENOENT;
    const be32* end = list + len / 4;
    for (int cur = 0; list < end; cur++) {
        phandle handle = be32_to_cpu(*list++);
        device_node* target = nullptr;
        int count = 0;
        if (handle) {
            target = of_find_node_by_phandle(handle);
            if (!target)
                return -EINVAL;
            count = cell_count;
            if (cells_name) {
                u32 cells;
                if (of_property_read_u32(target, cells_name, &cells))
                    return -EINVAL;
                count = int(cells);
            }
            if (count < 0 || count > MAX_PHANDLE_ARGS || end - list < count)
                return -EINVAL;
        }
        if (cur == index) {
            if (!target)
                return -ENOENT;
            out_args->np = target;
            out_args->args_count = count;
            for (int i = 0; i < count; i++)
                out_args->args[i] = be32_to_cpu(list[i]);
            return 0;
        }
        list += count;
    }
    return -ENOENT;
}

}  // namespace orvek
