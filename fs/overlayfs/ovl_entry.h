// The per-mount record of an overlay, its layer table and its file-system
// slots, and the option values every overlay operation reads.
//
// The record is allocated zeroed by the option parser when a mount context
// is made, filled by the mount, handed to the superblock as its private data
// and freed with everything it references by ovl_free_fs.
#pragma once

#include <orvek/atomic.h>
#include <orvek/errseq.h>
#include <orvek/fs.h>
#include <orvek/kernel.h>
#include <orvek/mutex.h>
#include <orvek/path.h>
#include <orvek/types.h>

namespace orvek {

struct cred;
struct dentry;
struct inode;
struct superblock;
struct vfsmount;

constexpr int OVL_REDIRECT_OFF = 0;
constexpr int OVL_REDIRECT_FOLLOW = 1;    // followed, never created
constexpr int OVL_REDIRECT_NOFOLLOW = 2;  // neither followed nor created
constexpr int OVL_REDIRECT_ON = 3;        // directory renames store redirects

constexpr int OVL_VERITY_OFF = 0;
constexpr int OVL_VERITY_ON = 1;
constexpr int OVL_VERITY_REQUIRE = 2;

constexpr int OVL_UUID_OFF = 0;   // no uuid in handles
constexpr int OVL_UUID_NULL = 1;  // null overlay fsid and uuid
constexpr int OVL_UUID_AUTO = 2;
constexpr int OVL_UUID_ON = 3;    // persistent per-overlay uuid

constexpr int OVL_XINO_OFF = 0;
constexpr int OVL_XINO_AUTO = 1;
constexpr int OVL_XINO_ON = 2;

// The option values. Strings are owned.
struct ovl_config {
    char* upperdir;    // as written; null without upper layer
    char* workdir;     // as written
    char** lowerdirs;  // slot 0: the whole "lowerdir" value or null; 1..: one per lower layer
    bool default_permissions;
    int redirect_mode;  // OVL_REDIRECT_*; never OFF after parsing
    int verity_mode;    // OVL_VERITY_*
    bool index;
    int uuid;           // OVL_UUID_*
    bool nfs_export;
    int xino;           // OVL_XINO_*
    bool metacopy;
    bool userxattr;     // "user.overlay." instead of "trusted.overlay."
    bool ovl_volatile;  // never sync the upper layer
};

// One distinct underlying file system.
struct ovl_layer_fs {
    superblock* sb;   // null for slot 0 without upper layer and for the data-only slot
    dev_t pseudo_dev;  // st_dev of objects from this file system
    bool bad_uuid;     // its uuid cannot identify it: origins are not decoded on it
    bool is_lower;     // at least one lower layer lives on it
};

// One layer; slot 0 is the upper layer.
struct ovl_layer {
    vfsmount* mnt;     // private clone; the overlay reaches the layer only through it
    inode* trap;       // trap inode of the layer root
    ovl_layer_fs* fs;
    int idx;           // upper 0, lower layers 1, 2, ...
    int fsid;          // index of the file-system slot (upper 0)
};

// A real object of a lower layer.
struct ovl_lower_path {
    const ovl_layer* layer;
    struct dentry* dentry;
};

struct ovl_fs {
    u32 numlayer;      // used entries of layers; starts at 1
    u32 numfs;         // used file-system slots; slot 0 counts even without upper
    u32 numdatalayer;  // data-only lower layers, always the last ones
    ovl_layer* layers;    // numlayer entries (capacity lower count + 1)
    ovl_layer_fs* fs;     // capacity lower count + 2; slot numfs serves all data-only layers
    dentry* workbasedir;  // the "workdir" option's dentry (referenced)
    dentry* workdir;      // "work" or the index directory; null: read-only mount
    dentry* indexdir;
    int namelen;          // longest name any layer's statfs reports
    ovl_config config;
    const cred* creator_cred;  // every access to a real layer runs under these
    bool tmpfile;   // unnamed temporary files work on the upper layer
    bool noxattr;   // overlay xattrs cannot be set on the upper layer
    bool nofh;      // some layer cannot decode file handles
    bool upperdir_locked;  // this mount holds the in-use mark of the upper root
    bool workdir_locked;   // ... and of workbasedir
    inode* workbasedir_trap;
    inode* workdir_trap;
    inode* indexdir_trap;
    int xino_mode;    // 0: all layers on one file system; -1: not
    atomic_t last_ino;  // non-persistent inode numbers; starts at 1
    dentry* whiteout;   // the work directory's shared whiteout
    bool no_shared_whiteout;
    errseq_t errseq;    // the upper's writeback error sequence at a volatile mount
};

// The lower stack of an overlay object: top-most lower layer first. For a
// regular file whose data lives in a data-only layer the last element is
// the data, possibly still empty until its first use.
struct ovl_entry {
    u32 numlower;
    ovl_lower_path lowerstack[];
};

struct ovl_dir_cache;

// Bits of ovl_inode::flags.
constexpr unsigned OVL_I_IMPURE = 0;     // an upper directory that may hold entries that are not pure upper
constexpr unsigned OVL_I_WHITEOUTS = 1;  // a directory that may hold whiteouts: read merged
constexpr unsigned OVL_I_INDEX = 2;      // the object has an index entry
constexpr unsigned OVL_I_UPPERDATA = 3;  // the upper holds the data, not only the metadata
constexpr unsigned OVL_I_CONST_INO = 4;  // hashed by the lower inode: its number survives copy-up
constexpr unsigned OVL_I_HAS_DIGEST = 5;
constexpr unsigned OVL_I_VERIFIED_DIGEST = 6;

// Bits of an overlay dentry's private word.
constexpr unsigned OVL_D_UPPER_ALIAS = 0;  // this name has its own upper alias
constexpr unsigned OVL_D_OPAQUE = 1;       // an opaque upper directory, or on a negative dentry a whiteout
constexpr unsigned OVL_D_CONNECTED = 2;    // known to connect to the overlay root

// The overlay inode around the VFS inode.
struct ovl_inode {
    union {
        ovl_dir_cache* cache;            // directories: the merged readdir cache
        const char* lowerdata_redirect;  // regular files: where the data lives in a data-only layer
    };
    const char* redirect;
    u64 version;  // change counter of a directory
    unsigned long flags;
    struct inode vfs_inode;
    dentry* __upperdentry;  // set once, never changed
    ovl_entry* oe;
    struct mutex lock;  // copy-up, link counts, the lazy data lookup
};

inline ovl_inode* OVL_I(inode* ino) { return container_of(ino, ovl_inode, vfs_inode); }

}  // namespace orvek
