// TODO(interim): character devices before their registry exists: device
// inodes open nothing, and no device keeps a list of inodes.
#include "internal.h"

namespace orvek {

const file_operations def_chr_fops = {};
void cd_forget(inode* ino) { ino->i_cdev = nullptr; }

}  // namespace orvek
