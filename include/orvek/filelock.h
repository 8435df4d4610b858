// File locks and leases as fcntl reaches them: the user's lock records and
// the commands that take, test and drop record locks and leases.
//
// TODO(interim): the fcntl entry points only, until file locks and leases
// exist.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct file;

// The lock record of fcntl (the board's big-endian layout).
struct flock {
    s16 l_type;    // F_RDLCK, F_WRLCK or F_UNLCK
    s16 l_whence;  // 0 start, 1 current position, 2 end
    s32 l_start;
    s32 l_len;
    s32 l_pid;
};
static_assert(sizeof(flock) == 16);

// The lock record of fcntl64.
struct flock64 {
    s16 l_type;
    s16 l_whence;
    s64 l_start;
    s64 l_len;
    s32 l_pid;
};
static_assert(sizeof(flock64) == 32);
static_assert(__builtin_offsetof(flock64, l_start) == 8);
static_assert(__builtin_offsetof(flock64, l_pid) == 24);

ORVEK_C_BEGIN
// F_GETLK and F_SETLK(W) with the fcntl record, and their fcntl64 forms
// (with the open-file-description commands): 0 or a negative error.
int fcntl_getlk(file* f, unsigned int cmd, flock* fl);
int fcntl_setlk(unsigned int fd, file* f, unsigned int cmd, flock* fl);
int fcntl_getlk64(file* f, unsigned int cmd, flock64* fl);
int fcntl_setlk64(unsigned int fd, file* f, unsigned int cmd, flock64* fl);
// F_SETLEASE (arg: the lease type) and F_GETLEASE (the type held, F_UNLCK
// when none).
int fcntl_setlease(unsigned int fd, file* f, int arg);
int fcntl_getlease(file* f);
ORVEK_C_END

}  // namespace orvek
