# The tests unpack into a tmpfs name space and reach the mount internals of
# fs/ for it.
list(APPEND private_dirs fs)
