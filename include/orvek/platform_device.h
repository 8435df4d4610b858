// The platform bus: devices that no hardware bus enumerates (the SoC blocks
// of the device tree, devices made by board code, a few software devices)
// and the drivers that bind them, with the claiming of their memory and I/O
// ranges and the lookup of their resources and interrupts.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/init.h>
#include <orvek/ioport.h>
#include <orvek/types.h>

namespace orvek {

struct fwnode_handle;
struct irq_affinity;
struct module;
struct property_entry;

constexpr int PLATFORM_ID_NONE = -1;
constexpr int PLATFORM_ID_AUTO = -2;
constexpr size_t PLATFORM_NAME_SIZE = 20;

// One entry of a driver's id table; the table ends with an empty name.
struct platform_id_entry {
    char name[PLATFORM_NAME_SIZE];
    unsigned long driver_data;  // pointer-sized, for the driver
};

struct platform_device {
    const char* name;  // the base name (inside the allocation for allocated devices)
    int id;            // PLATFORM_ID_NONE, PLATFORM_ID_AUTO while not added, or a number
    bool id_auto;      // the id came from the allocator and goes back at delete
    device dev;
    u64 platform_dma_mask;  // the DMA mask when the creator gives none
    device_dma_parameters dma_params;
    u32 num_resources;
    struct resource* resource;  // owned copy
    const platform_id_entry* id_entry;  // the driver's id-table entry that matched
};

inline platform_device* to_platform_device(device* dev) { return container_of(dev, platform_device, dev); }
inline const platform_device* to_platform_device(const device* dev)
{
    return container_of(const_cast<device*>(dev), platform_device, dev);
}
inline void* dev_get_platdata(const device* dev) { return dev->platform_data; }
inline void* platform_get_drvdata(const platform_device* pdev) { return dev_get_drvdata(&pdev->dev); }
inline void platform_set_drvdata(platform_device* pdev, void* data) { dev_set_drvdata(&pdev->dev, data); }

struct platform_driver {
    int (*probe)(platform_device* pdev);
    int (*remove)(platform_device* pdev);
    void (*remove_void)(platform_device* pdev);
    void (*shutdown)(platform_device* pdev);
    int (*suspend)(platform_device* pdev, int state);
    int (*resume)(platform_device* pdev);
    device_driver driver;
    const platform_id_entry* id_table;
    bool no_probe_deferral;  // a probe's -EPROBE_DEFER becomes -ENXIO
};

inline platform_driver* to_platform_driver(device_driver* drv) { return container_of(drv, platform_driver, driver); }

// The request record of platform_device_register_full.
struct platform_device_info {
    device* parent;
    fwnode_handle* fwnode;
    bool reuse_of_node;
    const char* name;
    int id;
    const struct resource* res;
    unsigned int num_res;
    const void* data;
    size_t size_data;
    u64 dma_mask;  // 0 keeps the default
    const property_entry* properties;
};

ORVEK_C_BEGIN
extern const bus_type platform_bus_type;
// /sys/devices/platform, the default parent of platform devices.
extern device platform_bus;

// ---- Devices ----
// A new device, initialised but not added, or null.
platform_device* platform_device_alloc(const char* name, int id);
// Replaces the device's resource copy (null: none); 0 or -ENOMEM.
int platform_device_add_resources(platform_device* pdev, const resource* res, unsigned int num);
// Replaces the device's platform data (null: none); 0 or -ENOMEM.
int platform_device_add_data(platform_device* pdev, const void* data, size_t size);
// Names the device, claims its memory and I/O resources and adds it; on
// failure every claim is released and an automatic id returned.
int platform_device_add(platform_device* pdev);
// A statically defined device: initialised and added.
int platform_device_register(platform_device* pdev);
// Allocated, filled from info and added; the device or an error pointer.
platform_device* platform_device_register_full(const platform_device_info* info);
void platform_device_del(platform_device* pdev);
void platform_device_put(platform_device* pdev);
void platform_device_unregister(platform_device* pdev);
// Registers each in order; on a failure the ones before it are unregistered.
int platform_add_devices(platform_device** devs, int num);
// The next platform device after start that drv matches, with a reference.
device* platform_find_device_by_driver(device* start, const device_driver* drv);

// ---- Drivers ----
int __platform_driver_register(platform_driver* drv, module* owner);
void platform_driver_unregister(platform_driver* drv);
int __platform_register_drivers(platform_driver* const* drivers, unsigned int count, module* owner);
void platform_unregister_drivers(platform_driver* const* drivers, unsigned int count);
// Registers drv, binds the devices present now with probe, and refuses
// every later device; -ENODEV (and unregistered) when none bound.
int __platform_driver_probe(platform_driver* drv, int (*probe)(platform_device* pdev), module* owner);
// A device named after drv with the resources and data, added, then probed
// once; the device or an error pointer.
platform_device* __platform_create_bundle(platform_driver* driver, int (*probe)(platform_device* pdev),
                                          const resource* res, unsigned int n_res, const void* data,
                                          size_t size, module* owner);

// ---- Resources and interrupts ----
resource* platform_get_resource(platform_device* dev, unsigned int type, unsigned int num);
resource* platform_get_mem_or_io(platform_device* dev, unsigned int num);
resource* platform_get_resource_byname(platform_device* dev, unsigned int type, const char* name);
void* devm_platform_get_and_ioremap_resource(platform_device* pdev, unsigned int index, resource** res);
void* devm_platform_ioremap_resource(platform_device* pdev, unsigned int index);
void* devm_platform_ioremap_resource_byname(platform_device* pdev, const char* name);
// The interrupt number, or -ENXIO (none), -EINVAL (number 0) or
// -EPROBE_DEFER; the non-optional forms also log the failure.
int platform_get_irq_optional(platform_device* dev, unsigned int num);
int platform_get_irq(platform_device* dev, unsigned int num);
int platform_get_irq_byname_optional(platform_device* dev, const char* name);
int platform_get_irq_byname(platform_device* dev, const char* name);
// The interrupts from index 0 up to the first missing one, or -EPROBE_DEFER.
int platform_irq_count(platform_device* dev);
int devm_platform_get_irqs_affinity(platform_device* dev, irq_affinity* affd, unsigned int minvec,
                                    unsigned int maxvec, int** irqs);

// ---- Start-up ----
int platform_bus_init();
ORVEK_C_END

inline int platform_driver_register(platform_driver* drv) { return __platform_driver_register(drv, nullptr); }

// The one way a built-in platform driver registers: drv (a platform_driver
// object) is registered by drv_init, a device initcall. Its subsystem's
// header declares drv_init when other code names it.
#define builtin_platform_driver(drv)                                   \
    __init int drv##_init() { return platform_driver_register(&drv); } \
    device_initcall(drv##_init)
inline int platform_driver_probe(platform_driver* drv, int (*probe)(platform_device* pdev))
{
    return __platform_driver_probe(drv, probe, nullptr);
}
inline platform_device* platform_device_register_simple(const char* name, int id, const resource* res,
                                                        unsigned int num)
{
    platform_device_info info = {.parent = nullptr, .fwnode = nullptr, .reuse_of_node = false, .name = name,
                                 .id = id, .res = res, .num_res = num, .data = nullptr, .size_data = 0,
                                 .dma_mask = 0, .properties = nullptr};
    return platform_device_register_full(&info);
}
inline platform_device* platform_device_register_data(device* parent, const char* name, int id,
                                                      const void* data, size_t size)
{
    platform_device_info info = {.parent = parent, .fwnode = nullptr, .reuse_of_node = false, .name = name,
                                 .id = id, .res = nullptr, .num_res = 0, .data = data, .size_data = size,
                                 .dma_mask = 0, .properties = nullptr};
    return platform_device_register_full(&info);
}

}  // namespace orvek
