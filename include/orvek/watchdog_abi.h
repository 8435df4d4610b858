/*
 * The user-visible records and values of watchdog devices: the record
 * WDIOC_GETSUPPORT fills, the option and status flags, the WDIOC_SETOPTIONS
 * bits and the ioctl numbers of group 'W'. Plain C with no includes, so that
 * the kernel and the board's user programs read the same layout.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* 40 bytes: options, firmware version, NUL-terminated identity. */
struct watchdog_info {
    unsigned int options;
    unsigned int firmware_version;
    unsigned char identity[32];
};

/* Option and status flags (one set of bit values serves both). */
enum {
    WDIOF_OVERHEAT = 0x0001,
    WDIOF_FANFAULT = 0x0002,
    WDIOF_EXTERN1 = 0x0004,
    WDIOF_EXTERN2 = 0x0008,
    WDIOF_POWERUNDER = 0x0010,
    WDIOF_CARDRESET = 0x0020,
    WDIOF_POWEROVER = 0x0040,
    WDIOF_SETTIMEOUT = 0x0080,
    WDIOF_MAGICCLOSE = 0x0100,
    WDIOF_PRETIMEOUT = 0x0200,
    WDIOF_KEEPALIVEPING = 0x8000,
};

/* WDIOC_SETOPTIONS bits. */
enum {
    WDIOS_DISABLECARD = 0x0001,
    WDIOS_ENABLECARD = 0x0002,
};

/* Ioctls of group 'W'. */
#define WDIOC_GETSUPPORT 0x40285700u
#define WDIOC_GETSTATUS 0x40045701u
#define WDIOC_GETBOOTSTATUS 0x40045702u
#define WDIOC_SETOPTIONS 0x40045704u
#define WDIOC_KEEPALIVE 0x40045705u
#define WDIOC_SETTIMEOUT 0xc0045706u
#define WDIOC_GETTIMEOUT 0x40045707u
#define WDIOC_SETPRETIMEOUT 0xc0045708u
#define WDIOC_GETPRETIMEOUT 0x40045709u
#define WDIOC_GETTIMELEFT 0x4004570au

#ifdef __cplusplus
}  // namespace orvek
#endif
