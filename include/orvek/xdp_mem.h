// XDP memory models: what kind of allocator a receive buffer came from and
// which registered model (by id) it is returned to.
#pragma once

#include <orvek/types.h>

namespace orvek {

enum xdp_mem_type : u32 {
    MEM_TYPE_PAGE_SHARED = 0,  // page fragments
    MEM_TYPE_PAGE_ORDER0 = 1,  // one order-0 page per buffer
    MEM_TYPE_PAGE_POOL = 2,
    MEM_TYPE_XSK_BUFF_POOL = 3,
    MEM_TYPE_MAX,
};

struct xdp_mem_info {
    u32 type;  // xdp_mem_type
    u32 id;    // the registered model, 0 for none
};

}  // namespace orvek
