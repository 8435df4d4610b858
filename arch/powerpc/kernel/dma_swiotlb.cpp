// The board's bounce-pool request and the start-up step that keeps the
// pool when it was asked for, or gives it back (unless bouncing is forced).
#include <orvek/arch/swiotlb.h>
#include <orvek/init.h>
#include <orvek/swiotlb.h>

namespace orvek {

bool ppc_swiotlb_enable;
unsigned int ppc_swiotlb_flags;

namespace {

int check_swiotlb_enabled()
{
    if (ppc_swiotlb_enable)
        swiotlb_print_info();
    else
        swiotlb_exit();
    return 0;
}

}  // namespace

subsys_initcall(check_swiotlb_enabled);

}  // namespace orvek
