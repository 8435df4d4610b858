/*
 * The extended error a socket's error queue hands its reader (the control
 * message of IP_RECVERR, read with MSG_ERRQUEUE) and the origins it names.
 * Plain C with no includes, so that the kernel and the board's user
 * programs read the same layout.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* Host byte order, 16 bytes. */
struct sock_extended_err {
    unsigned int ext_errno;
    unsigned char ext_origin;
    unsigned char ext_type;
    unsigned char ext_code;
    unsigned char ext_pad;
    unsigned int ext_info;
    unsigned int ext_data;
};

enum {
    SO_EE_ORIGIN_NONE = 0,
    SO_EE_ORIGIN_LOCAL = 1,
    SO_EE_ORIGIN_ICMP = 2,
    SO_EE_ORIGIN_ICMP6 = 3,
    SO_EE_ORIGIN_TIMESTAMPING = 4,
    SO_EE_ORIGIN_TXSTATUS = 4,
    SO_EE_ORIGIN_ZEROCOPY = 5,
};

/* ext_code of a zerocopy notification: the data was copied after all. */
enum { SO_EE_CODE_ZEROCOPY_COPIED = 1 };

#ifdef __cplusplus
}  // namespace orvek
#endif
