// POSIX access-control lists: the reference-counted ACL object, its
// little-endian attribute encoding, validation and the permission walk, the
// ACLs and modes of new inodes and of chmod, the per-inode ACL cache and the
// calls through which the extended-attribute layer reads, sets and removes
// the two ACL attributes.
//
// An ACL is immutable once a cache slot or another holder can reach it:
// changes are made on a private clone. Released ACLs are freed after an RCU
// grace period, so an RCU reader of a cache slot never sees freed memory.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/refcount.h>
#include <orvek/types.h>

namespace orvek {

struct dentry;
struct inode;
struct mnt_idmap;
struct user_namespace;
struct xattr_handler;

// Entry tags.
constexpr short ACL_USER_OBJ = 0x01;
constexpr short ACL_USER = 0x02;
constexpr short ACL_GROUP_OBJ = 0x04;
constexpr short ACL_GROUP = 0x08;
constexpr short ACL_MASK = 0x10;
constexpr short ACL_OTHER = 0x20;

// Permission bits of an entry.
constexpr unsigned short ACL_READ = 0x04;
constexpr unsigned short ACL_WRITE = 0x02;
constexpr unsigned short ACL_EXECUTE = 0x01;

// ACL types, each with its attribute name.
constexpr int ACL_TYPE_ACCESS = 0x8000;
constexpr int ACL_TYPE_DEFAULT = 0x4000;

// The attribute encoding: a little-endian header and entries.
constexpr u32 POSIX_ACL_XATTR_VERSION = 0x0002;
constexpr u32 ACL_UNDEFINED_ID = 0xffffffff;

struct posix_acl_xattr_header {
    le32 a_version;
};
struct posix_acl_xattr_entry {
    le16 e_tag;
    le16 e_perm;
    le32 e_id;
};
static_assert(sizeof(posix_acl_xattr_header) == 4);
static_assert(sizeof(posix_acl_xattr_entry) == 8);

inline size_t posix_acl_xattr_size(int count)
{
    return sizeof(posix_acl_xattr_header) + size_t(count) * sizeof(posix_acl_xattr_entry);
}

// One entry: the id is a kernel uid for ACL_USER, a kernel gid for
// ACL_GROUP and meaningless for the other tags.
struct posix_acl_entry {
    short e_tag;
    unsigned short e_perm;
    u32 e_id;
};

struct posix_acl {
    refcount_t a_refcount;
    rcu_callback a_rcu;
    unsigned int a_count;
    posix_acl_entry a_entries[];
};

// Cache-slot markers: odd values, never ACLs. A reader's claim is its task
// address plus 1.
inline posix_acl* ACL_UNCACHED() { return reinterpret_cast<posix_acl*>(~uintptr_t(0)); }
inline posix_acl* ACL_NO_CACHE() { return reinterpret_cast<posix_acl*>(~uintptr_t(2)); }
inline bool is_uncached_acl(const posix_acl* acl) { return reinterpret_cast<uintptr_t>(acl) & 1; }

ORVEK_C_BEGIN
// The handlers that let generic_listxattr list the two ACL names.
extern const xattr_handler nop_posix_acl_access;
extern const xattr_handler nop_posix_acl_default;

// Objects.
void posix_acl_init(posix_acl* acl, int count);
posix_acl* posix_acl_alloc(int count, gfp_t flags);
posix_acl* posix_acl_clone(const posix_acl* acl, gfp_t flags);
posix_acl* posix_acl_from_mode(umode_t mode, gfp_t flags);
int posix_acl_valid(user_namespace* user_ns, const posix_acl* acl);
// 1 when the ACL says more than the mode bits, 0 when they express it
// (then *mode_p, when given, gets them), -EINVAL for an unknown tag.
int posix_acl_equiv_mode(const posix_acl* acl, umode_t* mode_p);
int posix_acl_update_mode(mnt_idmap* idmap, inode* ino, umode_t* mode_p, posix_acl** acl);
// The mask check of the access ACL: 0, -EACCES, or -EIO for a malformed one.
int posix_acl_permission(mnt_idmap* idmap, inode* ino, const posix_acl* acl, int want);
int posix_acl_create(inode* dir, umode_t* mode, posix_acl** default_acl, posix_acl** acl);
int __posix_acl_create(posix_acl** acl, gfp_t gfp, umode_t* mode_p);
int __posix_acl_chmod(posix_acl** acl, gfp_t gfp, umode_t mode);
int posix_acl_chmod(mnt_idmap* idmap, dentry* d, umode_t mode);

// The attribute encoding, with ids as seen in user_ns.
posix_acl* posix_acl_from_xattr(user_namespace* user_ns, const void* value, size_t size);
int posix_acl_to_xattr(user_namespace* user_ns, const posix_acl* acl, void* buffer, size_t size);
// Appends the names of the ACLs the inode has to a list being built.
int posix_acl_listxattr(inode* ino, char** buffer, ssize_t* remaining_size);

// Drops a reference; the last frees the ACL after a grace period.
void posix_acl_release(posix_acl* acl);

// The cache. get_cached_acl and get_inode_acl return a referenced ACL,
// null for none, or (get_cached_acl) a marker; get_inode_acl an error
// pointer on failure.
posix_acl* get_cached_acl(inode* ino, int type);
posix_acl* get_cached_acl_rcu(inode* ino, int type);
void set_cached_acl(inode* ino, int type, posix_acl* acl);
void forget_cached_acl(inode* ino, int type);
void forget_all_cached_acls(inode* ino);
posix_acl* get_inode_acl(inode* ino, int type);

// Reading, setting and removing by attribute name.
int set_posix_acl(mnt_idmap* idmap, dentry* d, int type, posix_acl* acl);
posix_acl* vfs_get_acl(mnt_idmap* idmap, dentry* d, const char* acl_name);
ssize_t do_get_acl(mnt_idmap* idmap, dentry* d, const char* acl_name, void* kvalue, size_t size);
int vfs_set_acl(mnt_idmap* idmap, dentry* d, const char* acl_name, posix_acl* kacl);
int vfs_remove_acl(mnt_idmap* idmap, dentry* d, const char* acl_name);
int do_set_acl(mnt_idmap* idmap, dentry* d, const char* acl_name, const void* kvalue, size_t size);

// For in-memory file systems, which keep ACLs in the cache only.
int simple_set_acl(mnt_idmap* idmap, dentry* d, posix_acl* acl, int type);
// Applies the directory's default ACLs to a new inode: the inherited ACLs
// are cached on it and its mode masked by them, or, when the directory has
// none, by the caller's umask. 0 or a negative error.
int simple_acl_create(inode* dir, inode* ino);
ORVEK_C_END

}  // namespace orvek
