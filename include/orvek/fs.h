// Inodes, superblocks and open files.
//
// An inode is the in-memory record of one file; a superblock is one mounted
// file-system instance, owning its inodes (the inode list and LRU) and its
// dentry tree (the dentry LRU and extra roots). Inodes are found through the
// inode hash by (superblock, number) or by a file system's key; a new inode
// carries I_NEW until its creator unlocks it, and finders sleep meanwhile.
//
// An open file is one `file` record, reference counted; the last reference
// tears it down through __fput (fs/file_table.cpp).
#pragma once

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/errseq.h>
#include <orvek/fasync.h>
#include <orvek/fcntl.h>
#include <orvek/kdev_t.h>
#include <orvek/list_lru.h>
#include <orvek/llist.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mutex.h>
#include <orvek/path.h>
#include <orvek/percpu-rwsem.h>
#include <orvek/poll.h>
#include <orvek/rbtree.h>
#include <orvek/rcupdate.h>
#include <orvek/rwsem.h>
#include <orvek/shrinker.h>
#include <orvek/stat.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>
#include <orvek/workqueue.h>
#include <orvek/xarray.h>

namespace orvek {

struct vfsmount;
struct inode;
struct seq_file;
struct vm_area_struct;
struct file;
struct superblock;
struct ctl_table;
struct file_operations;
struct pt_regs;
struct kiocb;
struct iov_iter;
struct filename;
struct pipe_info;
struct iovec;

// The default operations of device and FIFO inodes (init_special_inode).
extern const file_operations def_chr_fops;
extern const file_operations def_blk_fops;
ORVEK_C_BEGIN
// Read-only regular files through the page cache: seek, read, read-only
// mmap and splice read.
extern const file_operations generic_ro_fops;
ORVEK_C_END

// Open modes (f_mode).
constexpr unsigned FMODE_READ = 0x1;
constexpr unsigned FMODE_WRITE = 0x2;
// No adaptive readahead: every miss reads only what was asked.
constexpr unsigned FMODE_RANDOM = 0x1000;
// The file holds write access on its mount for as long as it is open.
constexpr unsigned FMODE_WRITER = 0x10000;
// Offsets are unsigned: a mapping may cover any page offset.
constexpr unsigned FMODE_UNSIGNED_OFFSET = 0x2000;
// The data is expected to be read once.
constexpr unsigned FMODE_NOREUSE = 0x800000;
constexpr unsigned FMODE_LSEEK = 0x4;
constexpr unsigned FMODE_PREAD = 0x8;
constexpr unsigned FMODE_PWRITE = 0x10;
// An O_PATH file: it names a location and has no operations.
constexpr unsigned FMODE_PATH = 0x4000;
constexpr unsigned FMODE_ATOMIC_POS = 0x8000;
constexpr unsigned FMODE_CAN_READ = 0x20000;
constexpr unsigned FMODE_CAN_WRITE = 0x40000;
// The open completed: only such files undo the open at their release.
constexpr unsigned FMODE_OPENED = 0x80000;
// This open made the file.
constexpr unsigned FMODE_CREATED = 0x100000;
// Not counted against the open-file limit.
constexpr unsigned FMODE_NOACCOUNT = 0x20000000;
// Value reserved for execution opens (they carry it as an open flag).
constexpr unsigned FMODE_EXEC = 0x20;
// A stream without a position.
constexpr unsigned FMODE_STREAM = 0x200000;
// The mapping's address-space operations do direct I/O.
constexpr unsigned FMODE_CAN_ODIRECT = 0x400000;
// The record is a backing_file.
constexpr unsigned FMODE_BACKING = 0x2000000;
// No notification events for this file (also an internal open flag).
constexpr unsigned FMODE_NONOTIFY = 0x4000000;
// I/O honours RWF_NOWAIT.
constexpr unsigned FMODE_NOWAIT = 0x8000000;
// The release dissolves the detached mount of the file.
constexpr unsigned FMODE_NEED_UNMOUNT = 0x10000000;
// Buffered writes honour IOCB_NOWAIT.
constexpr unsigned FMODE_BUF_WASYNC = 0x80000000;

// The operations of an open file; a null slot is not supported.
struct module;
struct file_lock;
struct io_comp_batch;
struct io_uring_cmd;
struct file_operations {
    // The module providing the table; the open takes a reference on it and
    // the release drops it.
    module* owner;
    __poll_t (*poll)(file* f, poll_table* pt);
    // The file's own ioctl commands, after the generic ones: a result or a
    // negative error; -ENOIOCTLCMD for a command it does not know.
    long (*unlocked_ioctl)(file* f, unsigned int cmd, unsigned long arg);
    int (*open)(inode* ino, file* f);
    // Called on every close of a descriptor, with the closer's table as id.
    int (*flush)(file* f, void* id);
    // Called once, at the last reference; its result is ignored.
    int (*release)(inode* ino, file* f);
    void (*show_fdinfo)(seq_file* m, file* f);
    // Sets up a new mapping of the file (its vm_ops and flags): 0 or an error.
    int (*mmap)(file* f, vm_area_struct* vma);
    // The file's own choice of a mapping address, or null for the layout's.
    unsigned long (*get_unmapped_area)(file* f, unsigned long addr, unsigned long len, unsigned long pgoff,
                                       unsigned long flags);
    // The mapping flags beyond the legacy set that MAP_SHARED_VALIDATE may ask for.
    unsigned long mmap_supported_flags;
    int (*fadvise)(file* f, loff_t offset, loff_t len, int advice);
    loff_t (*llseek)(file* f, loff_t offset, int whence);
    ssize_t (*read)(file* f, char __user* buf, size_t len, loff_t* pos);
    ssize_t (*write)(file* f, const char __user* buf, size_t len, loff_t* pos);
    ssize_t (*read_iter)(struct kiocb* iocb, struct iov_iter* to);
    ssize_t (*write_iter)(struct kiocb* iocb, struct iov_iter* from);
    // Lists directory entries from ctx->pos, with the directory's lock held
    // shared.
    int (*iterate_shared)(file* f, struct dir_context* ctx);
    int (*fsync)(file* f, loff_t start, loff_t end, int datasync);
    // Turns asynchronous notification on or off; at release it is called
    // with fd -1 and on 0.
    int (*fasync)(int fd, file* f, int on);
    // Moving data from *ppos into pipe slots: the bytes moved or an error.
    ssize_t (*splice_read)(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned flags);
    ssize_t (*splice_write)(pipe_info* pipe, file* out, loff_t* ppos, size_t len, unsigned flags);
    // The splice feeding the file has ended (its input reached its end).
    void (*splice_eof)(file* f);
    // Allocating or punching the byte range [offset, offset + len).
    long (*fallocate)(file* f, int mode, loff_t offset, loff_t len);
    ssize_t (*copy_file_range)(file* in, loff_t pos_in, file* out, loff_t pos_out, size_t len, unsigned flags);
    loff_t (*remap_file_range)(file* in, loff_t pos_in, file* out, loff_t pos_out, loff_t len,
                               unsigned remap_flags);
    // Vets the flags F_SETFL is about to set: 0 or a negative error.
    int (*check_flags)(int flags);
    // The file's own POSIX locks, flock locks and leases; without them the
    // generic lock code serves the file.
    int (*lock)(file* f, int cmd, file_lock* fl);
    int (*flock)(file* f, int cmd, file_lock* fl);
    int (*setlease)(file* f, int arg, file_lock** lease, void** priv);
    // Polled completion (filled by block devices), the compatibility ioctl
    // and the ring commands: nothing in this system calls them.
    int (*iopoll)(kiocb* iocb, io_comp_batch* iob, unsigned int flags);
    long (*compat_ioctl)(file* f, unsigned int cmd, unsigned long arg);
    int (*uring_cmd)(io_uring_cmd* cmd, unsigned int issue_flags);
    int (*uring_cmd_iopoll)(io_uring_cmd* cmd, io_comp_batch* iob, unsigned int poll_flags);
};

// A table for a file with a reference on its module: the table, or null
// when the module is going away. fops_put gives the reference back.
const file_operations* fops_get(const file_operations* fops);
void fops_put(const file_operations* fops);

// One directory listing: the actor receives each entry and returns false
// when the caller's buffer is full; pos is the directory position.
struct dir_context;
using filldir_t = bool (*)(dir_context* ctx, const char* name, int len, loff_t pos, u64 ino, unsigned type);
struct dir_context {
    filldir_t actor;
    loff_t pos;
};

// The readahead window of an open file (see <orvek/pagemap.h>).
struct file_ra_state {
    unsigned long start;       // first page of the current window
    unsigned int size;         // pages in the window
    unsigned int async_size;   // the marker sits this many pages before its end
    unsigned int max_pages;    // largest window in pages; 0 disables readahead
    unsigned int mmap_miss;    // fault-path misses
    loff_t prev_pos;           // byte just after the previous read; -1 before the first
};

struct file {
    // While the file is live the first word is f_iocb_flags (the IOCB_ flags
    // the open derived from f_flags); after the last reference the area is
    // the callback head of the task-work release and of the RCU free, or the
    // link of the delayed-release list.
    union {
        llist_node f_llist;
        rcu_callback f_rcuhead;
        unsigned int f_iocb_flags;
    };
    unsigned f_mode;        // FMODE_* bits
    atomic_t f_count;       // references; the last fput releases the file
    mutex f_pos_lock;       // serialises position updates under FMODE_ATOMIC_POS
    loff_t f_pos;           // the file position
    unsigned f_flags;       // open flags (O_*) kept after the open
    const cred* f_cred;     // the opener's credentials, referenced; released with the file
    file_ra_state f_ra;
    orvek::path f_path;     // counted while open
    inode* f_inode;         // cached at open
    const file_operations* f_op;
    u64 f_version;          // 0 after every position change; directory readers compare it
    void* private_data;
    void* f_ep;             // epoll links watching the file; non-null: release them
    struct address_space* f_mapping;
    errseq_t f_wb_err;      // the mapping's writeback errors this file has seen
    errseq_t f_sb_err;      // the superblock's writeback errors this file has seen
    fown_struct f_owner;    // who gets the file's I/O signals; its pid is dropped at the release
};

// A file opened by a stacking file system over a real one: the notifications
// of the file are reported on real_path.
struct backing_file {
    file f;
    orvek::path real_path;
};

inline inode* file_inode(const file* f) { return f->f_inode; }

// A further reference, taken by a holder of one.
inline file* get_file(file* f)
{
    atomic_inc(&f->f_count);
    return f;
}
// A reference on a file found without one (under RCU): false when its last
// reference is already gone and it is being torn down.
inline bool get_file_rcu(file* f) { return atomic_inc_not_zero(&f->f_count); }
inline long file_count(const file* f) { return atomic_read(&f->f_count); }

// Marks the file as not seekable (no llseek, pread or pwrite); 0.
int nonseekable_open(inode* ino, file* f);
// Marks the file as a stream: not seekable and without a position; 0.
int stream_open(inode* ino, file* f);

struct folio_wait_entry;
struct kiocb;
struct iov_iter;

// One read_iter/write_iter request; synchronous requests are built on the
// caller's stack by init_sync_kiocb.
struct kiocb {
    file* ki_filp;
    loff_t ki_pos;      // where the request starts; the operation advances it
    void (*ki_complete)(kiocb* iocb, long ret);  // null for a synchronous request
    void* private_;     // the issuer's
    // With IOCB_DIO_CALLER_COMP: a direct write that completed with 0 leaves
    // its completion here, to be run by the issuer in task context with
    // private_ as the argument; it returns the request's result.
    ssize_t (*ki_deferred_complete)(void* data);
    int ki_flags;       // IOCB_*
    u16 ki_ioprio;
    folio_wait_entry* ki_waitq;  // with IOCB_WAITQ: the caller's asynchronous folio wait
};

constexpr int IOCB_HIPRI = 0x1;
constexpr int IOCB_DSYNC = 0x2;
constexpr int IOCB_SYNC = 0x4;
constexpr int IOCB_NOWAIT = 0x8;
constexpr int IOCB_APPEND = 0x10;
constexpr int IOCB_DIRECT = 0x20000;
constexpr int IOCB_WAITQ = 0x80000;
constexpr int IOCB_NOIO = 0x100000;
// Set by an issuer that can finish a direct write itself in task context
// (see kiocb::ki_deferred_complete).
constexpr int IOCB_DIO_CALLER_COMP = 0x400000;

// The per-call flags of preadv2 and pwritev2; each has the value of the
// IOCB_ bit it turns into.
constexpr int RWF_HIPRI = 0x1;
constexpr int RWF_DSYNC = 0x2;
constexpr int RWF_SYNC = 0x4;
constexpr int RWF_NOWAIT = 0x8;
constexpr int RWF_APPEND = 0x10;
constexpr int RWF_SUPPORTED = 0x1f;
using rwf_t = int;

// A synchronous request on f at position 0 with the file's own IOCB_ bits
// and the caller's I/O priority.
void init_sync_kiocb(kiocb* kiocb_, file* f);
// True for a request whose completion the issuer waits for in the call.
inline bool is_sync_kiocb(const kiocb* iocb) { return !iocb->ki_complete; }

// The whence values of seeking (the data and hole ones are in pagemap.h).
#pragma push_macro("SEEK_SET")
#undef SEEK_SET
#pragma push_macro("SEEK_CUR")
#undef SEEK_CUR
#pragma push_macro("SEEK_END")
#undef SEEK_END
constexpr int SEEK_SET = 0;
constexpr int SEEK_CUR = 1;
constexpr int SEEK_END = 2;
constexpr int SEEK_MAX = 4;
#pragma pop_macro("SEEK_END")
#pragma pop_macro("SEEK_CUR")
#pragma pop_macro("SEEK_SET")

// Files opened without O_LARGEFILE stay below this size.
constexpr loff_t MAX_NON_LFS = 0x7fffffff;
// The internal flag of vfs_copy_file_range: copy through the splice path
// even across file systems.
constexpr unsigned COPY_FILE_SPLICE = 0x1;

ORVEK_C_BEGIN
// ---- Reading and writing (fs/read_write.cpp) ------------------------------------
// All return the bytes moved or a negative error; pos is the position to use
// and advance, or null for a stream.

// 0 when count bytes at *pos may be read or written (MAY_READ/MAY_WRITE as
// read_write), else -EINVAL or -EOVERFLOW.
int rw_verify_area(int read_write, file* f, const loff_t* pos, size_t count);
ssize_t vfs_read(file* f, char __user* buf, size_t count, loff_t* pos);
ssize_t vfs_write(file* f, const char __user* buf, size_t count, loff_t* pos);
ssize_t vfs_readv(file* f, const iovec __user* vec, unsigned long vlen, loff_t* pos, rwf_t flags);
ssize_t vfs_writev(file* f, const iovec __user* vec, unsigned long vlen, loff_t* pos, rwf_t flags);
// Through the read_iter/write_iter slot only (-EINVAL without it).
ssize_t vfs_iter_read(file* f, iov_iter* iter, loff_t* ppos, rwf_t flags);
ssize_t vfs_iter_write(file* f, iov_iter* iter, loff_t* ppos, rwf_t flags);
// For stacking file systems: the caller's request on the real file.
ssize_t vfs_iocb_iter_read(file* f, kiocb* iocb, iov_iter* iter);
ssize_t vfs_iocb_iter_write(file* f, kiocb* iocb, iov_iter* iter);
// Kernel buffers; the file must have read_iter/write_iter. The __ forms skip
// the range check; kernel_write also takes the superblock's write access.
ssize_t kernel_read(file* f, void* buf, size_t count, loff_t* pos);
ssize_t kernel_write(file* f, const void* buf, size_t count, loff_t* pos);
ssize_t __kernel_read(file* f, void* buf, size_t count, loff_t* pos);
ssize_t __kernel_write(file* f, const void* buf, size_t count, loff_t* pos);
ssize_t __kernel_write_iter(file* f, iov_iter* from, loff_t* pos);

// ---- Seeking --------------------------------------------------------------------
// Every seek returns the new position or a negative error.
loff_t vfs_llseek(file* f, loff_t offset, int whence);
// Sets the position: -EINVAL when negative (unless the file's offsets are
// unsigned) or above maxsize; clears f_version when it changes.
loff_t vfs_setpos(file* f, loff_t offset, loff_t maxsize);
// Seeking within [0, maxsize] of a file whose data ends at eof and has no
// holes before it.
loff_t generic_file_llseek_size(file* f, loff_t offset, int whence, loff_t maxsize, loff_t eof);
// As above against the inode's size and the superblock's size limit.
loff_t generic_file_llseek(file* f, loff_t offset, int whence);
loff_t fixed_size_llseek(file* f, loff_t offset, int whence, loff_t size);
loff_t no_seek_end_llseek(file* f, loff_t offset, int whence);
loff_t no_seek_end_llseek_size(file* f, loff_t offset, int whence, loff_t size);
// Reports the position and never moves it.
loff_t noop_llseek(file* f, loff_t offset, int whence);
// Seeking against the inode's size, under the inode lock.
loff_t default_llseek(file* f, loff_t offset, int whence);

// ---- Checks of the write paths --------------------------------------------------
// The bytes the write may move (the iterator cut to them) or a negative
// error: append moves ki_pos to the end, limits cut or refuse the write.
ssize_t generic_write_checks(kiocb* iocb, iov_iter* from);
int generic_write_checks_count(kiocb* iocb, loff_t* count);
// Cuts *count to the file-size limits at pos: -EFBIG (and SIGXFSZ for the
// resource limit) when pos is already at one.
int generic_write_check_limits(file* f, loff_t pos, loff_t* count);
// The checks shared by copies between two files.
int generic_file_rw_checks(file* file_in, file* file_out);
ssize_t vfs_copy_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, size_t len,
                            unsigned flags);
// A copy_file_range slot through the splice path, at most MAX_RW_COUNT bytes.
ssize_t generic_copy_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, size_t len,
                                unsigned flags);

// ---- Sharing ranges between files (fs/remap_range.cpp) ----------------------------

// Flags of the remap_file_range slot: share only equal contents; the
// operation may remap less than asked (to stay block aligned).
constexpr unsigned REMAP_FILE_DEDUP = 0x1;
constexpr unsigned REMAP_FILE_CAN_SHORTEN = 0x2;
// One dedupe request covers at most this many bytes.
constexpr loff_t DEDUPE_MAX_LEN = 0x40000000;

// The FIDEDUPERANGE record: a source range, then dest_count destinations
// whose bytes_deduped and status the call fills.
constexpr s32 FILE_DEDUPE_RANGE_SAME = 0;
constexpr s32 FILE_DEDUPE_RANGE_DIFFERS = 1;
struct file_dedupe_range_info {
    s64 dest_fd;
    u64 dest_offset;
    u64 bytes_deduped;
    s32 status;  // SAME, DIFFERS or a negative error
    u32 reserved;  // must be 0
};
struct file_dedupe_range {
    u64 src_offset;
    u64 src_length;
    u16 dest_count;
    u16 reserved1;  // must be 0
    u32 reserved2;  // must be 0
    file_dedupe_range_info info[];
};
static_assert(sizeof(file_dedupe_range_info) == 32 && sizeof(file_dedupe_range) == 24);
static_assert(__builtin_offsetof(file_dedupe_range, dest_count) == 16 &&
              __builtin_offsetof(file_dedupe_range_info, status) == 24);

// Clones [pos_in, pos_in + len) of in to pos_out of out through the input's
// remap_file_range slot: the bytes remapped or a negative error (-EXDEV
// across superblocks, -EOPNOTSUPP without the slot). The vfs_ form holds
// the output superblock's write access around the do_ form.
loff_t vfs_clone_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t len,
                            unsigned remap_flags);
loff_t do_clone_file_range(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t len,
                           unsigned remap_flags);
// Shares the source range with each destination of the record whose
// contents are equal; 0 or an error of the request as a whole, the
// outcome of each destination in its entry.
int vfs_dedupe_file_range(file* f, file_dedupe_range* same);
loff_t vfs_dedupe_file_range_one(file* src_file, loff_t src_pos, file* dst_file, loff_t dst_pos, loff_t len,
                                 unsigned remap_flags);
// For remap_file_range slots: checks, aligns and (for dedupe) compares the
// ranges, waits for I/O on them, and for a clone updates the output's
// times; 0 with *len the length to remap (0: nothing to do) or an error
// (-EBADE: the contents differ). The __ form takes a direct-access read
// path, which no file system here has (null).
struct iomap_ops;
int __generic_remap_file_range_prep(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t* len,
                                    unsigned remap_flags, const iomap_ops* dax_read_ops);
int generic_remap_file_range_prep(file* file_in, loff_t pos_in, file* file_out, loff_t pos_out, loff_t* len,
                                  unsigned remap_flags);

// ---- File ioctls (fs/ioctl.cpp) -------------------------------------------------

// The generic commands every file answers, and those of regular files.
constexpr unsigned FIOCLEX = 0x20006601;
constexpr unsigned FIONCLEX = 0x20006602;
constexpr unsigned FIONBIO = 0x8004667E;
constexpr unsigned FIOASYNC = 0x8004667D;
constexpr unsigned FIOQSIZE = 0x40086680;
constexpr unsigned FIONREAD = 0x4004667F;
constexpr unsigned FIFREEZE = 0xC0045877;
constexpr unsigned FITHAW = 0xC0045878;
constexpr unsigned FIGETBSZ = 0x20000002;
constexpr unsigned FIBMAP = 0x20000001;
constexpr unsigned FICLONE = 0x80049409;
constexpr unsigned FICLONERANGE = 0x8020940D;
constexpr unsigned FIDEDUPERANGE = 0xC0189436;
constexpr unsigned FS_IOC_RESVSP = 0x80305828;
constexpr unsigned FS_IOC_RESVSP64 = 0x8030582A;
constexpr unsigned FS_IOC_UNRESVSP = 0x80305829;
constexpr unsigned FS_IOC_UNRESVSP64 = 0x8030582B;
constexpr unsigned FS_IOC_ZERO_RANGE = 0x80305839;

// The FICLONERANGE record.
struct file_clone_range {
    s64 src_fd;
    u64 src_offset;
    u64 src_length;  // 0: to the end of the source
    u64 dest_offset;
};
static_assert(sizeof(file_clone_range) == 32);

// The record of the preallocation commands; only l_whence, l_start and
// l_len are used.
struct space_resv {
    s16 l_type;
    s16 l_whence;
    s64 l_start;
    s64 l_len;
    s32 l_sysid;
    u32 l_pid;
    s32 l_pad[4];
};
static_assert(sizeof(space_resv) == 48 && __builtin_offsetof(space_resv, l_start) == 8);

// The file's own unlocked_ioctl: its result, -ENOTTY when it has none or
// does not know the command.
long vfs_ioctl(file* f, unsigned int cmd, unsigned long arg);
// The preallocation commands: vfs_fallocate of the record's range, which
// keeps the size.
int ioctl_preallocate(file* f, int mode, void __user* argp);
// Clones a range of the file at srcfd into dst_file; a non-zero length must
// be cloned whole (-EINVAL otherwise).
long ioctl_file_clone(file* dst_file, unsigned long srcfd, u64 off, u64 olen, u64 destoff);
long sys_ioctl(pt_regs* regs);

// ---- The system calls of the data path ------------------------------------------
ssize_t ksys_read(unsigned int fd, char __user* buf, size_t count);
ssize_t ksys_write(unsigned int fd, const char __user* buf, size_t count);
long sys_read(pt_regs* regs);
long sys_write(pt_regs* regs);
long sys_lseek(pt_regs* regs);
long sys_llseek(pt_regs* regs);
long sys_readv(pt_regs* regs);
long sys_writev(pt_regs* regs);
long sys_preadv(pt_regs* regs);
long sys_pwritev(pt_regs* regs);
long sys_preadv2(pt_regs* regs);
long sys_pwritev2(pt_regs* regs);
long sys_sendfile(pt_regs* regs);
long sys_sendfile64(pt_regs* regs);
long sys_copy_file_range(pt_regs* regs);
ORVEK_C_END

// ---- The page-cache mapping of a file ------------------------------------------

struct page;
struct folio;
struct writeback_control;
struct readahead_control;
struct kiocb;
struct iov_iter;
struct mnt_idmap;
struct kstat;
struct iattr;
struct fiemap_extent_info;
struct posix_acl;
struct fileattr;
struct offset_ctx;
struct delayed_call;
struct kstatfs;
struct xattr_handler;
struct pipe_info;
struct cdev;
struct file_lock_ctx;
struct fsnotify_mark_connector;

// The owner's operations of a mapping; every slot may be empty.
struct address_space_operations {
    int (*writepage)(page* p, writeback_control* wbc);
    int (*read_folio)(file* f, folio* fo);
    int (*writepages)(struct address_space* mapping, writeback_control* wbc);
    bool (*dirty_folio)(struct address_space* mapping, folio* fo);
    void (*readahead)(readahead_control* rac);
    int (*write_begin)(file* f, struct address_space* mapping, loff_t pos, unsigned len, page** pagep,
                       void** fsdata);
    int (*write_end)(file* f, struct address_space* mapping, loff_t pos, unsigned len, unsigned copied,
                     page* p, void* fsdata);
    u64 (*bmap)(struct address_space* mapping, u64 block);
    void (*invalidate_folio)(folio* fo, size_t offset, size_t len);
    bool (*release_folio)(folio* fo, gfp_t gfp);
    void (*free_folio)(folio* fo);
    ssize_t (*direct_IO)(kiocb* iocb, iov_iter* iter);
    int (*migrate_folio)(struct address_space* mapping, folio* dst, folio* src, int mode);
    int (*clean_folio)(folio* fo);
    bool (*is_partially_uptodate)(folio* fo, size_t from, size_t count);
    void (*check_dirty_writeback)(folio* fo, bool* dirty, bool* wb);
    int (*error_remove_page)(struct address_space* mapping, page* p);
    int (*swap_activate)(void* sis, file* f, void* span);
    void (*swap_deactivate)(file* f);
    int (*swap_io)(kiocb* iocb, iov_iter* iter);
};

// The index from page offsets of a file to the folios caching its data.
struct address_space {
    inode* host;
    xarray folios;                   // the folios (and shadow entries) by page index
    rwsem invalidate_lock;           // shared: adding folios; exclusive: removing a range for good
    gfp_t gfp_mask;                  // for this mapping's folios
    atomic_t writable_mmaps;         // shared writable memory mappings of the file
    rb_root_cached mmap_tree;        // the memory mappings of the file, under i_mmap_rwsem
    unsigned long nr_pages;          // folio pages present, shadows not counted
    unsigned long writeback_cursor;  // where cyclic writeback resumes
    const address_space_operations* ops;
    unsigned long flags;  // MAPPING_* bit numbers
    rwsem i_mmap_rwsem;   // guards mmap_tree
    errseq_t wb_err;
    // Guards private_list and private_data, and the attaching of buffers to
    // this mapping's folios.
    spinlock_t private_lock;
    list_head private_list;  // buffers of other mappings, written on sync; under private_lock
    void* private_data;      // under private_lock
};

// Mapping flags, as bit numbers.
constexpr int MAPPING_EIO = 0;
constexpr int MAPPING_ENOSPC = 1;
constexpr int MAPPING_ALL_LOCKS = 2;
constexpr int MAPPING_UNEVICTABLE = 3;
constexpr int MAPPING_EXITING = 4;
constexpr int MAPPING_NO_WRITEBACK_TAGS = 5;
constexpr int MAPPING_RELEASE_ALWAYS = 7;
constexpr int MAPPING_STABLE_WRITES = 8;

// The lock of a mapping's tree of memory mappings (i_mmap): written when
// VMAs are linked or moved, read by reverse-map walks.
inline void i_mmap_lock_write(address_space* mapping) { down_write(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_write(address_space* mapping) { up_write(&mapping->i_mmap_rwsem); }
inline void i_mmap_lock_read(address_space* mapping) { down_read(&mapping->i_mmap_rwsem); }
inline void i_mmap_unlock_read(address_space* mapping) { up_read(&mapping->i_mmap_rwsem); }
inline bool i_mmap_trylock_read(address_space* mapping) { return down_read_trylock(&mapping->i_mmap_rwsem); }

// A mapping whose page cache is empty, or holds a single shadow entry: its
// inode may be cached on the LRU without anything to write or free first.
inline bool mapping_shrinkable(const address_space* mapping)
{
    void* head = READ_ONCE(mapping->folios.head);
    if (!head)
        return true;
    return xa_is_value(head) && !xa_is_node(head);
}
inline bool mapping_empty(const address_space* mapping) { return xa_empty(&mapping->folios); }

// ---- Inodes ----------------------------------------------------------------

// The 25 slots of the inode operations; every slot may be empty.
struct inode_operations {
    dentry* (*lookup)(inode* dir, dentry* d, unsigned int flags);
    const char* (*get_link)(dentry* d, inode* ino, delayed_call* done);
    int (*permission)(mnt_idmap* idmap, inode* ino, int mask);
    posix_acl* (*get_inode_acl)(inode* ino, int type, bool rcu);
    int (*readlink)(dentry* d, char* buf, int len);
    int (*create)(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool excl);
    int (*link)(dentry* old_dentry, inode* dir, dentry* d);
    int (*unlink)(inode* dir, dentry* d);
    int (*symlink)(mnt_idmap* idmap, inode* dir, dentry* d, const char* target);
    int (*mkdir)(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode);
    int (*rmdir)(inode* dir, dentry* d);
    int (*mknod)(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, dev_t dev);
    int (*rename)(mnt_idmap* idmap, inode* old_dir, dentry* old_dentry, inode* new_dir, dentry* new_dentry,
                  unsigned int flags);
    int (*setattr)(mnt_idmap* idmap, dentry* d, iattr* attr);
    int (*getattr)(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags);
    ssize_t (*listxattr)(dentry* d, char* buf, size_t size);
    int (*fiemap)(inode* ino, fiemap_extent_info* info, u64 start, u64 len);
    int (*update_time)(inode* ino, int flags);
    int (*atomic_open)(inode* dir, dentry* d, file* f, unsigned open_flag, umode_t create_mode);
    int (*tmpfile)(mnt_idmap* idmap, inode* dir, file* f, umode_t mode);
    posix_acl* (*get_acl)(mnt_idmap* idmap, dentry* d, int type);
    int (*set_acl)(mnt_idmap* idmap, dentry* d, posix_acl* acl, int type);
    int (*fileattr_set)(mnt_idmap* idmap, dentry* d, fileattr* fa);
    int (*fileattr_get)(dentry* d, fileattr* fa);
    offset_ctx* (*get_offset_ctx)(inode* ino);
};

struct inode {
    umode_t i_mode;
    unsigned short i_opflags;  // IOP_*
    kuid_t i_uid;
    list_head i_lru;  // on s_inode_lru or a dispose list
    kgid_t i_gid;
    unsigned int i_flags;  // S_*; changed atomically
    posix_acl* i_acl;      // ACL_NOT_CACHED until read
    posix_acl* i_default_acl;
    const inode_operations* i_op;
    superblock* i_sb;
    address_space* i_mapping;
    unsigned long i_ino;
    unsigned int i_nlink;  // through set_nlink and friends only
    dev_t i_rdev;
    loff_t i_size;
    timespec64 i_atime;
    timespec64 i_mtime;
    timespec64 i_ctime;
    unsigned short i_bytes;
    u8 i_blkbits;
    u8 i_write_hint;
    u64 i_blocks;
    unsigned long i_state;  // I_*; under i_lock
    spinlock_t i_lock;      // guards i_state and i_dentry, and with inode_hash_lock i_hash
    // The inode lock (inode_lock): exclusive for changes of the file's size,
    // attributes and, for a directory, its entries; shared by lookups.
    rwsem i_rwsem;
    unsigned long dirtied_when;
    unsigned long dirtied_time_when;
    // In an inode hash bucket; null back pointer: unhashed. Changed under
    // inode_hash_lock and i_lock, walked under RCU.
    hlist_node i_hash;
    list_head i_io_list;   // on a writeback list
    list_head i_sb_list;   // on s_inodes
    list_head i_wb_list;   // on s_inodes_wb, with interrupts disabled
    union {
        hlist_head i_dentry;  // the aliases; under i_lock
        rcu_head i_rcu;       // after eviction: the deferred free
    };
    u64 i_version;
    u64 i_sequence;
    atomic_t i_count;
    atomic_t i_dio_count;
    atomic_t i_writecount;
    atomic_t i_readcount;
    union {
        const file_operations* i_fop;    // the default operations for opening it
        void (*free_inode)(inode* ino);  // after eviction: the superblock's free function
    };
    file_lock_ctx* i_flctx;
    address_space i_data;
    list_head i_devices;  // on a character device's inode list
    union {
        pipe_info* i_pipe;
        cdev* i_cdev;
        char* i_link;
        unsigned i_dir_seq;  // directories: odd while an in-lookup dentry below becomes hashed
    };
    u32 i_generation;
    u32 i_fsnotify_mask;
    fsnotify_mark_connector* i_fsnotify_marks;
    void* i_private;
};

// i_opflags.
constexpr unsigned short IOP_FASTPERM = 0x1;
constexpr unsigned short IOP_LOOKUP = 0x2;
constexpr unsigned short IOP_NOFOLLOW = 0x4;
constexpr unsigned short IOP_XATTR = 0x8;
// A symbolic link read through its get_link operation (no readlink of its own).
constexpr unsigned short IOP_DEFAULT_READLINK = 0x10;

// i_state bits, and the bit numbers that name wait queues.
constexpr unsigned long I_DIRTY_SYNC = 0x1;
constexpr unsigned long I_DIRTY_DATASYNC = 0x2;
constexpr unsigned long I_DIRTY_PAGES = 0x4;
constexpr int __I_NEW = 3;
constexpr unsigned long I_NEW = 1ul << __I_NEW;
constexpr unsigned long I_WILL_FREE = 0x10;
constexpr unsigned long I_FREEING = 0x20;
constexpr unsigned long I_CLEAR = 0x40;
constexpr int __I_SYNC = 7;
constexpr unsigned long I_SYNC = 1ul << __I_SYNC;
constexpr unsigned long I_REFERENCED = 0x100;
constexpr int __I_DIO_WAKEUP = 9;
constexpr unsigned long I_DIO_WAKEUP = 1ul << __I_DIO_WAKEUP;
constexpr unsigned long I_LINKABLE = 0x400;
constexpr unsigned long I_DIRTY_TIME = 0x800;
constexpr unsigned long I_WB_SWITCH = 0x2000;
constexpr unsigned long I_OVL_INUSE = 0x4000;
constexpr unsigned long I_CREATING = 0x8000;
constexpr unsigned long I_DONTCACHE = 0x10000;
constexpr unsigned long I_SYNC_QUEUED = 0x20000;
constexpr unsigned long I_PINNING_FSCACHE_WB = 0x40000;
constexpr int __I_LRU_ISOLATING = 19;
constexpr unsigned long I_LRU_ISOLATING = 1ul << __I_LRU_ISOLATING;
constexpr unsigned long I_DIRTY_INODE = I_DIRTY_SYNC | I_DIRTY_DATASYNC;
constexpr unsigned long I_DIRTY = I_DIRTY_INODE | I_DIRTY_PAGES;
constexpr unsigned long I_DIRTY_ALL = I_DIRTY | I_DIRTY_TIME;

// i_flags.
constexpr unsigned int S_SYNC = 0x1;
constexpr unsigned int S_NOATIME = 0x2;
constexpr unsigned int S_APPEND = 0x4;
constexpr unsigned int S_IMMUTABLE = 0x8;
constexpr unsigned int S_DEAD = 0x10;
constexpr unsigned int S_NOQUOTA = 0x20;
constexpr unsigned int S_DIRSYNC = 0x40;
constexpr unsigned int S_NOCMTIME = 0x80;
constexpr unsigned int S_SWAPFILE = 0x100;
constexpr unsigned int S_PRIVATE = 0x200;
constexpr unsigned int S_IMA = 0x400;
constexpr unsigned int S_AUTOMOUNT = 0x800;
constexpr unsigned int S_NOSEC = 0x1000;
// The file's contents and names are encrypted.
constexpr unsigned int S_ENCRYPTED = 0x4000;
// A file or directory the kernel itself uses: rmdir refuses it with -EBUSY.
constexpr unsigned int S_KERNEL_FILE = 0x20000;

// The cached-ACL marker of an inode whose ACLs were not read yet.
inline posix_acl* ACL_NOT_CACHED() { return reinterpret_cast<posix_acl*>(~0ul); }

// The counters behind "inode-nr" and "inode-state": seven longs.
struct inodes_stat_t {
    long nr_inodes;
    long nr_unused;
    long dummy[5];
};

// ---- Superblocks ----------------------------------------------------------

struct fs_context;
struct fs_parameter_spec;
struct module;
struct backing_dev_info;
struct block_device;
struct bdev_handle;
struct mtd_device;

// One kind of file system, registered once at start-up.
struct fs_type {
    const char* name;  // as given to mount; never contains "."
    unsigned fs_flags;  // FS_*
    int (*init_fs_context)(fs_context* fc);
    const fs_parameter_spec* parameters;
    dentry* (*mount)(fs_type* type, int flags, const char* source, void* data);
    void (*kill_sb)(superblock* sb);
    module* owner;
    fs_type* next;       // in the registry; null while not registered
    hlist_head fs_supers;  // this type's superblocks, newest first, under sb_lock
};

constexpr unsigned FS_REQUIRES_DEV = 0x01;
constexpr unsigned FS_HAS_SUBTYPE = 0x04;
constexpr unsigned FS_USERNS_MOUNT = 0x08;
constexpr unsigned FS_DISALLOW_NOTIFY_PERM = 0x10;
constexpr unsigned FS_ALLOW_IDMAP = 0x20;
// The file system's rename operation moves the dentries itself.
constexpr unsigned FS_RENAME_DOES_D_MOVE = 0x8000;

// The 23 slots of the superblock operations; every slot may be empty.
struct superblock_operations {
    inode* (*alloc_inode)(superblock* sb);
    void (*destroy_inode)(inode* ino);
    void (*free_inode)(inode* ino);
    void (*dirty_inode)(inode* ino, int flags);
    int (*write_inode)(inode* ino, writeback_control* wbc);
    int (*drop_inode)(inode* ino);
    void (*evict_inode)(inode* ino);
    void (*put_super)(superblock* sb);
    int (*sync_fs)(superblock* sb, int wait);
    int (*freeze_super)(superblock* sb, int who);
    int (*freeze_fs)(superblock* sb);
    int (*thaw_super)(superblock* sb, int who);
    int (*unfreeze_fs)(superblock* sb);
    int (*statfs)(dentry* d, kstatfs* buf);
    int (*remount_fs)(superblock* sb, int* flags, char* data);
    void (*umount_begin)(superblock* sb);
    int (*show_options)(seq_file* m, dentry* root);
    int (*show_devname)(seq_file* m, dentry* root);
    int (*show_path)(seq_file* m, dentry* root);
    int (*show_stats)(seq_file* m, dentry* root);
    long (*nr_cached_objects)(superblock* sb, shrink_control* sc);
    long (*free_cached_objects)(superblock* sb, shrink_control* sc);
    void (*shutdown)(superblock* sb);
};

// s_flags.
constexpr unsigned long SB_RDONLY = 0x1;
constexpr unsigned long SB_SYNCHRONOUS = 0x10;
constexpr unsigned long SB_MANDLOCK = 0x40;
constexpr unsigned long SB_DIRSYNC = 0x80;
constexpr unsigned long SB_NOATIME = 0x400;
constexpr unsigned long SB_NODIRATIME = 0x800;
constexpr unsigned long SB_SILENT = 0x8000;
constexpr unsigned long SB_POSIXACL = 0x10000;
constexpr unsigned long SB_DEAD = 0x200000;
constexpr unsigned long SB_KERNMOUNT = 0x400000;
constexpr unsigned long SB_I_VERSION = 0x800000;
constexpr unsigned long SB_DYING = 0x1000000;
constexpr unsigned long SB_LAZYTIME = 0x2000000;
constexpr unsigned long SB_SUBMOUNT = 0x4000000;
constexpr unsigned long SB_FORCE = 0x8000000;
constexpr unsigned long SB_NOSEC = 0x10000000;
constexpr unsigned long SB_BORN = 0x20000000;
constexpr unsigned long SB_ACTIVE = 0x40000000;
constexpr unsigned long SB_NOUSER = 0x80000000;

// s_iflags.
constexpr unsigned long SB_I_NOEXEC = 0x2;
constexpr unsigned long SB_I_NODEV = 0x4;
constexpr unsigned long SB_I_STABLE_WRITES = 0x8;
constexpr unsigned long SB_I_USERNS_VISIBLE = 0x10;
constexpr unsigned long SB_I_SKIP_SYNC = 0x100;  // sync() leaves its sync_fs out
constexpr unsigned long SB_I_PERSB_BDI = 0x200;
constexpr unsigned long SB_I_TS_EXPIRY_WARNED = 0x400;
constexpr unsigned long SB_I_RETIRED = 0x800;

// The flags a reconfiguration may change.
constexpr unsigned long MS_RMT_MASK = 0x02800051;

// Freeze levels: 0 not frozen, then writes, page faults and internal
// writers stopped in turn, and fully frozen.
enum : int { SB_UNFROZEN = 0, SB_FREEZE_WRITE = 1, SB_FREEZE_PAGEFAULT = 2, SB_FREEZE_FS = 3,
             SB_FREEZE_COMPLETE = 4 };
constexpr int SB_FREEZE_LEVELS = SB_FREEZE_COMPLETE - 1;

// Who holds a freeze.
constexpr int FREEZE_HOLDER_KERNEL = 1;
constexpr int FREEZE_HOLDER_USERSPACE = 2;

// Disk quotas are not built: of the quota state only the I/O semaphore
// exists, initialised with the superblock.
struct quota_info {
    rwsem dqio_sem;
};

struct sb_writers {
    unsigned short frozen;          // the freeze level
    unsigned short freeze_holders;  // 1 kernel, 2 user space
    percpu_rwsem rw_sem[SB_FREEZE_LEVELS];  // "sb_writers", "sb_pagefaults", "sb_internal"
};

// One mounted file-system instance: every inode, dentry and mount of the
// instance points here. s_count (passive references: the memory) and the
// type lists are guarded by sb_lock; s_active (active references: the
// instance stays mounted) is atomic; s_umount is the main lock.
struct superblock {
    list_head s_list;  // in super_blocks, in creation order
    dev_t s_dev;       // block device, or anonymous with major 0
    u8 s_blocksize_bits;
    unsigned long s_blocksize;
    loff_t s_maxbytes;
    fs_type* s_type;  // referenced from creation to teardown
    const superblock_operations* s_op;
    const void* s_export_op;
    unsigned long s_flags;  // SB_*; born/dying/dead waiters sleep on its address
    unsigned long s_iflags;  // SB_I_*
    unsigned long s_magic;
    dentry* s_root;
    rwsem s_umount;
    int s_count;
    atomic_t s_active;
    const xattr_handler* const* s_xattr;
    hlist_head s_roots;  // extra roots of d_obtain_root, hashed here
    list_head s_mounts;  // every mount of the instance, under mount_lock
    block_device* s_bdev;
    bdev_handle* s_bdev_handle;
    backing_dev_info* s_bdi;
    mtd_device* s_mtd;
    hlist_node s_instances;  // in s_type->fs_supers, under sb_lock
    quota_info s_dquot;
    sb_writers s_writers;
    void* s_fs_info;
    u32 s_time_gran;
    s64 s_time_min;
    s64 s_time_max;
    u32 s_fsnotify_mask;
    fsnotify_mark_connector* s_fsnotify_marks;
    char s_id[32];
    u8 s_uuid[16];
    unsigned int s_max_links;
    mutex s_vfs_rename_mutex;  // cross-directory renames
    const char* s_subtype;
    const dentry_operations* s_d_op;  // given to every new dentry
    shrinker s_shrink;
    atomic_t s_remove_count;  // inodes with no links still in memory
    atomic_t s_fsnotify_connectors;
    int s_readonly_remount;   // a switch to read-only is in progress
    errseq_t s_wb_err;
    workqueue* s_dio_done_wq;
    hlist_head s_pins;
    user_namespace* s_user_ns;
    list_lru s_dentry_lru;
    list_lru s_inode_lru;
    rcu_head s_rcu;
    work_struct s_destroy_work;
    mutex s_sync_lock;  // serialises the waits for the writeback of s_inodes_wb
    int s_stack_depth;
    spinlock_t s_inode_list_lock;  // guards s_inodes
    list_head s_inodes;            // under s_inode_list_lock
    list_head s_inodes_wb;         // the inodes under writeback; changed with interrupts disabled
};

ORVEK_C_BEGIN
// ---- Inode allocation and set-up ---------------------------------------------
// A new inode (count 1, state 0) on the superblock's list; null on shortage.
inode* new_inode(superblock* sb);
// The same on no superblock list.
inode* new_inode_pseudo(superblock* sb);
int inode_init_always(superblock* sb, inode* ino);
void inode_init_once(inode* ino);
void address_space_init_once(address_space* mapping);
void inode_sb_list_add(inode* ino);
unsigned int get_next_ino();
void inode_init_owner(mnt_idmap* idmap, inode* ino, const inode* dir, umode_t mode);
bool inode_owner_or_capable(mnt_idmap* idmap, const inode* ino);
void init_special_inode(inode* ino, umode_t mode, dev_t rdev);
void inode_nohighmem(inode* ino);
void inode_set_flags(inode* ino, unsigned int flags, unsigned int mask);
int inode_needs_sync(inode* ino);
int bmap(inode* ino, u64* block);
int generic_delete_inode(inode* ino);

// ---- References and links ----------------------------------------------------
void __iget(inode* ino);
void ihold(inode* ino);
inode* igrab(inode* ino);
void set_nlink(inode* ino, unsigned int nlink);
void inc_nlink(inode* ino);
void drop_nlink(inode* ino);
void clear_nlink(inode* ino);
void lock_two_inodes(inode* a, inode* b, unsigned subclass1, unsigned subclass2);
void lock_two_nondirectories(inode* a, inode* b);
void unlock_two_nondirectories(inode* a, inode* b);

// ---- The inode hash ------------------------------------------------------------
void __insert_inode_hash(inode* ino, unsigned long hashval);
void __remove_inode_hash(inode* ino);
// Referenced: found (after waiting while it is new) or new with I_NEW for the
// caller to fill and unlock. Null on shortage, or when the inode found is
// being created.
inode* iget_locked(superblock* sb, unsigned long ino);
inode* iget5_locked(superblock* sb, unsigned long hashval, int (*test)(inode*, void*),
                    int (*set)(inode*, void*), void* data);
inode* ilookup(superblock* sb, unsigned long ino);
inode* ilookup5(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data);
inode* ilookup5_nowait(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data);
// Lock-free, under the caller's RCU read side; no reference is taken.
inode* find_inode_rcu(superblock* sb, unsigned long hashval, int (*test)(inode*, void*), void* data);
inode* find_inode_by_ino_rcu(superblock* sb, unsigned long ino);
inode* find_inode_nowait(superblock* sb, unsigned long hashval, int (*match)(inode*, unsigned long, void*),
                         void* data);
inode* inode_insert5(inode* ino, unsigned long hashval, int (*test)(inode*, void*), int (*set)(inode*, void*),
                     void* data);
// 0, or -EBUSY when a live inode with the same key exists.
int insert_inode_locked(inode* ino);
int insert_inode_locked4(inode* ino, unsigned long hashval, int (*test)(inode*, void*), void* data);
void unlock_new_inode(inode* ino);
void discard_new_inode(inode* ino);
unsigned long iunique(superblock* sb, unsigned long max_reserved);
void inode_init_early();
int set_ihash_entries(char* str);

// ---- Lifetime, LRU, eviction ---------------------------------------------------
void iput(inode* ino);
// Writes the inode and its pages now, waiting for them with sync.
int write_inode_now(inode* ino, int sync);
// Writes a file system back and waits for it, with s_umount held: 0 or the
// first error of sync_fs or the block device.
int sync_filesystem(superblock* sb);
void inode_add_lru(inode* ino);
long prune_icache_sb(superblock* sb, shrink_control* sc);
void evict_inodes(superblock* sb);
void invalidate_inodes(superblock* sb);
void clear_inode(inode* ino);
void inode_dio_wait(inode* ino);
// Brackets one direct I/O request on the inode; the end of the last one
// wakes inode_dio_wait.
void inode_dio_begin(inode* ino);
void inode_dio_end(inode* ino);
void dump_mapping(const address_space* mapping);
void make_bad_inode(inode* ino);
bool is_bad_inode(inode* ino);
void iget_failed(inode* ino);
void free_inode_nonrcu(inode* ino);
void __destroy_inode(inode* ino);
void inode_init();
extern inodes_stat_t inodes_stat;
long get_nr_dirty_inodes();
int proc_nr_inodes(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos);
void init_fs_inode_sysctls();
ORVEK_C_END

inline void inode_lock(inode* ino) { down_write(&ino->i_rwsem); }
inline int inode_lock_killable(inode* ino) { return down_write_killable(&ino->i_rwsem); }
inline void inode_unlock(inode* ino) { up_write(&ino->i_rwsem); }
inline void inode_lock_shared(inode* ino) { down_read(&ino->i_rwsem); }
inline void inode_unlock_shared(inode* ino) { up_read(&ino->i_rwsem); }
inline int inode_trylock_shared(inode* ino) { return down_read_trylock(&ino->i_rwsem); }
// Whether someone holds the inode's lock (for assertions).
inline bool inode_is_locked(inode* ino) { return rwsem_is_locked(&ino->i_rwsem); }
// Whether a mode is a device's, a FIFO's or a socket's: no data of its own in the file system.
inline bool special_file(umode_t mode) { return S_ISCHR(mode) || S_ISBLK(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }
inline bool inode_unhashed(const inode* ino) { return hlist_unhashed(&ino->i_hash); }
inline void insert_inode_hash(inode* ino) { __insert_inode_hash(ino, ino->i_ino); }
inline void remove_inode_hash(inode* ino)
{
    if (!inode_unhashed(ino) && !hlist_fake(&ino->i_hash))
        __remove_inode_hash(ino);
}

// ---- Timestamps, access times and privilege stripping ----------------------------

// What a time update touches (update_time flags and the results saying what
// changed).
constexpr int S_ATIME = 0x1;
constexpr int S_MTIME = 0x2;
constexpr int S_CTIME = 0x4;
constexpr int S_VERSION = 0x8;

// Nanosecond values of the utime calls: the current time, and no change.
// The host C library defines macros of these names (of the same values);
// they are hidden here and restored after, so tests may include both.
#pragma push_macro("UTIME_NOW")
#pragma push_macro("UTIME_OMIT")
#undef UTIME_NOW
#undef UTIME_OMIT
constexpr long UTIME_NOW = 0x3FFFFFFF;
constexpr long UTIME_OMIT = 0x3FFFFFFE;
#pragma pop_macro("UTIME_OMIT")
#pragma pop_macro("UTIME_NOW")

// Open mode: writes leave the modification and change times alone.
constexpr unsigned FMODE_NOCMTIME = 0x800;

// The lowest bit of i_version: someone read the version since its last
// increment.
constexpr u64 I_VERSION_QUERIED = 0x1;

// An attribute-change request: the bits of ia_valid say which fields count.
struct iattr {
    unsigned int ia_valid;  // ATTR_*
    umode_t ia_mode;
    vfsuid_t ia_vfsuid;  // as seen through the mount's id mapping
    vfsgid_t ia_vfsgid;
    loff_t ia_size;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    file* ia_file;  // with ATTR_FILE
};

constexpr unsigned int ATTR_MODE = 0x1;
constexpr unsigned int ATTR_UID = 0x2;
constexpr unsigned int ATTR_GID = 0x4;
constexpr unsigned int ATTR_SIZE = 0x8;
constexpr unsigned int ATTR_ATIME = 0x10;
constexpr unsigned int ATTR_MTIME = 0x20;
constexpr unsigned int ATTR_CTIME = 0x40;
constexpr unsigned int ATTR_ATIME_SET = 0x80;
constexpr unsigned int ATTR_MTIME_SET = 0x100;
// Kernel-internal change: no rights check (a size change is still checked).
constexpr unsigned int ATTR_FORCE = 0x200;
constexpr unsigned int ATTR_KILL_SUID = 0x800;
constexpr unsigned int ATTR_KILL_SGID = 0x1000;
constexpr unsigned int ATTR_FILE = 0x2000;
constexpr unsigned int ATTR_KILL_PRIV = 0x4000;
constexpr unsigned int ATTR_OPEN = 0x8000;
// Explicit times: ownership is needed, write permission is not enough.
constexpr unsigned int ATTR_TIMES_SET = 0x10000;
// Both times to now: write permission suffices.
constexpr unsigned int ATTR_TOUCH = 0x20000;

ORVEK_C_BEGIN
// The coarse wall-clock time in the inode's superblock's granularity.
timespec64 current_time(inode* ino);
// t clamped to the superblock's range and rounded down to its granularity.
timespec64 timestamp_truncate(timespec64 t, inode* ino);
// Sets i_ctime to current_time and returns it.
timespec64 inode_set_ctime_current(inode* ino);
// inode_needs_update_time past its first test.
int inode_needs_update_time_slow(inode* ino);
// Updates the times asked for in flags; returns the S_* bits that changed.
int inode_update_timestamps(inode* ino, int flags);
// inode_update_timestamps, then marks the inode dirty for what changed.
int generic_update_time(inode* ino, int flags);
// The inode's update_time operation, or generic_update_time (result 0).
int inode_update_time(inode* ino, int flags);
// Updates the modification and change times for a write: 0 or a negative
// error; nothing is done (0) when the mount refuses write access.
int file_update_time(file* f);
// Removes set-id bits and file capabilities, then updates the times, for a
// write: 0 or a negative error; -EAGAIN for a non-blocking request that would
// have to do either.
int file_modified(file* f);
int kiocb_modified(kiocb* iocb);
// Whether a read at p should update the inode's access time.
bool atime_needs_update(const path* p, inode* ino);
// Whether a time stays as it is in the superblock's granularity and range:
// at full resolution and inside the range, the common case.
inline bool timestamp_kept(const timespec64& t, const superblock* sb)
{
    return likely(sb->s_time_gran == 1 && t.tv_sec > sb->s_time_min && t.tv_sec < sb->s_time_max);
}
// The access-time update of touch_atime with all its tests: what a reader
// calls past the first one, and what a module calls for touch_atime.
void touch_atime_update(const path* p);
// Updates the access time of the inode at p when the mount and the
// superblock's rules ask for it; skipped on a frozen or read-only mount.
// The first test is in line in every reader: while the coarse clock has
// not moved since the last update, the access time is already the current
// time, and every other test could only say no. A module does without it:
// the clock it reads is the timekeeper's own, which modules do not link
// to, and touch_atime_update makes the same test first.
#if defined(ORVEK_MODULE)
inline void touch_atime(const path* p) { touch_atime_update(p); }
#else
inline void touch_atime(const path* p)
{
    const inode* ino = d_inode(p->dentry);
    timespec64 now;
    ktime_get_coarse_real_ts64_inline(&now);
    if (timestamp_kept(now, ino->i_sb) && timespec64_equal(ino->i_atime, now))
        return;
    touch_atime_update(p);
}
#endif
// The ATTR_KILL_* bits a write by the caller must apply, 0, or an error.
int dentry_needs_remove_privs(mnt_idmap* idmap, dentry* d);
int file_remove_privs(file* f);
// The mode of a new file in dir, without set-group-id when the caller may
// not keep it.
umode_t mode_strip_sgid(mnt_idmap* idmap, const inode* dir, umode_t mode);

// Sets the times of the file at p: times holds the access then the
// modification time (UTIME_NOW and UTIME_OMIT allowed), or is null for both
// now. 0 or a negative error.
int vfs_utimes(const path* p, timespec64* times);
// The same by directory descriptor and user name (null: dfd itself), with
// the at-flags AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH.
long do_utimes(int dfd, const char __user* filename, timespec64* times, int flags);
// utime 30, utimes 251, futimesat 290, utimensat 304 (32-bit times) and 412.
long sys_utime32(pt_regs* regs);
long sys_utimes_time32(pt_regs* regs);
long sys_futimesat_time32(pt_regs* regs);
long sys_utimensat_time32(pt_regs* regs);
long sys_utimensat(pt_regs* regs);

// ---- Attribute changes ----------------------------------------------------------------
// Applies attr to the dentry's inode, whose i_rwsem the caller holds for
// writing. 0 or a negative error; -EWOULDBLOCK with *delegated_inode set (and
// referenced) when a delegation must be broken first, outside the lock.
int notify_change(mnt_idmap* idmap, dentry* d, iattr* attr, inode** delegated_inode);
// The immutable, append-only and touch rules: 0, -EPERM or a permission error.
int may_setattr(mnt_idmap* idmap, inode* ino, unsigned int ia_valid);
// The caller's rights for the change; may clear set-group-id in ia_mode.
int setattr_prepare(mnt_idmap* idmap, dentry* d, iattr* attr);
// Copies the accepted owner, group, times and mode into the inode.
void setattr_copy(mnt_idmap* idmap, inode* ino, const iattr* attr);
// Whether the inode may take the size: 0, -EINVAL, -EFBIG (with SIGXFSZ
// beyond the caller's limit) or -ETXTBSY.
int inode_newsize_ok(const inode* ino, loff_t offset);
bool in_group_or_capable(mnt_idmap* idmap, const inode* ino, vfsgid_t vfsgid);
// 0 or ATTR_KILL_SGID.
int setattr_should_drop_sgid(mnt_idmap* idmap, const inode* ino);
// The mode (permission bits; the type is kept) of the file at the path,
// with write access to its mount taken here: 0 or an error.
int chmod_common(const path* p, umode_t mode);
// Owner and group (-1 keeps one, ids of the caller's namespace; one that
// cannot be represented: -EINVAL) of the file at the path; the caller holds
// write access to the mount.
int chown_common(const path* p, uid_t user, gid_t group);
// The same through an open file, taking the mount's write access for
// vfs_fchown here.
int vfs_fchmod(file* f, umode_t mode);
int vfs_fchown(file* f, uid_t user, gid_t group);
// The calls by directory descriptor and user name (at-flags
// AT_SYMLINK_NOFOLLOW and AT_EMPTY_PATH only, else -EINVAL) and by
// descriptor: 0 or a negative error.
long do_fchmodat(int dfd, const char __user* filename, umode_t mode, unsigned flags);
long do_fchownat(int dfd, const char __user* filename, uid_t user, gid_t group, unsigned flags);
long ksys_fchown(unsigned int fd, uid_t user, gid_t group);
// Whether the caller may reach the file at the name with mode (R 4, W 2,
// X 1; 0: it exists), by its real ids unless flags has AT_EACCESS: 0 or a
// negative error.
long do_faccessat(int dfd, const char __user* filename, int mode, int flags);
// The working directory by name or open directory, and the root directory
// (CAP_SYS_CHROOT): 0 or a negative error.
long ksys_chdir(const char __user* filename);
long ksys_fchdir(unsigned int fd);
long ksys_chroot(const char __user* filename);
// chmod 15, fchmod 94, fchmodat 297, fchmodat2 452, chown 181, lchown 16,
// fchown 95, fchownat 289, access 33, faccessat 298, faccessat2 439, chdir
// 12, fchdir 133, chroot 61, vhangup 111.
long sys_chmod(pt_regs* regs);
long sys_fchmod(pt_regs* regs);
long sys_fchmodat(pt_regs* regs);
long sys_fchmodat2(pt_regs* regs);
long sys_chown(pt_regs* regs);
long sys_lchown(pt_regs* regs);
long sys_fchown(pt_regs* regs);
long sys_fchownat(pt_regs* regs);
long sys_access(pt_regs* regs);
long sys_faccessat(pt_regs* regs);
long sys_faccessat2(pt_regs* regs);
long sys_chdir(pt_regs* regs);
long sys_fchdir(pt_regs* regs);
long sys_chroot(pt_regs* regs);
long sys_vhangup(pt_regs* regs);
// The ATTR_KILL_SUID and ATTR_KILL_SGID bits a write by the caller must apply.
int setattr_should_drop_suidgid(mnt_idmap* idmap, inode* ino);
// Copies for stacked file systems.
void fsstack_copy_inode_size(inode* dst, inode* src);
void fsstack_copy_attr_all(inode* dst, const inode* src);
ORVEK_C_END

ORVEK_C_BEGIN
// ---- Attributes: the stat family ------------------------------------------------------
// The space an inode takes is i_blocks 512-byte blocks and i_bytes (0 to
// 511) bytes more; adding and taking away carry between the two. The plain
// forms take i_lock.
void __inode_add_bytes(inode* ino, loff_t bytes);
void inode_add_bytes(inode* ino, loff_t bytes);
void __inode_sub_bytes(inode* ino, loff_t bytes);
void inode_sub_bytes(inode* ino, loff_t bytes);
loff_t inode_get_bytes(inode* ino);
void inode_set_bytes(inode* ino, loff_t bytes);
// Fills stat from the inode, owner and group through the mount's id mapping;
// the change cookie only when asked for and the superblock keeps versions.
void generic_fillattr(mnt_idmap* idmap, u32 request_mask, inode* ino, kstat* stat);
// The immutable and append-only attributes of the inode, and both in the mask.
void generic_fill_statx_attr(inode* ino, kstat* stat);
// The attributes of the file at p, zeroed first, from the file system's
// getattr or the inode; vfs_getattr refuses the internal no-security flag
// (-EPERM). query_flags are AT_STATX_* bits.
int vfs_getattr_nosec(const path* p, kstat* stat, u32 request_mask, unsigned int query_flags);
int vfs_getattr(const path* p, kstat* stat, u32 request_mask, unsigned int query_flags);
// The basic attributes by directory descriptor and user name, with the
// at-flags of the stat calls (AT_EMPTY_PATH with an empty name: dfd itself).
int vfs_fstatat(int dfd, const char __user* filename, kstat* stat, int flags);
// stat 18, fstat 28, lstat 84 (old layout); newstat 106, newlstat 107,
// newfstat 108; stat64 195, lstat64 196, fstat64 197, fstatat64 291;
// statx 383; readlink 85 and readlinkat 296.
long sys_stat(pt_regs* regs);
long sys_fstat(pt_regs* regs);
long sys_lstat(pt_regs* regs);
long sys_newstat(pt_regs* regs);
long sys_newlstat(pt_regs* regs);
long sys_newfstat(pt_regs* regs);
long sys_stat64(pt_regs* regs);
long sys_lstat64(pt_regs* regs);
long sys_fstat64(pt_regs* regs);
long sys_fstatat64(pt_regs* regs);
long sys_statx(pt_regs* regs);
long sys_readlink(pt_regs* regs);
long sys_readlinkat(pt_regs* regs);

// ---- Opening by name --------------------------------------------------------------------
// Creates an unnamed inode in the directory at parentpath and opens it into
// f (whose flags say how); without O_EXCL the inode may later get a name.
int vfs_tmpfile(mnt_idmap* idmap, const path* parentpath, file* f, umode_t mode);
// The same into a new file not counted against the open-file limit: the
// opened file or an error pointer.
file* kernel_tmpfile_open(mnt_idmap* idmap, const path* parentpath, umode_t mode, int open_flag, const cred* c);
// Opens name below root (absolute names too start there) with the open
// flags and creation mode of the open calls: the file or an error pointer.
file* file_open_root(const path* root, const char* filename, int flags, umode_t mode);
// A new file (count 1, not opened) with the opener's flags and a reference on
// c: -ENFILE at the "file-max" limit (unless CAP_SYS_ADMIN), -ENOMEM.
file* alloc_empty_file(int flags, const cred* c);
// The same, neither limited nor counted (FMODE_NOACCOUNT).
file* alloc_empty_file_noaccount(int flags, const cred* c);
// A backing_file record, not counted: -ENOMEM.
file* alloc_empty_backing_file(int flags, const cred* c);
orvek::path* backing_file_real_path(file* f);
// Opens the file at real_path as a backing file whose f_path is user_path
// (a stacking file system's own path); both paths are referenced for the
// file's life. The file or an error pointer.
file* backing_file_open(const orvek::path* user_path, int flags, const orvek::path* real_path, const cred* c);
// A counted file opened with fops on a new unhashed dentry named name under
// mnt's root, bound to ino (whose reference it takes over on success).
file* alloc_file_pseudo(inode* ino, vfsmount* mnt, const char* name, int flags, const file_operations* fops);
// A counted file on base's path and mapping, opened with fops.
file* alloc_file_clone(file* base, int flags, const file_operations* fops);
// The path of the file, written at the end of buf (see d_path).
char* file_path(file* f, char* buf, int buflen);
// Drops a reference. The last one releases the file when the task returns
// to user mode, or, from interrupt context and kernel threads, from a work
// item one tick later.
void fput(file* f);
// Drops a reference and releases the file at once when it was the last.
void __fput_sync(file* f);
// Releases every file on the delayed list now.
void flush_delayed_fput();
unsigned long get_max_files();
// The "file-nr" triple: counted files (refreshed when read), free files
// (always 0) and the "file-max" limit.
struct files_stat_struct {
    unsigned long nr_files;
    unsigned long nr_free_files;
    unsigned long max_files;
};
extern files_stat_struct files_stat;
// Counted open files, changed with interrupts disabled.
extern s64 nr_files;
// The bounds of "nr_open": 32 and the largest multiple of 32 whose pointer
// array fits in the address space.
constexpr unsigned int NR_OPEN_MIN = 32;
constexpr unsigned int NR_OPEN_MAX = 0x3fffffe0;
void init_fs_stat_sysctls();
// Boot: the "filp" cache and the "file-max" default from memory size.
void files_init();
void files_maxfiles_init();
// Binds an allocated file to the path and its inode and runs the file
// system's open: 0 or an error (the caller then releases the file with fput).
int vfs_open(const path* p, file* f);
// For file systems that open as part of the lookup: binds f to d and runs
// open (or the inode's table's open); the file must not be open yet.
int finish_open(file* f, dentry* d, int (*open)(inode* ino, file* f));
// The file system declines to open: d (or its error) goes back to the walk.
int finish_no_open(file* f, dentry* d);
// A counted file opened on the path with the given credentials, or an error
// pointer; dentry_create also creates it (mode) in the parent directory.
file* dentry_open(const path* p, int flags, const cred* c);
file* dentry_create(const path* p, int flags, umode_t mode, const cred* c);
// An uncounted file opened on the given inode at the path, or an error pointer.
file* kernel_file_open(const path* p, int flags, inode* ino, const cred* c);
// Opens a kernel name (relative to the working directory) or a counted name
// with the open flags and mode of open(): the file or an error pointer.
file* file_open_name(struct filename* name, int flags, umode_t mode);
// The open operation of most regular files: -EOVERFLOW for a file beyond
// 2 GiB - 1 opened without O_LARGEFILE.
int generic_file_open(inode* ino, file* f);
// The per-close part of a close (the file's flush, the owner's directory
// notifications and locks), then the put: the flush result.
int filp_flush(file* f, void* id);
int filp_close(file* f, void* id);
// Truncates d's inode to length under its lock (time_attrs: extra ATTR_*
// bits, filp: the file the request comes through, or null): 0 or an error.
int do_truncate(mnt_idmap* idmap, dentry* d, loff_t length, unsigned int time_attrs, file* filp);
// Truncation by path with every access check: 0 or an error.
long vfs_truncate(const path* p, loff_t length);
// Write access to an inode: -ETXTBSY while writes are denied (count below 0).
int get_write_access(inode* ino);
void put_write_access(inode* ino);
// Denies writes to the file's inode while it runs: 0, or -ETXTBSY while it
// is open for writing; allow_write_access lifts one denial.
int deny_write_access(file* f);
void allow_write_access(file* f);
// Opening and closing by descriptor: the descriptor, 0 or an error.
long do_sys_open(int dfd, const char __user* uname, int flags, umode_t mode);
long sys_open(pt_regs* regs);
long sys_openat(pt_regs* regs);
long sys_openat2(pt_regs* regs);
long sys_creat(pt_regs* regs);
long sys_close(pt_regs* regs);
long sys_truncate(pt_regs* regs);
long sys_ftruncate(pt_regs* regs);
ORVEK_C_END

inline bool IS_NOCMTIME(const inode* ino) { return ino->i_flags & S_NOCMTIME; }
inline bool IS_NOSEC(const inode* ino) { return ino->i_flags & S_NOSEC; }
inline bool IS_I_VERSION(const inode* ino) { return ino->i_sb->s_flags & SB_I_VERSION; }
inline bool IS_NOATIME(const inode* ino) { return ino->i_flags & S_NOATIME; }

// Which of S_MTIME, S_CTIME and S_VERSION a write must update now (0: none).
// The first test is in line in every writer: while the coarse clock has not
// moved since the last update (and the superblock keeps the time as it is)
// and nobody has asked for the version, nothing is to be updated.
inline int inode_needs_update_time(inode* ino)
{
    if (IS_NOCMTIME(ino))
        return 0;
    timespec64 now;
    ktime_get_coarse_real_ts64_inline(&now);
    if (timestamp_kept(now, ino->i_sb) && timespec64_equal(ino->i_mtime, now) && timespec64_equal(ino->i_ctime, now) &&
        !(IS_I_VERSION(ino) && (READ_ONCE(ino->i_version) & I_VERSION_QUERIED)))
        return 0;
    return inode_needs_update_time_slow(ino);
}

ORVEK_C_BEGIN
// Writes the NUL-terminated path of p at the end of buf (built backwards) and
// returns where it starts, or ERR_PTR(-ENAMETOOLONG) when it does not fit.
char* d_path(const path* p, char* buf, int buflen);
// Copies the text at p to s (s <= p; the copy may overlap from the left),
// writing each character of esc as a backslash and three octal digits;
// returns the end of the copy, or NULL when it would overrun p.
char* mangle_path(char* s, const char* p, const char* esc);
ORVEK_C_END

// sync_file_range flags; all three together write with data integrity (the
// host C library may have macros of these names).
#pragma push_macro("SYNC_FILE_RANGE_WAIT_BEFORE")
#undef SYNC_FILE_RANGE_WAIT_BEFORE
#pragma push_macro("SYNC_FILE_RANGE_WRITE")
#undef SYNC_FILE_RANGE_WRITE
#pragma push_macro("SYNC_FILE_RANGE_WAIT_AFTER")
#undef SYNC_FILE_RANGE_WAIT_AFTER
#pragma push_macro("SYNC_FILE_RANGE_WRITE_AND_WAIT")
#undef SYNC_FILE_RANGE_WRITE_AND_WAIT
constexpr unsigned int SYNC_FILE_RANGE_WAIT_BEFORE = 0x1;
constexpr unsigned int SYNC_FILE_RANGE_WRITE = 0x2;
constexpr unsigned int SYNC_FILE_RANGE_WAIT_AFTER = 0x4;
constexpr unsigned int SYNC_FILE_RANGE_WRITE_AND_WAIT =
    SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WAIT_AFTER;
#pragma pop_macro("SYNC_FILE_RANGE_WAIT_BEFORE")
#pragma pop_macro("SYNC_FILE_RANGE_WRITE")
#pragma pop_macro("SYNC_FILE_RANGE_WAIT_AFTER")
#pragma pop_macro("SYNC_FILE_RANGE_WRITE_AND_WAIT")

ORVEK_C_BEGIN
// Start-up of the namespace file system (the file-system caches start in
// <orvek/dcache.h>).
void nsfs_init();
// The calls start-up makes as the first program: run filename and open a
// file (the file or an error pointer).
int kernel_execve(const char* filename, const char* const* argv, const char* const* envp);
file* filp_open(const char* filename, int flags, umode_t mode);
// Writes back every file system's dirty data and waits for it.
void ksys_sync();
// Writes back the file's data in bytes [start, end] and waits for it (with
// datasync, metadata only as far as the data needs it): 0, -EINVAL for a
// file without fsync, or the file system's error.
int vfs_fsync_range(file* f, loff_t start, loff_t end, int datasync);
int vfs_fsync(file* f, int datasync);
// Starts writeback of a byte range and/or waits for it (SYNC_FILE_RANGE_*):
// 0 or an error.
int sync_file_range(file* f, loff_t offset, loff_t nbytes, unsigned int flags);
// Queues a write-back of every file system from any context (reboot, the
// SysRq key); an allocation failure drops the request.
void emergency_sync();
long sys_sync(pt_regs* regs);
long sys_syncfs(pt_regs* regs);
long sys_fsync(pt_regs* regs);
long sys_fdatasync(pt_regs* regs);
// Before a write of iter at the request's position: the byte count to write
// (iter cut to the file-size limit), 0, or -EFBIG.
ssize_t generic_write_checks(kiocb* iocb, iov_iter* from);
// Marks the inode dirty in the I_DIRTY_* kinds of flags and queues it for
// writeback.
void __mark_inode_dirty(inode* ino, int flags);
ORVEK_C_END

// ---- Superblocks: creation, references, teardown and walks ---------------------

ORVEK_C_BEGIN
// Every superblock in creation order, and the lock of that list, of every
// type's list, of s_count and of s_instances.
extern list_head super_blocks;
extern spinlock_t sb_lock;

// Find or create: the superblock with s_umount held for writing and one
// active reference, or an error pointer. test may be null (always create).
superblock* sget_fc(fs_context* fc, int (*test)(superblock*, fs_context*), int (*set)(superblock*, fs_context*));
superblock* sget(fs_type* type, int (*test)(superblock*, void*), int (*set)(superblock*, void*), int flags,
                 void* data);
superblock* sget_dev(fs_context* fc, dev_t dev);
int set_anon_super(superblock* sb, void* data);
int set_anon_super_fc(superblock* sb, fs_context* fc);
int test_keyed_super(superblock* sb, fs_context* fc);
int test_single_super(superblock* sb, fs_context* fc);
int compare_single(superblock* sb, void* data);
int super_s_dev_test(superblock* sb, fs_context* fc);
int super_s_dev_set(superblock* sb, fs_context* fc);
int test_bdev_super(superblock* sb, void* data);
int set_bdev_super(superblock* sb, void* data);
// Runs the context's get_tree and marks the superblock born; s_umount stays
// held for writing.
int vfs_get_tree(fs_context* fc);
// Allocates or punches space of a file (mode FALLOC_FL_*): 0 or a negative
// error.
int vfs_fallocate(file* f, int mode, loff_t offset, loff_t len);
// Applies a reconfiguration context to the superblock of its root, with
// s_umount held for writing: 0 or a negative error.
int reconfigure_super(fs_context* fc);
// Freezing by a holder (FREEZE_HOLDER_*): 0 or a negative error. Each holder
// of a complete freeze keeps an active reference until its thaw; the locked
// thaw is called with s_umount held for writing and always releases it.
int freeze_super(superblock* sb, int who);
int thaw_super(superblock* sb, int who);
int thaw_super_locked(superblock* sb, int who);
// Queue a forced read-only remount of every block-device superblock, or the
// thawing of every user-space freeze, and return at once.
void emergency_remount();
void emergency_thaw_all();
// Later mounts of the same device never find this superblock again.
void retire_super(superblock* sb);
// The superblock's direct-I/O completion queue "dio/<s_id>", made once:
// 0 or -ENOMEM.
int sb_init_dio_done_wq(superblock* sb);
// Anonymous device numbers: major 0, minors 1 to 1048575; -EMFILE when
// none is left.
int get_anon_bdev(dev_t* p);
void free_anon_bdev(dev_t dev);

// Drop one active reference; the locked form is called with s_umount held
// for writing and releases it.
void deactivate_locked_super(superblock* sb);
void deactivate_super(superblock* sb);
void put_super(superblock* sb);
void __put_super(superblock* sb);
void generic_shutdown_super(superblock* sb);
void kill_anon_super(superblock* sb);
// A private backing device for the superblock, registered under the
// formatted name (super_setup_bdi: the type's name and a global counter),
// held in s_bdi with SB_I_PERSB_BDI set; 0, -ENOMEM or the registration's
// error with s_bdi unchanged.
int super_setup_bdi_name(superblock* sb, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
int super_setup_bdi(superblock* sb);
void kill_litter_super(superblock* sb);
void kill_block_super(superblock* sb);

// True when born and not dying; the lock is held in either case.
bool super_lock(superblock* sb, bool excl);
bool super_trylock_shared(superblock* sb);
void super_unlock(superblock* sb, bool excl);
void super_wake(superblock* sb, unsigned long flag);
bool grab_super(superblock* sb);
bool grab_super_dead(superblock* sb);
void iterate_supers(void (*f)(superblock*, void*), void* arg);
void iterate_supers_type(fs_type* type, void (*f)(superblock*, void*), void* arg);
superblock* get_active_super(block_device* bdev);
superblock* user_get_super(dev_t dev, bool excl);
void drop_super(superblock* sb);
void drop_super_exclusive(superblock* sb);
unsigned long super_cache_count(shrinker* s, shrink_control* sc);
unsigned long super_cache_scan(shrinker* s, shrink_control* sc);
// The pressure on the dentry and inode caches ("vfs_cache_pressure").
extern int sysctl_vfs_cache_pressure;

// ---- File-system types ------------------------------------------------------------
int register_filesystem(fs_type* type);
int unregister_filesystem(fs_type* type);
// With a reference on the owner module, or null; "name.subtype" only for
// types with FS_HAS_SUBTYPE.
fs_type* get_fs_type(const char* name);
fs_type* __get_fs_type(const char* name, int len);
fs_type* get_filesystem(fs_type* type);
void put_filesystem(fs_type* type);
int list_bdev_fs_names(char* buf, size_t size);
u8 fs_ftype_to_dtype(unsigned int filetype);
u8 fs_umode_to_ftype(umode_t mode);
u8 fs_umode_to_dtype(umode_t mode);
int filesystems_proc_show(seq_file* m, void* v);
int proc_filesystems_init();

// ---- Permission checks -------------------------------------------------------------
int generic_permission(mnt_idmap* idmap, inode* ino, int mask);
int inode_permission(mnt_idmap* idmap, inode* ino, int mask);
int path_permission(const path* p, int mask);
bool may_open_dev(const path* p);
int may_delete(mnt_idmap* idmap, inode* dir, dentry* victim, bool isdir);
int __check_sticky(mnt_idmap* idmap, inode* dir, inode* ino);
int may_linkat(mnt_idmap* idmap, const path* link);
extern int sysctl_protected_symlinks;
extern int sysctl_protected_hardlinks;
extern int sysctl_protected_fifos;
extern int sysctl_protected_regular;
void init_fs_namei_sysctls();
ORVEK_C_END

// Access mask bits.
constexpr int MAY_EXEC = 0x1;
constexpr int MAY_WRITE = 0x2;
constexpr int MAY_READ = 0x4;
constexpr int MAY_APPEND = 0x8;
constexpr int MAY_ACCESS = 0x10;
constexpr int MAY_OPEN = 0x20;
constexpr int MAY_CHDIR = 0x40;
constexpr int MAY_NOT_BLOCK = 0x80;

// ---- Name-changing primitives and directory locking ---------------------------------
//
// The caller holds the parent directory's i_rwsem exclusively (for a rename:
// what lock_rename took) and write access to the mount. Each returns 0 or a
// negative error and reports the change to the directory's watchers.

// One rename request; flags are the RENAME_* bits of <orvek/libfs.h>.
struct renamedata {
    mnt_idmap* old_mnt_idmap;
    inode* old_dir;
    dentry* old_dentry;
    mnt_idmap* new_mnt_idmap;
    inode* new_dir;
    dentry* new_dentry;
    inode** delegated_inode;  // set (referenced) with -EWOULDBLOCK: break the delegation, then retry
    unsigned int flags;
};

ORVEK_C_BEGIN
int vfs_create(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, bool want_excl);
int vfs_mkdir(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode);
int vfs_mknod(mnt_idmap* idmap, inode* dir, dentry* d, umode_t mode, dev_t dev);
int vfs_symlink(mnt_idmap* idmap, inode* dir, dentry* d, const char* oldname);
// Creates a regular file through f (dentry, mode, arg), without umask.
int vfs_mkobj(dentry* d, umode_t mode, int (*f)(dentry*, umode_t, void*), void* arg);
// A delegation to break is returned through delegated_inode (referenced)
// with -EWOULDBLOCK, and nothing is changed.
int vfs_link(dentry* old_dentry, mnt_idmap* idmap, inode* dir, dentry* new_dentry, inode** delegated_inode);
int vfs_unlink(mnt_idmap* idmap, inode* dir, dentry* d, inode** delegated_inode);
int vfs_rmdir(mnt_idmap* idmap, inode* dir, dentry* d);
int vfs_rename(renamedata* rd);
// Locks the directories of a rename: the superblock's rename mutex (two
// different directories only), then the ancestor first, else p1 first.
// Returns the child of one directory on the way to the other (the trap a
// rename must not move into its own subtree), or null.
dentry* lock_rename(dentry* p1, dentry* p2);
// The same for c1's parent and p2, robust against c1 moving meanwhile.
dentry* lock_rename_child(dentry* c1, dentry* p2);
void unlock_rename(dentry* p1, dentry* p2);
ORVEK_C_END

inline bool sb_rdonly(const superblock* sb) { return sb->s_flags & SB_RDONLY; }
inline bool IS_IMMUTABLE(const inode* ino) { return ino->i_flags & S_IMMUTABLE; }
inline bool IS_APPEND(const inode* ino) { return ino->i_flags & S_APPEND; }
inline bool IS_SWAPFILE(const inode* ino) { return ino->i_flags & S_SWAPFILE; }
inline bool IS_DEADDIR(const inode* ino) { return ino->i_flags & S_DEAD; }
inline bool IS_POSIXACL(const inode* ino) { return ino->i_sb->s_flags & SB_POSIXACL; }
inline kuid_t current_fsuid() { return current_cred()->fsuid; }
inline kgid_t current_fsgid() { return current_cred()->fsgid; }
inline user_namespace* i_user_ns(const inode* ino) { return ino->i_sb->s_user_ns; }
// A mount without an id mapping (the common case: its mapping is the initial
// namespace's or the file system's own) shows the ids as they are, without
// the call.
inline vfsuid_t i_uid_into_vfsuid(mnt_idmap* idmap, const inode* ino)
{
    if (likely(idmap->owner == &init_user_ns || idmap->owner == i_user_ns(ino)))
        return vfsuid_t{ino->i_uid};
    return make_vfsuid(idmap, i_user_ns(ino), ino->i_uid);
}
inline vfsgid_t i_gid_into_vfsgid(mnt_idmap* idmap, const inode* ino)
{
    if (likely(idmap->owner == &init_user_ns || idmap->owner == i_user_ns(ino)))
        return vfsgid_t{ino->i_gid};
    return make_vfsgid(idmap, i_user_ns(ino), ino->i_gid);
}
// Both the owner and the group map back into the file system's namespace.
inline bool inode_owner_group_mapped(mnt_idmap* idmap, const inode* ino)
{
    user_namespace* ns = i_user_ns(ino);
    return vfsuid_valid(i_uid_into_vfsuid(idmap, ino)) && vfsgid_valid(i_gid_into_vfsgid(idmap, ino)) &&
           from_vfsuid(idmap, ns, i_uid_into_vfsuid(idmap, ino)) != INVALID_UID &&
           from_vfsgid(idmap, ns, i_gid_into_vfsgid(idmap, ino)) != INVALID_GID;
}

// Freeze protection of writers (level 1 to 3).
inline void sb_start_write(superblock* sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]); }
inline void sb_end_write(superblock* sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]); }
// The page-fault level, held while a fault makes a shared page writable.
inline void sb_start_pagefault(superblock* sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]); }
inline void sb_end_pagefault(superblock* sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_PAGEFAULT - 1]); }
// The file system's own internal writers.
inline void sb_start_intwrite(superblock* sb) { percpu_down_read(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]); }
inline void sb_end_intwrite(superblock* sb) { percpu_up_read(&sb->s_writers.rw_sem[SB_FREEZE_FS - 1]); }
// Takes the protection only if that needs no wait (false: frozen, or freezing).
inline bool sb_start_write_trylock(superblock* sb)
{
    return percpu_down_read_trylock(&sb->s_writers.rw_sem[SB_FREEZE_WRITE - 1]);
}

// The inode's size, read once (writers update it under the inode lock).
inline loff_t i_size_read(const inode* ino) { return READ_ONCE(ino->i_size); }
// Whether any shared writable mapping of the file exists.
inline bool mapping_writably_mapped(address_space* mapping) { return atomic_read(&mapping->writable_mmaps) > 0; }
// Notes a read of the file: its access time, unless it was opened O_NOATIME.
inline void file_accessed(file* f)
{
    if (!(f->f_flags & O_NOATIME))
        touch_atime(&f->f_path);
}
// The inode of the file's dentry, or null for a file without one.
inline inode* file_dentry_inode(const file* f) { return f->f_path.dentry ? f->f_path.dentry->d_inode : nullptr; }

}  // namespace orvek
