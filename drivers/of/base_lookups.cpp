// Look-ups over the node table that the address, interrupt and property code
// use: available children, children by name, compatible lists, the bus cell
// counts, the walk limit, and property records.
#include <orvek/libfdt.h>

#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/string.h>

#include "of_private.h"

namespace orvek {

device_node* of_get_next_available_child(const device_node* np, device_node* prev)
{
    if (!np)
        return nullptr;
    device_node* next = prev ? prev->sibling : np->child;
    while (next && !of_device_is_available(next))
        next = next->sibling;
    return next;
}

device_node* of_get_child_by_name(const device_node* np, const char* name)
{
    device_node* child;
    for_each_child_of_node(np, child) {
        if (of_node_name_eq(child, name))
            return child;
    }
    return nullptr;
}

int of_device_compatible_match(const device_node* np, const char* const* compat)
{
    int best = 0;
    for (; compat && *compat; ++compat)
        best = max(best, of_device_is_compatible(np, *compat));
    return best;
}

namespace {

int bus_cells(const device_node* np, const char* name)
{
    for (; np; np = np->parent) {
        u32 cells;
        if (!of_property_read_u32(np, name, &cells))
            return int(cells);
    }
    return 1;
}

unsigned int count_tree(const device_node* root)
{
    unsigned int n = 0;
    // Depth first, without recursion: a tree's parent links are acyclic.
    for (const device_node* np = root; np;) {
        ++n;
        if (np->child) {
            np = np->child;
            continue;
        }
        while (np && np != root && !np->sibling)
            np = np->parent;
        np = np && np != root ? np->sibling : nullptr;
    }
    return n;
}

}  // namespace

int of_bus_n_addr_cells(const device_node* np) { return bus_cells(np, "#address-cells"); }

int of_bus_n_size_cells(const device_node* np) { return bus_cells(np, "#size-cells"); }

unsigned int of_walk_limit(const device_node* np)
{
    // Phandles lead into the live tree; tree parents may also lead through
    // a detached tree that np belongs to.
    unsigned int n = count_tree(of_root);
    const device_node* top = np;
    while (top && top->parent)
        top = top->parent;
    if (top && top != of_root)
        n += count_tree(top);
    return n;
}

// TODO(interim): property records for nodes read from the flattened tree are
// answered from a ring of recent look-ups; the live tree's own records
// replace this.
property* of_find_property(const device_node* np, const char* name, int* lenp)
{
    if (!np)
        return nullptr;
    if (!np->properties) {
        static property ring[4];
        static unsigned next;
        int len;
        const void* value = of_get_property(np, name, &len);
        if (!value)
            return nullptr;
        property* pp = &ring[next++ % ARRAY_SIZE(ring)];
        *pp = property{name, len, value, nullptr};
        if (lenp)
            *lenp = len;
        return pp;
    }
    for (property* pp = np->properties; pp; pp = pp->next) {
        if (strcmp(pp->name, name) == 0) {
            if (lenp)
                *lenp = pp->length;
            return pp;
        }
    }
    return nullptr;
}

void of_for_each_property_name(const device_node* np, void (*fn)(const device_node* np, const char* name, void* data),
                               void* data)
{
    if (!np)
        return;
    if (np->properties || np->fdt_offset < 0 || !initial_boot_params) {
        for (property* pp = np->properties; pp; pp = pp->next)
            fn(np, pp->name, data);
        return;
    }
    const void* blob = initial_boot_params;
    int offset;
    fdt_for_each_property_offset(offset, blob, np->fdt_offset)
    {
        const char* name = nullptr;
        if (fdt_getprop_by_offset(blob, offset, &name, nullptr) && name)
            fn(np, name, data);
    }
}

}  // namespace orvek
