// Device-tree nodes and the devices made for them.
#pragma once

#include <orvek/compiler.h>
#include <orvek/of.h>

namespace orvek {

struct device;
struct kobj_uevent_env;

ORVEK_C_BEGIN
// The entry of matches that the device's node matches, or null.
const of_device_id* of_match_device(const of_device_id* matches, const device* dev);
// Adds the device-tree keys of a device's uevent.
void of_device_uevent(const device* dev, kobj_uevent_env* env);
// The match data of the driver table entry that matches the device's node,
// or null.
const void* of_device_get_match_data(const device* dev);
ORVEK_C_END

}  // namespace orvek
