// Attribute containers: a container gives every device its match callback
// accepts a class device of its own, with the container's attribute files.
// Containers are walked in registration order under one mutex, and their
// callbacks run with it held.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/klist.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

// attribute_container::flags: the container makes no class devices; its
// callbacks get the device alone.
constexpr unsigned long ATTRIBUTE_CONTAINER_NO_CLASSDEVS = 0x01;

// A container has either grp or attrs, never both.
struct attribute_container {
    list_head node;      // in the list of all containers
    klist containers;    // the internal_container records, one per served device
    device_class* cls;   // of the class devices; its device release becomes the container's
    const attribute_group* grp;
    device_attribute** attrs;
    int (*match)(attribute_container* cont, device* dev);
    unsigned long flags;
};

// One class device of one container for one device.
struct internal_container {
    klist_node node;
    attribute_container* cont;
    device classdev;  // its parent is the served device
};

ORVEK_C_BEGIN
int attribute_container_register(attribute_container* cont);
// -EBUSY while the container still has class devices.
[[nodiscard]] int attribute_container_unregister(attribute_container* cont);
attribute_container* attribute_container_classdev_to_container(device* classdev);

// For each matching container that makes class devices: a class device for
// dev, handed to fn when given, else added with its attributes.
void attribute_container_add_device(device* dev,
                                    int (*fn)(attribute_container* cont, device* dev, device* classdev));
// The class devices of dev leave their containers; fn when given, else their
// attributes are removed and they are unregistered.
void attribute_container_remove_device(device* dev,
                                       void (*fn)(attribute_container* cont, device* dev, device* classdev));
// fn for each matching container: (container, dev, null) for one that makes
// no class devices, else once per class device of dev.
void attribute_container_device_trigger(device* dev,
                                        int (*fn)(attribute_container* cont, device* dev, device* classdev));
// The same, stopping at the first failure, whose error is returned after
// undo (when given) ran for everything fn did before it.
int attribute_container_device_trigger_safe(device* dev,
                                            int (*fn)(attribute_container* cont, device* dev, device* classdev),
                                            int (*undo)(attribute_container* cont, device* dev, device* classdev));
int attribute_container_add_attrs(device* classdev);
int attribute_container_add_class_device(device* classdev);
void attribute_container_remove_attrs(device* classdev);
void attribute_container_class_device_del(device* classdev);
device* attribute_container_find_class_device(attribute_container* cont, device* dev);
ORVEK_C_END

}  // namespace orvek
