// TODO(interim): the address-space randomisation level, until the memory
// mapping layer defines it with its sysctl and "norandmaps".
#include <orvek/mm.h>

namespace orvek {

[[gnu::weak]] int randomize_va_space = 2;

}  // namespace orvek
