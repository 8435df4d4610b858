// TODO(interim): "reg" entries read with the parent's cell counts and no
// translation through "ranges" (the buses of the boards' SoCs map their
// children one to one), until the device-tree core's address translation
// exists.
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/ioport.h>
#include <orvek/of.h>
#include <orvek/of_address.h>

namespace orvek {

namespace {

// The parent's cell count, or the device-tree default.
u32 cells_of(const device_node* np, const char* name, u32 dflt)
{
    int len = 0;
    property* pp = np->parent ? of_find_property(np->parent, name, &len) : nullptr;
    return pp && len >= 4 ? get_unaligned_be32(pp->value) : dflt;
}

u64 read_cells(const u8* p, u32 n)
{
    u64 v = 0;
    for (u32 i = 0; i < n; ++i)
        v = v << 32 | get_unaligned_be32(p + 4 * i);
    return v;
}

}  // namespace

int of_address_to_resource(device_node* node, int index, resource* r)
{
    int len = 0;
    property* reg = of_find_property(node, "reg", &len);
    if (!reg || index < 0)
        return -EINVAL;
    u32 na = cells_of(node, "#address-cells", 2);
    u32 ns = cells_of(node, "#size-cells", 1);
    u32 entry = 4 * (na + ns);
    if (na > 2 || ns > 2 || entry == 0 || u32(len) / entry <= u32(index))
        return -EINVAL;
    const u8* p = static_cast<const u8*>(reg->value) + entry * u32(index);
    u64 start = read_cells(p, na);
    u64 size = read_cells(p + 4 * na, ns);
    if (!size || start > 0xffffffffull || size - 1 > 0xffffffffull - start)
        return -EINVAL;
    *r = {.start = resource_size_t(start), .end = resource_size_t(start + size - 1), .name = node->full_name,
          .flags = IORESOURCE_MEM, .parent = nullptr, .sibling = nullptr, .child = nullptr};
    return 0;
}

}  // namespace orvek
