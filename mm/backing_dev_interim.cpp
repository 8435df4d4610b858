// TODO(interim): the shared default backing device, until backing devices
// exist.
#include <orvek/backing-dev.h>

namespace orvek {

backing_dev_info noop_backing_dev_info = {.name = "noop"};

}  // namespace orvek
