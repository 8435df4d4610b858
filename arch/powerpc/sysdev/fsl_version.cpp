// The processor and system version registers of the e500 core.
#include <orvek/arch/fsl_soc.h>

namespace orvek {

u32 fsl_read_pvr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, 287" : "=r"(v));
    return v;
}

u32 fsl_read_svr()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, 1023" : "=r"(v));
    return v;
}

u32 fsl_read_mcar()
{
    u32 v;
    __asm__ __volatile__("mfspr %0, 573" : "=r"(v));
    return v;
}

}  // namespace orvek
