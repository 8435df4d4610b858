// Mapping a node's registers.
#include <orvek/io.h>
#include <orvek/of_address.h>

namespace orvek {

void* of_iomap(device_node* np, int index)
{
    resource res;
    if (of_address_to_resource(np, index, &res))
        return nullptr;
    return ioremap(res.start, resource_size(&res));
}

}  // namespace orvek
