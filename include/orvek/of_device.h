// Device-tree nodes and the devices made for them: matching a device's node
// against a driver's table, its module alias and uevent keys, and its DMA
// limits from the tree.
#pragma once

#include <orvek/compiler.h>
#include <orvek/of.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct kobj_uevent_env;

ORVEK_C_BEGIN
// The entry of the table that matches the device's own node, or null (no
// table, no node, or a node reused from another device).
const of_device_id* of_match_device(const of_device_id* matches, const device* dev);
// The match data of the device's driver's table entry for its node, or null.
const void* of_device_get_match_data(const device* dev);
// The node's module alias "of:N<name>T<type>C<compatible>..." into buf
// (at most size bytes); the alias's full length, or -EINVAL.
ssize_t of_modalias(const device_node* np, char* str, ssize_t len);
// The device's alias and a line feed: its length, -ENODEV without an own
// node, or -ENOMEM when it does not fit.
ssize_t of_device_modalias(device* dev, char* str, ssize_t len);
// Adds "MODALIAS=" and the alias: 0, -ENODEV without an own node, -ENOMEM.
int of_device_uevent_modalias(const device* dev, kobj_uevent_env* env);
// Adds the node's name, path, type, compatible strings and aliases.
void of_device_uevent(const device* dev, kobj_uevent_env* env);
// Asks the module loader for the node's alias.
int of_request_module(const device_node* np);
// Sets the device's DMA masks, limit and regions from the "dma-ranges"
// that apply to np; with force, defaults when there are none.
int of_dma_configure_id(device* dev, device_node* np, bool force, const u32* id);
ORVEK_C_END

inline int of_dma_configure(device* dev, device_node* np, bool force)
{
    return of_dma_configure_id(dev, np, force, nullptr);
}

}  // namespace orvek
