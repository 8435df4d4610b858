// The tick counter. `jiffies` is the low 32-bit word of `jiffies_64`: on the
// big-endian board it lies 4 bytes after the start, on the little-endian
// test host at the start. The symbol is an alias of that word so that both
// names always read the same storage.
#include <orvek/jiffies.h>

#include "time_internal.h"

namespace orvek {

constinit u64 jiffies_64 = INITIAL_JIFFIES;
constinit seqcount jiffies_seq = {};

#if defined(ORVEK_PPC)
asm(".globl jiffies\n"
    ".type jiffies, @object\n"
    ".size jiffies, 4\n"
    ".set jiffies, jiffies_64 + 4\n");
#else
asm(".globl _ZN5orvek7jiffiesE\n"
    ".type _ZN5orvek7jiffiesE, @object\n"
    ".size _ZN5orvek7jiffiesE, 4\n"
    ".set _ZN5orvek7jiffiesE, _ZN5orvek10jiffies_64E\n");
#endif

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
