// TODO(interim): the root mount comes with the root-device code.
#include <orvek/start.h>

namespace orvek {

[[gnu::weak]] void prepare_namespace() {}

}  // namespace orvek
