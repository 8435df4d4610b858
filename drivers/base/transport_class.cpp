// Transport classes: device classes whose class devices an attribute
// container places for the devices it serves, with set-up, configure and
// remove callbacks run at the driver's set-up, add, configure, remove and
// destroy steps. An anonymous class makes no class devices and only runs
// its callbacks.
#include <orvek/export.h>
#include <orvek/transport_class.h>

#include <orvek/bug.h>
#include <orvek/device.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

int anon_transport_dummy_function(transport_container*, device*, device*)
{
    // Set as the anonymous class's set-up and remove: there is nothing to do.
    return 0;
}

transport_class* class_of(attribute_container* cont) { return container_of(cont->cls, transport_class, cls); }

int transport_setup_classdev(attribute_container* cont, device* dev, device* classdev)
{
    transport_class* tclass = class_of(cont);
    if (tclass->setup)
        tclass->setup(attribute_container_to_transport_container(cont), dev, classdev);
    return 0;
}

int transport_add_class_device(attribute_container* cont, device* dev, device* classdev)
{
    // An anonymous class's container makes no class devices: nothing to add.
    if (!classdev)
        return 0;
    transport_class* tclass = class_of(cont);
    transport_container* tcont = attribute_container_to_transport_container(cont);
    int error = attribute_container_add_class_device(classdev);
    if (!error && tcont->statistics) {
        error = sysfs_create_group(&classdev->kobj, tcont->statistics);
        if (error)
            attribute_container_class_device_del(classdev);
    }
    if (error && tclass->remove)
        tclass->remove(tcont, dev, classdev);
    return error;
}

int transport_remove_classdev(attribute_container* cont, device* dev, device* classdev)
{
    transport_container* tcont = attribute_container_to_transport_container(cont);
    transport_class* tclass = class_of(cont);
    if (tclass->remove)
        tclass->remove(tcont, dev, classdev);
    if (tclass->remove != anon_transport_dummy_function) {
        if (tcont->statistics)
            sysfs_remove_group(&classdev->kobj, tcont->statistics);
        attribute_container_class_device_del(classdev);
    }
    return 0;
}

int transport_configure(attribute_container* cont, device* dev, device* classdev)
{
    transport_class* tclass = class_of(cont);
    if (tclass->configure)
        tclass->configure(attribute_container_to_transport_container(cont), dev, classdev);
    return 0;
}

void transport_destroy_classdev(attribute_container* cont, device* dev, device* classdev)
{
    transport_class* tclass = class_of(cont);
    if (tclass->remove != anon_transport_dummy_function)
        put_device(classdev);
}

}  // namespace

int transport_class_register(transport_class* tclass) { return class_register(&tclass->cls); }

void transport_class_unregister(transport_class* tclass) { class_unregister(&tclass->cls); }

int anon_transport_class_register(anon_transport_class* atc)
{
    atc->container.cls = &atc->tclass.cls;
    atc->container.flags |= ATTRIBUTE_CONTAINER_NO_CLASSDEVS;
    int error = attribute_container_register(&atc->container);
    if (error)
        return error;
    atc->tclass.setup = anon_transport_dummy_function;
    atc->tclass.remove = anon_transport_dummy_function;
    return 0;
}

void anon_transport_class_unregister(anon_transport_class* atc)
{
    BUG_ON(attribute_container_unregister(&atc->container));
}

void transport_setup_device(device* dev) { attribute_container_add_device(dev, transport_setup_classdev); }

int transport_add_device(device* dev)
{
    return attribute_container_device_trigger_safe(dev, transport_add_class_device, transport_remove_classdev);
}

void transport_configure_device(device* dev) { attribute_container_device_trigger(dev, transport_configure); }

void transport_remove_device(device* dev) { attribute_container_device_trigger(dev, transport_remove_classdev); }

void transport_destroy_device(device* dev) { attribute_container_remove_device(dev, transport_destroy_classdev); }

EXPORT_SYMBOL(anon_transport_class_register);
EXPORT_SYMBOL(anon_transport_class_unregister);
EXPORT_SYMBOL(transport_add_device);
EXPORT_SYMBOL(transport_class_register);
EXPORT_SYMBOL(transport_class_unregister);
EXPORT_SYMBOL(transport_configure_device);
EXPORT_SYMBOL(transport_destroy_device);
EXPORT_SYMBOL(transport_remove_device);
EXPORT_SYMBOL(transport_setup_device);

}  // namespace orvek
