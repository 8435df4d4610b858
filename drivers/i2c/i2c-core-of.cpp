// Clients described by the device tree: every available child of an
// adapter's node (or of its "i2c-bus" child) becomes a client.
#include "i2c-core.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/of.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// "reg" bits that mark a ten-bit or an own (slave) address.
constexpr u32 I2C_TEN_BIT_ADDRESS = 1u << 31;
constexpr u32 I2C_OWN_SLAVE_ADDRESS = 1u << 30;

}  // namespace

// Translates one node into board info. Returns -EINVAL if no type name can be derived or "reg"
// cannot be read. Flag bits are split from the address: a reg of 0x40000050 has bit 30 set and
// yields address 0x50 with I2C_CLIENT_SLAVE.
int of_i2c_get_board_info(device* dev, device_node* node, i2c_board_info* info)
{
    // Clearing comes first because the flags are only or-ed in below.
    memset(info, 0, sizeof(*info));
    if (of_alias_from_compatible(node, info->type, sizeof(info->type)) < 0) {
        dev_err(dev, "of_i2c: modalias failure on %pOF\n", node);
        return -EINVAL;
    }
    u32 addr;
    if (of_property_read_u32(node, "reg", &addr)) {
        dev_err(dev, "of_i2c: invalid reg on %pOF\n", node);
        return -EINVAL;
    }
    if (addr & I2C_TEN_BIT_ADDRESS) {
        addr &= ~I2C_TEN_BIT_ADDRESS;
        info->flags |= I2C_CLIENT_TEN;
    }
    if (addr & I2C_OWN_SLAVE_ADDRESS) {
        addr &= ~I2C_OWN_SLAVE_ADDRESS;
        info->flags |= I2C_CLIENT_SLAVE;
    }
    info->addr = u16(addr);
    info->of_node = node;
    info->fwnode = of_fwnode_handle(node);
    if (of_property_read_bool(node, "host-notify"))
        info->flags |= I2C_CLIENT_HOST_NOTIFY;
    if (of_property_read_bool(node, "wakeup-source"))
        info->flags |= I2C_CLIENT_WAKE;
    return 0;
}

// Does nothing for an adapter without a node. A child that fails is logged and skipped, and the
// rest are still registered.
void of_i2c_register_devices(i2c_adapter* adap)
{
    device_node* np = adap->dev.of_node;
    if (!np)
        return;
    device_node* bus = of_get_child_by_name(np, "i2c-bus");
    if (!bus)
        bus = np;

    device_node* node;
    for_each_available_child_of_node(bus, node) {
        // Marks the node as taken in one atomic step, so a node that already has a client does not
        // get a second one.
        if (of_node_test_and_set_flag(node, OF_NODE_POPULATED))
            continue;
        i2c_board_info info;
        i2c_client* client;
        int ret = of_i2c_get_board_info(&adap->dev, node, &info);
        // A parse error is wrapped as an error pointer so that both kinds of failure share the
        // branch below.
        client = ret ? static_cast<i2c_client*>(ERR_PTR(ret)) : i2c_new_client_device(adap, &info);
        if (IS_ERR(client)) {
            dev_err(&adap->dev, "of_i2c: Failure registering %pOF\n", node);
            dev_err(&adap->dev, "Failed to create I2C device for %pOF\n", node);
            // Gives the mark back, so a later attempt can pick this node up again.
            of_node_clear_flag(node, OF_NODE_POPULATED);
        }
    }
}

}  // namespace orvek
