// TODO(interim): the non-volatile memory layer before the device classes
// exist. No device has a memory cell, so a look-up finds none and there is
// nothing to read; there is no provider type, so every registration reports
// -EOPNOTSUPP (callers treat that as "no provider") and there is nothing to
// unregister.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/nvmem-consumer.h>
#include <orvek/nvmem-provider.h>

namespace orvek {

nvmem_cell* nvmem_cell_get(device*, const char*) { return static_cast<nvmem_cell*>(ERR_PTR(-ENOENT)); }

nvmem_cell* of_nvmem_cell_get(device_node*, const char*) { return static_cast<nvmem_cell*>(ERR_PTR(-ENOENT)); }

void* nvmem_cell_read(nvmem_cell*, size_t*) { return ERR_PTR(-EINVAL); }

void nvmem_cell_put(nvmem_cell*) {}

nvmem_device* nvmem_register(const nvmem_config*) { return ERR_PTR<nvmem_device>(-EOPNOTSUPP); }

void nvmem_unregister(nvmem_device*) {}

}  // namespace orvek
