// NVMEM providers: a driver whose device holds a small non-volatile store
// (an EEPROM, an OTP area, a flash partition) registers it with its
// accessors, and the core publishes its named cells to consumers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct module;
struct nvmem_device;
struct nvmem_layout;

using nvmem_reg_read_t = int (*)(void* priv, unsigned int offset, void* val, size_t bytes);
using nvmem_reg_write_t = int (*)(void* priv, unsigned int offset, void* val, size_t bytes);
// Rewrites a cell's raw bytes in place for a consumer (id and index are the
// consumer's): 0 or a negative error.
using nvmem_cell_post_process_t = int (*)(void* priv, const char* id, int index, unsigned int offset, void* buf,
                                          size_t bytes);

enum nvmem_type { NVMEM_TYPE_UNKNOWN = 0, NVMEM_TYPE_EEPROM, NVMEM_TYPE_OTP, NVMEM_TYPE_BATTERY_BACKED, NVMEM_TYPE_FRAM };

constexpr int NVMEM_DEVID_NONE = -1;
constexpr int NVMEM_DEVID_AUTO = -2;

// Reads of [start, end) return value in every byte; writes skip it.
struct nvmem_keepout {
    unsigned int start;
    unsigned int end;
    unsigned char value;
};

struct nvmem_cell_info {
    const char* name;
    unsigned int offset;
    size_t raw_len;  // bytes read from the store (0: as bytes)
    unsigned int bytes;
    unsigned int bit_offset;
    unsigned int nbits;  // 0: whole bytes
    device_node* np;
    nvmem_cell_post_process_t read_post_process;
    void* priv;
};

struct nvmem_config {
    device* dev;
    const char* name;
    int id;
    module* owner;
    const nvmem_cell_info* cells;
    int ncells;
    bool add_legacy_fixed_of_cells;
    void (*fixup_dt_cell_info)(nvmem_device* nvmem, nvmem_cell_info* cell);
    const nvmem_keepout* keepout;
    unsigned int nkeepout;
    nvmem_type type;
    bool read_only;
    bool root_only;
    bool ignore_wp;
    device_node* of_node;
    nvmem_reg_read_t reg_read;
    nvmem_reg_write_t reg_write;
    int size;
    int word_size;
    int stride;
    void* priv;
    bool compat;
    device* base_dev;
};

// Cells board code gives a provider by its device name.
struct nvmem_cell_table {
    const char* nvmem_name;
    const nvmem_cell_info* cells;
    size_t ncells;
    list_head node;
};

// A consumer's cell found by names rather than through the device tree.
struct nvmem_cell_lookup {
    const char* nvmem_name;
    const char* cell_name;
    const char* dev_id;
    const char* con_id;
    list_head node;
};

// Notifier events, with the provider or the cell entry as data.
enum {
    NVMEM_ADD = 1,
    NVMEM_REMOVE,
    NVMEM_CELL_ADD,
    NVMEM_CELL_REMOVE,
    NVMEM_LAYOUT_ADD,
    NVMEM_LAYOUT_REMOVE,
};

// A layout device: a parser of a provider's "nvmem-layout" container that
// adds the cells it finds in the store.
struct nvmem_layout {
    device dev;
    nvmem_device* nvmem;
    int (*add_cells)(nvmem_layout* layout);
};

struct nvmem_layout_driver {
    device_driver driver;
    int (*probe)(nvmem_layout* layout);
    void (*remove)(nvmem_layout* layout);
};

ORVEK_C_BEGIN

// A provider, or an error pointer.
nvmem_device* nvmem_register(const nvmem_config* config);
// Drops the registration; none is ignored.
void nvmem_unregister(nvmem_device* nvmem);
nvmem_device* devm_nvmem_register(device* dev, const nvmem_config* config);

void nvmem_add_cell_table(nvmem_cell_table* table);
void nvmem_del_cell_table(nvmem_cell_table* table);
void nvmem_add_cell_lookups(nvmem_cell_lookup* entries, size_t nentries);
void nvmem_del_cell_lookups(nvmem_cell_lookup* entries, size_t nentries);
int nvmem_add_one_cell(nvmem_device* nvmem, const nvmem_cell_info* info);
const char* nvmem_dev_name(nvmem_device* nvmem);
size_t nvmem_dev_size(nvmem_device* nvmem);

// The layouts bus.
int nvmem_layout_register(nvmem_layout* layout);
void nvmem_layout_unregister(nvmem_layout* layout);
int __nvmem_layout_driver_register(nvmem_layout_driver* drv, module* owner);
void nvmem_layout_driver_unregister(nvmem_layout_driver* drv);
device_node* of_nvmem_layout_get_container(nvmem_device* nvmem);

ORVEK_C_END

}  // namespace orvek
