// Path-name lookup: kernel copies of path names and the walks that turn them
// into a location in the mount tree. A walk runs first without references
// under RCU, checked by sequence counts, and is redone with references when
// that mode cannot finish; a stale result is retried once with revalidation.
#pragma once

// The host C library defines a macro of this name; it is hidden here and
// restored at the end, so tests may include both.
#pragma push_macro("PATH_MAX")
#undef PATH_MAX

#include <orvek/atomic.h>
#include <orvek/compiler.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/path.h>
#include <orvek/types.h>

namespace orvek {

struct mnt_idmap;
struct inode;
struct inode_operations;
struct delayed_call;
struct pt_regs;

constexpr unsigned LOOKUP_FOLLOW = 0x1;
constexpr unsigned LOOKUP_DIRECTORY = 0x2;
constexpr unsigned LOOKUP_AUTOMOUNT = 0x4;
constexpr unsigned LOOKUP_PARENT = 0x10;
constexpr unsigned LOOKUP_REVAL = 0x20;
constexpr unsigned LOOKUP_RCU = 0x40;
constexpr unsigned LOOKUP_MOUNTPOINT = 0x80;
constexpr unsigned LOOKUP_OPEN = 0x100;
constexpr unsigned LOOKUP_CREATE = 0x200;
constexpr unsigned LOOKUP_EXCL = 0x400;
constexpr unsigned LOOKUP_RENAME_TARGET = 0x800;
constexpr unsigned LOOKUP_EMPTY = 0x4000;
constexpr unsigned LOOKUP_DOWN = 0x8000;
constexpr unsigned LOOKUP_NO_SYMLINKS = 0x10000;
constexpr unsigned LOOKUP_NO_MAGICLINKS = 0x20000;
constexpr unsigned LOOKUP_NO_XDEV = 0x40000;
constexpr unsigned LOOKUP_BENEATH = 0x80000;
constexpr unsigned LOOKUP_IN_ROOT = 0x100000;
constexpr unsigned LOOKUP_CACHED = 0x200000;
constexpr unsigned LOOKUP_IS_SCOPED = LOOKUP_BENEATH | LOOKUP_IN_ROOT;

// Whether a lookup that found a stale handle is tried once more, revalidating
// every step (LOOKUP_REVAL).
inline bool retry_estale(long error, unsigned int flags) { return error == -ESTALE && !(flags & LOOKUP_REVAL); }

// Kinds of the last component.
enum { LAST_NORM = 0, LAST_ROOT = 1, LAST_DOT = 2, LAST_DOTDOT = 3 };

// The working directory as a directory descriptor, and the at-flag that
// allows an empty name.
constexpr int AT_FDCWD = -100;
constexpr unsigned AT_EMPTY_PATH = 0x1000;
// The at-flag that leaves a trailing symbolic link unfollowed.
constexpr unsigned AT_SYMLINK_NOFOLLOW = 0x100;
// unlinkat: remove a directory; linkat: follow a trailing symbolic link;
// open_tree and mount_setattr: the whole tree below the path.
// The host C library defines macros of these names; they are hidden here.
#pragma push_macro("AT_RECURSIVE")
#undef AT_RECURSIVE
#pragma push_macro("AT_REMOVEDIR")
#undef AT_REMOVEDIR
#pragma push_macro("AT_SYMLINK_FOLLOW")
#undef AT_SYMLINK_FOLLOW
#pragma push_macro("AT_EACCESS")
#undef AT_EACCESS
constexpr unsigned AT_REMOVEDIR = 0x200;
constexpr unsigned AT_SYMLINK_FOLLOW = 0x400;
constexpr unsigned AT_RECURSIVE = 0x8000;
// faccessat2: test with the effective ids instead of the real ones.
constexpr unsigned AT_EACCESS = 0x200;
#pragma pop_macro("AT_EACCESS")
#pragma pop_macro("AT_SYMLINK_FOLLOW")
#pragma pop_macro("AT_REMOVEDIR")
#pragma pop_macro("AT_RECURSIVE")

constexpr unsigned PATH_MAX = 4096;
constexpr unsigned MAXSYMLINKS = 40;

// A kernel copy of a path name, in one 4096-byte names_cache object; a name
// too long for the inline text uses a separate small record whose text is
// the whole object.
struct filename {
    const char* name;
    const char __user* uptr;  // null for a kernel name
    atomic_t refcnt;
    void* aname;  // kept null
    char iname[];
};
static_assert(sizeof(filename) == 16);
constexpr unsigned EMBEDDED_NAME_MAX = PATH_MAX - sizeof(filename);

ORVEK_C_BEGIN
filename* getname(const char __user* name);
filename* getname_uflags(const char __user* name, int uflags);
filename* getname_flags(const char __user* name, int flags, int* empty);
filename* getname_kernel(const char* name);
void putname(filename* name);

int filename_lookup(int dfd, filename* name, unsigned flags, path* result, const path* root);
int __filename_parentat(int dfd, filename* name, unsigned flags, path* parent, qstr* last, int* type,
                        const path* root);
int kern_path(const char* name, unsigned flags, path* result);
int vfs_path_lookup(dentry* d, vfsmount* mnt, const char* name, unsigned flags, path* result);
int user_path_at_empty(int dfd, const char __user* name, unsigned flags, path* result, int* empty);
int vfs_path_parent_lookup(filename* name, unsigned flags, path* parent, qstr* last, int* type, const path* root);
// Called by a get_link operation to move the walk of the calling task.
int nd_jump_link(const path* target);
// Whether path1 lies at or below path2 in the mount tree.
bool path_is_under(const path* path1, const path* path2);

// ---- Creating and removing names ----------------------------------------------------
//
// A negative dentry for the last component of the name, with the parent's
// i_rwsem held exclusively and write access to its mount taken, or an error
// pointer (then nothing is held). Of the flags only LOOKUP_REVAL and
// LOOKUP_DIRECTORY (a trailing "/" is allowed) matter. filename_create
// consumes nothing; done_path_create releases all it took.
dentry* filename_create(int dfd, filename* name, path* p, unsigned int lookup_flags);
dentry* kern_path_create(int dfd, const char* pathname, path* p, unsigned int lookup_flags);
dentry* user_path_create(int dfd, const char __user* pathname, path* p, unsigned int lookup_flags);
void done_path_create(path* p, dentry* d);

// The system calls' bodies; each consumes the filename records it is given
// and retries once with LOOKUP_REVAL on -ESTALE.
int do_mknodat(int dfd, filename* name, umode_t mode, unsigned int dev);
int do_mkdirat(int dfd, filename* name, umode_t mode);
int do_rmdir(int dfd, filename* name);
int do_unlinkat(int dfd, filename* name);
int do_symlinkat(filename* from, int newdfd, filename* to);
int do_linkat(int olddfd, filename* old, int newdfd, filename* new_, int flags);
int do_renameat2(int olddfd, filename* from, int newdfd, filename* to, unsigned int flags);

// ---- Symbolic-link bodies -----------------------------------------------------------
// The link text copied to buffer (no terminator): the byte count or an error.
int vfs_readlink(dentry* d, char __user* buffer, int buflen);
// Copies min(strlen(link), buflen) bytes of link (or returns its error).
int readlink_copy(char __user* buffer, int buflen, const char* link);
// The body of a symbolic link (released through done), or an error pointer;
// -EINVAL for anything else.
const char* vfs_get_link(dentry* d, delayed_call* done);
// Link bodies kept in page 0 of the inode's mapping: terminated at
// min(i_size, 4095), or (raw) as stored. A null dentry asks for the cached
// page only (-ECHILD when it is missing or not up to date).
const char* page_get_link(dentry* d, inode* ino, delayed_call* done);
// The inode operations of links whose body is in page 0 of the page cache.
extern const inode_operations page_symlink_inode_operations;
const char* page_get_link_raw(dentry* d, inode* ino, delayed_call* done);
// The release of the two above: drops the page reference.
void page_put_link(void* arg);
int page_readlink(dentry* d, char __user* buffer, int buflen);
// Writes len - 1 bytes of symname (len counts the NUL, which is not stored)
// into page 0 through the mapping's write_begin and write_end.
int page_symlink(inode* ino, const char* symname, int len);

// link 9, unlink 10, mknod 14, rename 38, mkdir 39, rmdir 40, symlink 83,
// mkdirat 287, mknodat 288, unlinkat 292, renameat 293, linkat 294,
// symlinkat 295 and renameat2 357.
long sys_link(pt_regs* regs);
long sys_unlink(pt_regs* regs);
long sys_mknod(pt_regs* regs);
long sys_rename(pt_regs* regs);
long sys_mkdir(pt_regs* regs);
long sys_rmdir(pt_regs* regs);
long sys_symlink(pt_regs* regs);
long sys_mkdirat(pt_regs* regs);
long sys_mknodat(pt_regs* regs);
long sys_unlinkat(pt_regs* regs);
long sys_renameat(pt_regs* regs);
long sys_linkat(pt_regs* regs);
long sys_symlinkat(pt_regs* regs);
long sys_renameat2(pt_regs* regs);

// One name below base: a dentry with a reference (negative when the name
// does not exist) or an error pointer; -EACCES for an empty name, "." or
// "..", or one holding '/' or NUL, before any lookup. The locked forms need
// base's i_rwsem held; try_lookup_one_len only looks in the cache (null on
// a miss); the positive forms turn a negative dentry into -ENOENT.
dentry* try_lookup_one_len(const char* name, dentry* base, int len);
dentry* lookup_one_len(const char* name, dentry* base, int len);
dentry* lookup_one(mnt_idmap* idmap, const char* name, dentry* base, int len);
dentry* lookup_one_unlocked(mnt_idmap* idmap, const char* name, dentry* base, int len);
dentry* lookup_one_len_unlocked(const char* name, dentry* base, int len);
dentry* lookup_one_positive_unlocked(mnt_idmap* idmap, const char* name, dentry* base, int len);
dentry* lookup_positive_unlocked(const char* name, dentry* base, int len);
// With base held exclusively: the cached dentry (revalidated) or the
// directory's lookup of a new one.
dentry* lookup_one_qstr_excl(const qstr* name, dentry* base, unsigned flags);
// The cache alone, revalidated: a dentry, null or an error pointer.
dentry* lookup_dcache(const qstr* name, dentry* dir, unsigned flags);
// Moves from a mount's root to its mountpoint: 1, or 0 at the top.
int follow_up(path* p);
// Moves onto what is mounted on the path in this namespace: 1, or 0.
int follow_down_one(path* p);
// Crosses every mount, managed dentry and automount on the path: 0 or an
// error.
int follow_down(path* p, unsigned flags);
// Moves to whatever is mounted on "pts" beside the path: 0 or -ENOENT.
int path_pts(path* p);
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("PATH_MAX")
