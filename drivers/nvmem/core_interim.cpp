// TODO(interim): no device has a memory cell until the non-volatile memory
// layer exists, so a look-up finds none and there is nothing to read.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/nvmem-consumer.h>

namespace orvek {

nvmem_cell* nvmem_cell_get(device*, const char*) { return static_cast<nvmem_cell*>(ERR_PTR(-ENOENT)); }

void* nvmem_cell_read(nvmem_cell*, size_t*) { return ERR_PTR(-EINVAL); }

void nvmem_cell_put(nvmem_cell*) {}

}  // namespace orvek
