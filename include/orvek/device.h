// Devices and their managed resources ("devres"): records attached to a
// device and released, last first, when its driver unbinds.
//
// TODO(interim): the name and the managed-resource list of a device, until
// the driver model exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

struct devres_node;
struct device_node;
struct fwnode_handle;

struct device {
    const char* init_name;
    devres_node* devres_head;  // most recent first
    device_node* of_node;      // the device-tree node it was made for, or null
    fwnode_handle* fwnode;     // its firmware node when it has no device-tree node
};

// TODO(interim): devices are not reference counted yet; these only mark
// where a reference is taken and dropped.
inline device* get_device(device* dev) { return dev; }
inline void put_device(device*) {}

inline const char* dev_name(const device* dev) { return dev->init_name; }

using dr_release_t = void (*)(device* dev, void* res);
using dr_match_t = int (*)(device* dev, void* res, void* match_data);

ORVEK_C_BEGIN
void* __devres_alloc_node(dr_release_t release, size_t size, gfp_t gfp, int nid, const char* name);
void devres_add(device* dev, void* res);
void devres_free(void* res);
// Detaches and frees the matching record without releasing it; 0 or -ENOENT.
int devres_destroy(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// The payload of the first record of that release kind that match accepts
// (any, with no match function), or NULL.
void* devres_find(device* dev, dr_release_t release, dr_match_t match, void* match_data);
// The existing record of new_res's kind, else new_res attached.
void* devres_get(device* dev, void* new_res, dr_match_t match, void* match_data);
// Releases every record, last first (the driver unbinds).
void devres_release_all(device* dev);

// Registers action(data) to run when the device's resources are released:
// 0, or -ENOMEM when the record cannot be allocated.
int __devm_add_action(device* dev, void (*action)(void*), void* data, const char* name);

void* devm_kmalloc(device* dev, size_t size, gfp_t gfp) __attribute__((malloc));
char* devm_kasprintf(device* dev, gfp_t gfp, const char* fmt, ...) __printf(3, 4);

void _dev_err(const device* dev, const char* fmt, ...) __printf(2, 3);
ORVEK_C_END

ORVEK_C_BEGIN
// The driver model's start-up.
void driver_init();
ORVEK_C_END

}  // namespace orvek

#define devres_alloc(release, size, gfp) ::orvek::__devres_alloc_node(release, size, gfp, -1, #release)
#define devm_add_action(dev, action, data) ::orvek::__devm_add_action(dev, action, data, #action)
#define dev_err(dev, fmt, ...) ::orvek::_dev_err(dev, fmt, ##__VA_ARGS__)
