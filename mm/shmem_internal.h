// The records of tmpfs: the per-instance limits and counters, the mount
// options in transit, and the tmpfs inode around its VFS inode.
#pragma once

#include <orvek/fileattr.h>
#include <orvek/fs.h>
#include <orvek/libfs.h>
#include <orvek/list.h>
#include <orvek/mm_types.h>
#include <orvek/spinlock.h>
#include <orvek/uidgid.h>
#include <orvek/wait.h>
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
constexpr u32 F_SEAL_WRITE = 0x08;
constexpr u32 F_SEAL_FUTURE_WRITE = 0x10;
constexpr u32 F_SEAL_EXEC = 0x20;

// File-attribute flags (FS_*_FL of <orvek/fileattr.h>) kept in fsflags.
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
    spinlock_t shrinklist_lock;    // guards shrinklist and shrinklist_len
    list_head shrinklist;          // under shrinklist_lock
    unsigned long shrinklist_len;  // under shrinklist_lock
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

// The pages a size is charged to the overcommit as. The largest file has
// more pages than a long holds here: such a size is charged as the largest
// count, which no limit allows, instead of wrapping to a negative one.
inline long shmem_size_pages(loff_t size)
{
    u64 pages = (u64(size) + 4095) >> 12;
    return pages > u64(0x7fffffff) ? 0x7fffffff : long(pages);
}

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

// Lookup modes of the folio lookup. The first three refuse an index at or
// beyond the end with -EINVAL.
constexpr int SHMEM_GET_READ = 0;     // never allocate; a hole is no folio
constexpr int SHMEM_GET_NOALLOC = 1;  // never allocate; a hole is -ENOENT
constexpr int SHMEM_GET_CACHE = 2;    // a zeroed folio for a hole
constexpr int SHMEM_GET_WRITE = 3;    // any index; a new folio is left for the writer to fill
constexpr int SHMEM_GET_FALLOC = 4;   // any index; a new folio stays not up to date

// An fallocate in progress, on the inode's private pointer (set and cleared
// under the inode's lock, read by faults under it).
struct shmem_falloc_range {
    waitqueue_head* waitq;  // a hole punch's waiters (on the puncher's stack); null for an allocation
    unsigned long start;    // first page of the range
    unsigned long next;     // punch: end of the range; allocation: the first page not yet done
    unsigned long nr_falloced;
    unsigned long nr_unswapped;
};

// The folio at index, locked and referenced, or null (a hole in a mode that
// does not allocate): 0, -EINVAL (beyond the end), -ENOENT, -ENOSPC,
// -ENOMEM or -EIO. vma, vmf and fault_type may be null.
int shmem_get_folio_gfp(inode* ino, unsigned long index, folio** foliop, int sgp, gfp_t gfp, vm_area_struct* vma,
                        vm_fault* vmf, vm_fault_t* fault_type);
// The same with the mapping's allocation flags.
int shmem_get_folio(inode* ino, unsigned long index, folio** foliop, int sgp);
// Removes [lstart, lend] (lend -1: to the end); unfalloc removes only the
// folios an fallocate added and nobody has written since.
void shmem_undo_range(inode* ino, loff_t lstart, loff_t lend, bool unfalloc);
void shmem_evict_inode(inode* ino);
vm_fault_t shmem_fault(vm_fault* vmf);
ssize_t shmem_file_read_iter(kiocb* iocb, iov_iter* to);
ssize_t shmem_file_write_iter(kiocb* iocb, iov_iter* from);
ssize_t shmem_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
long shmem_fallocate(file* f, int mode, loff_t offset, loff_t len);
loff_t shmem_file_llseek(file* f, loff_t offset, int whence);
int shmem_writepage(page* pg, writeback_control* wbc);
int shmem_write_begin(file* f, address_space* mapping, loff_t pos, unsigned len, page** pagep, void** fsdata);
int shmem_write_end(file* f, address_space* mapping, loff_t pos, unsigned len, unsigned copied, page* pg,
                    void* fsdata);

// The mapping side: the tmpfs file's open and mmap operations, and the two
// VM operation tables (named files; unlinked files and shared anonymous
// areas), told apart by address.
int shmem_file_open(inode* ino, file* f);
int shmem_mmap(file* f, vm_area_struct* vma);
extern const vm_operations_struct shmem_file_vm_ops;
extern const vm_operations_struct shmem_unlinked_vm_ops;
ORVEK_C_END

// The cache tmpfs inodes come from (shmem.cpp).
kmem_cache* shmem_inode_cache();

// Whether a mapping is a shmem file's.
inline bool shmem_mapping(const address_space* mapping) { return mapping->ops == &shmem_aops; }

}  // namespace orvek
