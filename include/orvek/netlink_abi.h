/*
 * The user-space records and numbers of netlink sockets on this board: the
 * socket address, the message header with its flags and control types, the
 * error message, the attribute header, the socket options at level
 * SOL_NETLINK, the generic-netlink header and the controller's and the
 * handshake family's numbers. Plain C with no includes, so that the kernel
 * and the board's user programs read the same layouts.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* Protocols (0 to 31). */
enum {
    NETLINK_ROUTE = 0,
    NETLINK_USERSOCK = 2,
    NETLINK_SOCK_DIAG = 4,
    NETLINK_FIB_LOOKUP = 10,
    NETLINK_KOBJECT_UEVENT = 15,
    NETLINK_GENERIC = 16,
    MAX_LINKS = 32,
};

/* The socket address (12 bytes). */
struct netlink_sockaddr {
    unsigned short nl_family; /* 16 */
    unsigned short nl_pad;
    unsigned int nl_pid;    /* port id; 0 = the kernel */
    unsigned int nl_groups; /* bit g-1 = group g */
};

/* The message header (16 bytes); messages are padded to 4 bytes. */
struct nlmsghdr {
    unsigned int nlmsg_len;
    unsigned short nlmsg_type;
    unsigned short nlmsg_flags;
    unsigned int nlmsg_seq;
    unsigned int nlmsg_pid;
};

enum {
    NLMSG_ALIGNTO = 4,
    NLMSG_HDRLEN = 16,
};

/* Message flags. */
enum {
    NLM_F_REQUEST = 0x1,
    NLM_F_MULTI = 0x2,
    NLM_F_ACK = 0x4,
    NLM_F_ECHO = 0x8,
    NLM_F_DUMP_INTR = 0x10,
    NLM_F_DUMP_FILTERED = 0x20,
    /* Get requests. */
    NLM_F_ROOT = 0x100,
    NLM_F_MATCH = 0x200,
    NLM_F_ATOMIC = 0x400,
    NLM_F_DUMP = 0x300,
    /* New requests. */
    NLM_F_REPLACE = 0x100,
    NLM_F_EXCL = 0x200,
    NLM_F_CREATE = 0x400,
    NLM_F_APPEND = 0x800,
    /* Delete requests. */
    NLM_F_BULK = 0x200,
    /* Error messages. */
    NLM_F_CAPPED = 0x100,
    NLM_F_ACK_TLVS = 0x200,
};

/* Control message types; the protocols' own start at 16. */
enum {
    NLMSG_NOOP = 1,
    NLMSG_ERROR = 2,
    NLMSG_DONE = 3,
    NLMSG_OVERRUN = 4,
    NLMSG_MIN_TYPE = 16,
};

/* The payload of an error message: the error, then the request's header
   (and, unless capped, the rest of the request). */
struct nlmsgerr {
    int error;
    struct nlmsghdr msg;
};

/* Extended-acknowledgement attributes of an error message. */
enum {
    NLMSGERR_ATTR_UNUSED = 0,
    NLMSGERR_ATTR_MSG = 1,
    NLMSGERR_ATTR_OFFS = 2,
    NLMSGERR_ATTR_COOKIE = 3,
    NLMSGERR_ATTR_POLICY = 4,
    NLMSGERR_ATTR_MISS_TYPE = 5,
    NLMSGERR_ATTR_MISS_NEST = 6,
    NLMSGERR_ATTR_MAX = 6,
};

/* The socket-option level (the C library may define it already). */
#ifndef SOL_NETLINK
enum { SOL_NETLINK = 270 };
#endif

/* Socket options at level SOL_NETLINK. */
enum {
    NETLINK_ADD_MEMBERSHIP = 1,
    NETLINK_DROP_MEMBERSHIP = 2,
    NETLINK_PKTINFO = 3,
    NETLINK_BROADCAST_ERROR = 4,
    NETLINK_NO_ENOBUFS = 5,
    NETLINK_LISTEN_ALL_NSID = 8,
    NETLINK_LIST_MEMBERSHIPS = 9,
    NETLINK_CAP_ACK = 10,
    NETLINK_EXT_ACK = 11,
    NETLINK_GET_STRICT_CHK = 12,
};

/* Control message types at level SOL_NETLINK. */
struct nl_pktinfo {
    unsigned int group;
};

/* The attribute header (4 bytes); attributes are padded to 4 bytes. */
struct nl_attr_hdr {
    unsigned short nla_len;
    unsigned short nla_type;
};

/* Generic netlink. */
struct genlmsghdr {
    unsigned char cmd;
    unsigned char version;
    unsigned short reserved;
};

enum {
    GENL_HDRLEN = 4,
    GENL_NAMSIZ = 16,
    GENL_MIN_ID = 16,
    GENL_MAX_ID = 1023,
    GENL_ID_CTRL = 16,
    GENL_ID_VFS_DQUOT = 17,
    GENL_ID_PMCRAID = 18,
    /* Operation flags as the controller reports them. */
    GENL_ADMIN_PERM = 0x01,
    GENL_CMD_CAP_DO = 0x02,
    GENL_CMD_CAP_DUMP = 0x04,
    GENL_CMD_CAP_HASPOL = 0x08,
    GENL_UNS_ADMIN_PERM = 0x10,
};

/* Controller commands. */
enum {
    CTRL_CMD_UNSPEC = 0,
    CTRL_CMD_NEWFAMILY = 1,
    CTRL_CMD_DELFAMILY = 2,
    CTRL_CMD_GETFAMILY = 3,
    CTRL_CMD_NEWMCAST_GRP = 7,
    CTRL_CMD_DELMCAST_GRP = 8,
    CTRL_CMD_GETPOLICY = 10,
};

/* Controller attributes. */
enum {
    CTRL_ATTR_UNSPEC = 0,
    CTRL_ATTR_FAMILY_ID = 1,
    CTRL_ATTR_FAMILY_NAME = 2,
    CTRL_ATTR_VERSION = 3,
    CTRL_ATTR_HDRSIZE = 4,
    CTRL_ATTR_MAXATTR = 5,
    CTRL_ATTR_OPS = 6,
    CTRL_ATTR_MCAST_GROUPS = 7,
    CTRL_ATTR_POLICY = 8,
    CTRL_ATTR_OP_POLICY = 9,
    CTRL_ATTR_OP = 10,
    CTRL_ATTR_MAX = 10,
    CTRL_ATTR_OP_ID = 1,
    CTRL_ATTR_OP_FLAGS = 2,
    CTRL_ATTR_MCAST_GRP_NAME = 1,
    CTRL_ATTR_MCAST_GRP_ID = 2,
    CTRL_ATTR_POLICY_DO = 1,
    CTRL_ATTR_POLICY_DUMP = 2,
};

/* Attributes of one policy-entry description. */
enum {
    NL_POLICY_TYPE_ATTR_UNSPEC = 0,
    NL_POLICY_TYPE_ATTR_TYPE = 1,
    NL_POLICY_TYPE_ATTR_MIN_VALUE_S = 2,
    NL_POLICY_TYPE_ATTR_MAX_VALUE_S = 3,
    NL_POLICY_TYPE_ATTR_MIN_VALUE_U = 4,
    NL_POLICY_TYPE_ATTR_MAX_VALUE_U = 5,
    NL_POLICY_TYPE_ATTR_MIN_LENGTH = 6,
    NL_POLICY_TYPE_ATTR_MAX_LENGTH = 7,
    NL_POLICY_TYPE_ATTR_POLICY_IDX = 8,
    NL_POLICY_TYPE_ATTR_POLICY_MAXTYPE = 9,
    NL_POLICY_TYPE_ATTR_BITFIELD32_MASK = 10,
    NL_POLICY_TYPE_ATTR_PAD = 11,
    NL_POLICY_TYPE_ATTR_MASK = 12,
};

/* Attribute types as a policy dump reports them. */
enum {
    NL_ATTR_TYPE_INVALID = 0,
    NL_ATTR_TYPE_FLAG = 1,
    NL_ATTR_TYPE_U8 = 2,
    NL_ATTR_TYPE_U16 = 3,
    NL_ATTR_TYPE_U32 = 4,
    NL_ATTR_TYPE_U64 = 5,
    NL_ATTR_TYPE_S8 = 6,
    NL_ATTR_TYPE_S16 = 7,
    NL_ATTR_TYPE_S32 = 8,
    NL_ATTR_TYPE_S64 = 9,
    NL_ATTR_TYPE_BINARY = 10,
    NL_ATTR_TYPE_STRING = 11,
    NL_ATTR_TYPE_NUL_STRING = 12,
    NL_ATTR_TYPE_NESTED = 13,
    NL_ATTR_TYPE_NESTED_ARRAY = 14,
    NL_ATTR_TYPE_BITFIELD32 = 15,
    NL_ATTR_TYPE_SINT = 16,
    NL_ATTR_TYPE_UINT = 17,
};

#ifdef __cplusplus
static_assert(sizeof(netlink_sockaddr) == 12);
static_assert(sizeof(nlmsghdr) == 16);
static_assert(sizeof(nlmsgerr) == 20);
static_assert(sizeof(genlmsghdr) == 4);
}  // namespace orvek
#endif
