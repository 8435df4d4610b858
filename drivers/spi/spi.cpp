// The SPI object model: the bus "spi", the class "spi_master", controller
// allocation, registration and removal, device creation (by hand and from a
// controller's device-tree children), device set-up, driver registration and
// matching.
//
// Locking: board_lock guards the controller list and the bus-number
// allocator; a controller's add_lock makes the chip-select uniqueness check
// and the device add one step; its io_mutex keeps set-up away from message
// pumping. Everything here runs in process context.
#include "spi_internal.h"

#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/idr.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/kobject.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/of_irq.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spi/spi-mem.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/swnode.h>

namespace orvek {

DEFINE_MUTEX(board_lock);
u8* spi_scratch_buf;
DEFINE_MUTEX(spi_scratch_lock);

namespace {

// Registered controllers, under board_lock.
LIST_HEAD(spi_controller_list);
// Bus numbers to controllers, under board_lock.
DEFINE_IDR(spi_controller_idr);

// The controller record is padded so that the driver's area behind it is
// DMA-aligned.
constexpr size_t SPI_DMA_ALIGN = 32;
constexpr size_t spi_controller_record_size() { return (sizeof(spi_controller) + SPI_DMA_ALIGN - 1) & ~(SPI_DMA_ALIGN - 1); }

void spi_controller_release(device* dev)
{
    spi_controller* ctlr = to_spi_controller(dev);
    kfree(ctlr->pcpu_statistics);
    kfree(ctlr);
}

void spidev_release(device* dev)
{
    spi_device* spi = to_spi_device(dev);
    spi_controller_put(spi->controller);
    kfree(spi->pcpu_statistics);
    kfree(spi);
}

spi_statistics* spi_alloc_pcpu_stats()
{
    return static_cast<spi_statistics*>(kzalloc(sizeof(spi_statistics), GFP_KERNEL));
}

void devm_spi_release_controller(device*, void* res) { spi_controller_put(*static_cast<spi_controller**>(res)); }

void devm_spi_unregister(device*, void* res) { spi_unregister_controller(*static_cast<spi_controller**>(res)); }

// Reserves [start, end) (end 0: no bound) for the controller under board_lock.
int spi_controller_id_alloc(spi_controller* ctlr, int start, int end)
{
    int id;
    {
        mutex_guard g(&board_lock);
        id = idr_alloc(&spi_controller_idr, ctlr, start, end, GFP_KERNEL);
    }
    if (WARN(id < 0, "couldn't get idr"))
        return id == -ENOSPC ? -EBUSY : id;
    ctlr->bus_num = s16(id);
    return 0;
}

void spi_controller_id_free(spi_controller* ctlr)
{
    mutex_guard g(&board_lock);
    idr_remove(&spi_controller_idr, unsigned(ctlr->bus_num));
}

int spi_controller_number(spi_controller* ctlr)
{
    if (ctlr->bus_num >= 0)
        return spi_controller_id_alloc(ctlr, ctlr->bus_num, ctlr->bus_num + 1);
    int id = ctlr->dev.of_node ? of_alias_get_id(ctlr->dev.of_node, "spi") : -ENODEV;
    if (id >= 0)
        return spi_controller_id_alloc(ctlr, id, id + 1);
    int first = of_alias_get_highest_id("spi");
    return spi_controller_id_alloc(ctlr, first >= 0 ? first + 1 : 0, 0);
}

// Requests the "cs" GPIO lines of the controller device and records which
// native chip selects devices use.
int spi_get_gpio_descs(spi_controller* ctlr)
{
    device* dev = &ctlr->dev;
    int nb = gpiod_count(dev, "cs");
    if (nb == -ENOENT)
        return 0;
    if (nb < 0)
        return nb;
    ctlr->num_chipselect = u16(max(unsigned(nb), unsigned(ctlr->num_chipselect)));
    auto** cs = static_cast<gpio_desc**>(devm_kzalloc(dev, ctlr->num_chipselect * sizeof(gpio_desc*), GFP_KERNEL));
    if (!cs)
        return -ENOMEM;
    ctlr->cs_gpiods = cs;
    unsigned long native_used = 0;
    unsigned num_cs_gpios = 0;
    for (int i = 0; i < nb; i++) {
        cs[i] = devm_gpiod_get_index_optional(dev, "cs", unsigned(i), GPIOD_OUT_LOW);
        if (IS_ERR(cs[i]))
            return int(PTR_ERR(cs[i]));
        if (cs[i]) {
            char* gpioname = devm_kasprintf(dev, GFP_KERNEL, "%s CS%d", dev_name(dev), i);
            if (!gpioname)
                return -ENOMEM;
            gpiod_set_consumer_name(cs[i], gpioname);
            num_cs_gpios++;
            continue;
        }
        if (ctlr->max_native_cs && i >= ctlr->max_native_cs) {
            dev_err(dev, "Invalid native chip select %d\n", i);
            return -EINVAL;
        }
        native_used |= 1ul << i;
    }
    ctlr->unused_native_cs = s8(__builtin_ctzl(~native_used));
    if ((ctlr->flags & SPI_CONTROLLER_GPIO_SS) && num_cs_gpios && ctlr->max_native_cs &&
        ctlr->unused_native_cs >= ctlr->max_native_cs) {
        dev_err(dev, "No unused native chip select available\n");
        return -EINVAL;
    }
    return 0;
}

// ---- Bus callbacks ----

int spi_match_device(device* dev, device_driver* drv)
{
    const spi_device* spi = to_spi_device(dev);
    const spi_driver* sdrv = to_spi_driver(drv);
    if (dev->driver_override)
        return !strcmp(dev->driver_override, drv->name);
    if (of_match_device(drv->of_match_table, dev))
        return 1;
    if (sdrv->id_table) {
        for (const spi_device_id* id = sdrv->id_table; id->name[0]; id++)
            if (!strcmp(spi->modalias, id->name))
                return 1;
        return 0;
    }
    return !strcmp(spi->modalias, drv->name);
}

int spi_uevent(const device* dev, kobj_uevent_env* env)
{
    return add_uevent_var(env, "MODALIAS=%s%s", "spi:", to_spi_device(dev)->modalias);
}

int spi_probe(device* dev)
{
    spi_device* spi = to_spi_device(dev);
    const spi_driver* sdrv = to_spi_driver(dev->driver);
    if (dev->of_node) {
        int irq = of_irq_get(dev->of_node, 0);
        if (irq == -EPROBE_DEFER)
            return irq;
        spi->irq = irq < 0 ? 0 : irq;
    }
    return sdrv->probe ? sdrv->probe(spi) : 0;
}

void spi_remove(device* dev)
{
    const spi_driver* sdrv = to_spi_driver(dev->driver);
    if (sdrv->remove)
        sdrv->remove(to_spi_device(dev));
}

void spi_shutdown(device* dev)
{
    if (!dev->driver)
        return;
    const spi_driver* sdrv = to_spi_driver(dev->driver);
    if (sdrv->shutdown)
        sdrv->shutdown(to_spi_device(dev));
}

// ---- Devices ----

int spi_dev_check(device* dev, void* data)
{
    spi_device* spi = to_spi_device(dev);
    auto* new_spi = static_cast<spi_device*>(data);
    if (spi != new_spi && spi->controller == new_spi->controller && spi->chip_select == new_spi->chip_select)
        return -EBUSY;
    return 0;
}

int __spi_add_device(spi_device* spi)
{
    spi_controller* ctlr = spi->controller;
    device* dev = ctlr->dev.parent;
    if (spi->chip_select >= ctlr->num_chipselect) {
        dev_err(dev, "cs%d >= max %d\n", spi->chip_select, ctlr->num_chipselect);
        return -EINVAL;
    }
    dev_set_name(&spi->dev, "%s.%u", dev_name(&ctlr->dev), spi->chip_select);
    if (bus_for_each_dev(&spi_bus_type, nullptr, spi, spi_dev_check)) {
        dev_err(dev, "chipselect %d already in use\n", spi->chip_select);
        return -EBUSY;
    }
    if (ctlr->cs_gpiods)
        spi->cs_gpiod = ctlr->cs_gpiods[spi->chip_select];
    int status = __spi_setup(spi, true);
    if (status < 0) {
        dev_err(dev, "can't setup %s, status %d\n", dev_name(&spi->dev), status);
        return status;
    }
    status = device_add(&spi->dev);
    if (status < 0) {
        dev_err(dev, "can't add %s, status %d\n", dev_name(&spi->dev), status);
        if (ctlr->cleanup)
            ctlr->cleanup(spi);
    }
    return status;
}

// A delay property in nanoseconds: kept when it fits 16 bits, else in
// microseconds, rounded up.
void of_spi_parse_delay(const device_node* nc, const char* prop, spi_delay* delay)
{
    u32 value;
    if (of_property_read_u32(nc, prop, &value))
        return;
    if (value > 0xffff) {
        delay->value = u16(DIV_ROUND_UP(value, 1000u));
        delay->unit = SPI_DELAY_UNIT_USECS;
    } else {
        delay->value = u16(value);
        delay->unit = SPI_DELAY_UNIT_NSECS;
    }
}

u32 of_spi_bus_width_mode(spi_controller* ctlr, const device_node* nc, const char* prop, bool tx)
{
    u32 value;
    if (of_property_read_u32(nc, prop, &value))
        return 0;
    switch (value) {
    case 0:
        return tx ? SPI_NO_TX : SPI_NO_RX;
    case 1:
        return 0;
    case 2:
        return tx ? SPI_TX_DUAL : SPI_RX_DUAL;
    case 4:
        return tx ? SPI_TX_QUAD : SPI_RX_QUAD;
    case 8:
        return tx ? SPI_TX_OCTAL : SPI_RX_OCTAL;
    default:
        dev_warn(&ctlr->dev, tx ? "spi-tx-bus-width %d not supported\n" : "spi-rx-bus-width %d not supported\n",
                 int(value));
        return 0;
    }
}

int of_spi_parse_dt(spi_controller* ctlr, spi_device* spi, const device_node* nc)
{
    if (of_property_read_bool(nc, "spi-cpha"))
        spi->mode |= SPI_CPHA;
    if (of_property_read_bool(nc, "spi-cpol"))
        spi->mode |= SPI_CPOL;
    if (of_property_read_bool(nc, "spi-3wire"))
        spi->mode |= SPI_3WIRE;
    if (of_property_read_bool(nc, "spi-lsb-first"))
        spi->mode |= SPI_LSB_FIRST;
    if (of_property_read_bool(nc, "spi-cs-high"))
        spi->mode |= SPI_CS_HIGH;
    spi->mode |= of_spi_bus_width_mode(ctlr, nc, "spi-tx-bus-width", true);
    spi->mode |= of_spi_bus_width_mode(ctlr, nc, "spi-rx-bus-width", false);
    u32 value;
    int rc = of_property_read_u32(nc, "reg", &value);
    if (rc) {
        dev_err(&ctlr->dev, "%pOF has no valid 'reg' property (%d)\n", nc, rc);
        return rc;
    }
    spi->chip_select = u8(value);
    if (!of_property_read_u32(nc, "spi-max-frequency", &value))
        spi->max_speed_hz = value;
    of_spi_parse_delay(nc, "spi-cs-setup-delay-ns", &spi->cs_setup);
    of_spi_parse_delay(nc, "spi-cs-hold-delay-ns", &spi->cs_hold);
    of_spi_parse_delay(nc, "spi-cs-inactive-delay-ns", &spi->cs_inactive);
    return 0;
}

spi_device* of_register_spi_device(spi_controller* ctlr, device_node* nc)
{
    spi_device* spi = spi_alloc_device(ctlr);
    if (!spi) {
        dev_err(&ctlr->dev, "spi_device alloc error for %pOF\n", nc);
        return ERR_PTR<spi_device>(-ENOMEM);
    }
    int rc = of_alias_from_compatible(nc, spi->modalias, sizeof(spi->modalias));
    if (rc < 0) {
        dev_err(&ctlr->dev, "cannot find modalias for %pOF\n", nc);
    } else {
        rc = of_spi_parse_dt(ctlr, spi, nc);
    }
    if (!rc) {
        device_set_node(&spi->dev, of_fwnode_handle(nc));
        rc = spi_add_device(spi);
        if (rc)
            dev_err(&ctlr->dev, "spi_device register error %pOF\n", nc);
    }
    if (rc) {
        spi_dev_put(spi);
        return ERR_PTR<spi_device>(rc);
    }
    return spi;
}

void of_register_spi_devices(spi_controller* ctlr)
{
    if (!ctlr->dev.of_node)
        return;
    device_node* nc;
    for_each_available_child_of_node(ctlr->dev.of_node, nc) {
        if (of_node_test_and_set_flag(nc, OF_NODE_POPULATED))
            continue;
        spi_device* spi = of_register_spi_device(ctlr, nc);
        if (IS_ERR(spi)) {
            dev_warn(&ctlr->dev, "Failed to create SPI device for %pOF\n", nc);
            of_node_clear_flag(nc, OF_NODE_POPULATED);
        }
    }
}

int __unregister(device* dev, void*)
{
    spi_unregister_device(to_spi_device(dev));
    return 0;
}

// The text after the vendor prefix of a compatible string.
const char* spi_compat_name(const char* compatible)
{
    const char* p = strchr(compatible, ',');
    return p ? p + 1 : compatible;
}

bool spi_id_table_has(const spi_device_id* id, const char* name)
{
    for (; id->name[0]; id++)
        if (!strcmp(id->name, name))
            return true;
    return false;
}

}  // namespace

// ---- Controllers ----

spi_controller* __spi_alloc_controller(device* dev, unsigned size, bool slave)
{
    if (!dev)
        return nullptr;
    size_t ctlr_size = spi_controller_record_size();
    auto* ctlr = static_cast<spi_controller*>(kzalloc(ctlr_size + size, GFP_KERNEL));
    if (!ctlr)
        return nullptr;
    ctlr->pcpu_statistics = spi_alloc_pcpu_stats();
    if (!ctlr->pcpu_statistics) {
        kfree(ctlr);
        return nullptr;
    }
    device_initialize(&ctlr->dev);
    INIT_LIST_HEAD(&ctlr->queue);
    INIT_LIST_HEAD(&ctlr->list);
    spin_lock_init(&ctlr->queue_lock);
    spin_lock_init(&ctlr->bus_lock_spinlock);
    mutex_init(&ctlr->bus_lock_mutex);
    mutex_init(&ctlr->io_mutex);
    mutex_init(&ctlr->add_lock);
    ctlr->bus_num = -1;
    ctlr->num_chipselect = 1;
    ctlr->slave = slave;
    ctlr->dev.cls = &spi_master_class;
    ctlr->dev.parent = dev;
    spi_controller_set_devdata(ctlr, reinterpret_cast<u8*>(ctlr) + ctlr_size);
    return ctlr;
}

spi_controller* __devm_spi_alloc_controller(device* dev, unsigned size, bool slave)
{
    auto** ptr = static_cast<spi_controller**>(devres_alloc(devm_spi_release_controller, sizeof(spi_controller*), GFP_KERNEL));
    if (!ptr)
        return nullptr;
    spi_controller* ctlr = __spi_alloc_controller(dev, size, slave);
    if (!ctlr) {
        devres_free(ptr);
        return nullptr;
    }
    ctlr->devm_allocated = true;
    *ptr = ctlr;
    devres_add(dev, ptr);
    return ctlr;
}

int spi_register_controller(spi_controller* ctlr)
{
    device* dev = ctlr->dev.parent;
    if (!dev)
        return -ENODEV;
    bool mem_only = ctlr->mem_ops && ctlr->mem_ops->exec_op;
    if (!mem_only && !ctlr->transfer && !ctlr->transfer_one && !ctlr->transfer_one_message)
        return -EINVAL;
    int status = spi_controller_number(ctlr);
    if (status)
        return status;
    ctlr->bus_lock_flag = false;
    init_completion(&ctlr->xfer_completion);
    init_completion(&ctlr->cur_msg_completion);
    if (!ctlr->max_dma_len)
        ctlr->max_dma_len = 0x7fffffff;
    dev_set_name(&ctlr->dev, "spi%u", unsigned(ctlr->bus_num));
    if (ctlr->use_gpio_descriptors) {
        status = spi_get_gpio_descs(ctlr);
        if (status)
            goto free_bus_id;
        ctlr->mode_bits |= SPI_CS_HIGH;
    }
    if (!ctlr->num_chipselect) {
        status = -EINVAL;
        goto free_bus_id;
    }
    ctlr->last_cs = -1;
    status = device_add(&ctlr->dev);
    if (status < 0)
        goto free_bus_id;
    if (ctlr->transfer) {
        dev_info(dev, "controller is unqueued, this is deprecated\n");
    } else if (ctlr->transfer_one || ctlr->transfer_one_message) {
        status = spi_controller_initialize_queue(ctlr);
        if (status) {
            device_del(&ctlr->dev);
            goto free_bus_id;
        }
    }
    {
        mutex_guard g(&board_lock);
        list_add_tail(&ctlr->list, &spi_controller_list);
    }
    of_register_spi_devices(ctlr);
    return 0;

free_bus_id:
    spi_controller_id_free(ctlr);
    return status;
}

int devm_spi_register_controller(device* dev, spi_controller* ctlr)
{
    auto** ptr = static_cast<spi_controller**>(devres_alloc(devm_spi_unregister, sizeof(spi_controller*), GFP_KERNEL));
    if (!ptr)
        return -ENOMEM;
    int ret = spi_register_controller(ctlr);
    if (!ret) {
        *ptr = ctlr;
        devres_add(dev, ptr);
    } else {
        devres_free(ptr);
    }
    return ret;
}

void spi_unregister_controller(spi_controller* ctlr)
{
    int id = ctlr->bus_num;
    device_for_each_child(&ctlr->dev, nullptr, __unregister);
    spi_controller* found;
    {
        mutex_guard g(&board_lock);
        found = static_cast<spi_controller*>(idr_find(&spi_controller_idr, unsigned(id)));
    }
    if (ctlr->queued && spi_destroy_queue(ctlr))
        dev_err(&ctlr->dev, "queue remove failed\n");
    {
        mutex_guard g(&board_lock);
        list_del(&ctlr->list);
    }
    device_del(&ctlr->dev);
    {
        mutex_guard g(&board_lock);
        if (found == ctlr)
            idr_remove(&spi_controller_idr, unsigned(id));
    }
    if (!ctlr->devm_allocated)
        put_device(&ctlr->dev);
}

int spi_controller_suspend(spi_controller* ctlr)
{
    if (ctlr->queued) {
        int ret = spi_stop_queue(ctlr);
        if (ret) {
            dev_err(&ctlr->dev, "queue stop failed\n");
            return ret;
        }
    }
    mutex_guard g(&ctlr->bus_lock_mutex);
    ctlr->flags |= SPI_CONTROLLER_SUSPENDED;
    return 0;
}

int spi_controller_resume(spi_controller* ctlr)
{
    {
        mutex_guard g(&ctlr->bus_lock_mutex);
        ctlr->flags &= u16(~SPI_CONTROLLER_SUSPENDED);
    }
    if (ctlr->queued) {
        int ret = spi_start_queue(ctlr);
        if (ret) {
            dev_err(&ctlr->dev, "queue restart failed\n");
            return ret;
        }
    }
    return 0;
}

// ---- Devices ----

spi_device* spi_alloc_device(spi_controller* ctlr)
{
    if (!spi_controller_get(ctlr))
        return nullptr;
    auto* spi = static_cast<spi_device*>(kzalloc(sizeof(spi_device), GFP_KERNEL));
    if (!spi) {
        spi_controller_put(ctlr);
        return nullptr;
    }
    spi->pcpu_statistics = spi_alloc_pcpu_stats();
    if (!spi->pcpu_statistics) {
        kfree(spi);
        spi_controller_put(ctlr);
        return nullptr;
    }
    spi->controller = ctlr;
    spi->dev.parent = &ctlr->dev;
    spi->dev.bus = &spi_bus_type;
    spi->dev.release = spidev_release;
    spi->mode = ctlr->buswidth_override_bits;
    device_initialize(&spi->dev);
    return spi;
}

int spi_add_device(spi_device* spi)
{
    mutex_guard g(&spi->controller->add_lock);
    return __spi_add_device(spi);
}

spi_device* spi_new_device(spi_controller* ctlr, spi_board_info* chip)
{
    spi_device* proxy = spi_alloc_device(ctlr);
    if (!proxy)
        return nullptr;
    WARN_ON(strlen(chip->modalias) >= sizeof(proxy->modalias));
    proxy->chip_select = u8(chip->chip_select);
    proxy->max_speed_hz = chip->max_speed_hz;
    proxy->mode = chip->mode;
    proxy->irq = chip->irq;
    strscpy(proxy->modalias, chip->modalias, sizeof(proxy->modalias));
    proxy->dev.platform_data = const_cast<void*>(chip->platform_data);
    proxy->controller_data = chip->controller_data;
    proxy->controller_state = nullptr;
    if (chip->swnode) {
        int status = device_add_software_node(&proxy->dev, chip->swnode);
        if (status) {
            dev_err(&ctlr->dev, "failed to add software node to '%s': %d\n", chip->modalias, status);
            spi_dev_put(proxy);
            return nullptr;
        }
    }
    if (spi_add_device(proxy)) {
        device_remove_software_node(&proxy->dev);
        spi_dev_put(proxy);
        return nullptr;
    }
    return proxy;
}

spi_device* spi_new_ancillary_device(spi_device* spi, u8 chip_select)
{
    spi_controller* ctlr = spi->controller;
    spi_device* ancillary = spi_alloc_device(ctlr);
    if (!ancillary)
        return ERR_PTR<spi_device>(-ENOMEM);
    strscpy(ancillary->modalias, "dummy", sizeof(ancillary->modalias));
    ancillary->chip_select = chip_select;
    ancillary->max_speed_hz = spi->max_speed_hz;
    ancillary->mode = spi->mode;
    WARN_ON(!mutex_is_locked(&ctlr->add_lock));
    int rc = __spi_add_device(ancillary);
    if (rc) {
        dev_err(&spi->dev, "failed to register ancillary device\n");
        spi_dev_put(ancillary);
        return ERR_PTR<spi_device>(rc);
    }
    return ancillary;
}

void spi_unregister_device(spi_device* spi)
{
    if (!spi)
        return;
    if (spi->dev.of_node)
        of_node_clear_flag(spi->dev.of_node, OF_NODE_POPULATED);
    device_remove_software_node(&spi->dev);
    device_del(&spi->dev);
    if (spi->controller->cleanup)
        spi->controller->cleanup(spi);
    put_device(&spi->dev);
}

int __spi_setup(spi_device* spi, bool initial)
{
    spi_controller* ctlr = spi->controller;
    u32 tx = spi->mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_NO_TX);
    u32 rx = spi->mode & (SPI_RX_DUAL | SPI_RX_QUAD | SPI_NO_RX);
    if ((tx & (tx - 1)) || (rx & (rx - 1))) {
        dev_err(&spi->dev, "setup: can not select any two of dual, quad and no-rx/tx at the same time\n");
        return -EINVAL;
    }
    constexpr u32 multi_line = SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL | SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL;
    if ((spi->mode & SPI_3WIRE) && (spi->mode & multi_line))
        return -EINVAL;
    u32 bad_bits = spi->mode & ~(ctlr->mode_bits | SPI_CS_WORD | SPI_NO_TX | SPI_NO_RX);
    u32 ugly_bits = bad_bits & multi_line;
    if (ugly_bits) {
        dev_warn(&spi->dev, "setup: ignoring unsupported mode bits %x\n", ugly_bits);
        spi->mode &= ~ugly_bits;
        bad_bits &= ~ugly_bits;
    }
    if (bad_bits) {
        dev_err(&spi->dev, "setup: unsupported mode bits %x\n", bad_bits);
        return -EINVAL;
    }
    if (!spi->bits_per_word) {
        spi->bits_per_word = 8;
    } else if (ctlr->bits_per_word_mask &&
               (spi->bits_per_word > 32 || !(ctlr->bits_per_word_mask & SPI_BPW_MASK(spi->bits_per_word)))) {
        return -EINVAL;
    }
    if (ctlr->max_speed_hz && (!spi->max_speed_hz || spi->max_speed_hz > ctlr->max_speed_hz))
        spi->max_speed_hz = ctlr->max_speed_hz;
    {
        mutex_guard g(&ctlr->io_mutex);
        if (ctlr->setup) {
            int status = ctlr->setup(spi);
            if (status) {
                dev_err(&ctlr->dev, "Failed to setup device: %d\n", status);
                return status;
            }
        }
        if (!spi->cs_gpiod && ctlr->set_cs_timing) {
            int status = ctlr->set_cs_timing(spi);
            if (status) {
                if (initial && ctlr->cleanup)
                    ctlr->cleanup(spi);
                return status;
            }
        }
        spi_set_cs(spi, false, true);
    }
    if (spi->rt && !ctlr->rt) {
        ctlr->rt = true;
        dev_info(&spi->dev, "will run message pump with realtime priority\n");
        spi_set_thread_rt(ctlr);
    }
    return 0;
}

int spi_setup(spi_device* spi) { return __spi_setup(spi, false); }

// ---- Drivers ----

int __spi_register_driver(module* owner, spi_driver* sdrv)
{
    sdrv->driver.owner = owner;
    sdrv->driver.bus = &spi_bus_type;
    if (sdrv->driver.of_match_table) {
        for (const of_device_id* of_id = sdrv->driver.of_match_table; of_id->compatible[0]; of_id++) {
            const char* of_name = spi_compat_name(of_id->compatible);
            bool found = sdrv->id_table ? spi_id_table_has(sdrv->id_table, of_name)
                                        : !strcmp(sdrv->driver.name, of_name);
            if (!found)
                pr_warn("SPI driver %s has no spi_device_id for %s\n", sdrv->driver.name, of_id->compatible);
        }
    }
    return driver_register(&sdrv->driver);
}

const spi_device_id* spi_get_device_id(const spi_device* sdev)
{
    const spi_driver* sdrv = to_spi_driver(sdev->dev.driver);
    if (!sdrv || !sdrv->id_table)
        return nullptr;
    for (const spi_device_id* id = sdrv->id_table; id->name[0]; id++)
        if (!strcmp(sdev->modalias, id->name))
            return id;
    return nullptr;
}

const void* spi_get_device_match_data(const spi_device* sdev)
{
    const void* match = of_device_get_match_data(&sdev->dev);
    if (match)
        return match;
    const spi_device_id* id = spi_get_device_id(sdev);
    return id ? reinterpret_cast<const void*>(uintptr_t(id->driver_data)) : nullptr;
}

// ---- Bus and class ----

const bus_type spi_bus_type = {
    .name = "spi",
    .dev_groups = spi_dev_groups,
    .match = spi_match_device,
    .uevent = spi_uevent,
    .probe = spi_probe,
    .remove = spi_remove,
    .shutdown = spi_shutdown,
    .override_allowed = false,
    .lock_parent = false,
};

const device_class spi_master_class = {
    .name = "spi_master",
    .dev_groups = spi_master_groups,
    .dev_release = spi_controller_release,
};

namespace {

int spi_init()
{
    spi_scratch_buf = static_cast<u8*>(kmalloc(SPI_BUFSIZ, GFP_KERNEL | GFP_DMA));
    if (!spi_scratch_buf)
        return -ENOMEM;
    int status = bus_register(&spi_bus_type);
    if (status < 0)
        goto err_bus;
    status = class_register(&spi_master_class);
    if (status < 0)
        goto err_class;
    return 0;
err_class:
    bus_unregister(&spi_bus_type);
err_bus:
    kfree(spi_scratch_buf);
    spi_scratch_buf = nullptr;
    return status;
}

}  // namespace

postcore_initcall(spi_init);

}  // namespace orvek
