// TODO(interim): no directory is made permanently empty until the simple
// file-system library gives such directories their operations.
#include <orvek/fs.h>

namespace orvek {

bool is_empty_dir_inode(inode*) { return false; }

}  // namespace orvek
