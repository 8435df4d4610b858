// TODO(interim): NVMEM providers before the device classes exist: there is
// no provider type, so every registration reports -EOPNOTSUPP (callers treat
// that as "no provider") and there is nothing to unregister.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/nvmem-provider.h>

namespace orvek {

nvmem_device* nvmem_register(const nvmem_config*) { return ERR_PTR<nvmem_device>(-EOPNOTSUPP); }

void nvmem_unregister(nvmem_device*) {}

}  // namespace orvek
