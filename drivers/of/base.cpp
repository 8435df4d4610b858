// The live device tree's look-ups: walks, searches, compatible scores,
// properties, cell counts, phandle lists and "-map" nexus nodes, id maps,
// aliases and the chosen console, CPU and cache nodes.
#define pr_fmt(fmt) "OF: " fmt

#include "of_private.h"

#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/console.h>
#include <orvek/cpu.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

device_node* of_root;
device_node* of_chosen;
device_node* of_aliases_node;
device_node* of_console_node;
const char* of_console_options;

spinlock_t of_tree_lock;
DEFINE_MUTEX(of_tree_mutex);
LIST_HEAD(of_alias_list);
device_node* of_phandle_cache[OF_PHANDLE_CACHE_SIZE];
unsigned int of_tree_nodes;

void of_tree_reset()
{
    spin_irqsave_guard guard(&of_tree_lock);
    of_root = of_chosen = of_aliases_node = of_console_node = nullptr;
    of_console_options = nullptr;
    INIT_LIST_HEAD(&of_alias_list);
    memset(of_phandle_cache, 0, sizeof of_phandle_cache);
    of_tree_nodes = 0;
}

u64 of_read_number(const void* cells, int size)
{
    const auto* p = static_cast<const u8*>(cells);
    u64 r = 0;
    for (int i = 0; i < size; ++i)
        r = (r << 32) | get_unaligned_be32(p + 4 * i);
    return r;
}

namespace {

// The property's value as a text: a zero byte within its length, else null.
const char* string_value(const property* pp)
{
    if (!pp || !pp->value || pp->length <= 0)
        return nullptr;
    const char* s = static_cast<const char*>(pp->value);
    return strnlen(s, size_t(pp->length)) < size_t(pp->length) ? s : nullptr;
}

property* __of_find_property(const device_node* np, const char* name, int* lenp)
{
    if (!np)
        return nullptr;
    for (property* pp = np->properties; pp; pp = pp->next) {
        if (!strcmp(pp->name, name)) {
            if (lenp)
                *lenp = pp->length;
            return pp;
        }
    }
    return nullptr;
}

const void* __of_get_property(const device_node* np, const char* name, int* lenp)
{
    property* pp = __of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

// A 32-bit cell count read from the tree, or false.
bool read_cells(const device_node* np, const char* name, u32* out)
{
    int len;
    const void* p = __of_get_property(np, name, &len);
    if (!p || len < 4)
        return false;
    *out = get_unaligned_be32(p);
    return true;
}

}  // namespace

const char* of_node_full_basename(const device_node* np) { return kbasename(np->node_name); }

// --- Walking the tree ----------------------------------------------------------

device_node* of_get_parent(const device_node* np)
{
    if (!np)
        return nullptr;
    spin_irqsave_guard guard(&of_tree_lock);
    return np->parent;
}

device_node* of_get_next_parent(device_node* np) { return of_get_parent(np); }

namespace {

device_node* __of_get_next_child(const device_node* np, device_node* prev)
{
    if (!np)
        return nullptr;
    return prev ? prev->sibling : np->child;
}

}  // namespace

device_node* of_get_next_child(const device_node* np, device_node* prev)
{
    spin_irqsave_guard guard(&of_tree_lock);
    return __of_get_next_child(np, prev);
}

device_node* of_get_next_available_child(const device_node* np, device_node* prev)
{
    spin_irqsave_guard guard(&of_tree_lock);
    device_node* next = __of_get_next_child(np, prev);
    while (next && !__of_device_is_available(next))
        next = next->sibling;
    return next;
}

device_node* of_get_child_by_name(const device_node* np, const char* name)
{
    spin_irqsave_guard guard(&of_tree_lock);
    for (device_node* child = __of_get_next_child(np, nullptr); child; child = child->sibling)
        if (of_node_name_eq(child, name))
            return child;
    return nullptr;
}

device_node* of_get_compatible_child(const device_node* np, const char* compatible)
{
    spin_irqsave_guard guard(&of_tree_lock);
    for (device_node* child = __of_get_next_child(np, nullptr); child; child = child->sibling)
        if (__of_device_is_compatible(child, compatible, nullptr, nullptr))
            return child;
    return nullptr;
}

device_node* __of_find_all_nodes(device_node* prev)
{
    if (!prev)
        return of_root;
    if (prev->child)
        return prev->child;
    device_node* np = prev;
    while (np && !np->sibling)
        np = np->parent;
    return np ? np->sibling : nullptr;
}

device_node* of_find_all_nodes(device_node* prev)
{
    spin_irqsave_guard guard(&of_tree_lock);
    return __of_find_all_nodes(prev);
}

// --- Searches --------------------------------------------------------------------

namespace {

// The first node after `from` (from of_root for null) that `test` accepts.
template <typename Test>
device_node* find_from(device_node* from, Test test)
{
    spin_irqsave_guard guard(&of_tree_lock);
    for (device_node* np = from ? __of_find_all_nodes(from) : of_root; np; np = __of_find_all_nodes(np))
        if (test(np))
            return np;
    return nullptr;
}

}  // namespace

device_node* of_find_node_by_name(device_node* from, const char* name)
{
    return find_from(from, [name](device_node* np) { return of_node_name_eq(np, name); });
}

device_node* of_find_node_by_type(device_node* from, const char* type)
{
    return find_from(from, [type](device_node* np) { return __of_node_is_type(np, type); });
}

device_node* of_find_compatible_node(device_node* from, const char* type, const char* compat)
{
    return find_from(from, [=](device_node* np) { return __of_device_is_compatible(np, compat, type, nullptr) > 0; });
}

device_node* of_find_node_with_property(device_node* from, const char* prop_name)
{
    return find_from(from, [prop_name](device_node* np) { return __of_find_property(np, prop_name, nullptr); });
}

namespace {

const of_device_id* __of_match_node(const of_device_id* matches, const device_node* np)
{
    if (!matches)
        return nullptr;
    const of_device_id* best = nullptr;
    int best_score = 0;
    for (const of_device_id* m = matches; m->name[0] || m->type[0] || m->compatible[0]; ++m) {
        int score = __of_device_is_compatible(np, m->compatible, m->type, m->name);
        if (score > best_score) {
            best_score = score;
            best = m;
        }
    }
    return best;
}

}  // namespace

device_node* of_find_matching_node_and_match(device_node* from, const of_device_id* matches,
                                             const of_device_id** match)
{
    if (match)
        *match = nullptr;
    const of_device_id* found = nullptr;
    device_node* np = find_from(from, [&](device_node* node) { return (found = __of_match_node(matches, node)); });
    if (np && match)
        *match = found;
    return np;
}

device_node* of_find_node_by_phandle(phandle handle)
{
    if (!handle)
        return nullptr;
    unsigned slot = (handle * 0x61C88647u) >> 25;
    spin_irqsave_guard guard(&of_tree_lock);
    device_node* np = of_phandle_cache[slot];
    if (np && np->phandle == handle)
        return np;
    for (np = of_root; np; np = __of_find_all_nodes(np)) {
        if (np->phandle == handle && !of_node_check_flag(np, OF_NODE_DETACHED)) {
            of_phandle_cache[slot] = np;
            return np;
        }
    }
    return nullptr;
}

// --- Paths and aliases -----------------------------------------------------------

namespace {

// The child of `parent` whose name (with unit address) is the first
// component of `path` (up to '/' or ':').
device_node* __of_find_node_by_path(device_node* parent, const char* path)
{
    size_t len = 0;
    while (path[len] && path[len] != '/' && path[len] != ':')
        ++len;
    if (!len)
        return nullptr;
    for (device_node* child = parent->child; child; child = child->sibling) {
        const char* name = kbasename(child->node_name);
        if (strlen(name) == len && !strncmp(path, name, len))
            return child;
    }
    return nullptr;
}

// Walks `path` ("/a/b@1:options") down from `node`; stops at the options.
device_node* __of_find_node_by_full_path(device_node* node, const char* path)
{
    const char* separator = strchr(path, ':');
    while (node && *path == '/') {
        path++;
        node = __of_find_node_by_path(node, path);
        while (*path && *path != '/')
            path++;
        if (separator && separator < path)
            break;
    }
    return node;
}

// The length of the alias at the start of `path`: up to its first '/' or ':'.
size_t alias_length(const char* path)
{
    size_t len = 0;
    while (path[len] && path[len] != '/' && path[len] != ':')
        ++len;
    return len;
}

// The value of the alias that `path` begins with, or null.
const char* alias_value(const char* path)
{
    size_t len = alias_length(path);
    for (property* pp = of_aliases_node->properties; pp; pp = pp->next)
        if (strlen(pp->name) == len && !strncmp(pp->name, path, len))
            return string_value(pp);
    return nullptr;
}

// An alias may name another alias; the chain is followed to a full path, and
// the rest of each path in the chain is walked below the node it reached.
// A chain longer than the aliases there are would repeat one: it names no
// node.
device_node* find_node_by_alias_path(const char* path)
{
    unsigned limit = 0;
    for (property* pp = of_aliases_node->properties; pp; pp = pp->next)
        ++limit;
    unsigned depth = 0;
    const char* s = path;
    while (*s != '/') {
        if (depth++ == limit)
            return nullptr;
        s = alias_value(s);
        if (!s)
            return nullptr;
    }
    spin_irqsave_guard guard(&of_tree_lock);
    device_node* np = !strcmp(s, "/") ? of_root : __of_find_node_by_full_path(of_root, s);
    while (np && depth--) {
        const char* link = path;
        for (unsigned i = 0; i < depth; ++i)
            link = alias_value(link);
        np = __of_find_node_by_full_path(np, link + alias_length(link));
    }
    return np;
}

}  // namespace

device_node* of_find_node_opts_by_path(const char* path, const char** opts)
{
    if (!path)
        return nullptr;
    const char* separator = strchr(path, ':');
    if (opts)
        *opts = separator ? separator + 1 : nullptr;
    if (!strcmp(path, "/"))
        return of_root;
    if (*path != '/')
        return of_aliases_node ? find_node_by_alias_path(path) : nullptr;
    spin_irqsave_guard guard(&of_tree_lock);
    return of_root ? __of_find_node_by_full_path(of_root, path) : nullptr;
}

void of_alias_scan(void* (*dt_alloc)(u64 size, u64 align))
{
    of_aliases_node = of_find_node_by_path("/aliases");
    of_chosen = of_find_node_by_path("/chosen");
    if (!of_chosen)
        of_chosen = of_find_node_by_path("/chosen@0");

    if (of_chosen) {
        const char* name = string_value(__of_find_property(of_chosen, "stdout-path", nullptr));
        if (!name)
            name = string_value(__of_find_property(of_chosen, "orvek,stdout-path", nullptr));
        if (!name)
            name = string_value(__of_find_property(of_aliases_node, "stdout", nullptr));
        if (name)
            of_console_node = of_find_node_opts_by_path(name, &of_console_options);
        if (of_console_node) {
            // The console's device may probe without waiting for optional
            // suppliers.
            spin_irqsave_guard guard(&of_tree_lock);
            of_console_node->fwnode.flags |= FWNODE_BEST_EFFORT;
        }
    }

    if (!of_aliases_node)
        return;
    for (property* pp = of_aliases_node->properties; pp; pp = pp->next) {
        if (!strcmp(pp->name, "name") || !strcmp(pp->name, "phandle") || !strcmp(pp->name, "orvek,phandle"))
            continue;
        const char* value = string_value(pp);
        device_node* np = value ? of_find_node_by_path(value) : nullptr;
        if (!np)
            continue;
        // The stem and the longest run of trailing digits.
        const char* start = pp->name;
        const char* end = start + strlen(start);
        while (end > start && isdigit(static_cast<unsigned char>(end[-1])))
            end--;
        size_t len = size_t(end - start);
        int id;
        if (!*end || kstrtoint(end, 10, &id) < 0)
            continue;
        auto* ap = static_cast<of_alias_record*>(dt_alloc(sizeof(of_alias_record) + len + 1, 4));
        if (!ap)
            continue;
        memset(ap, 0, sizeof(*ap) + len + 1);
        ap->alias = start;
        ap->node = np;
        ap->id = id;
        memcpy(ap->stem, start, len);
        ap->stem[len] = '\0';
        list_add_tail(&ap->link, &of_alias_list);
    }
}

int of_alias_get_id(const device_node* np, const char* stem)
{
    mutex_guard guard(&of_tree_mutex);
    for (of_alias_record& app : list_entries<&of_alias_record::link>(&of_alias_list))
        if (!strcmp(app.stem, stem) && app.node == np)
            return app.id;
    return -ENODEV;
}

int of_alias_get_highest_id(const char* stem)
{
    mutex_guard guard(&of_tree_mutex);
    int id = -ENODEV;
    for (of_alias_record& app : list_entries<&of_alias_record::link>(&of_alias_list))
        if (!strcmp(app.stem, stem) && app.id > id)
            id = app.id;
    return id;
}

bool of_console_check(const device_node* dn, const char* name, int index)
{
    if (!dn || dn != of_console_node || console_set_on_cmdline)
        return false;
    // The options text points into the flattened tree, which is not changed.
    return !add_preferred_console(name, index, const_cast<char*>(of_console_options));
}

// --- Names, types and status -----------------------------------------------------

bool of_node_name_eq(const device_node* np, const char* name)
{
    if (!np || !name)
        return false;
    const char* base = kbasename(np->node_name);
    const char* at = strchr(base, '@');
    size_t len = at ? size_t(at - base) : strlen(base);
    return strlen(name) == len && !strncmp(base, name, len);
}

bool of_node_name_prefix(const device_node* np, const char* prefix)
{
    if (!np || !prefix)
        return false;
    return !strncmp(kbasename(np->node_name), prefix, strlen(prefix));
}

bool __of_node_is_type(const device_node* np, const char* type)
{
    if (!np || !type)
        return false;
    const char* match = string_value(__of_find_property(np, "device_type", nullptr));
    return match && !strcmp(match, type);
}

bool of_node_is_type(const device_node* np, const char* type)
{
    spin_irqsave_guard guard(&of_tree_lock);
    return __of_node_is_type(np, type);
}

bool __of_device_is_available(const device_node* np)
{
    if (!np)
        return false;
    int len;
    property* pp = __of_find_property(np, "status", &len);
    if (!pp || !pp->value)
        return true;
    if (len < 1)
        return false;
    const char* status = string_value(pp);
    return status && (!strcmp(status, "okay") || !strcmp(status, "ok"));
}

bool of_device_is_available(const device_node* np)
{
    spin_irqsave_guard guard(&of_tree_lock);
    return __of_device_is_available(np);
}

bool of_device_is_big_endian(const device_node* np)
{
    return of_property_present(np, "big-endian") || of_property_present(np, "native-endian");
}

int of_alias_from_compatible(const device_node* np, char* alias, int len)
{
    int cplen;
    const char* compatible = static_cast<const char*>(of_get_property(np, "compatible", &cplen));
    if (!compatible || cplen <= 0 || strnlen(compatible, size_t(cplen)) >= size_t(cplen))
        return -ENODEV;
    const char* p = strchr(compatible, ',');
    strscpy(alias, p ? p + 1 : compatible, size_t(len));
    return 0;
}

// --- Compatible matching ---------------------------------------------------------

int __of_device_is_compatible(const device_node* np, const char* compat, const char* type, const char* name)
{
    int score = 0;
    if (compat && compat[0]) {
        property* prop = __of_find_property(np, "compatible", nullptr);
        // The first string scores highest and every later one 4 less, so an
        // earlier string always beats a type or name match. A last string
        // without its zero is not compared.
        const char* cp = prop && prop->value ? static_cast<const char*>(prop->value) : nullptr;
        size_t left = cp && prop->length > 0 ? size_t(prop->length) : 0;
        for (int index = 0; left; index++) {
            size_t l = strnlen(cp, left);
            if (l == left)
                break;
            if (!strcasecmp(cp, compat)) {
                score = 0x3FFFFFFF - 4 * index;
                break;
            }
            cp += l + 1;
            left -= l + 1;
        }
        if (!score)
            return 0;
    }
    if (type && type[0]) {
        if (!__of_node_is_type(np, type))
            return 0;
        score += 2;
    }
    if (name && name[0]) {
        if (!of_node_name_eq(np, name))
            return 0;
        score++;
    }
    return score;
}

int of_device_is_compatible(const device_node* np, const char* compat)
{
    spin_irqsave_guard guard(&of_tree_lock);
    return __of_device_is_compatible(np, compat, nullptr, nullptr);
}

int of_device_compatible_match(const device_node* np, const char* const* compat)
{
    if (!compat)
        return 0;
    int best = 0;
    for (; *compat; compat++) {
        int score = of_device_is_compatible(np, *compat);
        if (score > best)
            best = score;
    }
    return best;
}

const of_device_id* of_match_node(const of_device_id* matches, const device_node* np)
{
    spin_irqsave_guard guard(&of_tree_lock);
    return __of_match_node(matches, np);
}

int of_machine_is_compatible(const char* compat)
{
    device_node* root = of_find_node_by_path("/");
    return root ? of_device_is_compatible(root, compat) : 0;
}

// --- Properties --------------------------------------------------------------------

property* of_find_property(const device_node* np, const char* name, int* lenp)
{
    spin_irqsave_guard guard(&of_tree_lock);
    return __of_find_property(np, name, lenp);
}

const void* of_get_property(const device_node* np, const char* name, int* lenp)
{
    property* pp = of_find_property(np, name, lenp);
    return pp ? pp->value : nullptr;
}

namespace {

// Takes `prop` out of the node's removed list, when it is there.
void unlink_removed(device_node* np, property* prop)
{
    for (property** next = &np->removed_properties; *next; next = &(*next)->next) {
        if (*next == prop) {
            *next = prop->next;
            break;
        }
    }
}

}  // namespace

// Each change is shown in sysfs once the tree is there, under of_tree_mutex.
int of_add_property(device_node* np, property* prop)
{
    mutex_guard mutex(&of_tree_mutex);
    {
        spin_irqsave_guard guard(&of_tree_lock);
        // The name is checked before the property is touched: a refused
        // add leaves the node's list and the removed list as they were.
        property** next = &np->properties;
        for (; *next; next = &(*next)->next)
            if (!strcmp(prop->name, (*next)->name))
                return -EEXIST;
        unlink_removed(np, prop);
        prop->next = nullptr;
        *next = prop;
    }
    __of_add_property_sysfs(np, prop);
    return 0;
}

int of_remove_property(device_node* np, property* prop)
{
    if (!prop)
        return -ENODEV;
    mutex_guard mutex(&of_tree_mutex);
    bool found = false;
    {
        spin_irqsave_guard guard(&of_tree_lock);
        for (property** next = &np->properties; *next; next = &(*next)->next) {
            if (*next == prop) {
                *next = prop->next;
                prop->next = np->removed_properties;
                np->removed_properties = prop;
                found = true;
                break;
            }
        }
    }
    if (!found)
        return -ENODEV;
    __of_remove_property_sysfs(np, prop);
    return 0;
}

int of_update_property(device_node* np, property* newprop)
{
    if (!newprop->name)
        return -EINVAL;
    mutex_guard mutex(&of_tree_mutex);
    property* oldprop = nullptr;
    {
        spin_irqsave_guard guard(&of_tree_lock);
        unlink_removed(np, newprop);
        property** next = &np->properties;
        for (; *next; next = &(*next)->next) {
            if (!strcmp((*next)->name, newprop->name)) {
                oldprop = *next;
                newprop->next = oldprop->next;
                *next = newprop;
                oldprop->next = np->removed_properties;
                np->removed_properties = oldprop;
                break;
            }
        }
        if (!oldprop) {
            newprop->next = nullptr;
            *next = newprop;
        }
    }
    __of_update_property_sysfs(np, newprop, oldprop);
    return 0;
}

// --- Cell counts -------------------------------------------------------------------

namespace {

int cells_from(const device_node* np, const char* name, bool from_parent)
{
    if (!np)
        return 1;
    if (from_parent && np->parent)
        np = np->parent;
    spin_irqsave_guard guard(&of_tree_lock);
    for (; np; np = np->parent) {
        u32 cells;
        if (read_cells(np, name, &cells))
            return int(cells);
    }
    return 1;
}

}  // namespace

int of_n_addr_cells(const device_node* np) { return cells_from(np, "#address-cells", true); }
int of_n_size_cells(const device_node* np) { return cells_from(np, "#size-cells", true); }
int of_bus_n_addr_cells(const device_node* np) { return cells_from(np, "#address-cells", false); }
int of_bus_n_size_cells(const device_node* np) { return cells_from(np, "#size-cells", false); }

// --- Phandle lists -------------------------------------------------------------------

int of_phandle_iterator_init(of_phandle_iterator* it, const device_node* np, const char* list_name,
                             const char* cells_name, int cell_count)
{
    memset(it, 0, sizeof *it);
    if (cell_count < 0 && !cells_name)
        return -EINVAL;
    int size;
    const be32* list = static_cast<const be32*>(of_get_property(np, list_name, &size));
    if (!list || size <= 0)
        return -ENOENT;
    it->cells_property = cells_name;
    it->fixed_cells = cell_count;
    it->list_owner = np;
    it->cursor = it->entry_end = list;
    it->list_end = list + size / 4;
    return 0;
}

int of_phandle_iterator_next(of_phandle_iterator* it)
{
    it->target = nullptr;
    if (!it->entry_end || it->entry_end == it->list_end)
        return -ENOENT;
    it->cursor = it->entry_end;
    it->phandle = be32_to_cpu(*it->cursor++);
    u32 count = 0;
    if (it->phandle) {
        it->target = of_find_node_by_phandle(it->phandle);
        if (it->cells_property) {
            if (!it->target) {
                pr_err("%pOF: could not find phandle %d\n", it->list_owner, it->phandle);
                return -EINVAL;
            }
            u32 cells;
            if (of_property_read_u32(it->target, it->cells_property, &cells)) {
                if (it->fixed_cells < 0) {
                    pr_err("%pOF: could not get %s for %pOF\n", it->list_owner, it->cells_property,
                           it->target);
                    it->target = nullptr;
                    return -EINVAL;
                }
                cells = u32(it->fixed_cells);
            }
            count = cells;
        } else {
            count = u32(it->fixed_cells);
        }
        // Compared as counts: a count near 2^32 must not wrap the pointer.
        ptrdiff_t left = it->list_end - it->cursor;
        if (count > u32(left)) {
            if (it->cells_property) {
                pr_err("%pOF: %s = %d found %td\n", it->list_owner, it->cells_property, int(count), left);
            } else {
                char path[256];
                if (it->target)
                    snprintf(path, sizeof path, "%pOF", it->target);
                pr_err("%pOF: phandle %s needs %d, found %td\n", it->list_owner,
                       it->target ? path : "<no-node>", int(count), left);
            }
            it->target = nullptr;
            return -EINVAL;
        }
    }
    it->entry_end = it->cursor + count;
    it->entry_cells = count;
    return 0;
}

int of_phandle_iterator_args(of_phandle_iterator* it, u32* args, int size)
{
    int count = int(it->entry_cells);
    if (WARN_ON(size < count))
        count = size;
    for (int i = 0; i < count; i++)
        args[i] = be32_to_cpu(it->cursor[i]);
    return count;
}

int __of_parse_phandle_with_args(const device_node* np, const char* list_name, const char* cells_name,
                                 int cell_count, int index, of_phandle_args* out_args)
{
    if (index < 0)
        return -EINVAL;
    of_phandle_iterator it;
    of_phandle_iterator_init(&it, np, list_name, cells_name, cell_count);
    int rc;
    int cur = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0) {
        if (cur++ == index) {
            if (!it.phandle)
                return -ENOENT;
            if (out_args) {
                out_args->args_count = of_phandle_iterator_args(&it, out_args->args, MAX_PHANDLE_ARGS);
                out_args->node = it.target;
            }
            return 0;
        }
    }
    return rc;
}

int of_count_phandle_with_args(const device_node* np, const char* list_name, const char* cells_name)
{
    if (!cells_name) {
        int size;
        if (!of_get_property(np, list_name, &size) || size <= 0)
            return -ENOENT;
        return size / 4;
    }
    of_phandle_iterator it;
    int rc = of_phandle_iterator_init(&it, np, list_name, cells_name, -1);
    if (rc)
        return rc;
    int cur = 0;
    while ((rc = of_phandle_iterator_next(&it)) == 0)
        cur++;
    return rc == -ENOENT ? cur : rc;
}

namespace {

struct map_names {
    char* cells = nullptr;
    char* map = nullptr;
    char* mask = nullptr;
    char* pass = nullptr;
    ~map_names()
    {
        kfree(cells);
        kfree(map);
        kfree(mask);
        kfree(pass);
    }
};

int parse_map(const device_node* np, const char* list_name, const map_names& names, int index,
              of_phandle_args* out_args)
{
    int ret = __of_parse_phandle_with_args(np, list_name, names.cells, -1, index, out_args);
    if (ret)
        return ret;
    device_node* cur = out_args->node;
    u32 list_size;
    ret = of_property_read_u32(cur, names.cells, &list_size);
    if (ret < 0)
        return ret;
    // Each level follows one phandle; more levels than nodes is a cycle.
    for (unsigned level = 0;; level++) {
        if (!cur || level > of_tree_nodes)
            return -EINVAL;
        int map_len;
        const be32* map = static_cast<const be32*>(of_get_property(cur, names.map, &map_len));
        if (!map || map_len <= 0)
            return 0;
        map_len /= 4;
        // The specifier matched is the one the arguments hold now.
        if (list_size > u32(MAX_PHANDLE_ARGS) || u32(out_args->args_count) < list_size)
            return -EINVAL;
        int len;
        const be32* mask = static_cast<const be32*>(of_get_property(cur, names.mask, &len));
        if (mask && len / 4 < int(list_size))
            return -EINVAL;  // a mask shorter than the specifier
        if (u32(map_len) <= list_size + 1)
            return -ENOENT;
        bool match = false;
        device_node* next = nullptr;
        u32 new_size = 0;
        while (u32(map_len) > list_size + 1 && !match) {
            match = true;
            for (u32 i = 0; i < list_size; i++, map_len--) {
                u32 m = mask ? be32_to_cpu(mask[i]) : ~0u;
                if ((out_args->args[i] ^ be32_to_cpu(*map++)) & m)
                    match = false;
            }
            next = of_find_node_by_phandle(be32_to_cpu(*map++));
            map_len--;
            if (!next)
                return -EINVAL;
            if (!of_device_is_available(next))
                match = false;
            ret = of_property_read_u32(next, names.cells, &new_size);
            if (ret)
                return ret;
            if (WARN_ON(new_size > u32(MAX_PHANDLE_ARGS)))
                return -EINVAL;
            if (u32(map_len) < new_size)
                return -EINVAL;
            map += new_size;
            map_len -= int(new_size);
        }
        if (!match)
            return -ENOENT;
        const be32* pass = static_cast<const be32*>(of_get_property(cur, names.pass, &len));
        if (pass && len / 4 < int(min(new_size, list_size)))
            return -EINVAL;  // a pass-through mask shorter than the specifier
        // The new specifier is the entry's parent specifier, with the bits of
        // the pass-through mask taken from the old one.
        const be32* parent_spec = map - new_size;
        for (u32 i = 0; i < new_size; i++) {
            u32 val = be32_to_cpu(parent_spec[i]);
            if (i < list_size && pass) {
                u32 p = be32_to_cpu(pass[i]);
                val = (val & ~p) | (out_args->args[i] & p);
            }
            out_args->args[i] = val;
        }
        out_args->args_count = int(new_size);
        list_size = new_size;
        out_args->node = next;
        cur = next;
    }
}

}  // namespace

int of_parse_phandle_with_args_map(const device_node* np, const char* list_name, const char* stem_name,
                                   int index, of_phandle_args* out_args)
{
    if (index < 0)
        return -EINVAL;
    map_names names;
    names.cells = kasprintf(GFP_KERNEL, "#%s-cells", stem_name);
    names.map = kasprintf(GFP_KERNEL, "%s-map", stem_name);
    names.mask = kasprintf(GFP_KERNEL, "%s-map-mask", stem_name);
    names.pass = kasprintf(GFP_KERNEL, "%s-map-pass-thru", stem_name);
    if (!names.cells || !names.map || !names.mask || !names.pass)
        return -ENOMEM;
    return parse_map(np, list_name, names, index, out_args);
}

int of_map_id(const device_node* np, u32 id, const char* map_name, const char* map_mask_name,
              device_node** target, u32* id_out)
{
    if (!np || !map_name || (!target && !id_out))
        return -EINVAL;
    int map_len;
    const be32* map = static_cast<const be32*>(of_get_property(np, map_name, &map_len));
    if (!map) {
        if (target)
            return -ENODEV;
        *id_out = id;
        return 0;
    }
    if (!map_len || map_len % (4 * int(sizeof(*map)))) {
        pr_err("%pOF: Error: Bad %s length: %d\n", np, map_name, map_len);
        return -EINVAL;
    }
    u32 map_mask = 0xffffffff;
    if (map_mask_name)
        of_property_read_u32(np, map_mask_name, &map_mask);
    u32 masked_id = map_mask & id;
    for (; map_len > 0; map_len -= 4 * int(sizeof(*map)), map += 4) {
        u32 id_base = be32_to_cpu(map[0]);
        u32 phandle = be32_to_cpu(map[1]);
        u32 out_base = be32_to_cpu(map[2]);
        u32 id_len = be32_to_cpu(map[3]);
        if (id_base & ~map_mask) {
            pr_err("%pOF: Invalid %s translation - %s-mask (0x%x) ignores id-base (0x%x)\n", np, map_name,
                   map_name, map_mask, id_base);
            return -EFAULT;
        }
        // In 64 bits, so that a range reaching the top of the id space does
        // not wrap.
        if (masked_id < id_base || u64(masked_id) >= u64(id_base) + id_len)
            continue;
        device_node* phandle_node = of_find_node_by_phandle(phandle);
        if (!phandle_node)
            return -ENODEV;
        if (target) {
            if (*target && *target != phandle_node)
                continue;
            *target = phandle_node;
        }
        if (id_out)
            *id_out = masked_id - id_base + out_base;
        return 0;
    }
    pr_info("%pOF: no %s translation for id 0x%x on %pOF\n", np, map_name, id, target ? *target : nullptr);
    if (id_out)
        *id_out = id;
    return 0;
}

// --- CPU and cache nodes ----------------------------------------------------------

device_node* of_get_next_cpu_node(device_node* prev)
{
    device_node* cpus = prev ? nullptr : of_find_node_by_path("/cpus");
    spin_irqsave_guard guard(&of_tree_lock);
    device_node* next = prev ? prev->sibling : cpus ? cpus->child : nullptr;
    for (; next; next = next->sibling) {
        const char* status = string_value(__of_find_property(next, "status", nullptr));
        if (status && (!strcmp(status, "fail") || !strncmp(status, "fail-", 5)))
            continue;
        if (of_node_name_eq(next, "cpu") || __of_node_is_type(next, "cpu"))
            return next;
    }
    return nullptr;
}

bool __of_find_n_match_cpu_property(device_node* cpun, const char* prop_name, int cpu, unsigned int* thread)
{
    int ac = of_n_addr_cells(cpun);
    int prop_len;
    const u8* cell = static_cast<const u8*>(of_get_property(cpun, prop_name, &prop_len));
    if (!cell && !ac && arch_match_cpu_phys_id(cpu, 0))
        return true;
    if (!cell || !ac || ac > 2)
        return false;
    int count = prop_len / (4 * ac);
    for (int tid = 0; tid < count; tid++) {
        u64 hwid = of_read_number(cell + 4 * ac * tid, ac);
        if (arch_match_cpu_phys_id(cpu, hwid)) {
            if (thread)
                *thread = unsigned(tid);
            return true;
        }
    }
    return false;
}

bool arch_find_n_match_cpu_physical_id(device_node* cpun, int cpu, unsigned int* thread)
{
    return __of_find_n_match_cpu_property(cpun, "ibm,ppc-interrupt-server#s", cpu, thread) ||
           __of_find_n_match_cpu_property(cpun, "reg", cpu, thread);
}

device_node* of_get_cpu_node(int cpu, unsigned int* thread)
{
    for (device_node* cpun = of_get_next_cpu_node(nullptr); cpun; cpun = of_get_next_cpu_node(cpun))
        if (arch_find_n_match_cpu_physical_id(cpun, cpu, thread))
            return cpun;
    return nullptr;
}

// The CPU devices come with the CPU subsystem; until then the tree answers.
device_node* of_cpu_device_node_get(int cpu) { return of_get_cpu_node(cpu, nullptr); }

int of_cpu_node_to_id(device_node* cpu_node)
{
    return cpu_node && cpu_node == of_cpu_device_node_get(0) ? 0 : -ENODEV;
}

device_node* of_get_cpu_state_node(device_node* cpu_node, int index)
{
    of_phandle_args args;
    if (!of_parse_phandle_with_args(cpu_node, "power-domains", "#power-domain-cells", 0, &args)) {
        if (of_property_present(args.node, "domain-idle-states"))
            return of_parse_phandle(args.node, "domain-idle-states", index);
    }
    return of_parse_phandle(cpu_node, "cpu-idle-states", index);
}

device_node* of_find_next_cache_node(const device_node* np)
{
    device_node* child = of_parse_phandle(np, "l2-cache", 0);
    if (!child)
        child = of_parse_phandle(np, "next-level-cache", 0);
    return child;
}

// --- Presence ----------------------------------------------------------------------

bool of_property_present(const device_node* np, const char* name)
{
    return of_get_property(np, name, nullptr) != nullptr;
}

EXPORT_SYMBOL(of_chosen);
EXPORT_SYMBOL(of_root);

}  // namespace orvek
