// The configuration of a mount or reconfiguration in progress.
//
// TODO(interim): only the fields the superblock search and the mount
// constructors read, with messages going to the kernel log under the
// context's prefix, until the context, its operations and the parameter
// parser exist.
#pragma once

#include <orvek/compiler.h>
#include <orvek/printk.h>
#include <orvek/types.h>

namespace orvek {

struct fs_type;
struct dentry;
struct user_namespace;
struct cred;
struct fs_context;

struct fs_context_operations {
    int (*get_tree)(fs_context* fc);
};

struct fs_context {
    const fs_context_operations* ops;
    struct fs_type* fs_type;
    void* fs_private;
    void* sget_key;         // what sget_dev and the device tests compare
    dentry* root;           // the root, once get_tree has run
    user_namespace* user_ns;  // the namespace that owns a new superblock
    const char* source;
    const char* log_prefix;   // before every message: the type's name
    void* s_fs_info;          // proposed for a new superblock
    unsigned int sb_flags;
    unsigned int sb_flags_mask;
    unsigned int s_iflags;    // OR'ed into a new superblock's
    bool global;              // the superblock belongs to the initial namespace
    bool exclusive;           // a matching superblock may not be reused
};

// Messages of a context: e (error), w (warning), i (information).
#define errorfc(fc, fmt, ...) printk(KERN_ERR "%s: " fmt "\n", (fc)->log_prefix ? (fc)->log_prefix : "", ##__VA_ARGS__)
#define warnfc(fc, fmt, ...) printk(KERN_WARNING "%s: " fmt "\n", (fc)->log_prefix ? (fc)->log_prefix : "", ##__VA_ARGS__)

}  // namespace orvek
