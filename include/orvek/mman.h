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

// mremap flags.
constexpr unsigned long MREMAP_MAYMOVE = 0x1;
constexpr unsigned long MREMAP_FIXED = 0x2;
constexpr unsigned long MREMAP_DONTUNMAP = 0x4;

// mlock2 and mlockall flags.
constexpr unsigned long MLOCK_ONFAULT = 0x1;
constexpr unsigned long MCL_CURRENT = 0x2000;
constexpr unsigned long MCL_FUTURE = 0x4000;
constexpr unsigned long MCL_ONFAULT = 0x8000;

// madvise advice values.
constexpr int MADV_NORMAL = 0;
constexpr int MADV_RANDOM = 1;
constexpr int MADV_SEQUENTIAL = 2;
constexpr int MADV_WILLNEED = 3;
constexpr int MADV_DONTNEED = 4;
constexpr int MADV_FREE = 8;
constexpr int MADV_REMOVE = 9;
constexpr int MADV_DONTFORK = 10;
constexpr int MADV_DOFORK = 11;
constexpr int MADV_DONTDUMP = 16;
constexpr int MADV_DODUMP = 17;
constexpr int MADV_WIPEONFORK = 18;
constexpr int MADV_KEEPONFORK = 19;
constexpr int MADV_COLD = 20;
constexpr int MADV_PAGEOUT = 21;
constexpr int MADV_POPULATE_READ = 22;
constexpr int MADV_POPULATE_WRITE = 23;
constexpr int MADV_DONTNEED_LOCKED = 24;
constexpr int MADV_COLLAPSE = 25;

}  // namespace orvek
