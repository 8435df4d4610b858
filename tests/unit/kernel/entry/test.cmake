# The register-pair tests define the file calls they reach (ksys_readahead,
# ksys_fadvise64_64, ...) to see their arguments; the kernel library's own
# definitions come in with the page cache all the same (madvise's read-ahead
# needs it), so the test's definitions, linked first, must win.
set(extra_libs "-Wl,--allow-multiple-definition")
