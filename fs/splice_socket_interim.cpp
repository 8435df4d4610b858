// TODO(interim): no file is a socket before the socket layer exists, so
// nothing can be spliced into one; the call refuses as a file without a
// splice_write operation does.
#include <orvek/errno.h>
#include <orvek/splice.h>

namespace orvek {

ssize_t splice_to_socket(pipe_info*, file*, loff_t*, size_t, unsigned int) { return -EINVAL; }

}  // namespace orvek
