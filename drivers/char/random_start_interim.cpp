// TODO(interim): the random pool's start-up steps before the pool takes
// boot entropy.
#include <orvek/random.h>

namespace orvek {

[[gnu::weak]] void random_init_early(const char*) {}
[[gnu::weak]] void random_init() {}
[[gnu::weak]] void add_device_randomness(const void*, size_t) {}

}  // namespace orvek
