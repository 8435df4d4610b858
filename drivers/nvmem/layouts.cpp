// The bus "nvmem-layout": one device per provider whose "nvmem-layout"
// container names a parser, bound by the layout driver that matches the
// container's compatible and adds the cells it finds. The "fixed-layout"
// container is read by the core itself and gets no device.
#include <orvek/device.h>
#include <orvek/device_link.h>
#include <orvek/dma_mapping.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/nvmem-provider.h>
#include <orvek/of.h>
#include <orvek/of_device.h>
#include <orvek/of_irq.h>
#include <orvek/of_platform.h>
#include <orvek/slab.h>

#include "internals.h"

namespace orvek {

namespace {

nvmem_layout* to_nvmem_layout(device* dev) { return container_of(dev, nvmem_layout, dev); }

nvmem_layout_driver* to_nvmem_layout_driver(device_driver* drv)
{
    return container_of(drv, nvmem_layout_driver, driver);
}

int nvmem_layout_bus_match(device* dev, device_driver* drv)
{
    return of_match_node(drv->of_match_table, dev->of_node) ? 1 : 0;
}

int nvmem_layout_bus_probe(device* dev)
{
    nvmem_layout_driver* drv = to_nvmem_layout_driver(dev->driver);
    if (!drv->probe || !drv->remove)
        return -EINVAL;
    return drv->probe(to_nvmem_layout(dev));
}

void nvmem_layout_bus_remove(device* dev)
{
    to_nvmem_layout_driver(dev->driver)->remove(to_nvmem_layout(dev));
}

const bus_type nvmem_layout_bus_type = {
    .name = "nvmem-layout",
    .match = nvmem_layout_bus_match,
    .probe = nvmem_layout_bus_probe,
    .remove = nvmem_layout_bus_remove,
};

void nvmem_layout_release_device(device* dev) { kfree(to_nvmem_layout(dev)); }

bool skipped_container(device_node* np) { return of_device_is_compatible(np, "fixed-layout"); }

int nvmem_layout_create_device(nvmem_device* nvmem, device_node* np)
{
    auto* layout = static_cast<nvmem_layout*>(kzalloc(sizeof(nvmem_layout), GFP_KERNEL));
    if (!layout)
        return -ENOMEM;
    // Provider and layout point at each other.
    layout->nvmem = nvmem;
    nvmem->layout = layout;
    device* dev = &layout->dev;
    device_initialize(dev);
    dev->parent = &nvmem->dev;
    dev->bus = &nvmem_layout_bus_type;
    dev->release = nvmem_layout_release_device;
    dev->coherent_dma_mask = DMA_BIT_MASK(32);
    dev->dma_mask = &dev->coherent_dma_mask;
    device_set_node(dev, of_fwnode_handle(np));
    of_device_make_bus_id(dev);
    of_msi_configure(dev, dev->of_node);
    int ret = device_add(dev);
    if (ret) {
        nvmem->layout = nullptr;
        put_device(dev);
        return ret;
    }
    return 0;
}

}  // namespace

int nvmem_layout_register(nvmem_layout* layout)
{
    if (!layout->add_cells)
        return -EINVAL;
    int ret = layout->add_cells(layout);
    if (ret)
        return ret;
    ret = nvmem_populate_sysfs_cells(layout->nvmem);
    if (ret) {
        nvmem_device_remove_all_cells(layout->nvmem);
        return ret;
    }
    return 0;
}
EXPORT_SYMBOL_GPL(nvmem_layout_register);

void nvmem_layout_unregister(nvmem_layout*) {}
EXPORT_SYMBOL_GPL(nvmem_layout_unregister);

int __nvmem_layout_driver_register(nvmem_layout_driver* drv, module* owner)
{
    drv->driver.owner = owner;
    drv->driver.bus = &nvmem_layout_bus_type;
    return driver_register(&drv->driver);
}
EXPORT_SYMBOL_GPL(__nvmem_layout_driver_register);

void nvmem_layout_driver_unregister(nvmem_layout_driver* drv) { driver_unregister(&drv->driver); }
EXPORT_SYMBOL_GPL(nvmem_layout_driver_unregister);

device_node* of_nvmem_layout_get_container(nvmem_device* nvmem)
{
    return nvmem->dev.of_node ? of_get_child_by_name(nvmem->dev.of_node, "nvmem-layout") : nullptr;
}
EXPORT_SYMBOL_GPL(of_nvmem_layout_get_container);

int nvmem_populate_layout(nvmem_device* nvmem)
{
    device_node* layout_np = of_nvmem_layout_get_container(nvmem);
    if (!layout_np)
        return 0;
    device_links_supplier_sync_state_pause();
    int ret = 0;
    // A container without a parser, one the core reads itself, or one that
    // has its device already is left alone.
    if (of_get_property(layout_np, "compatible", nullptr) && !skipped_container(layout_np) &&
        !of_node_check_flag(layout_np, OF_NODE_POPULATED_BUS)) {
        ret = nvmem_layout_create_device(nvmem, layout_np);
        if (!ret)
            of_node_set_flag(layout_np, OF_NODE_POPULATED_BUS);
    }
    device_links_supplier_sync_state_resume();
    return ret;
}

void nvmem_destroy_layout(nvmem_device* nvmem)
{
    if (!nvmem->layout)
        return;
    device* dev = &nvmem->layout->dev;
    of_node_clear_flag(dev->of_node, OF_NODE_POPULATED_BUS);
    nvmem->layout = nullptr;
    device_unregister(dev);
}

int nvmem_layout_bus_register() { return bus_register(&nvmem_layout_bus_type); }

void nvmem_layout_bus_unregister() { bus_unregister(&nvmem_layout_bus_type); }

}  // namespace orvek
