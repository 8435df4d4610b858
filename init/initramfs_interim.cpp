// TODO(interim): the initrd's location (found by the early device-tree scan),
// the wait for the initramfs unpacking, and the enabling of user-mode helpers
// that the unpacking does once it has started, before the unpacking code
// exists.
#include <orvek/init.h>
#include <orvek/start.h>
#include <orvek/umh.h>

namespace orvek {

[[gnu::weak]] unsigned long initrd_start;
[[gnu::weak]] unsigned long initrd_end;
[[gnu::weak]] int initrd_below_start_ok;
[[gnu::weak]] phys_addr_t phys_initrd_start;
[[gnu::weak]] unsigned long phys_initrd_size;
[[gnu::weak]] void wait_for_initramfs() {}

namespace {

int populate_rootfs()
{
    usermodehelper_enable();
    return 0;
}
fs_initcall(populate_rootfs);

}  // namespace

}  // namespace orvek
