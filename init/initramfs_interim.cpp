// TODO(interim): the initrd's location (found by the early device-tree scan)
// and the wait for the initramfs unpacking, before the unpacking code exists.
#include <orvek/start.h>

namespace orvek {

[[gnu::weak]] unsigned long initrd_start;
[[gnu::weak]] unsigned long initrd_end;
[[gnu::weak]] int initrd_below_start_ok;
[[gnu::weak]] phys_addr_t phys_initrd_start;
[[gnu::weak]] unsigned long phys_initrd_size;
[[gnu::weak]] void wait_for_initramfs() {}

}  // namespace orvek
