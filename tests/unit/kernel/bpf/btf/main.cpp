// The start-up of the BTF tests: the board boots through its initcalls and
// every test runs as PID 1 with user pages mapped.
#include "../bpf_main.cpp"

#include <orvek/arch/pgtable.h>

// The blobs these tests hand to the loader as kernel memory live on the
// test program's heap, which the host's allocator may place in an arena
// below the board's kernel window (one made for another thread); they are
// kernel memory all the same. The copies still refuse unmapped pages.
bool orvek::copy_from_kernel_nofault_allowed(const void*, size_t) { return true; }
