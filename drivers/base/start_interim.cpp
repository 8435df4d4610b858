// TODO(interim): the driver-model start-up before the driver core exists.
#include <orvek/start_services.h>

namespace orvek {

[[gnu::weak]] void driver_init() {}

}  // namespace orvek
