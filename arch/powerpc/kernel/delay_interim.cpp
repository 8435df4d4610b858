// TODO(interim): a busy wait over the timebase until the time code provides
// the calibrated one; it assumes the reference board's 400 MHz timebase.
#include <orvek/compiler.h>

namespace orvek {

namespace {

constexpr unsigned long interim_tb_ticks_per_usec = 400;

unsigned long read_tbl()
{
    unsigned long tbl;
    __asm__ __volatile__("mfspr %0,268" : "=r"(tbl));
    return tbl;
}

}  // namespace

ORVEK_C_BEGIN
[[gnu::weak]] void udelay(unsigned long usecs)
{
    unsigned long start = read_tbl();
    unsigned long ticks = usecs * interim_tb_ticks_per_usec;
    while (read_tbl() - start < ticks)
        __asm__ __volatile__("" ::: "memory");
}
ORVEK_C_END

}  // namespace orvek
