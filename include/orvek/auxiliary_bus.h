// The auxiliary bus ("auxiliary"): a driver splits one hardware function
// into named sub-devices ("module.name.id") that other drivers bind to by
// "module.name".
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/types.h>

namespace orvek {

constexpr size_t AUXILIARY_NAME_SIZE = 32;

struct auxiliary_device {
    device dev;
    const char* name;  // required
    u32 id;            // the creator's instance number
};

// A driver's id table ends with an entry whose name is empty.
struct auxiliary_id_entry {
    char name[AUXILIARY_NAME_SIZE];  // "module.device"
    unsigned long driver_data;
};

struct auxiliary_driver {
    int (*probe)(auxiliary_device* auxdev, const auxiliary_id_entry* id);  // required
    void (*remove)(auxiliary_device* auxdev);
    void (*shutdown)(auxiliary_device* auxdev);
    int (*suspend)(auxiliary_device* auxdev, int state);  // never called
    int (*resume)(auxiliary_device* auxdev);              // never called
    const char* name;
    device_driver driver;
    const auxiliary_id_entry* id_table;  // required
};

extern const bus_type auxiliary_bus_type;

inline auxiliary_device* to_auxiliary_dev(device* dev) { return container_of(dev, auxiliary_device, dev); }
inline auxiliary_driver* to_auxiliary_drv(const device_driver* drv)
{
    return container_of(const_cast<device_driver*>(drv), auxiliary_driver, driver);
}

ORVEK_C_BEGIN
// Sets the bus and initialises the embedded device: 0, or -EINVAL for a
// device without parent or name.
int auxiliary_device_init(auxiliary_device* auxdev);
// Names the device "modname.name.id" and adds it: 0 or the error.
int __auxiliary_device_add(auxiliary_device* auxdev, const char* modname);
// bus_find_device on the auxiliary bus.
device* auxiliary_find_device(device* start, const void* data, int (*match)(device* dev, const void* data));
// The driver is named "modname.name" ("modname" without a name): 0, -EINVAL
// without probe or id table, -ENOMEM, or the registration's error.
int __auxiliary_driver_register(auxiliary_driver* auxdrv, module* owner, const char* modname);
void auxiliary_driver_unregister(auxiliary_driver* auxdrv);
// Start-up: registers the bus (a failure is only a warning).
void auxiliary_bus_init();
ORVEK_C_END

}  // namespace orvek
