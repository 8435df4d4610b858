// TODO(interim): the device-tree platform devices before the platform bus
// exists.
#include <orvek/device.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

namespace orvek {

// No platform bus yet: nothing is published.
[[gnu::weak]] int of_platform_bus_probe(device_node*, const of_device_id*, void*) { return 0; }

// Nor are the children of a bus driver's node.
int of_platform_populate(device_node*, const of_device_id*, const of_dev_auxdata*, device*) { return 0; }

}  // namespace orvek
