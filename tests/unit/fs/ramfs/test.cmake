# The tests reach the mount internals of fs/ beside ramfs's own.
list(APPEND private_dirs fs)
