// The ACL step of inode creation, in the least form.
#include "nodelist.h"

namespace orvek {

// TODO(interim): inherited ACLs are written once the ACL layer exists; until
// then a new inode gets none.
int jffs2_init_acl_post(inode*) { return 0; }

}  // namespace orvek
