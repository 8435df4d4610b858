// TODO(interim): block majors before the block layer's registry exists:
// none is registered, so /proc/devices lists no block device.
#include <orvek/blkdev.h>

namespace orvek {

void blkdev_show(seq_file*, unsigned int) {}

}  // namespace orvek
