// TODO(interim): a device's uevent carries no device-tree keys until the
// device-tree platform-device code adds them.
#include <orvek/kobject.h>
#include <orvek/of_device.h>

namespace orvek {

void of_device_uevent(const device*, kobj_uevent_env*) {}

}  // namespace orvek
