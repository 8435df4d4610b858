// The simulated board maps no vDSO, so the timekeeping core has no data
// page to write. (A test that reads the records points this at its own.)
#include <orvek/tick.h>

namespace orvek {

vdso_time_data* vdso_time_records = nullptr;

}  // namespace orvek
