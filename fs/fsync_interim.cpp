// TODO(interim): synchronising a range of a file, until the open-file layer
// brings fsync: no file operation writes data back yet, so there is
// nothing to wait for and the call succeeds.
#include <orvek/fs.h>

namespace orvek {

int vfs_fsync_range(file*, loff_t, loff_t, int) { return 0; }

}  // namespace orvek
