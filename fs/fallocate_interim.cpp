// TODO(interim): space allocation of files, until the file systems give it:
// no file here can punch holes or preallocate, so every request is refused
// as unsupported.
#include <orvek/errno.h>
#include <orvek/fs.h>

namespace orvek {

int vfs_fallocate(file*, int, loff_t, loff_t) { return -EOPNOTSUPP; }

}  // namespace orvek
