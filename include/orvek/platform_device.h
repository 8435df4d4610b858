// Platform devices: devices that board code describes directly.
//
// TODO(interim): registration only records the device; the driver model
// binds drivers to them once it exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>

namespace orvek {

constexpr int PLATFORM_DEVID_NONE = -1;
constexpr int PLATFORM_DEVID_AUTO = -2;

struct platform_device {
    const char* name;
    int id;
    const void* platform_data;
    platform_device* next;  // registered devices, newest first
    device dev;
};

inline platform_device* to_platform_device(device* dev) { return container_of(dev, platform_device, dev); }
inline void* dev_get_platdata(const device* dev) { return dev->platform_data; }
inline void platform_set_drvdata(platform_device* pdev, void* data) { dev_set_drvdata(&pdev->dev, data); }

struct platform_driver {
    int (*probe)(platform_device* pdev);
    int (*remove)(platform_device* pdev);
    void (*remove_void)(platform_device* pdev);
    void (*shutdown)(platform_device* pdev);
    int (*suspend)(platform_device* pdev, int state);
    int (*resume)(platform_device* pdev);
    device_driver driver;
    const void* id_table;
    bool no_probe_deferral;
    platform_driver* next;  // registered drivers, newest first
};

ORVEK_C_BEGIN
// Registration only records the driver.
int __platform_driver_register(platform_driver* drv, module* owner);
// The drivers registered so far, newest first.
platform_driver* platform_driver_list();
ORVEK_C_END

inline int platform_driver_register(platform_driver* drv) { return __platform_driver_register(drv, nullptr); }

ORVEK_C_BEGIN
int platform_device_register(platform_device* pdev);
// The devices registered so far, newest first.
platform_device* platform_device_list();
// The registered device made for the device-tree node (a reference taken,
// dropped with put_device), or null.
platform_device* of_find_device_by_node(device_node* np);
ORVEK_C_END

struct device_node;
struct of_device_id;

ORVEK_C_BEGIN
// Platform devices for the children of root that match the table, and for
// their matching descendants.
int of_platform_bus_probe(device_node* root, const of_device_id* matches, void* parent);
ORVEK_C_END

}  // namespace orvek
