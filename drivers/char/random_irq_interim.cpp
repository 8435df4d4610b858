// TODO(interim): interrupt arrivals are not yet mixed into the pool; the
// generator's own code does that once it exists.
#include <orvek/random.h>

namespace orvek {

void add_interrupt_randomness(int) {}

}  // namespace orvek
