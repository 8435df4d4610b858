// The overlay file system's private interface: the option parse state, the
// mount-context hooks, the overlay xattrs and file-handle format, and the
// helpers shared by its sources.
#pragma once

#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/path.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/types.h>

#include "ovl_entry.h"

namespace orvek {

struct fs_context;
struct fs_parameter;
struct fs_parameter_spec;
struct seq_file;
struct cred;
struct file;
struct fileattr;
struct posix_acl;
struct iattr;
struct kstat;
struct mnt_idmap;

// Kernel-log messages carry the subsystem prefix in their stored text.
#define ovl_err(fmt, ...) pr_err("overlayfs: " fmt "\n", ##__VA_ARGS__)
#define ovl_warn(fmt, ...) pr_warn("overlayfs: " fmt "\n", ##__VA_ARGS__)
#define ovl_info(fmt, ...) pr_info("overlayfs: " fmt "\n", ##__VA_ARGS__)
#define ovl_warn_ratelimited(fmt, ...) pr_warn_ratelimited("overlayfs: " fmt "\n", ##__VA_ARGS__)

constexpr unsigned OVL_MAX_LOWER_LAYERS = 500;
constexpr unsigned long OVL_SUPER_MAGIC = 0x794c7630;

inline ovl_fs* OVL_FS(superblock* sb) { return static_cast<ovl_fs*>(sb->s_fs_info); }

// One lower layer as given: its option text (escapes kept) and its path.
struct ovl_fs_context_layer {
    char* name;
    struct path path;
};

// Which options were given explicitly.
struct ovl_opt_set {
    bool metacopy;
    bool redirect;
    bool nfs_export;
    bool index;
};

// The parse state, the context's private data while options are parsed.
struct ovl_fs_context {
    struct path upper;
    struct path work;
    size_t capacity;  // allocated entries of lower
    size_t nr;        // lower layers parsed so far
    size_t nr_data;   // how many of them are data-only (always the last)
    ovl_opt_set set;
    ovl_fs_context_layer* lower;  // top-most lower first
    char* lowerdir_all;           // the whole "lowerdir" value, or null
};

// ---- options and module parameters (params.cpp) ----

extern const fs_parameter_spec ovl_parameter_spec[];
extern fs_type ovl_fs_type;

int ovl_init_fs_context(fs_context* fc);
int ovl_parse_param(fs_context* fc, fs_parameter* param);
int ovl_parse_monolithic(fs_context* fc, void* data);
int ovl_reconfigure(fs_context* fc);
void ovl_free(fs_context* fc);
// The separator finder of legacy option strings: an option ends at the
// first comma not escaped by a backslash.
char* ovl_next_opt(char** s);
// Resolves dependent and conflicting options; 0 or a negative error.
int ovl_fs_params_verify(ovl_fs_context* ctx, ovl_config* config);
int ovl_show_options(seq_file* m, dentry* dentry);
// Writes the option line of a mount record (the body of ovl_show_options).
void ovl_show_fs_options(seq_file* m, ovl_fs* ofs);
const char* ovl_xino_mode(const ovl_config* config);
// The default redirect mode from the module parameters.
int ovl_redirect_mode_def();
bool ovl_index_def();
bool ovl_nfs_export_def();
bool ovl_metacopy_def();
bool ovl_xino_auto_def();
unsigned ovl_redirect_max();

// ---- mount record (super.cpp) ----

// Releases everything the record holds, then the record; null allowed.
void ovl_free_fs(ovl_fs* ofs);

// ---- state helpers (util.cpp) ----

bool ovl_dentry_remote(const dentry* d);
bool ovl_dentry_weird(const dentry* d);
bool ovl_is_whiteout(const dentry* d);
// The in-use mark on a real directory inode (state bit 14).
bool ovl_inuse_trylock(dentry* d);
void ovl_inuse_unlock(dentry* d);
bool ovl_is_inuse(dentry* d);
// The upper layer's mount, or null without upper layer.
inline vfsmount* ovl_upper_mnt(const ovl_fs* ofs) { return ofs->layers[0].mnt; }
inline bool ovl_redirect_follow(const ovl_fs* ofs) { return ofs->config.redirect_mode != OVL_REDIRECT_NOFOLLOW; }
inline bool ovl_redirect_dir(const ovl_fs* ofs) { return ofs->config.redirect_mode == OVL_REDIRECT_ON; }
inline bool ovl_origin_uuid(const ovl_fs* ofs) { return ofs->config.uuid != OVL_UUID_OFF; }
inline bool ovl_has_fsid(const ovl_fs* ofs)
{
    return ofs->config.uuid == OVL_UUID_ON || ofs->config.uuid == OVL_UUID_AUTO;
}

// Path types of an overlay object.
constexpr int OVL_PATH_UPPER = 1;
constexpr int OVL_PATH_MERGE = 2;
constexpr int OVL_PATH_ORIGIN = 4;
inline bool OVL_TYPE_UPPER(int type) { return type & OVL_PATH_UPPER; }
inline bool OVL_TYPE_MERGE(int type) { return type & OVL_PATH_MERGE; }
inline bool OVL_TYPE_ORIGIN(int type) { return type & OVL_PATH_ORIGIN; }

// The lower stack of an overlay dentry (its inode's), or null.
ovl_entry* OVL_E(dentry* d);
unsigned ovl_numlower(const ovl_entry* oe);
ovl_lower_path* ovl_lowerstack(ovl_entry* oe);
ovl_lower_path* ovl_lowerpath(ovl_entry* oe);
ovl_lower_path* ovl_lowerdata(ovl_entry* oe);
dentry* ovl_i_dentry_upper(inode* ino);
dentry* ovl_dentry_upper(dentry* d);
dentry* ovl_dentry_lower(dentry* d);
const ovl_layer* ovl_layer_lower(dentry* d);
dentry* ovl_dentry_lowerdata(dentry* d);
dentry* ovl_dentry_real(dentry* d);
inode* ovl_inode_upper(inode* ino);
inode* ovl_inode_lower(inode* ino);
inode* ovl_inode_real(inode* ino);
inode* ovl_inode_lowerdata(inode* ino);
inode* ovl_inode_realdata(inode* ino);
bool ovl_has_upperdata(inode* ino);
void ovl_set_upperdata(inode* ino);
const char* ovl_lowerdata_redirect(inode* ino);
struct ovl_dir_cache* ovl_dir_cache(inode* ino);
void ovl_set_dir_cache(inode* ino, struct ovl_dir_cache* cache);
// The change counter of a directory; the caller holds its inode lock (a
// warning otherwise), which orders the read against ovl_dir_modified.
u64 ovl_inode_version_get(inode* ino);
// The upper path, else the first lower one; that dentry's inode or null.
inode* ovl_i_path_real(inode* ino, path* p);
void ovl_path_upper(dentry* d, path* p);
void ovl_path_lower(dentry* d, path* p);
void ovl_path_lowerdata(dentry* d, path* p);
int ovl_path_type(dentry* d);
int ovl_path_real(dentry* d, path* p);
int ovl_path_realdata(dentry* d, path* p);
// Fills the data element of a metacopy file's stack once.
int ovl_dentry_set_lowerdata(dentry* d, const ovl_lower_path* datapath);
// Iterates the layers of d: start with 0, go on with each returned value
// until -1.
int ovl_path_next(int idx, dentry* d, path* p);

ovl_lower_path* ovl_stack_alloc(unsigned n);
void ovl_stack_cpy(ovl_lower_path* dst, const ovl_lower_path* src, unsigned n);
void ovl_stack_put(ovl_lower_path* stack, unsigned n);
void ovl_stack_free(ovl_lower_path* stack, unsigned n);
ovl_entry* ovl_alloc_entry(unsigned n);
void ovl_free_entry(ovl_entry* oe);

void ovl_dentry_set_flag(unsigned bit, dentry* d);
void ovl_dentry_clear_flag(unsigned bit, dentry* d);
bool ovl_dentry_test_flag(unsigned bit, dentry* d);
bool ovl_dentry_is_opaque(dentry* d);
void ovl_dentry_set_opaque(dentry* d);
bool ovl_dentry_is_whiteout(dentry* d);
bool ovl_dentry_has_upper_alias(dentry* d);
void ovl_dentry_set_upper_alias(dentry* d);
const char* ovl_dentry_get_redirect(dentry* d);
void ovl_dentry_set_redirect(dentry* d, char* redirect);
bool ovl_is_metacopy_dentry(dentry* d);
// The revalidate bits of the real dentries, on the overlay dentry.
void ovl_dentry_init_flags(dentry* d, dentry* upper, ovl_entry* oe, u32 mask);
void ovl_dentry_init_reval(dentry* d, dentry* upper, ovl_entry* oe);
void ovl_dentry_update_reval(dentry* d, dentry* real);

bool ovl_index_all(superblock* sb);
bool ovl_verify_lower(superblock* sb);
dentry* ovl_workdir(dentry* d);
dentry* ovl_indexdir(superblock* sb);
// Puts the mounter's credentials in force; revert_creds restores.
const cred* ovl_override_creds(superblock* sb);
int ovl_want_write(dentry* d);
void ovl_drop_write(dentry* d);
// 1: a sync must reach the upper; 0: volatile, nothing to do; <0: a
// volatile mount whose upper saw a writeback error.
int ovl_sync_status(ovl_fs* ofs);
// Mirrors the real inode's owner, mode, times and size.
void ovl_copyattr(inode* ino);
// Locks the work and upper directories for a rename between them: 0, or
// -EIO with neither locked when they are the same or one holds the other.
int ovl_lock_rename_workdir(dentry* workdir, dentry* upperdir);
void ovl_copyflags(inode* from, inode* to);
// Opens a real path read-only or write-only after the real permission check.
file* ovl_path_open(const path* p, int flags);

// Devices, FIFOs and sockets.
bool ovl_dentry_needs_data_copy_up(dentry* d, int flags);
bool ovl_dentry_needs_data_copy_up_locked(dentry* d, int flags);
// Copied up with what an open with these flags needs.
bool ovl_already_copied_up(dentry* d, int flags);
// Takes the inode's copy-up lock: 1 (lock released) when nothing is left
// to do, 0 with the lock held, or -EINTR.
int ovl_copy_up_start(dentry* d, int flags);
void ovl_copy_up_end(dentry* d);

// Whether copy-up gives the object an index entry.
bool ovl_need_index(dentry* d);
// The overlay link count relative to the upper or the lower inode, kept
// in "nlink" of the upper.
int ovl_set_nlink_upper(dentry* d);
int ovl_set_nlink_lower(dentry* d);
// Brackets link, unlink and rename of indexed objects: holds the inode
// lock; the end removes the index entry of the last link.
int ovl_nlink_start(dentry* d);
void ovl_nlink_end(dentry* d);

// ---- inodes (inode.cpp) ----

struct ovl_inode_params {
    inode* newinode;
    dentry* upperdentry;
    ovl_entry* oe;
    bool index;
    char* redirect;
    char* lowerdata_redirect;
};

inode* ovl_get_inode(superblock* sb, ovl_inode_params* oip);
inode* ovl_new_inode(superblock* sb, umode_t mode, dev_t rdev);
void ovl_inode_init(inode* ino, ovl_inode_params* oip, unsigned long ino_nr, int fsid);
inode* ovl_lookup_inode(superblock* sb, dentry* real, bool is_upper);
inode* ovl_get_trap_inode(superblock* sb, dentry* dir);
bool ovl_lookup_trap_inode(superblock* sb, dentry* dir);
// Installs a new upper object of an overlay inode (copy-up, creation).
void ovl_inode_update(inode* ino, dentry* upperdentry);
bool ovl_is_private_xattr(superblock* sb, const char* name);
int ovl_xattr_get(dentry* d, inode* ino, const char* name, void* value, size_t size);
int ovl_xattr_set(dentry* d, inode* ino, const char* name, const void* value, size_t size, int flags);
int ovl_setattr(mnt_idmap* idmap, dentry* d, iattr* attr);
int ovl_getattr(mnt_idmap* idmap, const path* p, kstat* stat, u32 request_mask, unsigned int flags);
int ovl_permission(mnt_idmap* idmap, inode* ino, int mask);
ssize_t ovl_listxattr(dentry* d, char* list, size_t size);
int ovl_update_time(inode* ino, int flags);
// The protection flags (append-only, immutable) kept in "protattr".
void ovl_check_protattr(inode* ino, dentry* upper);
int ovl_set_protattr(inode* ino, dentry* upper, fileattr* fa);
// File attributes of a real path, opened and closed first as an ioctl would.
int ovl_real_fileattr_get(const path* realpath, fileattr* fa);
int ovl_real_fileattr_set(const path* realpath, fileattr* fa);
// The ACL of a real path by its xattr name (without the permission check
// with noperm), translated out of the layer's id mapping: null when none.
posix_acl* ovl_get_acl_path(const path* p, const char* acl_name, bool noperm);
posix_acl* ovl_get_acl(mnt_idmap* idmap, dentry* d, int type);
posix_acl* ovl_get_inode_acl(inode* ino, int type, bool rcu);
int ovl_set_acl(mnt_idmap* idmap, dentry* d, posix_acl* acl, int type);
int ovl_fileattr_get(dentry* d, fileattr* fa);
int ovl_fileattr_set(mnt_idmap* idmap, dentry* d, fileattr* fa);

// ---- lookup (namei.cpp) ----

dentry* ovl_lookup(inode* dir, dentry* d, unsigned int flags);
// Whether the name exists, not as a whiteout, below the upper layer.
bool ovl_lower_positive(dentry* d);
// Finds the data of a metacopy file in the data-only layers on first use.
int ovl_verify_lowerdata(dentry* d);

// ---- copy-up (copy_up.cpp) ----

int ovl_copy_up(dentry* d);
int ovl_copy_up_with_data(dentry* d);
int ovl_maybe_copy_up(dentry* d, int flags);
int ovl_copy_xattr(superblock* sb, const path* oldpath, dentry* newdentry);
// Mode, owner and times of stat on an upper object.
int ovl_set_attr(ovl_fs* ofs, dentry* upperdentry, const kstat* stat);
int ovl_set_origin(ovl_fs* ofs, dentry* lower, dentry* upper);

// The operation tables of overlay directories and regular files.
extern const inode_operations ovl_dir_inode_operations;
extern const file_operations ovl_dir_operations;
extern const file_operations ovl_file_operations;

// ---- file handles (export.cpp) ----

struct export_ops;
extern const export_ops ovl_export_operations;
extern const export_ops ovl_export_fid_operations;

// ---- superblock (super.cpp) ----

extern const dentry_operations ovl_dentry_operations;
int ovl_fill_super(superblock* sb, fs_context* fc);
int ovl_get_tree(fs_context* fc);
// Creates the inode cache and registers the type (at start-up).
int ovl_init();

// ---- merged directories and files (readdir.cpp, file.cpp) ----

// The cache of asynchronous requests on real files, made at start-up.
int ovl_aio_request_cache_init();
void ovl_aio_request_cache_destroy();
// Frees a directory inode's merged readdir cache.
void ovl_dir_cache_free(inode* ino);
// 0 when the merged directory shows only "." and "..": list then holds
// the upper whiteouts to remove; -ENOTEMPTY or another error.
int ovl_check_empty_dir(dentry* d, list_head* list);
void ovl_cleanup_whiteouts(ovl_fs* ofs, dentry* upper, list_head* list);
void ovl_cache_free_entries(list_head* list);

// ---- real objects in the upper layer (dir.cpp) ----

// What a new real object is: its mode (type and permissions), device
// number, link target, or the upper dentry to hard-link.
struct ovl_create_attr {
    umode_t mode;
    dev_t rdev;
    const char* link;
    dentry* hardlink;
};

// A negative dentry of a new temporary name ("#" and a hex counter) in the
// work directory, or an error (-EIO when the name exists).
dentry* ovl_lookup_temp(ovl_fs* ofs, dentry* workdir);
// Makes the object attr describes at newdentry (an error passed in is
// returned); the positive dentry or an error, newdentry released then.
dentry* ovl_create_real(ovl_fs* ofs, inode* dir, dentry* newdentry, const ovl_create_attr* attr);
// mkdir; a file system that leaves the dentry unhashed gets its real dentry
// looked up into *newdentry.
int ovl_mkdir_real(ovl_fs* ofs, inode* dir, dentry** newdentry, umode_t mode);
dentry* ovl_create_temp(ovl_fs* ofs, dentry* workdir, const ovl_create_attr* attr);
// rmdir or unlink; an error is logged.
int ovl_cleanup(ovl_fs* ofs, inode* dir, dentry* d);
int ovl_do_rename(ovl_fs* ofs, inode* olddir, dentry* olddentry, inode* newdir, dentry* newdentry,
                  unsigned int flags);
// Replaces d in dir by a whiteout made in the work directory.
int ovl_cleanup_and_whiteout(ovl_fs* ofs, inode* dir, dentry* d);

// ---- reading real directories (readdir.cpp) ----

// 1 when the real directory reports entry types, 0 when not, or an error.
int ovl_check_d_type_supported(const path* realpath);
// Removes a leftover of the work directory at the given depth; the caller
// holds dir's inode lock.
int ovl_workdir_cleanup(ovl_fs* ofs, inode* dir, vfsmount* mnt, dentry* d, int level);

// Removes stale and orphan entries of the index directory at mount.
int ovl_indexdir_cleanup(ovl_fs* ofs);

// ---- mount (super.cpp) ----

// A directory of this mount carries another overlay's in-use mark: -EBUSY
// with the index on, else a warning and 0.
int ovl_report_in_use(ovl_fs* ofs, const char* name);
// Whether the upper renames with RENAME_WHITEOUT (tried in the work
// directory), or an error.
int ovl_check_rename_whiteout(ovl_fs* ofs);
// The directory name under workbasedir, made afresh unless persist (then an
// existing one is kept); null when it could not be made (logged, the mount
// goes read-only), or an error pointer that fails the mount.
dentry* ovl_workdir_create(ovl_fs* ofs, const char* name, bool persist);

// Makes the work directory and probes the upper's features in it, falling
// back from what the upper lacks; the mount is read-only when ofs->workdir
// stays null. workpath is the "workdir" option's path. 0 or an error that
// fails the mount.
int ovl_make_workdir(ovl_fs* ofs, const path* workpath);

// ---- overlay xattrs and handles (xattrs.cpp) ----

enum ovl_xattr : u8 {
    OVL_XATTR_OPAQUE = 0,
    OVL_XATTR_REDIRECT = 1,
    OVL_XATTR_ORIGIN = 2,
    OVL_XATTR_IMPURE = 3,
    OVL_XATTR_NLINK = 4,
    OVL_XATTR_UPPER = 5,
    OVL_XATTR_UUID = 6,
    OVL_XATTR_METACOPY = 7,
    OVL_XATTR_PROTATTR = 8,
};
constexpr unsigned OVL_XATTR_COUNT = 9;

const char* ovl_xattr_name(const ovl_fs* ofs, ovl_xattr ox);
const char* ovl_xattr_prefix(const ovl_fs* ofs);

// Flags of an overlay file handle.
constexpr u8 OVL_FH_FLAG_BIG_ENDIAN = 1 << 0;
constexpr u8 OVL_FH_FLAG_ANY_ENDIAN = 1 << 1;
constexpr u8 OVL_FH_FLAG_PATH_UPPER = 1 << 2;
constexpr u8 OVL_FH_FLAG_ALL = OVL_FH_FLAG_BIG_ENDIAN | OVL_FH_FLAG_ANY_ENDIAN | OVL_FH_FLAG_PATH_UPPER;
constexpr u8 OVL_FH_VERSION = 0;
constexpr u8 OVL_FH_MAGIC = 0xfb;
constexpr unsigned OVL_FH_FID_MAX = 128;

// The stored form of an overlay file handle.
struct ovl_fb {
    u8 version;
    u8 magic;
    u8 len;    // 21 + fid length
    u8 flags;
    u8 type;   // the real file system's handle type
    u8 uuid[16];
    u8 fid[];  // the real file system's handle body
};
static_assert(sizeof(ovl_fb) == 21);

// An overlay file handle in memory: three filler bytes align the fid.
struct ovl_fh {
    u8 padding[3];
    ovl_fb fb;
};
static_assert(sizeof(ovl_fh) == 24);
constexpr unsigned OVL_FH_WIRE_OFFSET = 3;
constexpr unsigned OVL_FH_WIRE_MIN = sizeof(ovl_fb);
constexpr unsigned OVL_FH_MAX_SIZE = OVL_FH_WIRE_OFFSET + sizeof(ovl_fb) + OVL_FH_FID_MAX;

inline unsigned ovl_fh_len(const ovl_fh* fh) { return fh->fb.len; }

// The "metacopy" value.
struct ovl_metacopy {
    u8 version;
    u8 len;    // 4 + digest bytes
    u8 flags;
    u8 digest_algo;
    u8 digest[64];
};
constexpr unsigned OVL_METACOPY_MIN_SIZE = 4;
constexpr ovl_metacopy OVL_METACOPY_INIT = {0, OVL_METACOPY_MIN_SIZE, 0, 0, {}};

// 0 for a handle this system reads; -EINVAL corrupt; -ENODATA a format it
// does not read (treated as no handle).
int ovl_check_fb_len(const ovl_fb* fb, int fb_len);
// The handle in an attribute of an upper object: null when none, an error
// pointer, or an allocated handle.
ovl_fh* ovl_get_fh(ovl_fs* ofs, dentry* upperdentry, ovl_xattr ox);
// The overlay handle of a real inode (an upper one with is_upper), or an
// error pointer (-EIO when the file system gives no handle).
ovl_fh* ovl_encode_real_fh(ovl_fs* ofs, inode* realinode, bool is_upper);
// Encodes real and checks it against the handle d records; with set, stores
// it when none is recorded. 0, -ESTALE on a mismatch, or another error.
int ovl_verify_set_fh(ovl_fs* ofs, dentry* d, ovl_xattr ox, dentry* real, bool is_upper, bool set);
// The acceptance test of decoding: ctx is the layer mount.
int ovl_acceptable(void* ctx, dentry* d);
// The real dentry a handle names on a layer (referenced), null when it
// cannot be decoded there, or an error pointer.
dentry* ovl_decode_real_fh(ovl_fs* ofs, ovl_fh* fh, vfsmount* mnt, bool connected);
// The index name of an origin's handle.
int ovl_get_index_name(ovl_fs* ofs, dentry* origin, char** name, size_t* len);
// 0: the file system cannot decode handles (or the caller may not); -1: it
// has its own encoder; 1: it uses the default inode-number handle.
int ovl_can_decode_fh(superblock* sb);
// Loads or creates the overlay's persistent uuid into sb; false when it
// fell back to uuid=null.
bool ovl_init_uuid_xattr(superblock* sb, ovl_fs* ofs, const path* upperpath);
// 0 when the stored handle equals fh, -ESTALE when it differs, -ENODATA
// when none is stored.
int ovl_verify_fh(ovl_fs* ofs, dentry* d, ovl_xattr ox, const ovl_fh* fh);
// The lower-case hex text of a handle in an allocated, unterminated buffer.
int ovl_get_index_name_fh(const ovl_fh* fh, char** name, size_t* len);
bool ovl_path_check_origin_xattr(ovl_fs* ofs, const path* p);
// Marks an overlay directory (with its upper directory) as holding entries
// that are not pure upper.
int ovl_set_impure(dentry* d, dentry* upper);
bool ovl_path_check_dir_xattr(ovl_fs* ofs, const path* p, ovl_xattr ox);
// Sets an attribute of an upper object unless the upper refuses
// attributes; then xerr.
int ovl_check_setxattr(ovl_fs* ofs, dentry* upperdentry, ovl_xattr ox, const void* value, size_t size, int xerr);
// The validated redirect with `padding` spare bytes, null when none, or an
// error pointer.
char* ovl_get_redirect_xattr(ovl_fs* ofs, const path* p, int padding);
// 0 when not metadata-only, the record size when it is, or an error.
int ovl_check_metacopy_xattr(ovl_fs* ofs, const path* p, ovl_metacopy* data);
int ovl_set_metacopy_xattr(ovl_fs* ofs, dentry* d, const ovl_metacopy* metacopy);
// Data digests of metacopy files. No file system of this system keeps
// data-verity information, so a lower file never yields a digest:
// 0 when the mount does not need one, -EIO where "require" demands it.
int ovl_ensure_verity_loaded(const path* datapath);
int ovl_get_verity_digest(ovl_fs* ofs, const path* src, ovl_metacopy* metacopy);
int ovl_validate_verity(ovl_fs* ofs, const path* metapath, const path* datapath);
// The protection flags named by a "protattr" value over the given current
// flags (S_APPEND, S_IMMUTABLE); -EINVAL for a value that names others.
int ovl_protattr_flags(const char* value, size_t len, unsigned* flags);
// The overlay link count of an "nlink" value over the real link counts, or
// -EINVAL.
int ovl_parse_nlink(const char* value, size_t len, unsigned upper_nlink, unsigned lower_nlink, unsigned* nlink);

// ---- index entries and origins (index.cpp) ----

// The non-data lower layers are 1 to ovl_numlowerlayer.
inline u32 ovl_numlowerlayer(const ovl_fs* ofs) { return ofs->numlayer - ofs->numdatalayer - 1; }
// Finds the object a handle names in the non-data lower layers: stored in
// **stackp (allocated when *stackp is null), -ESTALE when none has it or
// its type differs from the upper's, or another error.
int ovl_check_origin_fh(ovl_fs* ofs, ovl_fh* fh, bool connected, dentry* upperdentry, ovl_lower_path** stackp);
// The index entry named by a handle (referenced), null when there is none,
// -ESTALE for a whiteout, -EIO for an entry the overlay cannot use.
dentry* ovl_get_index_fh(ovl_fs* ofs, ovl_fh* fh);
// The index entry of an origin (referenced), null when there is none or it
// stands for another copy of the object, or an error (-EIO for an entry
// that does not fit the origin; -ESTALE for a whiteout without verify).
dentry* ovl_lookup_index(ovl_fs* ofs, dentry* upper, dentry* origin, bool verify);
// The upper object of an index entry: the entry itself for a
// non-directory, else the directory its "upper" handle names.
dentry* ovl_index_upper(ovl_fs* ofs, dentry* index, bool connected);
// Checks one entry of the index directory: 0 when it is valid, -ENOENT
// for an orphan, -ESTALE for a stale entry, or another error.
int ovl_verify_index(ovl_fs* ofs, dentry* index);
// The overlay link count an index entry records, or fallback.
unsigned ovl_get_nlink(ovl_fs* ofs, dentry* lowerdentry, dentry* upperdentry, unsigned fallback);

}  // namespace orvek
