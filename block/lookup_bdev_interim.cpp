// TODO(interim): resolving a path to a block device before the block layer
// has block-device nodes: no path names one.
#include <orvek/blkdev.h>
#include <orvek/errno.h>

namespace orvek {

int lookup_bdev(const char*, dev_t*) { return -ENODEV; }

}  // namespace orvek
