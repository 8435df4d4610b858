// TODO(interim): the services of neighbouring layers that the fault paths
// call, in the least form they need until their owners define them: no
// modules.
#include <orvek/traps.h>

namespace orvek {

[[gnu::weak]] void print_modules() {}

}  // namespace orvek
