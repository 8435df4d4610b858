// The board's bounce-pool request and the start-up step that keeps the
// pool when it was asked for, or gives it back (unless bouncing is forced).
#include <orvek/arch/swiotlb.h>
#include <orvek/init.h>
#include <orvek/swiotlb.h>

namespace orvek {

u32 platform_bounce_needed;
u32 platform_bounce_flags;

namespace {

int check_swiotlb_enabled()
{
    if (platform_bounce_needed)
        swiotlb_print_info();
    else
        swiotlb_exit();
    return 0;
}

}  // namespace

subsys_initcall(check_swiotlb_enabled);

}  // namespace orvek
