// TODO(interim): devices carry no bound driver yet, so no match table can
// be consulted; the platform-device code answers this once drivers bind.
#include <orvek/of_device.h>

namespace orvek {

const void* of_device_get_match_data(const device*) { return nullptr; }

}  // namespace orvek
