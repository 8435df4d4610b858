// What the JIT calls of the board that the host lacks: the instruction
// cache flush has nothing to do for images that are only read back.
#include <orvek/types.h>

namespace orvek {

void flush_icache_range(unsigned long, unsigned long) {}

}  // namespace orvek
