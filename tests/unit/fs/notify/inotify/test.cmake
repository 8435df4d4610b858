# The tmpfs root of the VFS tests and the notification core's own header.
list(APPEND private_dirs fs fs/notify)
