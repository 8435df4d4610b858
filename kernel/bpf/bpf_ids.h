// The object id spaces that the id commands and walks read: each an idr
// of ids 1 to 2147483647 with its lock (soft interrupts blocked for
// allocation and lookup, interrupts for removal).
#pragma once

#include <orvek/idr.h>
#include <orvek/spinlock_types.h>

namespace orvek {

extern idr map_idr;
extern spinlock_t map_idr_lock;
extern idr link_idr;
extern spinlock_t link_idr_lock;
extern idr prog_idr;
extern spinlock_t prog_idr_lock;
extern idr btf_idr;
extern spinlock_t btf_idr_lock;

}  // namespace orvek
