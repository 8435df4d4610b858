# Page requests are wrapped at link time, so a test can refuse the ones made
# without waiting (the TLB gather's batch pages).
set(extra_libs "-Wl,--wrap=_ZN5orvek16__get_free_pagesENS_5gfp_tEj")
# The release of an address space wakes a futex; its hash is set up by the
# futex code's own start-up ("futex.h").
list(APPEND private_dirs kernel/futex)
