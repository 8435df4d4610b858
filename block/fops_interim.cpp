// TODO(interim): block-device inodes before the block layer exists: they
// open nothing.
#include <orvek/fs.h>

namespace orvek {

const file_operations def_blk_fops = {};

}  // namespace orvek
