// The page fragment a sender copies data into, apart from the operations
// that fill it (sk_page_frag_refill in <orvek/sock.h>), so that the task
// record can embed one.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct page;

// A page (one page or a 32 KiB compound block) with one reference held by
// the fragment, the offset of its first free byte and its size. A sock has
// one of its own (sk_frag) and so has every task (task_frag), which the
// sockets that may use it share while the task sends through them.
struct sock_page_frag {
    struct page* page;
    u16 offset;
    u16 size;
};

}  // namespace orvek
