# The tests parse options against directories of a tmpfs name space and read
# the overlay's private records.
list(APPEND private_dirs fs fs/overlayfs)
