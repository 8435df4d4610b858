// The simulated board has no battery-backed clock: its persistent time is 0
// seconds. In a file of its own: board tests link the board's clock glue in
// its place.
#include <orvek/errno.h>
#include <orvek/timekeeping.h>

namespace orvek {

void read_persistent_clock64(timespec64* ts) { *ts = {0, 0}; }

int update_persistent_clock64(timespec64) { return -ENODEV; }

}  // namespace orvek
