/*
 * The user-space values of the file-attribute and file-encryption ioctls:
 * the command numbers (32-bit board encoding) and the attribute flag word's
 * bits. Plain enumerators with no includes, so that the kernel and the
 * board's user programs (in C) read the same values; the kernel sees them
 * in orvek::fs_abi, beside its own typed copies of the attribute commands.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
namespace fs_abi {
#endif

enum {
    FS_IOC_GETFLAGS = 0x40046601,
    FS_IOC_SETFLAGS = 0x80046602,
};

/* The file-encryption commands. */
enum {
    FS_IOC_SET_ENCRYPTION_POLICY = 0x400C6613,
    FS_IOC_GET_ENCRYPTION_POLICY = 0x800C6615,
    FS_IOC_GET_ENCRYPTION_POLICY_EX = 0xC0096616,
    FS_IOC_ADD_ENCRYPTION_KEY = 0xC0506617,
    FS_IOC_REMOVE_ENCRYPTION_KEY = 0xC0406618,
    FS_IOC_REMOVE_ENCRYPTION_KEY_ALL_USERS = 0xC0406619,
    FS_IOC_GET_ENCRYPTION_KEY_STATUS = 0xC080661A,
    FS_IOC_GET_ENCRYPTION_NONCE = 0x4010661B,
};

/* Bits of the attribute flag word. */
enum {
    FS_COMPR_FL = 0x4,
    FS_SYNC_FL = 0x8,
    FS_IMMUTABLE_FL = 0x10,
    FS_APPEND_FL = 0x20,
    FS_NOATIME_FL = 0x80,
    FS_ENCRYPT_FL = 0x800,
    FS_DIRSYNC_FL = 0x10000,
};

#ifdef __cplusplus
}  // namespace fs_abi
}  // namespace orvek
#endif
