// TODO(interim): wake-up sources come with power management; until then no
// device is enabled for system wake-up.
#include <orvek/pm_wakeup.h>

namespace orvek {

bool device_may_wakeup(const device*) { return false; }

// TODO(interim): a device's wake-up capability is kept once device records
// carry wake-up flags.
void device_set_wakeup_capable(device*, bool) {}

}  // namespace orvek
