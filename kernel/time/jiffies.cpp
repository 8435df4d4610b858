// The tick counter. `jiffies` is the low 32-bit word of `jiffies_64`: on the
// big-endian board it lies 4 bytes after the start, on the little-endian
// test host at the start. The symbol is an alias of that word so that both
// names always read the same storage.
#include <orvek/export.h>
#include <orvek/jiffies.h>

#include "time_internal.h"

namespace orvek {

constinit u64 jiffies_64 = INITIAL_JIFFIES;
constinit seqcount jiffies_seq = {};

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define ORVEK_JIFFIES_LOW_WORD " + 4"
#else
#define ORVEK_JIFFIES_LOW_WORD ""
#endif
#define ORVEK_JIFFIES ORVEK_ASM_NAME(jiffies, _ZN5orvek7jiffiesE)
asm(".globl " ORVEK_JIFFIES "\n"
    ".type " ORVEK_JIFFIES ", @object\n"
    ".size " ORVEK_JIFFIES ", 4\n"
    ".set " ORVEK_JIFFIES ", " ORVEK_ASM_NAME(jiffies_64, _ZN5orvek10jiffies_64E) ORVEK_JIFFIES_LOW_WORD "\n");
#undef ORVEK_JIFFIES
#undef ORVEK_JIFFIES_LOW_WORD
EXPORT_SYMBOL(jiffies);

u64 get_jiffies_64()
{
    u64 ret;
    unsigned int seq;
    do {
        seq = read_seqcount_begin(&jiffies_seq);
        ret = READ_ONCE(jiffies_64);
    } while (read_seqcount_retry(&jiffies_seq, seq));
    return ret;
}

}  // namespace orvek
