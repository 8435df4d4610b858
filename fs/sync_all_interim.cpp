// TODO(interim): syncing every file system writes nothing back until inode
// writeback and the block layer's flush exist; nothing is ever dirty before
// then.
#include <orvek/fs.h>

namespace orvek {

void ksys_sync() {}

}  // namespace orvek
