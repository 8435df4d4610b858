// Open flags of files and descriptors (the board's numbering).
#pragma once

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
#pragma push_macro("O_PATH")
#undef O_PATH
#pragma push_macro("__O_TMPFILE")
#undef __O_TMPFILE
#pragma push_macro("O_TMPFILE")
#undef O_TMPFILE
#pragma push_macro("O_LARGEFILE")
#undef O_LARGEFILE
#pragma push_macro("O_DIRECT")
#undef O_DIRECT
#pragma push_macro("O_DSYNC")
#undef O_DSYNC

namespace orvek {

constexpr unsigned O_ACCMODE = 0x3;
constexpr unsigned O_RDONLY = 0x0;
constexpr unsigned O_WRONLY = 0x1;
constexpr unsigned O_RDWR = 0x2;
constexpr unsigned O_NONBLOCK = 0x800;
constexpr unsigned O_CLOEXEC = 0x80000;
constexpr unsigned O_CREAT = 0x40;
constexpr unsigned O_EXCL = 0x80;
constexpr unsigned O_TRUNC = 0x200;
constexpr unsigned O_APPEND = 0x400;
constexpr unsigned O_NOATIME = 0x40000;
constexpr unsigned O_NOCTTY = 0x100;
constexpr unsigned O_DIRECTORY = 0x4000;
constexpr unsigned O_NOFOLLOW = 0x8000;
// A file that only names a location: no data access, no open operation.
constexpr unsigned O_PATH = 0x200000;
// An unnamed regular file in the directory named; O_TMPFILE as user space
// asks for it also carries O_DIRECTORY.
constexpr unsigned __O_TMPFILE = 0x400000;
constexpr unsigned O_TMPFILE = __O_TMPFILE | O_DIRECTORY;
// Files larger than 0x7fffffff bytes may be opened and written past that size.
constexpr unsigned O_LARGEFILE = 0x10000;
constexpr unsigned O_DIRECT = 0x20000;
constexpr unsigned O_DSYNC = 0x1000;
constexpr unsigned __O_SYNC = 0x100000;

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
#pragma pop_macro("O_PATH")
#pragma pop_macro("__O_TMPFILE")
#pragma pop_macro("O_TMPFILE")
#pragma pop_macro("O_LARGEFILE")
#pragma pop_macro("O_DIRECT")
#pragma pop_macro("O_DSYNC")
