# The hardened check of the parsers' local buffer is wrapped at link time,
# so that a test sees which buffer and length it was asked about.
set(extra_libs "-Wl,--wrap=_ZN5orvek19__check_object_sizeEPKvmb")
