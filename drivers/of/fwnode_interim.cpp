// TODO(interim): the string stepper of the property readers and the
// firmware-node calls over device-tree nodes, until the property layer exists.
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/string.h>

namespace orvek {

const char* of_prop_next_string(property* prop, const char* cur)
{
    if (!prop)
        return nullptr;
    const char* start = static_cast<const char*>(prop->value);
    if (!cur)
        return prop->length > 0 ? start : nullptr;
    const char* next = cur + strnlen(cur, size_t(start + prop->length - cur)) + 1;
    return next < start + prop->length ? next : nullptr;
}

// A node with operations of its own (an interrupt controller's node made
// without a device-tree node) stands alone: no parents, its own name.
namespace {
bool fwnode_is_standalone(const fwnode_handle* fwnode) { return fwnode && fwnode->ops; }
}  // namespace

unsigned int fwnode_count_parents(const fwnode_handle* fwnode)
{
    if (fwnode_is_standalone(fwnode))
        return 0;
    unsigned int count = 0;
    for (const device_node* np = to_of_node(fwnode); np && np->parent; np = np->parent)
        ++count;
    return count;
}

fwnode_handle* fwnode_get_nth_parent(fwnode_handle* fwnode, unsigned int depth)
{
    if (fwnode_is_standalone(fwnode))
        return depth ? nullptr : fwnode;
    device_node* np = to_of_node(fwnode);
    while (np && depth--)
        np = np->parent;
    return of_fwnode_handle(np);
}

void fwnode_handle_put(fwnode_handle* fwnode) {}

const char* fwnode_get_name(const fwnode_handle* fwnode)
{
    if (fwnode_is_standalone(fwnode))
        return fwnode->ops->get_name ? fwnode->ops->get_name(fwnode) : "";
    const device_node* np = to_of_node(fwnode);
    if (!np->parent)
        return "";  // the root
    return of_node_full_basename(np);
}

const char* fwnode_get_name_prefix(const fwnode_handle* fwnode)
{
    if (fwnode_is_standalone(fwnode))
        return "";
    return to_of_node(fwnode)->parent ? "/" : "";
}

}  // namespace orvek
