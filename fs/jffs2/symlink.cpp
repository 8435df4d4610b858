// JFFS2 symbolic links: the target is kept in memory from the link's
// metadata node.
#include <orvek/libfs.h>

#include "jffs2_vfs.h"

namespace orvek {

const inode_operations jffs2_symlink_inode_operations = {
    .get_link = simple_get_link,
    .setattr = jffs2_setattr,
    .listxattr = jffs2_listxattr,
};

}  // namespace orvek
