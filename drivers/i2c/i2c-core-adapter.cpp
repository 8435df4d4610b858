// The I2C core's registries: the "i2c" bus type, adapters under their bus
// numbers, the clients on them and the drivers that bind to those clients.
#include "i2c-core.h"

#include <orvek/bitops.h>
#include <orvek/debugfs.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/idr.h>
#include <orvek/interrupt.h>
#include <orvek/ioport.h>
#include <orvek/init.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/irqflags.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/of_irq.h>
#include <orvek/pm_wakeup.h>
#include <orvek/printk.h>
#include <orvek/delay.h>
#include <orvek/gpio_consumer.h>
#include <orvek/property.h>
#include <orvek/rwsem.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/swnode.h>

namespace orvek {

namespace {

// Bus numbers to adapters and the walks over drivers and adapters.
DEFINE_MUTEX(core_lock);
DEFINE_IDR(i2c_adapter_idr);
int first_dynamic_bus_num;
bool is_registered;
dentry* i2c_debugfs_root;

// SMBus host notify: one interrupt for each 7-bit address 0x00..0x77.
constexpr unsigned I2C_HOST_NOTIFY_IRQS = 120;

int i2c_host_notify_irq_map(irq_domain*, unsigned int virq, unsigned long)
{
    irq_set_chip_and_handler(virq, &dummy_irq_chip, handle_simple_irq);
    return 0;
}

const irq_domain_ops i2c_host_notify_irq_ops = {.map = i2c_host_notify_irq_map};

int i2c_setup_host_notify_irq_domain(i2c_adapter* adap)
{
    if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_HOST_NOTIFY))
        return 0;
    device* parent = adap->dev.parent;
    fwnode_handle* fwnode = nullptr;
    if (parent)
        fwnode = parent->fwnode ? parent->fwnode : of_fwnode_handle(parent->of_node);
    irq_domain* domain = irq_domain_create_linear(fwnode, I2C_HOST_NOTIFY_IRQS, &i2c_host_notify_irq_ops, adap);
    if (!domain)
        return -ENOMEM;
    adap->host_notify_domain = domain;
    return 0;
}

void i2c_host_notify_irq_teardown(i2c_adapter* adap)
{
    irq_domain* domain = adap->host_notify_domain;
    if (!domain)
        return;
    for (unsigned hwirq = 0; hwirq < I2C_HOST_NOTIFY_IRQS; hwirq++)
        if (unsigned virq = irq_find_mapping(domain, hwirq))
            irq_dispose_mapping(virq);
    irq_domain_remove(domain);
    adap->host_notify_domain = nullptr;
}

// The host-notify interrupt of a client's address, or -ENXIO.
int i2c_smbus_host_notify_to_irq(const i2c_client* client)
{
    i2c_adapter* adap = client->adapter;
    if (!adap->host_notify_domain)
        return -ENXIO;
    if (client->flags & I2C_CLIENT_TEN)
        return -EINVAL;
    unsigned irq = irq_create_mapping(adap->host_notify_domain, client->addr);
    return irq > 0 ? int(irq) : -ENXIO;
}

// The SMBus alert client of an adapter whose parent names an "smbus_alert"
// interrupt.
int of_i2c_setup_smbus_alert(i2c_adapter* adap)
{
    device_node* np = adap->dev.parent ? adap->dev.parent->of_node : nullptr;
    if (!np)
        return 0;
    int irq = of_property_match_string(np, "interrupt-names", "smbus_alert");
    if (irq == -EINVAL || irq == -ENODATA)
        return 0;
    if (irq < 0)
        return irq;
    i2c_client* alert = i2c_new_smbus_alert_device(adap, nullptr);
    return IS_ERR(alert) ? int(PTR_ERR(alert)) : 0;
}

// Clients described before their adapters exist, under board_lock.
struct i2c_devinfo {
    list_head list;
    int busnum;
    i2c_board_info board_info;
};
DECLARE_RWSEM(board_lock);
LIST_HEAD(board_list);

void i2c_client_dev_release(device* dev) { kfree(to_i2c_client(dev)); }

void i2c_adapter_dev_release(device* dev) { complete(&to_i2c_adapter(dev)->dev_released); }

}  // namespace

const device_type i2c_client_type = {
    .name = "i2c_client", .groups = i2c_client_groups, .release = i2c_client_dev_release};

i2c_adapter* i2c_verify_adapter(device* dev)
{
    return dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

i2c_client* i2c_verify_client(device* dev)
{
    return dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

// ---- Bus type ----

namespace {

// A compatible string matches the client's name whole or after its vendor
// prefix; a trailing newline is not part of it.
bool compatible_names_client(const char* compatible, const char* name)
{
    size_t n = strlen(compatible);
    if (n && compatible[n - 1] == '\n')
        n--;
    if (strlen(name) == n && strncmp(compatible, name, n) == 0)
        return true;
    const char* comma = static_cast<const char*>(memchr(compatible, ',', n));
    if (!comma)
        return false;
    size_t rest = n - size_t(comma + 1 - compatible);
    return strlen(name) == rest && strncmp(comma + 1, name, rest) == 0;
}

}  // namespace

// The entry of a driver's device-tree table that matches the client: by its
// node, else by a compatible string naming the client, whole or after its
// vendor prefix.
const of_device_id* i2c_of_match_device(const of_device_id* matches, i2c_client* client)
{
    if (!matches)
        return nullptr;
    if (const of_device_id* m = of_match_device(matches, &client->dev))
        return m;
    for (; matches->name[0] || matches->type[0] || matches->compatible[0]; matches++) {
        if (compatible_names_client(matches->compatible, client->name))
            return matches;
    }
    return nullptr;
}
EXPORT_SYMBOL(i2c_of_match_device);

namespace {

int i2c_device_match(device* dev, device_driver* drv)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client)
        return 0;
    if (i2c_of_match_device(drv->of_match_table, client))
        return 1;
    return i2c_match_id(to_i2c_driver(drv)->id_table, client) != nullptr;
}

int i2c_device_probe(device* dev)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client)
        return 0;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    int irq = client->init_irq > 0 ? client->init_irq : 0;
    if (!irq) {
        if (client->flags & I2C_CLIENT_HOST_NOTIFY) {
            irq = i2c_smbus_host_notify_to_irq(client);
        } else if (dev->of_node) {
            irq = of_irq_get_byname(dev->of_node, "irq");
            if (irq == -EINVAL || irq == -ENODATA)
                irq = of_irq_get(dev->of_node, 0);
        }
        if (irq == -EPROBE_DEFER)
            return irq;
        if (irq < 0)
            irq = 0;
    }
    client->irq = irq;
    if (!driver->id_table && !i2c_of_match_device(dev->driver->of_match_table, client))
        return -ENODEV;
    if (client->flags & I2C_CLIENT_WAKE) {
        // A "wakeup" interrupt of its own, or the client's interrupt, wakes
        // the system; this build arms no interrupt for wake-up itself, so
        // only the lookup's deferral matters here.
        if (dev->of_node && of_irq_get_byname(dev->of_node, "wakeup") == -EPROBE_DEFER)
            return -EPROBE_DEFER;
        device_init_wakeup(dev, true);
    }
    int status = 0;
    client->devres_group_id = devres_open_group(dev, nullptr, GFP_KERNEL);
    if (!client->devres_group_id)
        status = -ENOMEM;
    else if ((status = driver->probe ? driver->probe(client) : -EINVAL))
        devres_release_group(dev, client->devres_group_id);
    if (status)
        device_init_wakeup(dev, false);
    return status;
}

void i2c_device_remove(device* dev)
{
    i2c_client* client = to_i2c_client(dev);
    i2c_driver* driver = to_i2c_driver(dev->driver);
    if (driver->remove)
        driver->remove(client);
    devres_release_group(dev, client->devres_group_id);
    device_init_wakeup(dev, false);
    client->irq = 0;
}

void i2c_device_shutdown(device* dev)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !dev->driver)
        return;
    i2c_driver* driver = to_i2c_driver(dev->driver);
    if (driver->shutdown)
        driver->shutdown(client);
    else if (client->irq > 0)
        disable_irq(unsigned(client->irq));
}

int i2c_device_uevent(const device* dev, kobj_uevent_env* env)
{
    if (dev->type != &i2c_client_type)
        return 0;
    if (dev->of_node) {
        int rc = of_device_uevent_modalias(dev, env);
        if (rc != -ENODEV)
            return rc;
    }
    return add_uevent_var(env, "MODALIAS=%s%s", "i2c:", to_i2c_client(const_cast<device*>(dev))->name);
}

}  // namespace

const bus_type i2c_bus_type = {
    .name = "i2c",
    .match = i2c_device_match,
    .uevent = i2c_device_uevent,
    .probe = i2c_device_probe,
    .remove = i2c_device_remove,
    .shutdown = i2c_device_shutdown,
};

// ---- Clients ----

namespace {

int i2c_check_mux_children(device* dev, void* addrp);

int __i2c_check_addr_busy(device* dev, void* addrp)
{
    i2c_client* client = i2c_verify_client(dev);
    if (client && i2c_encode_flags_to_addr(client) == *static_cast<u16*>(addrp))
        return -EBUSY;
    return 0;
}

// The clients of the adapter and of every adapter below it.
int i2c_check_mux_children(device* dev, void* addrp)
{
    if (i2c_verify_adapter(dev))
        return device_for_each_child(dev, addrp, i2c_check_mux_children);
    return __i2c_check_addr_busy(dev, addrp);
}

int i2c_check_addr_busy(i2c_adapter* adapter, u16 addr)
{
    int result = device_for_each_child(&adapter->dev, &addr, i2c_check_mux_children);
    // A bus below another one also shares the addresses of its ancestors.
    for (device* d = adapter->dev.parent; !result && d; d = d->parent) {
        if (i2c_verify_adapter(d))
            result = device_for_each_child(d, &addr, __i2c_check_addr_busy);
    }
    return result;
}

// The first interrupt resource of a board description, with its trigger
// type applied when the resource gives one; 0 when there is none.
int i2c_dev_irq_from_resources(const resource* resources, unsigned num_resources)
{
    for (unsigned i = 0; i < num_resources; i++) {
        const resource* r = &resources[i];
        if (!(r->flags & IORESOURCE_IRQ))
            continue;
        if (r->flags & IORESOURCE_BITS)
            irq_set_irq_type(unsigned(r->start), unsigned(r->flags & IORESOURCE_BITS));
        return int(r->start);
    }
    return 0;
}

}  // namespace

i2c_client* i2c_new_client_device(i2c_adapter* adap, const i2c_board_info* info)
{
    auto* client = static_cast<i2c_client*>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!client)
        return static_cast<i2c_client*>(ERR_PTR(-ENOMEM));

    client->adapter = adap;
    client->dev.platform_data = info->platform_data;
    client->flags = info->flags;
    client->addr = info->addr;
    client->init_irq = info->irq;
    if (!client->init_irq)
        client->init_irq = i2c_dev_irq_from_resources(info->resources, info->num_resources);
    strscpy(client->name, info->type, sizeof(client->name));

    int status = i2c_check_addr_validity(client->addr, client->flags);
    if (status) {
        dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n", (client->flags & I2C_CLIENT_TEN) ? 10 : 7,
                client->addr);
        kfree(client);
        return static_cast<i2c_client*>(ERR_PTR(status));
    }

    // Two creations at one 7-bit address must not both pass the busy check.
    bool locked = !(client->flags & I2C_CLIENT_TEN);
    if (locked && test_and_set_bit(client->addr, adap->addrs_in_instantiation)) {
        kfree(client);
        return static_cast<i2c_client*>(ERR_PTR(-EBUSY));
    }

    u16 encoded = i2c_encode_flags_to_addr(client);
    status = i2c_check_addr_busy(adap, encoded);
    if (status)
        goto out_err;

    client->dev.parent = &adap->dev;
    client->dev.bus = &i2c_bus_type;
    client->dev.type = &i2c_client_type;
    client->dev.of_node = info->of_node;
    client->dev.fwnode = info->fwnode ? info->fwnode : (info->of_node ? of_fwnode_handle(info->of_node) : nullptr);
    client->dev.power.async_suspend = true;
    if (info->swnode) {
        status = device_add_software_node(&client->dev, info->swnode);
        if (status) {
            dev_err(&adap->dev, "Failed to add software node to client %s: %d\n", client->name, status);
            goto out_err;
        }
    }
    if (info->dev_name)
        dev_set_name(&client->dev, "i2c-%s", info->dev_name);
    else
        dev_set_name(&client->dev, "%d-%04x", adap->nr, encoded);

    status = device_register(&client->dev);
    if (status) {
        dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr,
                status);
        if (locked)
            clear_bit(client->addr, adap->addrs_in_instantiation);
        device_remove_software_node(&client->dev);
        put_device(&client->dev);
        return static_cast<i2c_client*>(ERR_PTR(status));
    }
    if (locked)
        clear_bit(client->addr, adap->addrs_in_instantiation);
    return client;

out_err:
    dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name, client->addr, status);
    if (locked)
        clear_bit(client->addr, adap->addrs_in_instantiation);
    kfree(client);
    return static_cast<i2c_client*>(ERR_PTR(status));
}

void i2c_unregister_device(i2c_client* client)
{
    if (IS_ERR_OR_NULL(client))
        return;
    if (client->dev.of_node)
        of_node_clear_flag(client->dev.of_node, OF_NODE_POPULATED);
    device_remove_software_node(&client->dev);
    device_unregister(&client->dev);
}

i2c_client* i2c_new_dummy_device(i2c_adapter* adapter, u16 address)
{
    i2c_board_info info = {};
    strscpy(info.type, "dummy", sizeof(info.type));
    info.addr = address;
    return i2c_new_client_device(adapter, &info);
}

namespace {

void devm_i2c_release_dummy(void* client) { i2c_unregister_device(static_cast<i2c_client*>(client)); }

void devm_i2c_del_adapter(void* adapter) { i2c_del_adapter(static_cast<i2c_adapter*>(adapter)); }

}  // namespace

i2c_client* devm_i2c_new_dummy_device(device* dev, i2c_adapter* adapter, u16 address)
{
    i2c_client* client = i2c_new_dummy_device(adapter, address);
    if (IS_ERR(client))
        return client;
    int ret = devm_add_action(dev, devm_i2c_release_dummy, client);
    if (ret) {
        i2c_unregister_device(client);
        return static_cast<i2c_client*>(ERR_PTR(ret));
    }
    return client;
}

i2c_client* i2c_new_ancillary_device(i2c_client* client, const char* name, u16 default_addr)
{
    device_node* np = client->dev.of_node;
    u32 addr = default_addr;
    if (np) {
        int i = of_property_match_string(np, "reg-names", name);
        if (i >= 0)
            of_property_read_u32_index(np, "reg", u32(i), &addr);
    }
    dev_dbg(&client->adapter->dev, "Address for %s : 0x%x\n", name, addr);
    return i2c_new_dummy_device(client->adapter, u16(addr));
}

int i2c_handle_smbus_host_notify(i2c_adapter* adap, unsigned short addr)
{
    if (!adap)
        return -EINVAL;
    unsigned irq = adap->host_notify_domain ? irq_find_mapping(adap->host_notify_domain, addr) : 0;
    if (!irq)
        return -ENXIO;
    // Callable from any context.
    unsigned long flags = local_irq_save();
    generic_handle_irq(irq);
    local_irq_restore(flags);
    return 0;
}

i2c_client* i2c_new_smbus_alert_device(i2c_adapter* adapter, void* setup)
{
    i2c_board_info info = {};
    strscpy(info.type, "smbus_alert", sizeof(info.type));
    info.addr = 0x0c;
    info.platform_data = setup;
    return i2c_new_client_device(adapter, &info);
}

// ---- Probing for devices ----

namespace {

// The default probe: a quick write where it cannot harm (it could write-
// protect some EEPROMs in 0x50..0x5f and hang some chips in 0x30..0x37),
// else a receive byte.
int i2c_default_probe(i2c_adapter* adap, unsigned short addr)
{
    int err;
    i2c_smbus_data dummy;
    bool unsafe_quick = (addr & ~0x07) == 0x30 || (addr & ~0x0f) == 0x50;
    if (!unsafe_quick && i2c_check_functionality(adap, I2C_FUNC_SMBUS_QUICK))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr);
    else if (i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_BYTE))
        err = i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &dummy);
    else {
        dev_warn(&adap->dev, "No suitable probing method supported for address 0x%02X\n", addr);
        err = -EOPNOTSUPP;
    }
    return err >= 0;
}

int i2c_detect_address(i2c_client* temp_client, i2c_driver* driver)
{
    i2c_adapter* adapter = temp_client->adapter;
    int addr = temp_client->addr;

    int err = i2c_check_7bit_addr_validity_strict(u16(addr));
    if (err) {
        dev_warn(&adapter->dev, "Invalid probe address 0x%02x\n", addr);
        return err;
    }
    if (i2c_check_addr_busy(adapter, u16(addr)))
        return 0;
    if (!i2c_default_probe(adapter, u16(addr)))
        return 0;

    i2c_board_info info = {};
    info.addr = u16(addr);
    err = driver->detect(temp_client, &info);
    if (err)
        return err == -ENODEV ? 0 : err;

    if (!info.type[0]) {
        dev_err(&adapter->dev, "%s detection function provided no name for 0x%x\n", driver->driver.name, addr);
        return 0;
    }
    if (adapter->class_ & I2C_CLASS_DEPRECATED)
        dev_warn(&adapter->dev,
                 "This adapter will soon drop class based instantiation of devices. Please make sure client "
                 "0x%02x gets instantiated by other means.\n",
                 info.addr);
    i2c_client* client = i2c_new_client_device(adapter, &info);
    if (IS_ERR(client)) {
        dev_err(&adapter->dev, "Failed creating %s at 0x%02x\n", info.type, info.addr);
        return 0;
    }
    list_add_tail(&client->detected, &driver->clients);
    return 0;
}

int i2c_detect(i2c_adapter* adapter, i2c_driver* driver)
{
    const unsigned short* address_list = driver->address_list;
    if (!driver->detect || !address_list)
        return 0;
    if (adapter->class_ == I2C_CLASS_DEPRECATED)
        return 0;
    if (!(adapter->class_ & driver->class_))
        return 0;

    auto* temp_client = static_cast<i2c_client*>(kzalloc(sizeof(i2c_client), GFP_KERNEL));
    if (!temp_client)
        return -ENOMEM;
    temp_client->adapter = adapter;
    int err = 0;
    for (int i = 0; address_list[i] != I2C_CLIENT_END; i++) {
        temp_client->addr = address_list[i];
        err = i2c_detect_address(temp_client, driver);
        if (err)
            break;
    }
    kfree(temp_client);
    return err;
}

// Drops the clients the driver detected on the adapter.
void i2c_drop_detected(i2c_driver* driver, i2c_adapter* adap)
{
    // By list links: the heads sit in records of other types.
    for (list_head *pos = driver->clients.next, *next; pos != &driver->clients; pos = next) {
        next = pos->next;
        i2c_client* client = container_of(pos, i2c_client, detected);
        if (client->adapter == adap) {
            list_del(&client->detected);
            i2c_unregister_device(client);
        }
    }
}

int detect_on_driver(device_driver* drv, void* adap)
{
    i2c_detect(static_cast<i2c_adapter*>(adap), to_i2c_driver(drv));
    return 0;
}

int drop_detected_on_driver(device_driver* drv, void* adap)
{
    i2c_drop_detected(to_i2c_driver(drv), static_cast<i2c_adapter*>(adap));
    return 0;
}

int detect_on_adapter(int, void* p, void* data)
{
    i2c_adapter* adap = static_cast<i2c_adapter*>(p);
    if (adap)
        i2c_detect(adap, static_cast<i2c_driver*>(data));
    return 0;
}

}  // namespace

i2c_client* i2c_new_scanned_device(i2c_adapter* adap, const i2c_board_info* info, const unsigned short* addr_list,
                                   int (*probe)(i2c_adapter* adap, unsigned short addr))
{
    if (!probe)
        probe = i2c_default_probe;
    int i;
    for (i = 0; addr_list[i] != I2C_CLIENT_END; i++) {
        if (i2c_check_7bit_addr_validity_strict(addr_list[i]) < 0) {
            dev_warn(&adap->dev, "Invalid 7-bit address 0x%02x\n", addr_list[i]);
            continue;
        }
        if (i2c_check_addr_busy(adap, addr_list[i]))
            continue;
        if (probe(adap, addr_list[i]))
            break;
    }
    if (addr_list[i] == I2C_CLIENT_END)
        return static_cast<i2c_client*>(ERR_PTR(-ENODEV));
    i2c_board_info found = *info;
    found.addr = addr_list[i];
    return i2c_new_client_device(adap, &found);
}

// ---- Board information ----

int i2c_register_board_info(int busnum, const i2c_board_info* info, unsigned len)
{
    rwsem_write_guard guard(&board_lock);
    // Buses with described clients keep their numbers out of dynamic use.
    if (busnum >= first_dynamic_bus_num)
        first_dynamic_bus_num = busnum + 1;
    int status = 0;
    for (; len; len--, info++) {
        auto* devinfo = static_cast<i2c_devinfo*>(kzalloc(sizeof(i2c_devinfo), GFP_KERNEL));
        if (!devinfo) {
            pr_debug("i2c-core: can't register boardinfo!\n");
            status = -ENOMEM;
            break;
        }
        devinfo->busnum = busnum;
        devinfo->board_info = *info;
        list_add_tail(&devinfo->list, &board_list);
    }
    return status;
}

// ---- Adapters ----

namespace {

void i2c_scan_static_board_info(i2c_adapter* adapter)
{
    rwsem_read_guard guard(&board_lock);
    for (list_head* pos = board_list.next; pos != &board_list; pos = pos->next) {
        i2c_devinfo* devinfo = container_of(pos, i2c_devinfo, list);
        if (devinfo->busnum == adapter->nr &&
            IS_ERR(i2c_new_client_device(adapter, &devinfo->board_info)))
            dev_err(&adapter->dev, "Can't create device at 0x%02x\n", devinfo->board_info.addr);
    }
}

int get_scl_gpio_value(i2c_adapter* adap) { return gpiod_get_value_cansleep(adap->bus_recovery_info->scl_gpiod); }
void set_scl_gpio_value(i2c_adapter* adap, int val) { gpiod_set_value_cansleep(adap->bus_recovery_info->scl_gpiod, val); }
int get_sda_gpio_value(i2c_adapter* adap) { return gpiod_get_value_cansleep(adap->bus_recovery_info->sda_gpiod); }
void set_sda_gpio_value(i2c_adapter* adap, int val) { gpiod_set_value_cansleep(adap->bus_recovery_info->sda_gpiod, val); }

// Requests the recovery GPIOs the parent's node names, where the driver
// brought none. Only a deferral fails.
int i2c_gpio_init_generic_recovery(i2c_adapter* adap)
{
    i2c_bus_recovery_info* bri = adap->bus_recovery_info;
    device* dev = adap->dev.parent;
    if (!dev || (bri->recover_bus && bri->recover_bus != i2c_generic_scl_recovery))
        return 0;
    if (!bri->scl_gpiod) {
        gpio_desc* gpiod = devm_gpiod_get_optional(dev, "scl", GPIOD_OUT_HIGH_OPEN_DRAIN);
        if (PTR_ERR(gpiod) == -EPROBE_DEFER)
            return -EPROBE_DEFER;
        if (!IS_ERR_OR_NULL(gpiod)) {
            bri->scl_gpiod = gpiod;
            bri->recover_bus = i2c_generic_scl_recovery;
            dev_info(dev, "using generic GPIOs for recovery\n");
        }
    }
    if (bri->scl_gpiod && !bri->sda_gpiod) {
        // SDA is requested while SCL is low, so that no start condition is
        // seen if the pin mux glitches.
        gpiod_set_value_cansleep(bri->scl_gpiod, 0);
        udelay(10);
        gpio_desc* gpiod = devm_gpiod_get_optional(dev, "sda", GPIOD_IN);
        udelay(10);
        gpiod_set_value_cansleep(bri->scl_gpiod, 1);
        if (PTR_ERR(gpiod) == -EPROBE_DEFER)
            return -EPROBE_DEFER;
        if (!IS_ERR_OR_NULL(gpiod))
            bri->sda_gpiod = gpiod;
    }
    return 0;
}

int i2c_init_recovery(i2c_adapter* adap)
{
    i2c_bus_recovery_info* bri = adap->bus_recovery_info;
    if (!bri)
        return 0;
    if (!bri->pins_default || !bri->pins_gpio)
        bri->pinctrl = bri->pins_default = bri->pins_gpio = nullptr;
    else
        dev_info(&adap->dev, "using pinctrl states for GPIO recovery\n");
    if (i2c_gpio_init_generic_recovery(adap) == -EPROBE_DEFER)
        return -EPROBE_DEFER;

    const char* err_str = nullptr;
    if (!bri->recover_bus) {
        adap->bus_recovery_info = nullptr;
        return 0;
    }
    if (bri->recover_bus == i2c_generic_scl_recovery) {
        if (bri->scl_gpiod) {
            bri->get_scl = get_scl_gpio_value;
            bri->set_scl = set_scl_gpio_value;
            if (bri->sda_gpiod) {
                bri->get_sda = get_sda_gpio_value;
                // SDA may only be driven when its line is an output.
                if (gpiod_get_direction(bri->sda_gpiod) == 0)
                    bri->set_sda = set_sda_gpio_value;
            }
        } else if (!bri->set_scl || !bri->get_scl) {
            err_str = "no {get|set}_scl() found";
        } else if (!bri->set_sda && !bri->get_sda) {
            err_str = "either get_sda() or set_sda() needed";
        }
    }
    if (err_str) {
        dev_err(&adap->dev, "Not using recovery: %s\n", err_str);
        adap->bus_recovery_info = nullptr;
    }
    return 0;
}

int i2c_register_adapter(i2c_adapter* adap)
{
    int res = -EINVAL;
    if (!is_registered) {
        pr_warn("i2c-core: adapter registered before the core\n");
        res = -EAGAIN;
        goto out_list;
    }
    if (!adap->name[0]) {
        pr_warn("i2c adapter has no name\n");
        goto out_list;
    }
    if (!adap->algo) {
        pr_err("i2c-core: adapter '%s': no algo supplied!\n", adap->name);
        goto out_list;
    }

    i2c_init_adapter_state(adap);
    init_completion(&adap->dev_released);

    res = i2c_setup_host_notify_irq_domain(adap);
    if (res) {
        pr_err("i2c-core: adapter '%s': can't create Host Notify IRQs (%d)\n", adap->name, res);
        goto out_list;
    }

    dev_set_name(&adap->dev, "i2c-%d", adap->nr);
    adap->dev.bus = &i2c_bus_type;
    adap->dev.type = &i2c_adapter_type;
    adap->dev.release = i2c_adapter_dev_release;
    device_initialize(&adap->dev);
    adap->debugfs = debugfs_create_dir(dev_name(&adap->dev), i2c_debugfs_root);
    {
        mutex_guard g(&core_lock);
        idr_replace(&i2c_adapter_idr, adap, unsigned(adap->nr));
    }
    res = device_add(&adap->dev);
    if (res) {
        pr_err("i2c-core: adapter '%s': can't register device (%d)\n", adap->name, res);
        goto out_put;
    }

    res = of_i2c_setup_smbus_alert(adap);
    if (res)
        goto out_reg;

    adap->dev.power.async_suspend = true;

    res = i2c_init_recovery(adap);
    if (res == -EPROBE_DEFER)
        goto out_reg;

    of_i2c_register_devices(adap);
    if (adap->nr < first_dynamic_bus_num)
        i2c_scan_static_board_info(adap);
    {
        mutex_guard g(&core_lock);
        bus_for_each_drv(&i2c_bus_type, nullptr, adap, detect_on_driver);
    }
    return 0;

out_reg:
    // The clients made so far go with the device.
    while (device* dev = device_find_child(&adap->dev, nullptr,
                                           [](device* d, const void*) { return int(i2c_verify_client(d) != nullptr); })) {
        put_device(dev);
        i2c_unregister_device(to_i2c_client(dev));
    }
    device_del(&adap->dev);
out_put:
    {
        mutex_guard g(&core_lock);
        idr_replace(&i2c_adapter_idr, nullptr, unsigned(adap->nr));
    }
    debugfs_remove(adap->debugfs);
    adap->debugfs = nullptr;
    put_device(&adap->dev);
    wait_for_completion(&adap->dev_released);
out_list:
    i2c_host_notify_irq_teardown(adap);
    mutex_guard guard(&core_lock);
    idr_remove(&i2c_adapter_idr, unsigned(adap->nr));
    return res;
}

// Reserves [start, end) (end 0: no bound) with an empty slot.
int i2c_reserve_nr(i2c_adapter* adap, int start, int end)
{
    int id;
    {
        mutex_guard g(&core_lock);
        id = idr_alloc(&i2c_adapter_idr, nullptr, start, end, GFP_KERNEL);
    }
    if (id < 0) {
        pr_warn("couldn't get idr\n");
        return id == -ENOSPC ? -EBUSY : id;
    }
    adap->nr = id;
    return 0;
}

}  // namespace

int i2c_add_numbered_adapter(i2c_adapter* adap)
{
    if (adap->nr == -1)
        return i2c_add_adapter(adap);
    int res = i2c_reserve_nr(adap, adap->nr, adap->nr + 1);
    return res ? res : i2c_register_adapter(adap);
}

int devm_i2c_add_adapter(device* dev, i2c_adapter* adapter)
{
    int ret = i2c_add_adapter(adapter);
    if (ret)
        return ret;
    ret = devm_add_action(dev, devm_i2c_del_adapter, adapter);
    if (ret)
        i2c_del_adapter(adapter);
    return ret;
}

int i2c_add_adapter(i2c_adapter* adap)
{
    device_node* np = adap->dev.of_node;
    if (np) {
        int id = of_alias_get_id(np, "i2c");
        if (id >= 0) {
            adap->nr = id;
            return i2c_add_numbered_adapter(adap);
        }
    }
    int res = i2c_reserve_nr(adap, first_dynamic_bus_num, 0);
    return res ? res : i2c_register_adapter(adap);
}

namespace {

int match_client_not_named(device* dev, const void* name)
{
    i2c_client* client = i2c_verify_client(dev);
    return client && strcmp(client->name, static_cast<const char*>(name)) != 0;
}

int match_client_named(device* dev, const void* name)
{
    i2c_client* client = i2c_verify_client(dev);
    return client && strcmp(client->name, static_cast<const char*>(name)) == 0;
}

}  // namespace

void i2c_del_adapter(i2c_adapter* adap)
{
    {
        mutex_guard g(&core_lock);
        if (idr_find(&i2c_adapter_idr, unsigned(adap->nr)) != adap) {
            pr_debug("i2c-core: attempting to delete unregistered adapter [%s]\n", adap->name);
            return;
        }
        idr_replace(&i2c_adapter_idr, nullptr, unsigned(adap->nr));
    }
    i2c_remove_delete_device_file(adap);

    {
        mutex_guard g(&core_lock);
        bus_for_each_drv(&i2c_bus_type, nullptr, adap, drop_detected_on_driver);
    }
    i2c_delete_userspace_clients(adap);
    // Dummy clients go last: other clients' drivers may still use them.
    for (int pass = 0; pass < 2; pass++) {
        auto match = pass == 0 ? match_client_not_named : match_client_named;
        while (device* dev = device_find_child(&adap->dev, "dummy", match)) {
            put_device(dev);
            i2c_unregister_device(to_i2c_client(dev));
        }
    }

    i2c_host_notify_irq_teardown(adap);
    debugfs_remove(adap->debugfs);
    adap->debugfs = nullptr;

    device_unregister(&adap->dev);
    wait_for_completion(&adap->dev_released);

    {
        mutex_guard g(&core_lock);
        idr_remove(&i2c_adapter_idr, unsigned(adap->nr));
    }
    // The adapter may be added again.
    memset(&adap->dev, 0, sizeof(adap->dev));
}

i2c_adapter* i2c_get_adapter(int nr)
{
    mutex_guard g(&core_lock);
    auto* adapter = static_cast<i2c_adapter*>(idr_find(&i2c_adapter_idr, unsigned(nr)));
    if (!adapter)
        return nullptr;
    if (!try_module_get(adapter->owner))
        return nullptr;
    get_device(&adapter->dev);
    return adapter;
}
EXPORT_SYMBOL(i2c_get_adapter);

void i2c_put_adapter(i2c_adapter* adap)
{
    if (!adap)
        return;
    module_put(adap->owner);
    put_device(&adap->dev);
}
EXPORT_SYMBOL(i2c_put_adapter);

namespace {

int fwnode_matches_adapter(device* dev, const void* node)
{
    i2c_adapter* adap = i2c_verify_adapter(dev);
    if (!adap)
        return 0;
    const fwnode_handle* fw = static_cast<const fwnode_handle*>(node);
    return dev->fwnode == fw || (dev->parent && dev->parent->fwnode == fw);
}

}  // namespace

i2c_adapter* i2c_find_adapter_by_fwnode(fwnode_handle* fwnode)
{
    if (!fwnode)
        return nullptr;
    device* dev = bus_find_device(&i2c_bus_type, nullptr, fwnode, fwnode_matches_adapter);
    return dev ? i2c_verify_adapter(dev) : nullptr;
}

i2c_adapter* i2c_get_adapter_by_fwnode(fwnode_handle* fwnode)
{
    i2c_adapter* adapter = i2c_find_adapter_by_fwnode(fwnode);
    if (adapter && !try_module_get(adapter->owner)) {
        put_device(&adapter->dev);
        return nullptr;
    }
    return adapter;
}

int i2c_for_each_dev(void* data, int (*fn)(device* dev, void* data))
{
    mutex_guard g(&core_lock);
    return bus_for_each_dev(&i2c_bus_type, nullptr, data, fn);
}

namespace {

struct command_call {
    unsigned int cmd;
    void* arg;
};

int i2c_cmd(device* dev, void* data)
{
    i2c_client* client = i2c_verify_client(dev);
    if (!client || !client->dev.driver)
        return 0;
    i2c_driver* driver = to_i2c_driver(client->dev.driver);
    auto* call = static_cast<command_call*>(data);
    if (driver->command)
        driver->command(client, call->cmd, call->arg);
    return 0;
}

}  // namespace

void i2c_clients_command(i2c_adapter* adap, unsigned int cmd, void* arg)
{
    command_call call = {cmd, arg};
    device_for_each_child(&adap->dev, &call, i2c_cmd);
}

const i2c_device_id* i2c_client_get_device_id(const i2c_client* client)
{
    if (!client->dev.driver)
        return nullptr;
    return i2c_match_id(to_i2c_driver(client->dev.driver)->id_table, client);
}

const void* i2c_get_match_data(const i2c_client* client)
{
    if (const void* data = device_get_match_data(&client->dev))
        return data;
    const i2c_device_id* match = i2c_client_get_device_id(client);
    return match ? reinterpret_cast<const void*>(match->driver_data) : nullptr;
}

// ---- Drivers ----

int i2c_register_driver(module* owner, i2c_driver* driver)
{
    if (!is_registered) {
        pr_warn("i2c-core: driver [%s] registered before the core\n", driver->driver.name);
        return -EAGAIN;
    }
    driver->driver.owner = owner;
    driver->driver.bus = &i2c_bus_type;
    INIT_LIST_HEAD(&driver->clients);
    int res = driver_register(&driver->driver);
    if (res)
        return res;
    mutex_guard g(&core_lock);
    idr_for_each(&i2c_adapter_idr, detect_on_adapter, driver);
    return 0;
}
EXPORT_SYMBOL(i2c_register_driver);

void i2c_del_driver(i2c_driver* driver)
{
    {
        mutex_guard g(&core_lock);
        i2c_adapter* adap;
        int id = 0;
        while ((adap = static_cast<i2c_adapter*>(idr_get_next(&i2c_adapter_idr, &id)))) {
            i2c_drop_detected(driver, adap);
            id++;
        }
    }
    driver_unregister(&driver->driver);
}
EXPORT_SYMBOL(i2c_del_driver);

namespace {

int dummy_probe(i2c_client*) { return 0; }

const i2c_device_id dummy_id[] = {{"dummy", 0}, {"smbus_host_notify", 0}, {"", 0}};

i2c_driver dummy_driver = {
    .probe = dummy_probe,
    .driver = {.name = "dummy"},
    .id_table = dummy_id,
};

int i2c_init()
{
    int highest = of_alias_get_highest_id("i2c");
    if (highest >= first_dynamic_bus_num)
        first_dynamic_bus_num = highest + 1;

    int retval = bus_register(&i2c_bus_type);
    if (retval)
        return retval;
    is_registered = true;
    i2c_debugfs_root = debugfs_create_dir("i2c", nullptr);
    retval = i2c_register_driver(THIS_MODULE, &dummy_driver);
    if (retval) {
        is_registered = false;
        debugfs_remove(i2c_debugfs_root);
        i2c_debugfs_root = nullptr;
        bus_unregister(&i2c_bus_type);
    }
    return retval;
}

}  // namespace

postcore_initcall(i2c_init);

}  // namespace orvek
