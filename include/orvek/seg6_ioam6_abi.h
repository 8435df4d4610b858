/*
 * The user-space numbers of the "SEG6" and "IOAM6" generic-netlink
 * families: their commands and attributes, and the IOAM limits a request
 * is held to. Plain C with no includes, for the board's user programs; the
 * kernel's <orvek/seg6.h> and <orvek/ioam6.h> take them from here.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#define ORVEK_GENL_ENUM(type) : type
#else
#define ORVEK_GENL_ENUM(type)
#endif

/* "SEG6": segment routing settings of the network namespace. */
enum ORVEK_GENL_ENUM(unsigned char) {
    SEG6_CMD_UNSPEC = 0,
    SEG6_CMD_SETHMAC = 1,
    SEG6_CMD_DUMPHMAC = 2,
    SEG6_CMD_SET_TUNSRC = 3,
    SEG6_CMD_GET_TUNSRC = 4,
};

enum ORVEK_GENL_ENUM(int) {
    SEG6_ATTR_UNSPEC = 0,
    SEG6_ATTR_DST = 1, /* 16 bytes: an IPv6 address */
    SEG6_ATTR_DSTLEN = 2,
    SEG6_ATTR_HMACKEYID = 3,
    SEG6_ATTR_SECRET = 4,
    SEG6_ATTR_SECRETLEN = 5,
    SEG6_ATTR_ALGID = 6,
    SEG6_ATTR_HMACINFO = 7,
};

/* "IOAM6": the IOAM namespaces and schemas of the network namespace. */
enum ORVEK_GENL_ENUM(unsigned char) {
    IOAM6_CMD_UNSPEC = 0,
    IOAM6_CMD_ADD_NAMESPACE = 1,
    IOAM6_CMD_DEL_NAMESPACE = 2,
    IOAM6_CMD_DUMP_NAMESPACES = 3,
    IOAM6_CMD_ADD_SCHEMA = 4,
    IOAM6_CMD_DEL_SCHEMA = 5,
    IOAM6_CMD_DUMP_SCHEMAS = 6,
    IOAM6_CMD_NS_SET_SCHEMA = 7,
};

enum ORVEK_GENL_ENUM(int) {
    IOAM6_ATTR_UNSPEC = 0,
    IOAM6_ATTR_NS_ID = 1,        /* u16 */
    IOAM6_ATTR_NS_DATA = 2,      /* u32 */
    IOAM6_ATTR_NS_DATA_WIDE = 3, /* u64 */
    IOAM6_ATTR_SC_ID = 4,        /* u32, at most IOAM6_MAX_SCHEMA_ID */
    IOAM6_ATTR_SC_DATA = 5,      /* at most IOAM6_MAX_SCHEMA_DATA_LEN bytes */
    IOAM6_ATTR_SC_NONE = 6,      /* flag: detach the namespace's schema */
    IOAM6_ATTR_PAD = 7,
};

enum ORVEK_GENL_ENUM(unsigned int) {
    IOAM6_MAX_SCHEMA_DATA_LEN = 1020,
    IOAM6_MAX_SCHEMA_ID = 0x00ffffff,
};

#ifdef __cplusplus
}  /* namespace orvek */
#endif
