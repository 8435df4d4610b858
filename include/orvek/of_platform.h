// Platform devices made from device-tree nodes: one device per node at most
// (the node's OF_NODE_POPULATED flag), named from the node's translated
// address, created for the children of bus nodes that match a table.
#pragma once

#include <orvek/compiler.h>
#include <orvek/of.h>

namespace orvek {

struct device;
struct platform_device;

// A caller's naming of the device made for a node: the first entry
// compatible with the node whose address equals its first "reg" start (0:
// any) gives the name and platform data. The table ends with a null
// compatible.
struct of_dev_auxdata {
    const char* compatible;
    phys_addr_t phys_addr;
    const char* name;
    void* platform_data;
};

ORVEK_C_BEGIN
// The buses of of_platform_default_populate.
extern const of_device_id of_default_bus_match_table[];

platform_device* of_device_alloc(device_node* np, const char* bus_id, device* parent);
// Names the device after its node's translated address, walking up the
// tree until an address translates.
void of_device_make_bus_id(device* dev);
int of_device_add(platform_device* pdev);
int of_device_register(platform_device* pdev);
void of_device_unregister(platform_device* pdev);
// The device for an available node not populated yet, or null.
platform_device* of_platform_device_create_pdata(device_node* np, const char* bus_id, void* platform_data,
                                                 device* parent);
platform_device* of_platform_device_create(device_node* np, const char* bus_id, device* parent);
// The device of np and, when np matches the table, of its children.
int of_platform_bus_create(device_node* bus, const of_device_id* matches, const of_dev_auxdata* lookup,
                           device* parent, bool strict);
// Devices for the children of root (null: "/") that have "compatible", and
// below those that match the table.
int of_platform_populate(device_node* root, const of_device_id* matches, const of_dev_auxdata* lookup,
                         device* parent);
int of_platform_default_populate(device_node* root, const of_dev_auxdata* lookup, device* parent);
// Devices for root when it matches the table, else for each child that does.
int of_platform_bus_probe(device_node* root, const of_device_id* matches, device* parent);
// Removes a device made here with its children; always 0.
int of_platform_device_destroy(device* dev, void* data);
void of_platform_depopulate(device* parent);
int devm_of_platform_populate(device* dev);
void devm_of_platform_depopulate(device* dev);
// The platform device made for np (a reference taken), or null.
platform_device* of_find_device_by_node(device_node* np);

int of_platform_default_populate_init();
int of_platform_sync_state_init();
ORVEK_C_END

}  // namespace orvek
