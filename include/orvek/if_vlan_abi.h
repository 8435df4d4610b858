/*
 * The user-visible records of VLAN devices: the VLAN ioctl's argument
 * record and commands (socket ioctls 0x8982 and 0x8983), the name types of
 * devices it creates, the VLAN flags, and the attributes of the "vlan"
 * link kind. Plain C with no includes, so that the kernel and the board's
 * user programs read the same layout; fields in the host's byte order.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

enum vlan_ioctl_cmds {
    ADD_VLAN_CMD = 0,
    DEL_VLAN_CMD = 1,
    SET_VLAN_INGRESS_PRIORITY_CMD = 2,
    SET_VLAN_EGRESS_PRIORITY_CMD = 3,
    GET_VLAN_INGRESS_PRIORITY_CMD = 4,
    GET_VLAN_EGRESS_PRIORITY_CMD = 5,
    SET_VLAN_NAME_TYPE_CMD = 6,
    SET_VLAN_FLAG_CMD = 7,
    GET_VLAN_REALDEV_NAME_CMD = 8,
    GET_VLAN_VID_CMD = 9,
};

enum vlan_name_types {
    VLAN_NAME_TYPE_PLUS_VID = 0,         /* vlan0005 */
    VLAN_NAME_TYPE_RAW_PLUS_VID = 1,     /* eth0.0005 */
    VLAN_NAME_TYPE_PLUS_VID_NO_PAD = 2,  /* vlan5 */
    VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD = 3, /* eth0.5 */
    VLAN_NAME_TYPE_HIGHEST = 4,
};

/* The flags of a VLAN device (GVRP and MVRP are kept and reported only). */
enum vlan_flags {
    VLAN_FLAG_REORDER_HDR = 0x1,
    VLAN_FLAG_GVRP = 0x2,
    VLAN_FLAG_LOOSE_BINDING = 0x4,
    VLAN_FLAG_MVRP = 0x8,
    VLAN_FLAG_BRIDGE_BINDING = 0x10,
};

/* The ioctl's argument record (56 bytes). */
struct vlan_ioctl_args {
    int cmd;
    char device1[24];
    union {
        char device2[24];
        int VID;
        unsigned int skb_priority;
        unsigned int name_type;
        unsigned int bind_type;
        unsigned int flag;
    } u;
    short vlan_qos;
};

/* Attributes inside the link-info data of kind "vlan". */
enum {
    IFLA_VLAN_UNSPEC = 0,
    IFLA_VLAN_ID = 1,          /* u16 */
    IFLA_VLAN_FLAGS = 2,       /* struct ifla_vlan_flags */
    IFLA_VLAN_EGRESS_QOS = 3,  /* nested IFLA_VLAN_QOS_MAPPING */
    IFLA_VLAN_INGRESS_QOS = 4, /* nested IFLA_VLAN_QOS_MAPPING */
    IFLA_VLAN_PROTOCOL = 5,    /* u16, network order */
    IFLA_VLAN_MAX = 5,
};

struct ifla_vlan_flags {
    unsigned int flags;
    unsigned int mask;
};

enum {
    IFLA_VLAN_QOS_UNSPEC = 0,
    IFLA_VLAN_QOS_MAPPING = 1, /* struct ifla_vlan_qos_mapping */
    IFLA_VLAN_QOS_MAX = 1,
};

struct ifla_vlan_qos_mapping {
    unsigned int from;
    unsigned int to;
};

#ifdef __cplusplus
static_assert(sizeof(vlan_ioctl_args) == 56);
static_assert(__builtin_offsetof(vlan_ioctl_args, u) == 28 && __builtin_offsetof(vlan_ioctl_args, vlan_qos) == 52);
static_assert(sizeof(ifla_vlan_flags) == 8 && sizeof(ifla_vlan_qos_mapping) == 8);
}  /* namespace orvek */
#endif
