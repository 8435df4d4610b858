// The NVMEM core's private records: a registered provider and what the core
// and the layouts bus share.
#pragma once

#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/nvmem-provider.h>
#include <orvek/refcount.h>
#include <orvek/sysfs.h>

namespace orvek {

struct gpio_desc;

// Flag bit: the compat binary file exists on base_dev.
constexpr int FLAG_COMPAT = 1 << 0;

struct nvmem_device {
    module* owner;
    device dev;
    int stride;
    int word_size;
    int id;
    refcount_t refcnt;
    size_t size;
    bool read_only;
    bool root_only;
    int flags;
    nvmem_type type;
    bin_attribute eeprom;
    device* base_dev;
    list_head cells;
    void (*fixup_dt_cell_info)(nvmem_device* nvmem, nvmem_cell_info* cell);
    const nvmem_keepout* keepout;
    unsigned int nkeepout;
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    gpio_desc* wp_gpio;
    nvmem_layout* layout;
    void* priv;
    bool sysfs_cells_populated;
    // The device's own files: "nvmem", "force_ro" and "type".
    bin_attribute bin_nvmem;
    attribute* attrs[3];
    bin_attribute* bin_attrs[2];
    attribute_group group;
    const attribute_group* groups[2];
};

int nvmem_layout_bus_register();
void nvmem_layout_bus_unregister();
int nvmem_populate_layout(nvmem_device* nvmem);
void nvmem_destroy_layout(nvmem_device* nvmem);
int nvmem_populate_sysfs_cells(nvmem_device* nvmem);
void nvmem_device_remove_all_cells(nvmem_device* nvmem);

}  // namespace orvek
