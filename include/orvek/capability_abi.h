/*
 * The user-space values of the capability calls: the capability numbers and
 * the records of capget and capset. Plain enumerators and records with no
 * includes, so that the kernel and the board's user programs (in C) read the
 * same values.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

enum {
    CAP_CHOWN = 0,
    CAP_DAC_OVERRIDE = 1,
    CAP_DAC_READ_SEARCH = 2,
    CAP_FOWNER = 3,
    CAP_FSETID = 4,
    CAP_KILL = 5,
    CAP_SETGID = 6,
    CAP_SETUID = 7,
    CAP_SETPCAP = 8,
    CAP_ORVEK_IMMUTABLE = 9,
    CAP_NET_BIND_SERVICE = 10,
    CAP_NET_BROADCAST = 11,
    CAP_NET_ADMIN = 12,
    CAP_NET_RAW = 13,
    CAP_IPC_LOCK = 14,
    CAP_IPC_OWNER = 15,
    CAP_SYS_MODULE = 16,
    CAP_SYS_RAWIO = 17,
    CAP_SYS_CHROOT = 18,
    CAP_SYS_PTRACE = 19,
    CAP_SYS_PACCT = 20,
    CAP_SYS_ADMIN = 21,
    CAP_SYS_BOOT = 22,
    CAP_SYS_NICE = 23,
    CAP_SYS_RESOURCE = 24,
    CAP_SYS_TIME = 25,
    CAP_SYS_TTY_CONFIG = 26,
    CAP_MKNOD = 27,
    CAP_LEASE = 28,
    CAP_AUDIT_WRITE = 29,
    CAP_AUDIT_CONTROL = 30,
    CAP_SETFCAP = 31,
    CAP_MAC_OVERRIDE = 32,
    CAP_MAC_ADMIN = 33,
    CAP_SYSLOG = 34,
    CAP_WAKE_ALARM = 35,
    CAP_BLOCK_SUSPEND = 36,
    CAP_AUDIT_READ = 37,
    CAP_PERFMON = 38,
    CAP_BPF = 39,
    CAP_CHECKPOINT_RESTORE = 40,
    CAP_LAST_CAP = 40,
};

/* The record versions of capget and capset. */
enum {
    _ORVEK_CAPABILITY_VERSION_1 = 0x19980330,
    _ORVEK_CAPABILITY_VERSION_2 = 0x20071026,
    _ORVEK_CAPABILITY_VERSION_3 = 0x20080522,
};

/* The header of both calls, and one record of 32 capabilities (version 3
 * passes two: capabilities 0-31, then 32-63). */
struct user_cap_header {
    unsigned int version;
    int pid;
};
struct user_cap_data {
    unsigned int effective;
    unsigned int permitted;
    unsigned int inheritable;
};

#ifdef __cplusplus
}  // namespace orvek
#endif
