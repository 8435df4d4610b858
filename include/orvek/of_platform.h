// Platform devices made from device-tree nodes.
//
// TODO(interim): only the population a bus driver asks for, before the
// platform bus and its device-tree devices exist.
#pragma once

#include <orvek/compiler.h>
#include <orvek/of.h>

namespace orvek {

struct device;

// A caller's naming of the device made for a node; the table ends with a
// null compatible.
struct of_dev_auxdata {
    const char* compatible;
    phys_addr_t phys_addr;
    const char* name;
    void* platform_data;
};

ORVEK_C_BEGIN
// Devices for the children of root (null: "/") that have "compatible", and
// below those that match the table.
int of_platform_populate(device_node* root, const of_device_id* matches, const of_dev_auxdata* lookup,
                         device* parent);
ORVEK_C_END

}  // namespace orvek
