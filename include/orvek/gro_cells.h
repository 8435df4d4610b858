// GRO cells: a NAPI context with its own queue for a virtual device that
// receives outside any NAPI poll, so that its frames still go through GRO.
#pragma once

#include <orvek/netdevice.h>

namespace orvek {

struct gro_cell {
    sk_buff_head napi_skbs;
    napi_struct napi;
};

// Embedded in the device's private data; none before initialisation and
// after destruction.
struct gro_cells {
    gro_cell* cells;
};

ORVEK_C_BEGIN
// 0, or -ENOMEM when the cells cannot be allocated.
int gro_cells_init(gro_cells* gcells, net_device* dev);
// Queues a frame for GRO (bottom halves off): a receive result.
int gro_cells_receive(gro_cells* gcells, sk_buff* skb);
// Stops and frees the cells; harmless without any.
void gro_cells_destroy(gro_cells* gcells);
ORVEK_C_END

}  // namespace orvek
