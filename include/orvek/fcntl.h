// Open flags of files and descriptors and the fcntl commands (the board's
// numbering).
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

// The host C library defines macros of these names; they are hidden here and
// restored at the end, so tests may include both.
#pragma push_macro("O_ACCMODE")
#undef O_ACCMODE
#pragma push_macro("O_RDONLY")
#undef O_RDONLY
#pragma push_macro("O_WRONLY")
#undef O_WRONLY
#pragma push_macro("O_RDWR")
#undef O_RDWR
#pragma push_macro("O_NONBLOCK")
#undef O_NONBLOCK
#pragma push_macro("O_CLOEXEC")
#undef O_CLOEXEC
#pragma push_macro("O_CREAT")
#undef O_CREAT
#pragma push_macro("O_EXCL")
#undef O_EXCL
#pragma push_macro("O_TRUNC")
#undef O_TRUNC
#pragma push_macro("O_APPEND")
#undef O_APPEND
#pragma push_macro("O_NOATIME")
#undef O_NOATIME
#pragma push_macro("O_NOCTTY")
#undef O_NOCTTY
#pragma push_macro("O_DIRECTORY")
#undef O_DIRECTORY
#pragma push_macro("O_NOFOLLOW")
#undef O_NOFOLLOW
#pragma push_macro("O_LARGEFILE")
#undef O_LARGEFILE
#pragma push_macro("O_PATH")
#undef O_PATH
#pragma push_macro("__O_TMPFILE")
#undef __O_TMPFILE
#pragma push_macro("O_TMPFILE")
#undef O_TMPFILE
#pragma push_macro("O_DSYNC")
#undef O_DSYNC
#pragma push_macro("FASYNC")
#undef FASYNC
#pragma push_macro("O_DIRECT")
#undef O_DIRECT
#pragma push_macro("__O_SYNC")
#undef __O_SYNC
#pragma push_macro("O_SYNC")
#undef O_SYNC
#pragma push_macro("F_DUPFD")
#undef F_DUPFD
#pragma push_macro("F_GETFD")
#undef F_GETFD
#pragma push_macro("F_SETFD")
#undef F_SETFD
#pragma push_macro("F_GETFL")
#undef F_GETFL
#pragma push_macro("F_SETFL")
#undef F_SETFL
#pragma push_macro("F_GETLK")
#undef F_GETLK
#pragma push_macro("F_SETLK")
#undef F_SETLK
#pragma push_macro("F_SETLKW")
#undef F_SETLKW
#pragma push_macro("F_SETOWN")
#undef F_SETOWN
#pragma push_macro("F_GETOWN")
#undef F_GETOWN
#pragma push_macro("F_SETSIG")
#undef F_SETSIG
#pragma push_macro("F_GETSIG")
#undef F_GETSIG
#pragma push_macro("F_GETLK64")
#undef F_GETLK64
#pragma push_macro("F_SETLK64")
#undef F_SETLK64
#pragma push_macro("F_SETLKW64")
#undef F_SETLKW64
#pragma push_macro("F_SETOWN_EX")
#undef F_SETOWN_EX
#pragma push_macro("F_GETOWN_EX")
#undef F_GETOWN_EX
#pragma push_macro("F_OFD_GETLK")
#undef F_OFD_GETLK
#pragma push_macro("F_OFD_SETLK")
#undef F_OFD_SETLK
#pragma push_macro("F_OFD_SETLKW")
#undef F_OFD_SETLKW
#pragma push_macro("F_SETLEASE")
#undef F_SETLEASE
#pragma push_macro("F_GETLEASE")
#undef F_GETLEASE
#pragma push_macro("F_NOTIFY")
#undef F_NOTIFY
#pragma push_macro("F_DUPFD_CLOEXEC")
#undef F_DUPFD_CLOEXEC
#pragma push_macro("F_SETPIPE_SZ")
#undef F_SETPIPE_SZ
#pragma push_macro("F_GETPIPE_SZ")
#undef F_GETPIPE_SZ
#pragma push_macro("F_GET_RW_HINT")
#undef F_GET_RW_HINT
#pragma push_macro("F_SET_RW_HINT")
#undef F_SET_RW_HINT
#pragma push_macro("FD_CLOEXEC")
#undef FD_CLOEXEC
#pragma push_macro("F_OWNER_TID")
#undef F_OWNER_TID
#pragma push_macro("F_OWNER_PID")
#undef F_OWNER_PID
#pragma push_macro("F_OWNER_PGRP")
#undef F_OWNER_PGRP
#pragma push_macro("F_RDLCK")
#undef F_RDLCK
#pragma push_macro("F_WRLCK")
#undef F_WRLCK
#pragma push_macro("F_UNLCK")
#undef F_UNLCK

namespace orvek {

// Defines the open flags and fcntl command numbers that user programs pass in, as typed constants
// inside the namespace instead of macros. Open flags are bits combined in one word, while fcntl
// commands are plain numbers of which a call carries one. The values are part of the system call
// interface, so renumbering one breaks programs already built against it. A new constant whose
// name the host C library also defines as a macro needs its own push and undef above and a pop
// below. The two entry points at the end take their arguments from the saved registers.
constexpr unsigned O_ACCMODE = 0x3;
// The access mode is a two-bit number, not a set of bits. Read-only is 0, so testing flags &
// O_RDONLY is never true; mask with O_ACCMODE and compare instead. For example 0x802 & 0x3 is 2,
// which is O_RDWR with O_NONBLOCK beside it.
constexpr unsigned O_RDONLY = 0x0;
constexpr unsigned O_WRONLY = 0x1;
constexpr unsigned O_RDWR = 0x2;
constexpr unsigned O_NONBLOCK = 0x800;
// Belongs to the descriptor, not to the open file: alloc_fd takes it to mark the new number
// close-on-exec. It is a different value from FD_CLOEXEC, which is 1, so the two can't be swapped.
constexpr unsigned O_CLOEXEC = 0x80000;
constexpr unsigned O_CREAT = 0x40;
// Has a defined meaning together with O_CREAT: the open then fails if the name already exists.
constexpr unsigned O_EXCL = 0x80;
constexpr unsigned O_TRUNC = 0x200;
constexpr unsigned O_APPEND = 0x400;
constexpr unsigned O_NOATIME = 0x40000;
constexpr unsigned O_NOCTTY = 0x100;
constexpr unsigned O_DIRECTORY = 0x4000;
constexpr unsigned O_NOFOLLOW = 0x8000;
constexpr unsigned O_LARGEFILE = 0x10000;
// A file that only names a location: no data access, no open operation.
constexpr unsigned O_PATH = 0x200000;
// An unnamed regular file in the directory named; O_TMPFILE as user space
// asks for it also carries O_DIRECTORY.
constexpr unsigned __O_TMPFILE = 0x400000;
// The value is 0x400000 | 0x4000 = 0x404000. Test it by comparing the masked flags with the whole
// value, since a plain O_DIRECTORY open also gives a non-zero result for flags & O_TMPFILE.
constexpr unsigned O_TMPFILE = __O_TMPFILE | O_DIRECTORY;
constexpr unsigned O_DSYNC = 0x1000;
// Mirrors whether the file is on a notification list: fasync_helper sets and clears it along with
// the list entry. It lies outside SETFL_MASK, because changing the bit alone would leave the list
// out of step.
constexpr unsigned FASYNC = 0x2000;
constexpr unsigned O_DIRECT = 0x20000;
constexpr unsigned __O_SYNC = 0x100000;
// The value is 0x100000 | 0x1000 = 0x101000, so a test for O_DSYNC also catches O_SYNC files. Only
// __O_SYNC tells full sync from data sync.
constexpr unsigned O_SYNC = __O_SYNC | O_DSYNC;

// fcntl commands (the seal commands are in <orvek/memfd.h>).
constexpr unsigned F_DUPFD = 0;
constexpr unsigned F_GETFD = 1;
constexpr unsigned F_SETFD = 2;
constexpr unsigned F_GETFL = 3;
// Bits outside SETFL_MASK can't be changed this way. The mask is 0x400 | 0x800 | 0x20000 | 0x40000
// = 0x60c00, so of a requested 0x801 only O_NONBLOCK (0x800) counts and the access mode stays.
constexpr unsigned F_SETFL = 4;
constexpr unsigned F_GETLK = 5;
constexpr unsigned F_SETLK = 6;
// The waiting form of F_SETLK: it sleeps until a conflicting lock goes away, where F_SETLK fails
// at once.
constexpr unsigned F_SETLKW = 7;
// The sign of the argument picks the kind of owner: 5 names process 5, -5 names process group 5,
// and 0 clears the owner.
constexpr unsigned F_SETOWN = 8;
constexpr unsigned F_GETOWN = 9;
// Signal 0 restores the default, plain SIGIO.
constexpr unsigned F_SETSIG = 10;
constexpr unsigned F_GETSIG = 11;
constexpr unsigned F_GETLK64 = 12;
constexpr unsigned F_SETLK64 = 13;
constexpr unsigned F_SETLKW64 = 14;
constexpr unsigned F_SETOWN_EX = 15;
constexpr unsigned F_GETOWN_EX = 16;
// These locks belong to the open file description rather than to the process, so descriptors made
// by dup or fork share them.
constexpr unsigned F_OFD_GETLK = 36;
constexpr unsigned F_OFD_SETLK = 37;
constexpr unsigned F_OFD_SETLKW = 38;
constexpr unsigned F_SETLEASE = 1024;
constexpr unsigned F_GETLEASE = 1025;
constexpr unsigned F_NOTIFY = 1026;
// Like F_DUPFD, but the new descriptor starts out close-on-exec, which leaves no gap between the
// duplication and a separate F_SETFD.
constexpr unsigned F_DUPFD_CLOEXEC = 1030;
constexpr unsigned F_SETPIPE_SZ = 1031;
constexpr unsigned F_GETPIPE_SZ = 1032;
constexpr unsigned F_GET_RW_HINT = 1035;
constexpr unsigned F_SET_RW_HINT = 1036;

// The descriptor flag of F_GETFD and F_SETFD.
constexpr unsigned FD_CLOEXEC = 1;

// Owner kinds of F_SETOWN_EX and F_GETOWN_EX (the pid types 0, 1 and 2).
constexpr int F_OWNER_TID = 0;
constexpr int F_OWNER_PID = 1;
constexpr int F_OWNER_PGRP = 2;

// The record of F_SETOWN_EX and F_GETOWN_EX.
struct f_owner_ex {
    // One of the F_OWNER_ values, which match pid_type and so must keep their numbers.
    int type;
    // Stays positive for a group as well, because type already tells the kind: group 5 is 5 here,
    // not -5 as with F_SETOWN.
    int pid;
};
// User space shares this layout of two 4-byte ints, so a new or wider field would break callers.
static_assert(sizeof(f_owner_ex) == 8);

// Lock and lease types.
constexpr int F_RDLCK = 0;
// The read type is 0, so a zero-filled lock record asks for a read lock, not for an unlock.
constexpr int F_WRLCK = 1;
constexpr int F_UNLCK = 2;

// Write-life hints of F_SET_RW_HINT: 0 (not set) to 5 (extreme).
constexpr u64 RWH_WRITE_LIFE_EXTREME = 5;

// The file-status flags F_SETFL may change.
constexpr unsigned SETFL_MASK = O_APPEND | O_NONBLOCK | O_DIRECT | O_NOATIME;

struct pt_regs;

ORVEK_C_BEGIN
// fcntl 55 and fcntl64 204 (which also takes the 64-bit lock records).
long sys_fcntl(pt_regs* regs);
long sys_fcntl64(pt_regs* regs);
ORVEK_C_END

}  // namespace orvek

#pragma pop_macro("O_ACCMODE")
#pragma pop_macro("O_RDONLY")
#pragma pop_macro("O_WRONLY")
#pragma pop_macro("O_RDWR")
#pragma pop_macro("O_NONBLOCK")
#pragma pop_macro("O_CLOEXEC")
#pragma pop_macro("O_CREAT")
#pragma pop_macro("O_EXCL")
#pragma pop_macro("O_TRUNC")
#pragma pop_macro("O_APPEND")
#pragma pop_macro("O_NOATIME")
#pragma pop_macro("O_NOCTTY")
#pragma pop_macro("O_DIRECTORY")
#pragma pop_macro("O_NOFOLLOW")
#pragma pop_macro("O_LARGEFILE")
#pragma pop_macro("O_PATH")
#pragma pop_macro("__O_TMPFILE")
#pragma pop_macro("O_TMPFILE")
#pragma pop_macro("O_DSYNC")
#pragma pop_macro("FASYNC")
#pragma pop_macro("O_DIRECT")
#pragma pop_macro("__O_SYNC")
#pragma pop_macro("O_SYNC")
#pragma pop_macro("F_DUPFD")
#pragma pop_macro("F_GETFD")
#pragma pop_macro("F_SETFD")
#pragma pop_macro("F_GETFL")
#pragma pop_macro("F_SETFL")
#pragma pop_macro("F_GETLK")
#pragma pop_macro("F_SETLK")
#pragma pop_macro("F_SETLKW")
#pragma pop_macro("F_SETOWN")
#pragma pop_macro("F_GETOWN")
#pragma pop_macro("F_SETSIG")
#pragma pop_macro("F_GETSIG")
#pragma pop_macro("F_GETLK64")
#pragma pop_macro("F_SETLK64")
#pragma pop_macro("F_SETLKW64")
#pragma pop_macro("F_SETOWN_EX")
#pragma pop_macro("F_GETOWN_EX")
#pragma pop_macro("F_OFD_GETLK")
#pragma pop_macro("F_OFD_SETLK")
#pragma pop_macro("F_OFD_SETLKW")
#pragma pop_macro("F_SETLEASE")
#pragma pop_macro("F_GETLEASE")
#pragma pop_macro("F_NOTIFY")
#pragma pop_macro("F_DUPFD_CLOEXEC")
#pragma pop_macro("F_SETPIPE_SZ")
#pragma pop_macro("F_GETPIPE_SZ")
#pragma pop_macro("F_GET_RW_HINT")
#pragma pop_macro("F_SET_RW_HINT")
#pragma pop_macro("FD_CLOEXEC")
#pragma pop_macro("F_OWNER_TID")
#pragma pop_macro("F_OWNER_PID")
#pragma pop_macro("F_OWNER_PGRP")
#pragma pop_macro("F_RDLCK")
#pragma pop_macro("F_WRLCK")
#pragma pop_macro("F_UNLCK")
