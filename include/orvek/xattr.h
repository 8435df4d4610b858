// Extended attributes: named byte strings on inodes. A file system lists
// its handlers in its superblock, one per attribute name space or full
// name; the layer here resolves a name to its handler, applies the name
// space's permission rules and offers the operations the system calls and
// other file systems use. The in-memory store keeps the attributes of file
// systems without backing storage in a red-black tree per inode.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/rbtree.h>
#include <orvek/spinlock_types.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct inode;
struct mnt_idmap;
struct pt_regs;

constexpr char XATTR_SECURITY_PREFIX[] = "security.";
constexpr size_t XATTR_SECURITY_PREFIX_LEN = sizeof(XATTR_SECURITY_PREFIX) - 1;
constexpr char XATTR_SYSTEM_PREFIX[] = "system.";
constexpr size_t XATTR_SYSTEM_PREFIX_LEN = sizeof(XATTR_SYSTEM_PREFIX) - 1;
constexpr char XATTR_TRUSTED_PREFIX[] = "trusted.";
constexpr size_t XATTR_TRUSTED_PREFIX_LEN = sizeof(XATTR_TRUSTED_PREFIX) - 1;
constexpr char XATTR_USER_PREFIX[] = "user.";
constexpr size_t XATTR_USER_PREFIX_LEN = sizeof(XATTR_USER_PREFIX) - 1;
constexpr char XATTR_CAPS_SUFFIX[] = "capability";
constexpr char XATTR_NAME_CAPS[] = "security.capability";
constexpr char XATTR_NAME_POSIX_ACL_ACCESS[] = "system.posix_acl_access";
constexpr char XATTR_NAME_POSIX_ACL_DEFAULT[] = "system.posix_acl_default";

// Limits of the system calls: a name of at most 255 bytes (256 with its
// NUL), values and name lists of at most 64 KiB.
constexpr size_t XATTR_NAME_LEN_MAX = 255;
constexpr size_t XATTR_VALUE_SIZE_MAX = 65536;
constexpr size_t XATTR_LIST_SIZE_MAX = 65536;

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

// What a set or get call copied in: the user's value pointer, the kernel
// copy of it (owned, freed with kvfree), its size, the name buffer of
// XATTR_NAME_LEN_MAX + 1 bytes and the set flags.
struct xattr_request {
    void __user* value;
    void* kvalue;
    u32 size;
    char* kname;
    unsigned int flags;
};

// The in-memory store: a tree of records under a reader-writer lock that
// guards the tree; records are never changed once linked.
struct simple_xattrs {
    rb_root root;
    rwlock_t lock;
};

// One attribute: its owned name and size bytes of value stored inline.
struct simple_xattr {
    rb_node node;
    char* name;
    u32 size;
    char value[];
};

ORVEK_C_BEGIN
// The handler for *name, with *name advanced past the handler's matching
// string; an error pointer (-EIO, -EOPNOTSUPP, -EINVAL for a bare prefix).
const xattr_handler* xattr_resolve_name(inode* ino, const char** name);
// The full name of the suffix a handler was given.
const char* xattr_full_name(const xattr_handler* handler, const char* name);
// 0 when some handler of the inode's file system takes "user." names.
int xattr_supports_user_prefix(inode* ino);
// -EPERM for an immutable or append-only inode, or one whose owner has no
// mapping through the mount; else 0.
int may_write_xattr(mnt_idmap* idmap, inode* ino);
// The name space's rule for reading (MAY_READ) or writing (MAY_WRITE) name.
int xattr_permission(mnt_idmap* idmap, inode* ino, const char* name, int mask);

// Unchecked operations: no permission check and no locking. The ACL names
// are refused (-EOPNOTSUPP): those go through the ACL calls.
ssize_t __vfs_getxattr(dentry* d, inode* ino, const char* name, void* buffer, size_t size);
int __vfs_setxattr(mnt_idmap* idmap, dentry* d, inode* ino, const char* name, const void* value, size_t size,
                   int flags);
int __vfs_removexattr(mnt_idmap* idmap, dentry* d, const char* name);
int __vfs_setxattr_noperm(mnt_idmap* idmap, dentry* d, const char* name, const void* value, size_t size, int flags);

// Checked operations. The _locked forms expect the inode lock held for
// writing and hand back, in *delegated_inode (referenced), an inode whose
// delegation must be broken before the caller tries again.
ssize_t vfs_getxattr(mnt_idmap* idmap, dentry* d, const char* name, void* buffer, size_t size);
// Reads name into *xattr_value, grown with krealloc beyond xattr_size when
// needed (the caller frees it); the value's length or an error.
ssize_t vfs_getxattr_alloc(mnt_idmap* idmap, dentry* d, const char* name, char** xattr_value, size_t xattr_size,
                           gfp_t flags);
int __vfs_setxattr_locked(mnt_idmap* idmap, dentry* d, const char* name, const void* value, size_t size, int flags,
                          inode** delegated_inode);
int vfs_setxattr(mnt_idmap* idmap, dentry* d, const char* name, const void* value, size_t size, int flags);
int __vfs_removexattr_locked(mnt_idmap* idmap, dentry* d, const char* name, inode** delegated_inode);
int vfs_removexattr(mnt_idmap* idmap, dentry* d, const char* name);
ssize_t vfs_listxattr(dentry* d, char* list, size_t size);

// Appends name with its NUL to a list being built; with no buffer only
// counts. -ERANGE when it does not fit.
int xattr_list_one(char** buffer, ssize_t* remaining_size, const char* name);
// The full names of the superblock's handlers that list themselves.
ssize_t generic_listxattr(dentry* d, char* buffer, size_t size);

// The in-memory store. simple_xattr_set returns the displaced record (the
// caller frees it with simple_xattr_free after refunding its space), null,
// or an error pointer.
void simple_xattrs_init(simple_xattrs* xattrs);
simple_xattr* simple_xattr_alloc(const void* value, size_t size);
void simple_xattr_free(simple_xattr* xattr);
size_t simple_xattr_space(const char* name, size_t size);
int simple_xattr_get(simple_xattrs* xattrs, const char* name, void* buffer, size_t size);
simple_xattr* simple_xattr_set(simple_xattrs* xattrs, const char* name, const void* value, size_t size, int flags);
ssize_t simple_xattr_list(inode* ino, simple_xattrs* xattrs, char* buffer, size_t size);
// Frees every record; *freed (when given) gets their space.
void simple_xattrs_free(simple_xattrs* xattrs, size_t* freed);

// The system calls, numbers 209 to 220.
long sys_setxattr(pt_regs* regs);
long sys_lsetxattr(pt_regs* regs);
long sys_fsetxattr(pt_regs* regs);
long sys_getxattr(pt_regs* regs);
long sys_lgetxattr(pt_regs* regs);
long sys_fgetxattr(pt_regs* regs);
long sys_listxattr(pt_regs* regs);
long sys_llistxattr(pt_regs* regs);
long sys_flistxattr(pt_regs* regs);
long sys_removexattr(pt_regs* regs);
long sys_lremovexattr(pt_regs* regs);
long sys_fremovexattr(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
