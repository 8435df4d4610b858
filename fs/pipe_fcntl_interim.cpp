// TODO(interim): no file is a pipe before pipes exist, so every pipe-size
// command answers as it does for a file that is not a pipe.
#include <orvek/errno.h>
#include <orvek/pipe_fs_i.h>

namespace orvek {

long pipe_fcntl(file*, unsigned int, unsigned int) { return -EBADF; }

}  // namespace orvek
