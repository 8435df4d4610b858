// Partitions described in the device tree: the disk's own node is
// compatible with "fixed-partitions" and each child is one partition
// ("reg" = byte offset and size, "read-only", "label").
#include <orvek/byteorder.h>
#include <orvek/of.h>
#include <orvek/string.h>

#include "check.h"

namespace orvek {

namespace {

// Turns the child nodes of a device tree node into partitions, in two passes. of_partition first
// runs validate_of_partition on every child and registers nothing if one fails; only then does
// add_of_partition read the same properties again without checking them. This helper joins
// big-endian 32-bit cells, most significant first: cells 1 and 0x80000000 give 0x180000000, and no
// cells give 0.
u64 read_cells(const be32* cell, int n)
{
    u64 r = 0;
    while (n--)
        r = (r << 32) | be32_to_cpu(*cell++);
    return r;
}

// The cell counts set how "reg" is split: two address cells and one size cell need 12 bytes.
// Offset and size must be whole 512-byte sectors, and the size must not be zero.
bool validate_of_partition(device_node* np)
{
    int len;
    const auto* reg = static_cast<const be32*>(of_get_property(np, "reg", &len));
    int a_cells = of_n_addr_cells(np);
    int s_cells = of_n_size_cells(np);
    if (!reg || len / 4 != a_cells + s_cells)
        return false;
    u64 offset = read_cells(reg, a_cells);
    u64 size = read_cells(reg + a_cells, s_cells);
    return offset % 512 == 0 && size && size % 512 == 0;
}

// Relies on validate_of_partition having accepted np, since "reg" is used here without a null
// test.
void add_of_partition(parsed_partitions* state, int slot, device_node* np)
{
    const auto* reg = static_cast<const be32*>(of_get_property(np, "reg", nullptr));
    int a_cells = of_n_addr_cells(np);
    int s_cells = of_n_size_cells(np);
    u64 offset = read_cells(reg, a_cells) / 512;
    u64 size = read_cells(reg + a_cells, s_cells) / 512;
    put_partition(state, slot, offset, size);
    if (of_find_property(np, "read-only", nullptr))
        state->parts[slot].flags |= ADDPART_FLAG_READONLY;
    const char* name = static_cast<const char*>(of_get_property(np, "label", nullptr));
    if (!name)
        name = np->name;
    strscpy(state->parts[slot].info.volname, name, sizeof state->parts[slot].info.volname);
    pp_append(state, "(%s)", state->parts[slot].info.volname);
}

}  // namespace

int of_partition(parsed_partitions* state)
{
    device* ddev = disk_to_dev(state->disk);
    device_node* partitions_np = ddev->of_node;
    if (!partitions_np || !of_device_is_compatible(partitions_np, "fixed-partitions"))
        return 0;
    for (device_node* np = partitions_np->child; np; np = np->sibling)
        if (!validate_of_partition(np))
            return -1;
    int slot = 1;
    for (device_node* np = partitions_np->child; np; np = np->sibling) {
        // Children beyond the slot limit are dropped, and the call still returns 1.
        if (slot >= state->limit)
            break;
        add_of_partition(state, slot, np);
        slot++;
    }
    pp_append(state, "\n");
    return 1;
}

}  // namespace orvek
