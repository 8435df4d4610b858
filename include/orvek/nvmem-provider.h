// NVMEM providers: a device that exposes non-volatile memory to cell
// consumers registers one with its read hook.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct module;
struct nvmem_device;

using nvmem_reg_read_t = int (*)(void* priv, unsigned int offset, void* val, size_t bytes);
using nvmem_reg_write_t = int (*)(void* priv, unsigned int offset, void* val, size_t bytes);

enum nvmem_type { NVMEM_TYPE_UNKNOWN = 0, NVMEM_TYPE_EEPROM, NVMEM_TYPE_OTP, NVMEM_TYPE_BATTERY_BACKED, NVMEM_TYPE_FRAM };

constexpr int NVMEM_DEVID_NONE = -1;
constexpr int NVMEM_DEVID_AUTO = -2;

struct nvmem_config {
    device* dev;
    const char* name;
    int id;
    module* owner;
    bool add_legacy_fixed_of_cells;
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
};

// A provider, or an error pointer (-EOPNOTSUPP: no provider type is available).
nvmem_device* nvmem_register(const nvmem_config* config);
// Removes a provider; none is ignored.
void nvmem_unregister(nvmem_device* nvmem);

}  // namespace orvek
