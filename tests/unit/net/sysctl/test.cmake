# The tests read /proc through the mount helpers of the file-system tests.
list(APPEND private_dirs fs)
