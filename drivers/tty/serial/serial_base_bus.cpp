// The "serial-base" bus: every registered UART port is a port device under a
// controller device (one per hardware device and controller number). The
// devices give each port a name that does not depend on its tty line, hold
// the transmitter-enabled mark, and number the ports of one controller. Their
// drivers bind at once and do nothing else.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "serial_core_internal.h"

namespace orvek {

namespace {

// Builds the two-level device hierarchy that the serial core puts behind its UART ports, with the
// bus and drivers those devices bind to. serial_base_init registers the bus, then both drivers,
// and only then sets serial_base_ready, without which adding either kind of device gives
// -EPROBE_DEFER. A controller has to be added before its ports, because port numbers come from the
// controller's port_ida, and removed after them. Memory follows the device reference count: once
// device_initialize has run, a record is freed by put_device through its release function.
const device_type serial_ctrl_type = {.name = "ctrl"};
const device_type serial_port_type = {.name = "port"};

serial_base_ctrl* to_serial_base_ctrl(device* d) { return container_of(d, serial_base_ctrl, dev); }
serial_base_port* to_serial_base_port(device* d) { return container_of(d, serial_base_port, dev); }

// Runs when the last reference goes, so the number allocator lives as long as anything still holds
// the controller.
void serial_base_ctrl_release(device* d)
{
    serial_base_ctrl* ctrl = to_serial_base_ctrl(d);
    ida_destroy(&ctrl->port_ida);
    kfree(ctrl);
}
void serial_base_port_release(device* d) { kfree(to_serial_base_port(d)); }

int serial_ctrl_probe(device*) { return 0; }
void serial_ctrl_remove(device*) {}
int serial_port_probe(device*) { return 0; }
void serial_port_remove(device*) {}

device_driver ctrl_bus_driver = {
    .name = "ctrl",
    .no_bind_files = true,
    .probe = serial_ctrl_probe,
    .remove = serial_ctrl_remove,
};

device_driver port_bus_driver = {
    .name = "port",
    .no_bind_files = true,
    .probe = serial_port_probe,
    .remove = serial_port_remove,
};

// Shared start of both device kinds; -EPROBE_DEFER before the bus is up.
int serial_base_device_init(device* dev, device* parent, const device_type* type, void (*release)(device*))
{
    // Comes before the readiness test because the callers clean up after a failure with
    // put_device, which needs an initialised device with its release function set.
    device_initialize(dev);
    dev->type = type;
    dev->parent = parent;
    dev->bus = &serial_base_bus;
    dev->release = release;
    if (!serial_base_ready)
        return -EPROBE_DEFER;
    return 0;
}

}  // namespace

bus_type serial_base_bus = {
    .name = "serial-base",
    .match = serial_base_match,
};

bool serial_base_ready;

// Devices are told apart by the address of their type, drivers by the first four characters of
// their name, the full length of both "ctrl" and "port". A device of another type matches nothing.
int serial_base_match(device* dev, device_driver* drv)
{
    if (dev->type == &serial_ctrl_type && strncmp(drv->name, serial_ctrl_type.name, 4) == 0)
        return 1;
    if (dev->type == &serial_port_type && strncmp(drv->name, serial_port_type.name, 4) == 0)
        return 1;
    return 0;
}

int serial_base_driver_register(device_driver* driver)
{
    driver->bus = &serial_base_bus;
    return driver_register(driver);
}

void serial_base_driver_unregister(device_driver* driver) { driver_unregister(driver); }

int serial_base_ctrl_init() { return serial_base_driver_register(&ctrl_bus_driver); }
void serial_base_ctrl_exit() { serial_base_driver_unregister(&ctrl_bus_driver); }
int serial_base_port_init() { return serial_base_driver_register(&port_bus_driver); }
void serial_base_port_exit() { serial_base_driver_unregister(&port_bus_driver); }

device* serial_base_ctrl_add(uart_port* port, device* parent)
{
    auto* ctrl = static_cast<serial_base_ctrl*>(kzalloc(sizeof(serial_base_ctrl), GFP_KERNEL));
    if (!ctrl)
        return ERR_PTR<device>(-ENOMEM);
    // Set up before the device can fail, since serial_base_ctrl_release destroys the allocator on
    // the error path too.
    ida_init(&ctrl->port_ida);

    int err = serial_base_device_init(&ctrl->dev, parent, &serial_ctrl_type, serial_base_ctrl_release);
    if (!err)
        err = dev_set_name(&ctrl->dev, "%s:%d", dev_name(port->dev), port->controller_no);
    if (!err)
        err = device_add(&ctrl->dev);
    if (err) {
        put_device(&ctrl->dev);
        return ERR_PTR<device>(err);
    }
    return &ctrl->dev;
}

void serial_base_ctrl_device_remove(device* ctrl_dev)
{
    if (!ctrl_dev)
        return;
    device_del(ctrl_dev);
    put_device(ctrl_dev);
}

device* serial_base_port_add(uart_port* port, device* ctrl_dev)
{
    serial_base_ctrl* ctrl = to_serial_base_ctrl(ctrl_dev);
    auto* bport = static_cast<serial_base_port*>(kzalloc(sizeof(serial_base_port), GFP_KERNEL));
    if (!bport)
        return ERR_PTR<device>(-ENOMEM);

    // Port number 0 asks for the lowest free number; any other must be free.
    int min = port->controller_port_no;
    // With number 0 the range is 0 to INT_MAX; with number 3 it is 3 to 3, so a second port 3 on
    // the same controller fails.
    int max = port->controller_port_no == 0 ? INT_MAX : port->controller_port_no;
    int id = ida_alloc_range(&ctrl->port_ida, unsigned(min), unsigned(max), GFP_KERNEL);
    if (id < 0) {
        // The device is not initialised yet, so the record is freed directly; after
        // serial_base_device_init it has to be put_device.
        kfree(bport);
        return ERR_PTR<device>(id);
    }
    // Written back because the device name below uses the number and
    // serial_base_port_device_remove later releases it from here.
    port->controller_port_no = id;

    int err = serial_base_device_init(&bport->dev, ctrl_dev, &serial_port_type, serial_base_port_release);
    if (!err)
        err = dev_set_name(&bport->dev, "%s:%d.%d", dev_name(port->dev), port->controller_no,
                           port->controller_port_no);
    if (!err) {
        bport->port = port;
        err = device_add(&bport->dev);
    }
    if (err) {
        put_device(&bport->dev);
        // Uses the local id, because put_device may already have freed bport.
        ida_free(&ctrl->port_ida, unsigned(id));
        return ERR_PTR<device>(err);
    }
    return &bport->dev;
}

void serial_base_port_device_remove(device* port_dev)
{
    if (!port_dev)
        return;
    serial_base_port* bport = to_serial_base_port(port_dev);
    // The controller is looked up while the port device is still whole, and the number is given
    // back before put_device, which may free bport. The uart_port must still exist, as its number
    // is read.
    serial_base_ctrl* ctrl = to_serial_base_ctrl(port_dev->parent);
    device_del(port_dev);
    ida_free(&ctrl->port_ida, unsigned(bport->port->controller_port_no));
    put_device(port_dev);
}

// Called by uart_startup once the line is running. The mark changes under the port lock, and a
// port without a port device is left alone.
void serial_base_port_startup(uart_port* port)
{
    if (!port->base_port_dev)
        return;
    serial_base_port* bport = to_serial_base_port(port->base_port_dev);
    uart_port_lock_guard guard(port);
    bport->tx_running = true;
}

void serial_base_port_shutdown(uart_port* port)
{
    if (!port->base_port_dev)
        return;
    serial_base_port* bport = to_serial_base_port(port->base_port_dev);
    uart_port_lock_guard guard(port);
    bport->tx_running = false;
}

int serial_ctrl_register_port(uart_driver* drv, uart_port* port) { return serial_core_register_port(drv, port); }

void serial_ctrl_unregister_port(uart_driver* drv, uart_port* port) { serial_core_unregister_port(drv, port); }

int uart_add_one_port(uart_driver* drv, uart_port* port) { return serial_ctrl_register_port(drv, port); }

void uart_remove_one_port(uart_driver* drv, uart_port* port) { serial_ctrl_unregister_port(drv, port); }

int serial_base_init()
{
    int err = bus_register(&serial_base_bus);
    if (err)
        return err;
    err = serial_base_ctrl_init();
    if (err)
        goto err_bus;
    err = serial_base_port_init();
    if (err)
        goto err_ctrl;
    // Set last, so that no device is added before both drivers are there to bind it.
    serial_base_ready = true;
    return 0;

err_ctrl:
    serial_base_ctrl_exit();
err_bus:
    bus_unregister(&serial_base_bus);
    return err;
}
arch_initcall(serial_base_init);

EXPORT_SYMBOL(uart_add_one_port);
EXPORT_SYMBOL(uart_remove_one_port);

}  // namespace orvek
