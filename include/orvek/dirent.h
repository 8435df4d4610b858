// Directory listing: the records the listing calls write to user memory
// (in the processor's byte order) and the iteration that fills them.
#pragma once

#include <cstddef>

#include <orvek/compiler.h>
#include <orvek/fs.h>
#include <orvek/types.h>

namespace orvek {

// getdents64: 19 header bytes, the name with its NUL, padded to 8 bytes.
struct orvek_dirent64 {
    u64 d_ino;
    s64 d_off;  // position of the entry after this one
    u16 d_reclen;
    u8 d_type;
    char d_name[];
};
static_assert(offsetof(orvek_dirent64, d_reclen) == 16 && offsetof(orvek_dirent64, d_name) == 19);

// getdents: 10 header bytes, the name with its NUL, then the type in the
// record's last byte, padded to 4 bytes.
struct orvek_dirent {
    u32 d_ino;
    u32 d_off;
    u16 d_reclen;
    char d_name[];
};
static_assert(offsetof(orvek_dirent, d_reclen) == 8 && offsetof(orvek_dirent, d_name) == 10);

// readdir: one entry per call.
struct old_orvek_dirent {
    u32 d_ino;
    u32 d_offset;
    u16 d_namlen;
    char d_name[];
};
static_assert(offsetof(old_orvek_dirent, d_namlen) == 8 && offsetof(old_orvek_dirent, d_name) == 10);

ORVEK_C_BEGIN
// Lists the directory from its position with ctx's actor, under the
// directory's lock held shared: the iterator's result, -ENOTDIR for a file
// without iterate_shared, -ENOENT for a removed directory, -EINTR when a
// fatal signal interrupts the wait for the lock.
int iterate_dir(file* f, dir_context* ctx);
// For iterators that need the directory's lock alone: called with it held
// shared, runs iter with it held exclusively and returns with it shared.
int wrap_directory_iterator(file* f, dir_context* ctx, int (*iter)(file* f, dir_context* ctx));
// A name a file system hands out: 0, or -EIO when empty, 4096 bytes or
// longer, or holding '/'.
int verify_dirent_name(const char* name, int len);
long ksys_getdents64(unsigned int fd, orvek_dirent64 __user* dirent, unsigned int count);
long ksys_getdents(unsigned int fd, orvek_dirent __user* dirent, unsigned int count);
long sys_getdents64(pt_regs* regs);
long sys_getdents(pt_regs* regs);
long sys_old_readdir(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek
