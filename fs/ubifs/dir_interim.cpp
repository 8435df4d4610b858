// The least of UBIFS directories the inode cache installs, standing in
// until the directory operations exist.
#include "ubifs.h"

namespace orvek {

// TODO(interim): directories have no operations yet: names are neither
// looked up nor listed through the VFS.
const inode_operations ubifs_dir_inode_operations = {};
const file_operations ubifs_dir_operations = {};

}  // namespace orvek
