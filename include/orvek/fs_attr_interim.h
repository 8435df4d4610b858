// TODO(interim): the attribute-change request and the two calls a setattr
// operation makes, until attribute changes exist.
#pragma once

#include <orvek/compiler.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/time.h>
#include <orvek/types.h>

namespace orvek {

// Describes one attribute change as a mask plus values, handed with the mount's idmap to a
// preparing call that can fail and a copying call that cannot report failure.
struct dentry;
struct file;
struct inode;

struct iattr {
    u32 ia_valid;  // ATTR_*
    umode_t ia_mode;
    // Owner and group are typed as ids seen through the mount, so they need the idmap before they
    // can be compared with or stored as inode ids.
    vfsuid_t ia_vfsuid;
    vfsgid_t ia_vfsgid;
    loff_t ia_size;
    timespec64 ia_atime;
    timespec64 ia_mtime;
    timespec64 ia_ctime;
    file* ia_file;
};

// Each flag is a separate bit, so requests combine by OR: mode plus size is 0x1 | 0x8 = 0x9. The
// highest, 0x20000, does not fit in 16 bits.
constexpr u32 ATTR_MODE = 0x1;
constexpr u32 ATTR_UID = 0x2;
constexpr u32 ATTR_GID = 0x4;
constexpr u32 ATTR_SIZE = 0x8;
constexpr u32 ATTR_ATIME = 0x10;
constexpr u32 ATTR_MTIME = 0x20;
constexpr u32 ATTR_CTIME = 0x40;
constexpr u32 ATTR_ATIME_SET = 0x80;
constexpr u32 ATTR_MTIME_SET = 0x100;
constexpr u32 ATTR_FORCE = 0x200;
constexpr u32 ATTR_KILL_SUID = 0x800;
constexpr u32 ATTR_KILL_SGID = 0x1000;
constexpr u32 ATTR_FILE = 0x2000;
constexpr u32 ATTR_TIMES_SET = 0x10000;
constexpr u32 ATTR_TOUCH = 0x20000;

ORVEK_C_BEGIN
int setattr_prepare(mnt_idmap* idmap, dentry* d, iattr* attr);
// Returns nothing and takes the request as const, so whatever may fail or adjust the request has
// to happen before this call.
void setattr_copy(mnt_idmap* idmap, inode* ino, const iattr* attr);
ORVEK_C_END

}  // namespace orvek
