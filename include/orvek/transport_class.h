// Transport classes: a device class with set-up, configure and remove
// callbacks, whose class devices an attribute container places. A driver
// calls transport_setup_device, transport_add_device and
// transport_configure_device for a device, and transport_remove_device and
// transport_destroy_device on its removal.
#pragma once

#include <orvek/attribute_container.h>
#include <orvek/compiler.h>
#include <orvek/device.h>

namespace orvek {

struct transport_container;

struct transport_class {
    device_class cls;
    int (*setup)(transport_container* tc, device* dev, device* classdev);
    int (*configure)(transport_container* tc, device* dev, device* classdev);
    int (*remove)(transport_container* tc, device* dev, device* classdev);
};

struct transport_container {
    attribute_container ac;
    const attribute_group* statistics;
};

// A class run for its callbacks only: its container makes no class devices.
struct anon_transport_class {
    transport_class tclass;
    attribute_container container;
};

inline transport_container* attribute_container_to_transport_container(attribute_container* ac)
{
    return container_of(ac, transport_container, ac);
}

ORVEK_C_BEGIN
int transport_class_register(transport_class* tclass);
void transport_class_unregister(transport_class* tclass);
int anon_transport_class_register(anon_transport_class* atc);
void anon_transport_class_unregister(anon_transport_class* atc);

void transport_setup_device(device* dev);
int transport_add_device(device* dev);
void transport_configure_device(device* dev);
void transport_remove_device(device* dev);
void transport_destroy_device(device* dev);
ORVEK_C_END

}  // namespace orvek
