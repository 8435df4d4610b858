// The simulated board's DMA-mask hook: it has none to tell.
#include <orvek/dma_mapping.h>

namespace orvek {

void arch_dma_set_mask(device*, u64) {}

}  // namespace orvek
