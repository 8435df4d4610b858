// What the I2C core's files share among themselves.
#pragma once

#include <orvek/i2c.h>

namespace orvek {

extern const device_type i2c_adapter_type;
extern const i2c_lock_operations i2c_adapter_lock_ops;

// True while the system is going down with interrupts off: transfers may then
// only try the bus lock and use the atomic handlers.
bool i2c_in_atomic_xfer_mode();

// Takes the bus lock for a transfer, honouring atomic mode: 0, or -EAGAIN
// when the lock could not be tried successfully.
int __i2c_lock_bus_helper(i2c_adapter* adap);

// Reports (once) and refuses a transfer on a suspended adapter.
bool __i2c_check_suspended(i2c_adapter* adap);

// The adapter state a registration sets up before the device is added:
// default lock operations, cleared flags, initialised locks and lists, a
// one-second default timeout.
void i2c_init_adapter_state(i2c_adapter* adap);

// The sysfs attributes of adapters and clients.
extern const attribute_group* i2c_adapter_groups[];
extern const attribute_group* i2c_client_groups[];

// Removes the adapter's "delete_device" file, so that user space cannot
// remove clients while the adapter's deletion does.
void i2c_remove_delete_device_file(i2c_adapter* adap);

// Unregisters the clients user space created through "new_device".
void i2c_delete_userspace_clients(i2c_adapter* adap);

// Creates the clients of the adapter's device-tree node.
void of_i2c_register_devices(i2c_adapter* adap);

}  // namespace orvek
