// TODO(interim): no file is an nsfs namespace file until nsfs exists.
#include <orvek/ns_common.h>

#include "mount.h"

namespace orvek {

ns_common* nsfs_file_ns(const file*) { return nullptr; }
bool is_nsfs_dentry(const dentry*) { return false; }
bool is_mnt_ns_file(const dentry*) { return false; }
mnt_ns* mnt_ns_of_nsfs_dentry(const dentry*) { return nullptr; }

}  // namespace orvek
