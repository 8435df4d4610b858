// TODO(interim): a 32-bit random value for per-table hash seeds until the
// kernel's random generator exists. The definition is weak, so the
// generator's own get_random_u32 replaces it when both are linked.
#include <orvek/compiler.h>
#include <orvek/irqflags.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
u32 get_random_u32();
ORVEK_C_END

namespace {
u32 seed_state = 0x9e3779b9u;
}  // namespace

// A xorshift step: distinct values for distinct tables, not secret ones.
__weak u32 get_random_u32()
{
    irq_save_guard g;
    u32 x = seed_state;
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    seed_state = x;
    return x;
}

}  // namespace orvek
