// The wake-up marks of device records.
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/pm_wakeup.h>

namespace orvek {

// Two flags in a device's power record govern wake-up: can_wakeup marks the ability and
// should_wakeup the wish to use it. Both must be set for a device to wake the system, and the
// setters refuse or clear the wish when the ability is absent.
bool device_may_wakeup(const device* dev) { return dev->power.can_wakeup && dev->power.should_wakeup; }
EXPORT_SYMBOL_GPL(device_may_wakeup);

bool device_can_wakeup(const device* dev) { return dev->power.can_wakeup; }
EXPORT_SYMBOL_GPL(device_can_wakeup);

void device_set_wakeup_capable(device* dev, bool capable)
{
    dev->power.can_wakeup = capable;
    // Otherwise a device made capable again later would come back already enabled.
    if (!capable)
        dev->power.should_wakeup = false;
}
EXPORT_SYMBOL_GPL(device_set_wakeup_capable);

int device_set_wakeup_enable(device* dev, bool enable)
{
    if (!dev->power.can_wakeup)
        return -EINVAL;
    dev->power.should_wakeup = enable;
    return 0;
}
EXPORT_SYMBOL_GPL(device_set_wakeup_enable);

int device_init_wakeup(device* dev, bool enable)
{
    if (enable) {
        // The capability goes first, as enabling an incapable device returns -EINVAL.
        device_set_wakeup_capable(dev, true);
        return device_set_wakeup_enable(dev, true);
    }
    device_set_wakeup_capable(dev, false);
    return 0;
}
EXPORT_SYMBOL_GPL(device_init_wakeup);

}  // namespace orvek
