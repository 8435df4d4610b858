// What the epoll tests look at beyond the system calls.
#pragma once

namespace orvek {

// The default "max_user_watches" for a memory of lowmem_pages pages: 4 % of
// it divided by the memory of one watch.
unsigned long ep_default_max_user_watches(unsigned long lowmem_pages);

}  // namespace orvek
