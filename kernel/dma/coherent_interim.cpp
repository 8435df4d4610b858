// TODO(interim): a "shared-dma-pool" region is accepted and devices bind to
// it, but no coherent pool is made from it until the DMA mapping code exists;
// its memory stays reserved.
#include <orvek/dma_coherent.h>
#include <orvek/of_reserved_mem.h>

namespace orvek {

namespace {

int rmem_dma_device_init(reserved_mem*, device*) { return 0; }
void rmem_dma_device_release(reserved_mem*, device*) {}

const reserved_mem_ops rmem_dma_ops = {
    .device_init = rmem_dma_device_init,
    .device_release = rmem_dma_device_release,
};

}  // namespace

int rmem_dma_setup(reserved_mem* rmem)
{
    rmem->ops = &rmem_dma_ops;
    return 0;
}

}  // namespace orvek
