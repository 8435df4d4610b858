// The records of tmpfs: the per-instance limits and counters, the mount
// options in transit, and the tmpfs inode around its VFS inode.
#pragma once

#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/list.h>
#include <orvek/mm_types.h>
#include <orvek/spinlock.h>
#include <orvek/uidgid.h>
#include <orvek/xattr.h>

namespace orvek {

struct fs_parameter_spec;

// Inode space charged per inode (and per extra link), in bytes.
constexpr unsigned long BOGO_INODE_SIZE = 1024;
// The internal mount takes inode numbers in batches of this many.
constexpr unsigned long SHMEM_INO_BATCH = 1024;
constexpr unsigned long TMPFS_MAGIC = 0x01021994;
// The largest count of inodes whose space fits in 32 bits.
constexpr unsigned long SHMEM_MAX_INODES = 0xffffffffu / BOGO_INODE_SIZE;
constexpr loff_t MAX_LFS_FILESIZE = 0x00000FFFFFFFF000ll;
// Directory sizes: an empty directory and each entry.
constexpr loff_t BOGO_DIRENT_SIZE = 20;
constexpr loff_t SHMEM_DIR_SIZE = 2 * BOGO_DIRENT_SIZE;
// Symlink bodies of up to this many bytes (terminator included) live inline.
constexpr size_t SHORT_SYMLINK_LEN = 128;

// shmem_inode flags (with the area flag VM_NORESERVE).
constexpr unsigned long VM_LOCKED_SHMEM = 0x2000;

// File seals.
constexpr u32 F_SEAL_SEAL = 0x01;
constexpr u32 F_SEAL_SHRINK = 0x02;
constexpr u32 F_SEAL_GROW = 0x04;
constexpr u32 F_SEAL_EXEC = 0x20;

// File-attribute flags kept in fsflags.
constexpr u32 FS_IMMUTABLE_FL = 0x10;
constexpr u32 FS_APPEND_FL = 0x20;
constexpr u32 FS_NODUMP_FL = 0x40;
constexpr u32 FS_NOATIME_FL = 0x80;
constexpr u32 SHMEM_FL_INHERITED = FS_NODUMP_FL | FS_NOATIME_FL;
constexpr u32 SHMEM_FL_USER_VISIBLE = 0x3DFFF;
constexpr u32 SHMEM_FL_USER_MODIFIABLE = 0xF0;

struct shmem_sb {
    unsigned long max_blocks;  // 0: unlimited
    u64 used_blocks;
    unsigned long max_inodes;  // 0: unlimited
    unsigned long free_ispace;
    spinlock_t stat_lock;  // the four above and the inode numbering
    umode_t mode;
    u8 huge;
    kuid_t uid;
    kgid_t gid;
    bool full_inums;
    bool noswap;
    unsigned long next_ino;
    unsigned long* ino_batch;  // the internal mount's per-CPU cursor
    void* mpol;
    spinlock_t shrinklist_lock;
    list_head shrinklist;
    unsigned long shrinklist_len;
    u64 qlimits[4];
};

// seen bits of the mount options.
constexpr int SHMEM_SEEN_BLOCKS = 1;
constexpr int SHMEM_SEEN_INODES = 2;
constexpr int SHMEM_SEEN_HUGE = 4;
constexpr int SHMEM_SEEN_INUMS = 8;
constexpr int SHMEM_SEEN_QUOTA = 16;

struct shmem_mount_opts {
    u64 blocks;
    u64 inodes;
    void* mpol;
    kuid_t uid;
    kgid_t gid;
    umode_t mode;
    bool full_inums;
    int huge;
    int seen;
    bool noswap;
    u16 quota_types;
    u64 qlimits[4];
};

struct shmem_inode {
    spinlock_t lock;  // alloced and swapped
    u32 seals;
    unsigned long flags;
    unsigned long alloced;
    unsigned long swapped;
    unsigned long fallocend;
    list_head shrinklist;
    list_head swaplist;
    simple_xattrs xattrs;
    atomic_t stop_eviction;
    timespec64 crtime;
    u32 fsflags;
    offset_ctx dir_offsets;
    inode vfs_inode;
};

inline shmem_inode* SHMEM_I(inode* ino) { return container_of(ino, shmem_inode, vfs_inode); }
inline shmem_sb* SHMEM_SB(superblock* sb) { return static_cast<shmem_sb*>(sb->s_fs_info); }

ORVEK_C_BEGIN
extern fs_type shmem_fs_type;
extern const fs_parameter_spec shmem_fs_parameters[];
extern const superblock_operations shmem_ops;
extern const address_space_operations shmem_aops;
extern const file_operations shmem_file_operations;
// The extended-attribute handlers of every instance: "security.",
// "trusted." and "user.", kept in each inode's in-memory store.
extern const xattr_handler* const shmem_xattr_handlers[];

// Inode space: charge one inode (or extra link) and give it back with
// freed bytes of xattr space. 0 or -ENOSPC.
int shmem_reserve_inode(superblock* sb, unsigned long* inop);
void shmem_free_inode(superblock* sb, size_t freed_ispace);
int shmem_inode_acct_block(inode* ino, long pages);
void shmem_inode_unacct_blocks(inode* ino, long pages);
void shmem_recalc_inode(inode* ino, long alloced, long swapped);

inode* shmem_alloc_inode(superblock* sb);
void shmem_destroy_inode(inode* ino);
void shmem_free_in_core_inode(inode* ino);
void shmem_init_inode(void* obj);
inode* __shmem_get_inode(mnt_idmap* idmap, superblock* sb, inode* dir, umode_t mode, dev_t dev, unsigned long flags);
offset_ctx* shmem_get_offset_ctx(inode* ino);
int shmem_mknod(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, dev_t dev);
int shmem_create(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool excl);
int shmem_mkdir(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode);
int shmem_tmpfile(mnt_idmap* idmap, inode* dir, file* f, umode_t mode);
int shmem_link(dentry* old_dentry, inode* dir, dentry* d);
int shmem_unlink(inode* dir, dentry* d);
int shmem_rmdir(inode* dir, dentry* d);
int shmem_xattr_handler_get(const xattr_handler* handler, dentry* d, inode* ino, const char* name, void* buffer,
                            size_t size);
int shmem_xattr_handler_set(const xattr_handler* handler, mnt_idmap* idmap, dentry* d, inode* ino, const char* name,
                            const void* value, size_t size, int flags);
ssize_t shmem_listxattr(dentry* d, char* buffer, size_t size);
int shmem_rename2(mnt_idmap* idmap, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                  unsigned int flags);
int shmem_symlink(mnt_idmap* idmap, inode* dir, dentry* d, const char* target);
const char* shmem_get_link(dentry* d, inode* ino, delayed_call* done);
int shmem_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags);
int shmem_setattr(mnt_idmap* idmap, dentry* d, iattr* attr);
int shmem_fileattr_get(dentry* d, fileattr* fa);
int shmem_fileattr_set(mnt_idmap* idmap, dentry* d, fileattr* fa);

// The page-cache side, with the file data: the folio at index (locked and
// referenced) for reading or for writing; and inode eviction.
constexpr int SHMEM_GET_READ = 0;
constexpr int SHMEM_GET_WRITE = 3;
int shmem_get_folio(inode* ino, unsigned long index, folio** foliop, int sgp);
void shmem_evict_inode(inode* ino);
ORVEK_C_END

}  // namespace orvek
