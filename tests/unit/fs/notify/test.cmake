# The tests make names on tmpfs through the VFS's private interface.
list(APPEND private_dirs fs)
