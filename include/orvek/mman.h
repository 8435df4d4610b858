// The request values of the mapping calls (mmap, mmap2, remap_file_pages,
// mprotect, msync) as the board's user ABI defines them.
#pragma once

namespace orvek {

// Protection.
constexpr unsigned long PROT_NONE = 0x0;
constexpr unsigned long PROT_READ = 0x1;
constexpr unsigned long PROT_WRITE = 0x2;
constexpr unsigned long PROT_EXEC = 0x4;
constexpr unsigned long PROT_SEM = 0x8;
// mprotect only: change a stack down to its start (growing up is refused).
constexpr unsigned long PROT_GROWSDOWN = 0x01000000;
constexpr unsigned long PROT_GROWSUP = 0x02000000;

// Mapping flags; the type is flags & MAP_TYPE.
constexpr unsigned long MAP_SHARED = 0x1;
constexpr unsigned long MAP_PRIVATE = 0x2;
constexpr unsigned long MAP_SHARED_VALIDATE = 0x3;
constexpr unsigned long MAP_TYPE = 0xf;
constexpr unsigned long MAP_FIXED = 0x10;
constexpr unsigned long MAP_ANONYMOUS = 0x20;
constexpr unsigned long MAP_NORESERVE = 0x40;
constexpr unsigned long MAP_LOCKED = 0x80;
constexpr unsigned long MAP_GROWSDOWN = 0x100;
constexpr unsigned long MAP_POPULATE = 0x8000;
constexpr unsigned long MAP_NONBLOCK = 0x10000;
constexpr unsigned long MAP_HUGETLB = 0x40000;
constexpr unsigned long MAP_SYNC = 0x80000;
constexpr unsigned long MAP_FIXED_NOREPLACE = 0x100000;
// The flags MAP_SHARED keeps silently and MAP_SHARED_VALIDATE accepts
// without the file's say.
constexpr unsigned long LEGACY_MAP_MASK = 0x7c0799f3;

// msync.
constexpr unsigned long MS_ASYNC = 0x1;
constexpr unsigned long MS_INVALIDATE = 0x2;
constexpr unsigned long MS_SYNC = 0x4;

}  // namespace orvek
