// TODO(interim): the driver-model start-up before the driver core exists.
#include <orvek/device.h>
#include <orvek/platform_device.h>

namespace orvek {

[[gnu::weak]] void driver_init() {}
// No platform bus yet: nothing is published.
[[gnu::weak]] int of_platform_bus_probe(device_node*, const of_device_id*, void*) { return 0; }

}  // namespace orvek
