# The tests reach the mount internals of fs/ beside procfs's own.
list(APPEND private_dirs fs)
