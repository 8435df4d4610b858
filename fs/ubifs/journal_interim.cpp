// The journal's inode operations the write path calls, standing in until
// the journal operations exist: nothing is written and the caller sees a
// read-only file system.
#include <orvek/errno.h>

#include "ubifs.h"

namespace orvek {

// TODO(interim): an inode is not written to the journal; -EROFS.
int ubifs_jnl_write_inode(ubifs_info*, const inode*) { return -EROFS; }

// TODO(interim): an unlinked inode is not deleted from the flash; -EROFS.
int ubifs_jnl_delete_inode(ubifs_info*, const inode*) { return -EROFS; }

// TODO(interim): a data block is not written to the journal; -EROFS.
int ubifs_jnl_write_data(ubifs_info*, const inode*, const ubifs_key*, const void*, int) { return -EROFS; }

// TODO(interim): a truncation is not written to the journal; -EROFS.
int ubifs_jnl_truncate(ubifs_info*, const inode*, long long, long long) { return -EROFS; }

}  // namespace orvek
