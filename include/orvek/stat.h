// File types and permission bits of an inode's mode.
//
// The host C library defines macros of the same names; they are hidden while
// the constants are declared and restored afterwards, so a test may include
// this header and the standard library in any order (the values are equal).
#pragma once

#include <orvek/types.h>

namespace orvek {
#pragma push_macro("S_IFMT")
#undef S_IFMT
#pragma push_macro("S_IFSOCK")
#undef S_IFSOCK
#pragma push_macro("S_IFLNK")
#undef S_IFLNK
#pragma push_macro("S_IFREG")
#undef S_IFREG
#pragma push_macro("S_IFBLK")
#undef S_IFBLK
#pragma push_macro("S_IFDIR")
#undef S_IFDIR
#pragma push_macro("S_IFCHR")
#undef S_IFCHR
#pragma push_macro("S_IFIFO")
#undef S_IFIFO
#pragma push_macro("S_ISUID")
#undef S_ISUID
#pragma push_macro("S_ISGID")
#undef S_ISGID
#pragma push_macro("S_ISVTX")
#undef S_ISVTX
#pragma push_macro("S_ISDIR")
#undef S_ISDIR
#pragma push_macro("S_ISREG")
#undef S_ISREG
#pragma push_macro("S_ISLNK")
#undef S_ISLNK
#pragma push_macro("S_ISCHR")
#undef S_ISCHR
#pragma push_macro("S_ISBLK")
#undef S_ISBLK
#pragma push_macro("S_ISFIFO")
#undef S_ISFIFO
#pragma push_macro("S_ISSOCK")
#undef S_ISSOCK

constexpr umode_t S_IFMT = 0170000;
constexpr umode_t S_IFSOCK = 0140000;
constexpr umode_t S_IFLNK = 0120000;
constexpr umode_t S_IFREG = 0100000;
constexpr umode_t S_IFBLK = 0060000;
constexpr umode_t S_IFDIR = 0040000;
constexpr umode_t S_IFCHR = 0020000;
constexpr umode_t S_IFIFO = 0010000;
constexpr umode_t S_ISUID = 0004000;
constexpr umode_t S_ISGID = 0002000;
constexpr umode_t S_ISVTX = 0001000;

constexpr bool S_ISDIR(umode_t m) { return (m & S_IFMT) == S_IFDIR; }
constexpr bool S_ISREG(umode_t m) { return (m & S_IFMT) == S_IFREG; }
constexpr bool S_ISLNK(umode_t m) { return (m & S_IFMT) == S_IFLNK; }
constexpr bool S_ISCHR(umode_t m) { return (m & S_IFMT) == S_IFCHR; }
constexpr bool S_ISBLK(umode_t m) { return (m & S_IFMT) == S_IFBLK; }
constexpr bool S_ISFIFO(umode_t m) { return (m & S_IFMT) == S_IFIFO; }
constexpr bool S_ISSOCK(umode_t m) { return (m & S_IFMT) == S_IFSOCK; }

#pragma pop_macro("S_ISSOCK")
#pragma pop_macro("S_ISFIFO")
#pragma pop_macro("S_ISBLK")
#pragma pop_macro("S_ISCHR")
#pragma pop_macro("S_ISLNK")
#pragma pop_macro("S_ISREG")
#pragma pop_macro("S_ISDIR")
#pragma pop_macro("S_ISVTX")
#pragma pop_macro("S_ISGID")
#pragma pop_macro("S_ISUID")
#pragma pop_macro("S_IFIFO")
#pragma pop_macro("S_IFCHR")
#pragma pop_macro("S_IFDIR")
#pragma pop_macro("S_IFBLK")
#pragma pop_macro("S_IFREG")
#pragma pop_macro("S_IFLNK")
#pragma pop_macro("S_IFSOCK")
#pragma pop_macro("S_IFMT")
}  // namespace orvek
