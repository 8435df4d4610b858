// Extended attributes as the rest of the kernel sees them: the handlers a
// file system lists in its superblock, one per attribute name space or full
// name, and the unchecked operations on a dentry's attributes.
//
// TODO(interim): only the handler record and the unchecked get, allocating
// get and remove that the capability rules use, until the extended-attribute
// layer exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct inode;
struct mnt_idmap;

constexpr char XATTR_SECURITY_PREFIX[] = "security.";
constexpr size_t XATTR_SECURITY_PREFIX_LEN = sizeof(XATTR_SECURITY_PREFIX) - 1;
constexpr char XATTR_CAPS_SUFFIX[] = "capability";
constexpr char XATTR_NAME_CAPS[] = "security.capability";

// Set flags.
constexpr int XATTR_CREATE = 1;
constexpr int XATTR_REPLACE = 2;

// A handler has either a prefix or a full name; the first match in the
// superblock's table wins. get with no buffer returns only the length; set
// with no value and size 0 removes.
struct xattr_handler {
    const char* name;
    const char* prefix;
    int flags;
    bool (*list)(dentry* d);
    int (*get)(const xattr_handler* handler, dentry* d, inode* ino, const char* name, void* buffer, size_t size);
    int (*set)(const xattr_handler* handler, mnt_idmap* idmap, dentry* d, inode* ino, const char* name,
               const void* value, size_t size, int flags);
};

ORVEK_C_BEGIN
// The value of name: its length (the buffer may be null), -ENODATA when
// absent, -EOPNOTSUPP without a handler, -ERANGE for a short buffer. No
// permission check.
ssize_t __vfs_getxattr(dentry* d, inode* ino, const char* name, void* buffer, size_t size);
// Reads name into *xattr_value, grown with krealloc beyond xattr_size when
// needed (the caller frees it); the value's length or an error.
ssize_t vfs_getxattr_alloc(mnt_idmap* idmap, dentry* d, const char* name, char** xattr_value, size_t xattr_size,
                           gfp_t flags);
// Removes name from the dentry's inode; no permission check.
int __vfs_removexattr(mnt_idmap* idmap, dentry* d, const char* name);
ORVEK_C_END

}  // namespace orvek
