// TODO(interim): the time update of a file written through a shared mapping
// leaves the times unchanged until inode time stamps are updated on writes.
#include <orvek/fs.h>

namespace orvek {

int file_update_time(file*) { return 0; }

}  // namespace orvek
