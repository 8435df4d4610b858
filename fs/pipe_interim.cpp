// TODO(interim): FIFO inodes before pipes exist: they open nothing.
#include <orvek/fs.h>

namespace orvek {

const file_operations pipefifo_fops = {};

}  // namespace orvek
