// Non-volatile memory cells as their consumers see them: a named cell of a
// device, read into an allocated copy.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct device_node;
struct nvmem_cell;

ORVEK_C_BEGIN
// TODO(interim): no device has a memory cell until the non-volatile memory
// layer exists: every look-up finds none (-ENOENT), so nothing is read.
// The cell, or an error pointer.
nvmem_cell* nvmem_cell_get(device* dev, const char* id);
// The cell of that name of a device-tree node, or an error pointer.
nvmem_cell* of_nvmem_cell_get(device_node* np, const char* id);
// An allocated copy of the cell (its length in *len), or an error pointer.
void* nvmem_cell_read(nvmem_cell* cell, size_t* len);
void nvmem_cell_put(nvmem_cell* cell);
ORVEK_C_END

}  // namespace orvek
