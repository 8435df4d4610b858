// NVMEM cells as their consumers see them: a named cell of a device (through
// the device tree or a lookup table) read into an allocated copy, written,
// or read as a number; and whole providers read and written by offset.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct notifier_block;
struct nvmem_cell;
struct nvmem_cell_info;
struct nvmem_device;

ORVEK_C_BEGIN

// The cell, or an error pointer (-EPROBE_DEFER while its provider is missing).
nvmem_cell* nvmem_cell_get(device* dev, const char* id);
nvmem_cell* devm_nvmem_cell_get(device* dev, const char* id);
// The cell of that name of a device-tree node, or an error pointer.
nvmem_cell* of_nvmem_cell_get(device_node* np, const char* id);
void nvmem_cell_put(nvmem_cell* cell);
void devm_nvmem_cell_put(device* dev, nvmem_cell* cell);
// An allocated copy of the cell (its length in *len), or an error pointer.
void* nvmem_cell_read(nvmem_cell* cell, size_t* len);
int nvmem_cell_write(nvmem_cell* cell, void* buf, size_t len);
int nvmem_cell_read_u8(device* dev, const char* cell_id, u8* val);
int nvmem_cell_read_u16(device* dev, const char* cell_id, u16* val);
int nvmem_cell_read_u32(device* dev, const char* cell_id, u32* val);
int nvmem_cell_read_u64(device* dev, const char* cell_id, u64* val);
int nvmem_cell_read_variable_le_u32(device* dev, const char* cell_id, u32* val);
int nvmem_cell_read_variable_le_u64(device* dev, const char* cell_id, u64* val);

// Whole providers.
nvmem_device* nvmem_device_get(device* dev, const char* name);
nvmem_device* devm_nvmem_device_get(device* dev, const char* name);
nvmem_device* of_nvmem_device_get(device_node* np, const char* id);
nvmem_device* nvmem_device_find(void* data, int (*match)(device* dev, const void* data));
void nvmem_device_put(nvmem_device* nvmem);
void devm_nvmem_device_put(device* dev, nvmem_device* nvmem);
int nvmem_device_read(nvmem_device* nvmem, unsigned int offset, size_t bytes, void* buf);
int nvmem_device_write(nvmem_device* nvmem, unsigned int offset, size_t bytes, void* buf);
ssize_t nvmem_device_cell_read(nvmem_device* nvmem, nvmem_cell_info* info, void* buf);
int nvmem_device_cell_write(nvmem_device* nvmem, nvmem_cell_info* info, void* buf);

int nvmem_register_notifier(notifier_block* nb);
int nvmem_unregister_notifier(notifier_block* nb);

ORVEK_C_END

}  // namespace orvek
