/*
 * The user-space values of the socket calls on this board: families, types
 * and creation flags, levels and SOL_SOCKET options, message flags, control
 * message types, the socketcall selectors, the socket ioctls and the
 * time-stamping flags. Plain enumerators with no includes, so that the kernel
 * and the board's user programs (in C) read the same numbers.
 */
#pragma once

#ifdef __cplusplus
/* The host C library defines the family names as macros; they are hidden
   while the kernel's constants are declared. */
#pragma push_macro("AF_INET")
#undef AF_INET
#pragma push_macro("AF_INET6")
#undef AF_INET6
namespace orvek {
#endif

/* Families (0 to 45 are valid; NPROTO is the table size). */
enum {
    AF_UNSPEC = 0,
    AF_UNIX = 1,
    AF_LOCAL = 1,
    AF_INET = 2,
    AF_INET6 = 10,
    AF_NETLINK = 16,
    AF_PACKET = 17,
    AF_RDS = 21,
    AF_PHONET = 35,
    AF_MAX = 46,
    NPROTO = 46,
};

/* Socket types and the creation flags carried in the type argument. */
enum {
    SOCK_STREAM = 1,
    SOCK_DGRAM = 2,
    SOCK_RAW = 3,
    SOCK_RDM = 4,
    SOCK_SEQPACKET = 5,
    SOCK_DCCP = 6,
    SOCK_PACKET = 10,
    SOCK_MAX = 11,
    SOCK_TYPE_MASK = 0xf,
    SOCK_NONBLOCK = 0x800,
    SOCK_CLOEXEC = 0x80000,
};

/* Levels. */
enum {
    SOL_SOCKET = 1,
};

/* SOL_SOCKET options (numbers 16 to 21 are this board's own). */
enum {
    SO_DEBUG = 1,
    SO_REUSEADDR = 2,
    SO_TYPE = 3,
    SO_ERROR = 4,
    SO_DONTROUTE = 5,
    SO_BROADCAST = 6,
    SO_SNDBUF = 7,
    SO_RCVBUF = 8,
    SO_KEEPALIVE = 9,
    SO_OOBINLINE = 10,
    SO_NO_CHECK = 11,
    SO_PRIORITY = 12,
    SO_LINGER = 13,
    SO_BSDCOMPAT = 14,
    SO_REUSEPORT = 15,
    SO_RCVLOWAT = 16,
    SO_SNDLOWAT = 17,
    SO_RCVTIMEO_OLD = 18,
    SO_SNDTIMEO_OLD = 19,
    SO_PASSCRED = 20,
    SO_PEERCRED = 21,
    SO_SECURITY_AUTHENTICATION = 22,
    SO_SECURITY_ENCRYPTION_TRANSPORT = 23,
    SO_SECURITY_ENCRYPTION_NETWORK = 24,
    SO_BINDTODEVICE = 25,
    SO_ATTACH_FILTER = 26,
    SO_GET_FILTER = 26,
    SO_DETACH_FILTER = 27,
    SO_PEERNAME = 28,
    SO_TIMESTAMP_OLD = 29,
    SO_ACCEPTCONN = 30,
    SO_PEERSEC = 31,
    SO_SNDBUFFORCE = 32,
    SO_RCVBUFFORCE = 33,
    SO_PASSSEC = 34,
    SO_TIMESTAMPNS_OLD = 35,
    SO_MARK = 36,
    SO_TIMESTAMPING_OLD = 37,
    SO_PROTOCOL = 38,
    SO_DOMAIN = 39,
    SO_RXQ_OVFL = 40,
    SO_WIFI_STATUS = 41,
    SO_PEEK_OFF = 42,
    SO_NOFCS = 43,
    SO_LOCK_FILTER = 44,
    SO_SELECT_ERR_QUEUE = 45,
    SO_BUSY_POLL = 46,
    SO_MAX_PACING_RATE = 47,
    SO_BPF_EXTENSIONS = 48,
    SO_INCOMING_CPU = 49,
    SO_ATTACH_BPF = 50,
    SO_ATTACH_REUSEPORT_CBPF = 51,
    SO_ATTACH_REUSEPORT_EBPF = 52,
    SO_CNX_ADVICE = 53,
    SCM_TIMESTAMPING_OPT_STATS = 54,
    SO_MEMINFO = 55,
    SO_INCOMING_NAPI_ID = 56,
    SO_COOKIE = 57,
    SCM_TIMESTAMPING_PKTINFO = 58,
    SO_PEERGROUPS = 59,
    SO_ZEROCOPY = 60,
    SO_TXTIME = 61,
    SCM_TXTIME = 61,
    SO_BINDTOIFINDEX = 62,
    SO_TIMESTAMP_NEW = 63,
    SO_TIMESTAMPNS_NEW = 64,
    SO_TIMESTAMPING_NEW = 65,
    SO_RCVTIMEO_NEW = 66,
    SO_SNDTIMEO_NEW = 67,
    SO_DETACH_REUSEPORT_BPF = 68,
    SO_PREFER_BUSY_POLL = 69,
    SO_BUSY_POLL_BUDGET = 70,
    SO_NETNS_COOKIE = 71,
    SO_BUF_LOCK = 72,
    SO_RESERVE_MEM = 73,
    SO_TXREHASH = 74,
    SO_RCVMARK = 75,
    SO_PASSPIDFD = 76,
    SO_PEERPIDFD = 77,
    SCM_WIFI_STATUS = 41,
    SCM_TIMESTAMPING = 37,
};

/* Control message types of level SOL_SOCKET. */
enum {
    SCM_RIGHTS = 1,
    SCM_CREDENTIALS = 2,
    SCM_SECURITY = 3,
    SCM_PIDFD = 4,
};

/* Message flags. */
enum {
    MSG_OOB = 0x1,
    MSG_PEEK = 0x2,
    MSG_DONTROUTE = 0x4,
    MSG_CTRUNC = 0x8,
    MSG_TRUNC = 0x20,
    MSG_DONTWAIT = 0x40,
    MSG_EOR = 0x80,
    MSG_WAITALL = 0x100,
    MSG_ERRQUEUE = 0x2000,
    MSG_NOSIGNAL = 0x4000,
    MSG_MORE = 0x8000,
    MSG_WAITFORONE = 0x10000,
    MSG_SENDPAGE_NOPOLICY = 0x10000,
    MSG_BATCH = 0x40000,
    MSG_SPLICE_PAGES = 0x8000000,
    MSG_ZEROCOPY = 0x4000000,
    MSG_FASTOPEN = 0x20000000,
    MSG_NO_SHARED_FRAGS = 0x80000,
    MSG_PROBE = 0x10,
    MSG_CONFIRM = 0x800,
    MSG_SENDPAGE_DECRYPTED = 0x100000,
    MSG_CMSG_CLOEXEC = 0x40000000,
    /* Internal send flags no user send may carry. */
    MSG_INTERNAL_SENDMSG_FLAGS = 0x8000000 | 0x100000 | 0x10000,
};

/* socketcall selectors. */
enum {
    SYS_SOCKET = 1,
    SYS_BIND = 2,
    SYS_CONNECT = 3,
    SYS_LISTEN = 4,
    SYS_ACCEPT = 5,
    SYS_GETSOCKNAME = 6,
    SYS_GETPEERNAME = 7,
    SYS_SOCKETPAIR = 8,
    SYS_SEND = 9,
    SYS_RECV = 10,
    SYS_SENDTO = 11,
    SYS_RECVFROM = 12,
    SYS_SHUTDOWN = 13,
    SYS_SETSOCKOPT = 14,
    SYS_GETSOCKOPT = 15,
    SYS_SENDMSG = 16,
    SYS_RECVMSG = 17,
    SYS_ACCEPT4 = 18,
    SYS_RECVMMSG = 19,
    SYS_SENDMMSG = 20,
};

/* Socket ioctls. */
enum {
    FIOSETOWN = 0x8901,
    SIOCSPGRP = 0x8902,
    FIOGETOWN = 0x8903,
    SIOCGPGRP = 0x8904,
    SIOCATMARK = 0x8905,
    SIOCGSTAMP_OLD = 0x8906,
    SIOCGSTAMPNS_OLD = 0x8907,
    SIOCGIFCONF = 0x8912,
    SIOCGIFBR = 0x8940,
    SIOCSIFBR = 0x8941,
    SIOCGIFVLAN = 0x8982,
    SIOCSIFVLAN = 0x8983,
    SIOCGSKNS = 0x894C,
    SIOCBRADDBR = 0x89A0,
    SIOCBRDELBR = 0x89A1,
    SIOCBRADDIF = 0x89A2,
    SIOCBRDELIF = 0x89A3,
    SIOCDEVPRIVATE = 0x89F0,
    SIOCDEVPRIVATE_LAST = 0x89FF,
    SIOCGSTAMP_NEW = 0x40108906,
    SIOCGSTAMPNS_NEW = 0x40108907,
};

/* SO_TIMESTAMPING flags. */
enum {
    SOF_TIMESTAMPING_TX_HARDWARE = 0x1,
    SOF_TIMESTAMPING_TX_SOFTWARE = 0x2,
    SOF_TIMESTAMPING_RX_HARDWARE = 0x4,
    SOF_TIMESTAMPING_RX_SOFTWARE = 0x8,
    SOF_TIMESTAMPING_SOFTWARE = 0x10,
    SOF_TIMESTAMPING_SYS_HARDWARE = 0x20,
    SOF_TIMESTAMPING_RAW_HARDWARE = 0x40,
    SOF_TIMESTAMPING_OPT_ID = 0x80,
    SOF_TIMESTAMPING_TX_SCHED = 0x100,
    SOF_TIMESTAMPING_TX_ACK = 0x200,
    SOF_TIMESTAMPING_OPT_CMSG = 0x400,
    SOF_TIMESTAMPING_OPT_TSONLY = 0x800,
    SOF_TIMESTAMPING_OPT_STATS = 0x1000,
    SOF_TIMESTAMPING_OPT_PKTINFO = 0x2000,
    SOF_TIMESTAMPING_OPT_TX_SWHW = 0x4000,
    SOF_TIMESTAMPING_BIND_PHC = 0x8000,
    SOF_TIMESTAMPING_OPT_ID_TCP = 0x10000,
    SOF_TIMESTAMPING_LAST = 0x10000,
    SOF_TIMESTAMPING_MASK = 0x1ffff,
    SOF_TIMESTAMPING_TX_RECORD_MASK = 0x303,
};

/* SO_TXTIME flags. */
enum {
    SOF_TXTIME_DEADLINE_MODE = 0x1,
    SOF_TXTIME_REPORT_ERRORS = 0x2,
    SOF_TXTIME_FLAGS_MASK = 0x3,
};

/* SO_BUF_LOCK bits (also the low bits of the sock's user locks). */
enum {
    SOCK_SNDBUF_LOCK = 1,
    SOCK_RCVBUF_LOCK = 2,
    SOCK_BINDADDR_LOCK = 4,
    SOCK_BINDPORT_LOCK = 8,
};

/* shutdown() how values. */
enum {
    SHUT_RD = 0,
    SHUT_WR = 1,
    SHUT_RDWR = 2,
};

#ifdef __cplusplus
}
#pragma pop_macro("AF_INET")
#pragma pop_macro("AF_INET6")
#endif
