# The tests write /proc/sysrq-trigger through a mount of "proc", with the
# mount internals of fs/ that the path-walk helpers use.
list(APPEND private_dirs fs)
