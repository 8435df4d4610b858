# The log's resize takes its buffers from the boot-time allocator; with no
# booted board behind these tests, the test's own allocator serves them while
# a test asks for it (see boot_allocator.cpp): the allocator's calls are
# wrapped at link time.
set(extra_libs
  "-Wl,--wrap=_ZN5orvek22memblock_alloc_try_nidEjjjji"
  "-Wl,--wrap=_ZN5orvek13memblock_freeEPvj")
