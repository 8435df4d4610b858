// The sysfs view of adapters and clients: "name" on both, "modalias" on
// clients, and the adapter's "new_device" and "delete_device", through which
// user space creates and removes clients.
#include "i2c-core.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/page_layout.h>
#include <orvek/printk.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>

namespace orvek {

namespace {

// Turns sysfs reads into text and sysfs writes into client creation and removal. A write to
// "new_device" is split into name and address, decoded into an i2c_board_info, registered, and
// linked on the adapter's userspace_clients list. A write to "delete_device" looks through that
// same list only, so clients created elsewhere cannot be removed through it.
// userspace_clients_lock guards the list in the store handlers and in the sweep that empties it.
ssize_t name_show(device* dev, device_attribute*, char* buf)
{
    if (i2c_adapter* adap = i2c_verify_adapter(dev))
        return sysfs_emit(buf, "%s\n", adap->name);
    return sysfs_emit(buf, "%s\n", to_i2c_client(dev)->name);
}

// A device-tree node takes precedence. Only -ENODEV from of_device_modalias leads to the
// "i2c:<name>" form; another error, or a length, is returned as it is.
ssize_t modalias_show(device* dev, device_attribute*, char* buf)
{
    i2c_client* client = to_i2c_client(dev);
    if (dev->of_node) {
        ssize_t len = of_device_modalias(dev, buf, PAGE_SIZE);
        if (len != -ENODEV)
            return len;
    }
    return sysfs_emit(buf, "%s%s\n", "i2c:", client->name);
}

// The address of "new_device" and "delete_device": a 16-bit number in any
// base, then at most a newline.
int parse_address(i2c_adapter* adap, const char* attr, const char* text, u16* addr)
{
    short value;
    char end;
    // The %c shows what follows the number: "0x50" gives res 1, "0x50\n" gives 2 with a newline in
    // end, and "0x50 1" gives 2 with a blank in end and is refused.
    int res = sscanf(text, "%hi%c", &value, &end);
    if (res < 1) {
        dev_err(&adap->dev, "%s: Can't parse I2C address\n", attr);
        return -EINVAL;
    }
    if (res > 1 && end != '\n') {
        dev_err(&adap->dev, "%s: Extra parameters\n", attr);
        return -EINVAL;
    }
    *addr = u16(value);
    return 0;
}

ssize_t new_device_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    i2c_adapter* adap = to_i2c_adapter(dev);
    i2c_board_info info = {};

    const char* blank = strchr(buf, ' ');
    if (!blank) {
        dev_err(dev, "%s: Missing parameters\n", "new_device");
        return -EINVAL;
    }
    // At most I2C_NAME_SIZE - 1 characters are copied, so the zeroed info.type keeps its
    // terminating null.
    if (blank - buf > I2C_NAME_SIZE - 1) {
        dev_err(dev, "%s: Invalid device name\n", "new_device");
        return -EINVAL;
    }
    memcpy(info.type, buf, size_t(blank - buf));

    u16 addr;
    int res = parse_address(adap, "new_device", blank + 1, &addr);
    if (res)
        return res;
    // The ten-bit mark counts only if all bits of its mask are set, whereas any bit of the slave
    // mask is enough below. Both marks are stripped, so info.addr holds the bare address and
    // info.flags the kind.
    if ((addr & I2C_ADDR_OFFSET_TEN_BIT) == I2C_ADDR_OFFSET_TEN_BIT) {
        addr = u16(addr & ~I2C_ADDR_OFFSET_TEN_BIT);
        info.flags |= I2C_CLIENT_TEN;
    }
    if (addr & I2C_ADDR_OFFSET_SLAVE) {
        addr = u16(addr & ~I2C_ADDR_OFFSET_SLAVE);
        info.flags |= I2C_CLIENT_SLAVE;
    }
    info.addr = addr;

    i2c_client* client = i2c_new_client_device(adap, &info);
    if (IS_ERR(client))
        return PTR_ERR(client);

    {
        // Linked only after creation succeeded, so the list never holds an error pointer.
        mutex_guard guard(&adap->userspace_clients_lock);
        list_add_tail(&client->detected, &adap->userspace_clients);
    }
    dev_info(dev, "%s: Instantiated device %s at 0x%02hx\n", "new_device", info.type, info.addr);
    return ssize_t(count);
}

ssize_t delete_device_store(device* dev, device_attribute*, const char* buf, size_t count)
{
    i2c_adapter* adap = to_i2c_adapter(dev);
    u16 addr;
    int res = parse_address(adap, "delete_device", buf, &addr);
    if (res)
        return res;

    i2c_client* found = nullptr;
    {
        mutex_guard guard(&adap->userspace_clients_lock);
        for (list_head* pos = adap->userspace_clients.next; pos != &adap->userspace_clients; pos = pos->next) {
            i2c_client* client = container_of(pos, i2c_client, detected);
            // The comparison is on the encoded address, flags included: a client created with a
            // ten-bit or slave mark must be deleted with the same marked number, although the log
            // prints the bare address.
            if (i2c_encode_flags_to_addr(client) == addr) {
                dev_info(dev, "%s: Deleting device %s at 0x%02hx\n", "delete_device", client->name, client->addr);
                list_del(&client->detected);
                found = client;
                break;
            }
        }
    }

    if (!found) {
        dev_err(dev, "%s: Can't find device in list\n", "delete_device");
        return -ENOENT;
    }
    // The client left the list under the lock, so no other walk can find it, and it is
    // unregistered after the lock is released.
    i2c_unregister_device(found);
    return ssize_t(count);
}

const device_attribute dev_attr_name = {{"name", 0444}, name_show, nullptr};
const device_attribute dev_attr_modalias = {{"modalias", 0444}, modalias_show, nullptr};
const device_attribute dev_attr_new_device = {{"new_device", 0200}, nullptr, new_device_store};
const device_attribute dev_attr_delete_device = {{"delete_device", 0200}, nullptr, delete_device_store};

// Both groups share dev_attr_name, because name_show tells an adapter from a client itself.
attribute* i2c_adapter_attrs[] = {const_cast<attribute*>(&dev_attr_name.attr),
                                  const_cast<attribute*>(&dev_attr_new_device.attr),
                                  const_cast<attribute*>(&dev_attr_delete_device.attr), nullptr};
const attribute_group i2c_adapter_group = {.attrs = i2c_adapter_attrs};

attribute* i2c_client_attrs[] = {const_cast<attribute*>(&dev_attr_name.attr),
                                 const_cast<attribute*>(&dev_attr_modalias.attr), nullptr};
const attribute_group i2c_client_group = {.attrs = i2c_client_attrs};

}  // namespace

const attribute_group* i2c_adapter_groups[] = {&i2c_adapter_group, nullptr};
const attribute_group* i2c_client_groups[] = {&i2c_client_group, nullptr};

void i2c_remove_delete_device_file(i2c_adapter* adap) { device_remove_file(&adap->dev, &dev_attr_delete_device); }

void i2c_delete_userspace_clients(i2c_adapter* adap)
{
    mutex_guard guard(&adap->userspace_clients_lock);
    // By list links: the head sits in the adapter, not in a client.
    for (list_head *pos = adap->userspace_clients.next, *next; pos != &adap->userspace_clients; pos = next) {
        // The successor is read first, because unregistering may free the client that holds the
        // link. The lock stays held for the whole sweep.
        next = pos->next;
        i2c_client* client = container_of(pos, i2c_client, detected);
        list_del(&client->detected);
        i2c_unregister_device(client);
    }
}

}  // namespace orvek
