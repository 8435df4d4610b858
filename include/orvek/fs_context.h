// The configuration of a mount, submount or reconfiguration in progress:
// the chosen type, the parameters given so far, the requester's
// credentials and namespaces, and finally the root of the mounted tree.
#pragma once

#include <orvek/compiler.h>
#include <orvek/mutex.h>
#include <orvek/refcount.h>
#include <orvek/types.h>

namespace orvek {

struct fs_type;
struct dentry;
struct user_namespace;
struct cred;
struct net;
struct file;
struct filename;
struct path;
struct fs_context;
struct fs_parameter;
struct fc_log;
struct superblock;

enum fs_context_purpose : u8 {
    FS_CONTEXT_FOR_MOUNT = 0,
    FS_CONTEXT_FOR_SUBMOUNT = 1,
    FS_CONTEXT_FOR_RECONFIGURE = 2,
};

enum fs_context_phase : u8 {
    FS_CONTEXT_CREATE_PARAMS = 0,
    FS_CONTEXT_CREATING = 1,
    FS_CONTEXT_AWAITING_MOUNT = 2,
    FS_CONTEXT_AWAITING_RECONF = 3,
    FS_CONTEXT_RECONF_PARAMS = 4,
    FS_CONTEXT_RECONFIGURING = 5,
    FS_CONTEXT_FAILED = 6,
};

enum fs_value_type : u8 {
    fs_value_is_undefined = 0,
    fs_value_is_flag = 1,
    fs_value_is_string = 2,
    fs_value_is_blob = 3,
    fs_value_is_filename = 4,
    fs_value_is_file = 5,
};

// One parameter in transit.
struct fs_parameter {
    const char* key;
    fs_value_type type;
    union {
        char* string;
        void* blob;
        filename* name;
        struct file* file;
    };
    u32 size;   // length of a string or blob, or of the file name
    int dirfd;  // directory of a file name, or the number of a file
};

struct fs_context_operations {
    void (*free)(fs_context* fc);
    int (*dup)(fs_context* fc, fs_context* src_fc);
    int (*parse_param)(fs_context* fc, fs_parameter* param);  // -ENOPARAM: not the file system's
    int (*parse_monolithic)(fs_context* fc, void* data);
    int (*get_tree)(fs_context* fc);  // must set fc->root
    int (*reconfigure)(fs_context* fc);
};

// A ring of the last eight messages, shared between a context and its
// context file. head and tail count up mod 256; the slot is the count mod 8.
struct fc_log {
    refcount_t usage;
    u8 head;
    u8 tail;
    u8 need_free;  // one bit per slot: the message was allocated
    struct module* owner;
    char* buffer[8];
};

// Where a context's messages go: prefix, then the ring when there is one.
struct p_log {
    const char* prefix;
    fc_log* log;
};

struct fs_context {
    const fs_context_operations* ops;
    mutex uapi_mutex;       // serialises user-space access through the context file
    struct fs_type* fs_type;  // holds a reference on the type's module
    void* fs_private;
    void* sget_key;         // what sget_dev and the device tests compare
    dentry* root;           // the root, once get_tree has run
    user_namespace* user_ns;  // the namespace that owns a new superblock
    struct net* net_ns;
    const struct cred* cred;
    p_log log;
    const char* source;
    void* s_fs_info;          // proposed for a new superblock
    unsigned int sb_flags;
    unsigned int sb_flags_mask;  // the flags set or cleared explicitly
    unsigned int s_iflags;    // OR'ed into a new superblock's
    fs_context_purpose purpose : 8;
    fs_context_phase phase : 8;
    bool need_free : 1;       // the free operation runs on release
    bool global : 1;          // the superblock belongs to the initial namespace
    bool oldapi : 1;          // made by the classic mount system call
    bool exclusive : 1;       // a matching superblock may not be reused
};

ORVEK_C_BEGIN
fs_context* fs_context_for_mount(fs_type* type, unsigned int sb_flags);
fs_context* fs_context_for_reconfigure(dentry* dentry, unsigned int sb_flags, unsigned int sb_flags_mask);
fs_context* fs_context_for_submount(fs_type* type, dentry* reference);
fs_context* vfs_dup_fs_context(fs_context* src);
void put_fs_context(fs_context* fc);
void fc_drop_locked(fs_context* fc);
void vfs_clean_context(fs_context* fc);
int finish_clean_context(fs_context* fc);

int vfs_parse_fs_param(fs_context* fc, fs_parameter* param);
int vfs_parse_fs_string(fs_context* fc, const char* key, const char* value, size_t v_size);
int vfs_parse_fs_param_source(fs_context* fc, fs_parameter* param);
int vfs_parse_monolithic_sep(fs_context* fc, void* data, char* (*sep)(char**));
int generic_parse_monolithic(fs_context* fc, void* data);
int parse_monolithic_mount_data(fs_context* fc, void* data);

// The message sink: level 'e' error, 'w' warning, anything else information.
void logfc(fc_log* log, const char* prefix, char level, const char* fmt, ...) __printf(4, 5);

// get_tree steps: a new anonymous superblock per mount, one per type, one
// per key, one per block device. Each leaves a reference on the root in the
// context, the superblock write-locked; 0 or a negative error.
int get_tree_nodev(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc));
int get_tree_single(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc));
int get_tree_keyed(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc), void* key);
// Opens the superblock's device (s_dev) with the superblock as its holder
// and fills the superblock's device fields: 0 or an error (logged to fc when
// given).
int setup_bdev_super(superblock* sb, int sb_flags, fs_context* fc);
// The holder operations of superblocks on their devices.
extern const struct blk_holder_ops fs_holder_ops;
int get_tree_bdev(fs_context* fc, int (*fill_super)(superblock* sb, fs_context* fc));
// The legacy equivalents: the root (referenced) or an error pointer.
dentry* mount_nodev(fs_type* type, int flags, void* data, int (*fill_super)(superblock*, void*, int));
dentry* mount_single(fs_type* type, int flags, void* data, int (*fill_super)(superblock*, void*, int));
dentry* mount_bdev(fs_type* type, int flags, const char* dev_name, void* data,
                   int (*fill_super)(superblock*, void*, int));
// Whether the caller may mount this context: CAP_SYS_ADMIN in the initial
// user namespace, or in the context's for types with FS_USERNS_MOUNT.
bool mount_capable(fs_context* fc);
ORVEK_C_END

// The size of the option text the legacy adapter collects.
constexpr size_t LEGACY_DATA_SIZE = 4096;

#define __logfc(fc, l, fmt, ...) ::orvek::logfc((fc)->log.log, nullptr, l, fmt, ##__VA_ARGS__)
#define __plog(p, l, fmt, ...) ::orvek::logfc((p)->log, (p)->prefix, l, fmt, ##__VA_ARGS__)

#define infof(fc, fmt, ...) __logfc(fc, 'i', fmt, ##__VA_ARGS__)
#define info_plog(p, fmt, ...) __plog(p, 'i', fmt, ##__VA_ARGS__)
#define infofc(fc, fmt, ...) __plog((&(fc)->log), 'i', fmt, ##__VA_ARGS__)
#define warnf(fc, fmt, ...) __logfc(fc, 'w', fmt, ##__VA_ARGS__)
#define warn_plog(p, fmt, ...) __plog(p, 'w', fmt, ##__VA_ARGS__)
#define warnfc(fc, fmt, ...) __plog((&(fc)->log), 'w', fmt, ##__VA_ARGS__)
#define errorf(fc, fmt, ...) __logfc(fc, 'e', fmt, ##__VA_ARGS__)
#define error_plog(p, fmt, ...) __plog(p, 'e', fmt, ##__VA_ARGS__)
#define errorfc(fc, fmt, ...) __plog((&(fc)->log), 'e', fmt, ##__VA_ARGS__)
#define invalf(fc, fmt, ...) (errorf(fc, fmt, ##__VA_ARGS__), -EINVAL)
#define inval_plog(p, fmt, ...) (error_plog(p, fmt, ##__VA_ARGS__), -EINVAL)
#define invalfc(fc, fmt, ...) (errorfc(fc, fmt, ##__VA_ARGS__), -EINVAL)

}  // namespace orvek
