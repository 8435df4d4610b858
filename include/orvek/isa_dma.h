// The legacy DMA channels: an ownership registry of eight channel numbers.
// It records who reserved a channel; it programs no hardware.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

constexpr unsigned MAX_DMA_CHANNELS = 8;

ORVEK_C_BEGIN
// Reserves the channel for device_id (the string is kept, not copied): 0,
// -EINVAL for a channel above 7, or -EBUSY when it is taken.
int request_dma(unsigned int dmanr, const char* device_id);
// Releases the channel; a bad or free channel is reported in the log.
void free_dma(unsigned int dmanr);
// Creates the "dma" file of /proc.
int proc_dma_init();
ORVEK_C_END

}  // namespace orvek
