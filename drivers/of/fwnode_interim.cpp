// TODO(interim): property lookup and the firmware-node calls over
// device-tree nodes, until the device-tree core and the property layer exist.
#include <orvek/of.h>
#include <orvek/string.h>

namespace orvek {

property* of_find_property(const device_node* np, const char* name, int* lenp)
{
    if (!np)
        return nullptr;
    for (property* pp = np->properties; pp; pp = pp->next) {
        if (strcmp(pp->name, name) == 0) {
            if (lenp)
                *lenp = pp->length;
            return pp;
        }
    }
    return nullptr;
}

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

unsigned int fwnode_count_parents(const fwnode_handle* fwnode)
{
    unsigned int count = 0;
    for (const device_node* np = to_of_node(fwnode); np && np->parent; np = np->parent)
        ++count;
    return count;
}

fwnode_handle* fwnode_get_nth_parent(fwnode_handle* fwnode, unsigned int depth)
{
    device_node* np = to_of_node(fwnode);
    while (np && depth--)
        np = np->parent;
    return of_fwnode_handle(np);
}

void fwnode_handle_put(fwnode_handle* fwnode) {}

const char* fwnode_get_name(const fwnode_handle* fwnode)
{
    const device_node* np = to_of_node(fwnode);
    if (!np->parent)
        return "";  // the root
    const char* name = np->full_name;
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

const char* fwnode_get_name_prefix(const fwnode_handle* fwnode)
{
    return to_of_node(fwnode)->parent ? "/" : "";
}

}  // namespace orvek
