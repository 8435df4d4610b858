// TODO(interim): no file carries a capability attribute before extended
// attributes exist, so a write never has one to remove.
#include <orvek/security.h>

namespace orvek {

int cap_inode_need_killpriv(dentry*) { return 0; }

}  // namespace orvek
