// Mount namespaces: the copy a namespace set takes at fork, unshare and
// setns.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct mnt_namespace;
struct user_namespace;
struct fs_struct;

ORVEK_C_BEGIN
// TODO(interim): the mount code copies mount namespaces; until it does,
// the old one (null before the initial namespace exists) is shared, and a
// new one (CLONE_NEWNS) is -EINVAL. An error pointer or the namespace.
mnt_namespace* copy_mnt_ns(unsigned long flags, mnt_namespace* ns, user_namespace* user_ns, fs_struct* new_fs);
void put_mnt_ns(mnt_namespace* ns);
ORVEK_C_END

}  // namespace orvek
