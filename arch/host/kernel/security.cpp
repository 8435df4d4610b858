// The simulated CPU's speculation reports: it is exposed to neither
// bounds-check bypass nor branch-target injection.
#include <orvek/cpu_device.h>
#include <orvek/sysfs.h>

namespace orvek {

ssize_t cpu_show_spectre_v1(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "Not affected\n"); }
ssize_t cpu_show_spectre_v2(device*, device_attribute*, char* buf) { return sysfs_emit(buf, "Not affected\n"); }

}  // namespace orvek
