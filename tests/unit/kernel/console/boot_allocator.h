// A boot-time allocator of the tests' own: while `active`, allocations come
// from the host's heap, the allocation numbered `fail_at` (from 1) and any of
// more than `limit` bytes fail, and every call is counted.
#pragma once

#include <cstddef>

namespace test_boot_allocator {

extern bool active;
extern int fail_at;
extern std::size_t limit;
extern int allocations;
extern int frees;

}  // namespace test_boot_allocator
