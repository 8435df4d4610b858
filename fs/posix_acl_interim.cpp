// TODO(interim): POSIX ACLs before their code exists: no inode caches one,
// so there is never one to release.
#include "internal.h"

namespace orvek {

void posix_acl_release(posix_acl*) {}

}  // namespace orvek
