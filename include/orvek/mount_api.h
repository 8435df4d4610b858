/*
 * The user-space values of the descriptor-based mount calls: open_tree,
 * move_mount, fsopen, fspick, fsconfig, fsmount and mount_setattr. Plain
 * enumerators with no includes, so that the kernel and the board's user
 * programs (in C) read the same numbers.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* open_tree: the flag values besides the AT_ ones it shares. */
enum {
    OPEN_TREE_CLONE = 0x1,
    OPEN_TREE_CLOEXEC = 0x80000, /* O_CLOEXEC on this machine */
};

/* move_mount. */
enum {
    MOVE_MOUNT_F_SYMLINKS = 0x1,
    MOVE_MOUNT_F_AUTOMOUNTS = 0x2,
    MOVE_MOUNT_F_EMPTY_PATH = 0x4,
    MOVE_MOUNT_T_SYMLINKS = 0x10,
    MOVE_MOUNT_T_AUTOMOUNTS = 0x20,
    MOVE_MOUNT_T_EMPTY_PATH = 0x40,
    MOVE_MOUNT_SET_GROUP = 0x100,
    MOVE_MOUNT_BENEATH = 0x200,
    MOVE_MOUNT__MASK = 0x377,
};

/* fsopen, fspick and fsmount. */
enum {
    FSOPEN_CLOEXEC = 0x1,
    FSPICK_CLOEXEC = 0x1,
    FSPICK_SYMLINK_NOFOLLOW = 0x2,
    FSPICK_NO_AUTOMOUNT = 0x4,
    FSPICK_EMPTY_PATH = 0x8,
    FSMOUNT_CLOEXEC = 0x1,
};

/* fsconfig commands. */
enum {
    FSCONFIG_SET_FLAG = 0,
    FSCONFIG_SET_STRING = 1,
    FSCONFIG_SET_BINARY = 2,
    FSCONFIG_SET_PATH = 3,
    FSCONFIG_SET_PATH_EMPTY = 4,
    FSCONFIG_SET_FD = 5,
    FSCONFIG_CMD_CREATE = 6,
    FSCONFIG_CMD_RECONFIGURE = 7,
    FSCONFIG_CMD_CREATE_EXCL = 8,
};

/* Mount attributes of fsmount and of mount_setattr's record. */
enum {
    MOUNT_ATTR_RDONLY = 0x1,
    MOUNT_ATTR_NOSUID = 0x2,
    MOUNT_ATTR_NODEV = 0x4,
    MOUNT_ATTR_NOEXEC = 0x8,
    MOUNT_ATTR__ATIME = 0x70,
    MOUNT_ATTR_RELATIME = 0x0,
    MOUNT_ATTR_NOATIME = 0x10,
    MOUNT_ATTR_STRICTATIME = 0x20,
    MOUNT_ATTR_NODIRATIME = 0x80,
    MOUNT_ATTR_IDMAP = 0x100000,
    MOUNT_ATTR_NOSYMFOLLOW = 0x200000,
};

/* The first version of mount_setattr's record (four 64-bit fields). */
enum { MOUNT_ATTR_SIZE_VER0 = 32 };

#ifdef __cplusplus
}  // namespace orvek
#endif
