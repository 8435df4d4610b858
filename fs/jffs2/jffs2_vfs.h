// JFFS2 as the VFS sees it: the super block's record, inodes, the
// operation tables of directories, files and symbolic links, and the calls
// between the inode, directory, file and super-block code.
#pragma once

#include <orvek/fs.h>

#include "nodelist.h"

namespace orvek {

inline jffs2_sb_info* JFFS2_SB_INFO(superblock* sb) { return static_cast<jffs2_sb_info*>(sb->s_fs_info); }

constexpr unsigned long JFFS2_SUPER_MAGIC = 0x72b6;
constexpr int JFFS2_MAX_NAME_LEN = 254;

// The device number of a device inode, as its metadata node carries it.
union jffs2_device_node {
    jint16_t old_id;
    jint32_t new_id;
};
int jffs2_encode_dev(jffs2_device_node* jdev, dev_t rdev);  // the payload length: 2 or 4

// Seconds bounded to what a node can hold.
u32 jffs2_clamp_time(time64_t t);
u32 jffs2_now();

// ---- the file-system type and super block (super.cpp) --------------------

extern fs_type jffs2_fs_type;
int init_jffs2_fs();
int jffs2_inocache_hashsize(u32 flash_size);  // buckets of the inode-cache hash
int jffs2_flash_setup(jffs2_sb_info* c);
void jffs2_flash_cleanup(jffs2_sb_info* c);

// ---- inodes (fs.cpp) ---------------------------------------------------------

extern kmem_cache* jffs2_inode_cachep;
void jffs2_i_init_once(void* obj);
inode* jffs2_alloc_inode(superblock* sb);
void jffs2_free_inode(inode* ino);
inode* jffs2_iget(superblock* sb, unsigned long ino);
inode* jffs2_new_inode(inode* dir_i, umode_t mode, jffs2_raw_inode* ri);  // returns with f->sem held
int jffs2_setattr(mnt_idmap* idmap, dentry* dentry, iattr* iattr);
int jffs2_do_setattr(inode* inode, iattr* iattr);
void jffs2_dirty_inode(inode* inode, int flags);
void jffs2_evict_inode(inode* inode);
jffs2_inode_info* jffs2_gc_fetch_inode(jffs2_sb_info* c, int inum, int unlinked);
void jffs2_gc_release_inode(jffs2_sb_info* c, jffs2_inode_info* f);

// ---- operation tables (dir.cpp, file.cpp, symlink.cpp) ----------------------

extern const inode_operations jffs2_dir_inode_operations;
extern const file_operations jffs2_dir_operations;
extern const inode_operations jffs2_file_inode_operations;
extern const file_operations jffs2_file_operations;
extern const address_space_operations jffs2_file_address_operations;
extern const inode_operations jffs2_symlink_inode_operations;

long jffs2_ioctl(file* filp, unsigned int cmd, unsigned long arg);
int jffs2_fsync(file* filp, loff_t start, loff_t end, int datasync);
int jffs2_do_readpage_nolock(inode* inode, page* pg);
int __jffs2_read_folio(file* file, folio* folio);

// ---- ACLs (acl.cpp) and attributes (xattr.cpp) -----------------------------

int jffs2_init_acl_pre(inode* dir_i, inode* inode, umode_t* i_mode);
posix_acl* jffs2_get_acl(inode* inode, int type, bool rcu);
int jffs2_set_acl(mnt_idmap* idmap, dentry* dentry, posix_acl* acl, int type);
ssize_t jffs2_listxattr(dentry* dentry, char* buffer, size_t size);
extern const xattr_handler* const jffs2_xattr_handlers[];

// The name spaces of extended attributes, as stored in an xattr node.
constexpr int JFFS2_XPREFIX_USER = 1;
constexpr int JFFS2_XPREFIX_SECURITY = 2;
constexpr int JFFS2_XPREFIX_ACL_ACCESS = 3;
constexpr int JFFS2_XPREFIX_ACL_DEFAULT = 4;
constexpr int JFFS2_XPREFIX_TRUSTED = 5;

}  // namespace orvek
