/*
 * The user-space records and numbers of queueing-discipline and class
 * messages: the message header, the attribute numbers, the size-table
 * attributes and records, the rate record, and the handle values. Plain C
 * with no includes, so that the kernel and the board's user programs read
 * the same layouts.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* The header of every qdisc, class and filter message (20 bytes). */
struct tcmsg {
    unsigned char tcm_family;
    unsigned char tcm__pad1;
    unsigned short tcm__pad2;
    int tcm_ifindex;
    unsigned int tcm_handle;
    unsigned int tcm_parent;
    unsigned int tcm_info;
};

/* Message attributes (highest 16). */
enum {
    TCA_UNSPEC = 0,
    TCA_KIND = 1,
    TCA_OPTIONS = 2,
    TCA_STATS = 3,
    TCA_XSTATS = 4,
    TCA_RATE = 5,
    TCA_FCNT = 6,
    TCA_STATS2 = 7,
    TCA_STAB = 8,
    TCA_PAD = 9,
    TCA_DUMP_INVISIBLE = 10,
    TCA_CHAIN = 11,
    TCA_HW_OFFLOAD = 12,
    TCA_INGRESS_BLOCK = 13,
    TCA_EGRESS_BLOCK = 14,
    TCA_DUMP_FLAGS = 15,
    TCA_EXT_WARN_MSG = 16,
};
#define TCA_MAX 16

/* Inside TCA_STAB. */
enum {
    TCA_STAB_UNSPEC = 0,
    TCA_STAB_BASE = 1,
    TCA_STAB_DATA = 2,
};
#define TCA_STAB_MAX 2

/* Link layers of rate and size records. */
enum {
    TC_LINKLAYER_UNAWARE = 0,
    TC_LINKLAYER_ETHERNET = 1,
    TC_LINKLAYER_ATM = 2,
};

/* A rate as configuration requests carry it (12 bytes). */
struct tc_ratespec {
    unsigned char cell_log;
    unsigned char linklayer;
    unsigned short overhead;
    short cell_align;
    unsigned short mpu;
    unsigned int rate; /* bytes per second */
};

/* The size-table parameters, TCA_STAB_BASE (24 bytes). */
struct tc_sizespec {
    unsigned char cell_log;
    unsigned char size_log;
    short cell_align;
    int overhead;
    unsigned int linklayer;
    unsigned int mpu;
    unsigned int mtu;
    unsigned int tsize; /* entries of TCA_STAB_DATA, u16 each */
};

/* The rate table that follows a rate record: 256 u32 entries. */
#define TC_RTAB_SIZE 1024

#ifndef __cplusplus
/* Handles: a 16-bit major and a 16-bit minor. */
#define TC_H_MAJ_MASK 0xFFFF0000U
#define TC_H_MIN_MASK 0x0000FFFFU
#define TC_H_MAJ(h) ((h) & TC_H_MAJ_MASK)
#define TC_H_MIN(h) ((h) & TC_H_MIN_MASK)
#define TC_H_MAKE(maj, min) (((maj) & TC_H_MAJ_MASK) | ((min) & TC_H_MIN_MASK))
#define TC_H_UNSPEC 0U
#define TC_H_ROOT 0xFFFFFFFFU
#define TC_H_INGRESS 0xFFFFFFF1U
#endif

#ifdef __cplusplus
}  // namespace orvek
#endif
