/*
 * The user-space values of block-device files: the ioctl numbers and their
 * argument records (32-bit layout, native byte order). Plain enumerators and
 * records with no includes, so that the kernel and the board's user
 * programs (in C) read the same values.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

// Gives the kernel and user programs one set of ioctl numbers and argument records for block
// devices. A partition request is nested: BLK_IOC_PARTITION takes a blk_ioc_part_arg, whose op
// picks add, delete or resize and whose data leads to a blk_ioc_partition. The BLK_IOC_PR_ numbers
// take the blk_pr_ records. Field order and widths are the interface itself, so a change to them
// breaks programs already built.
enum {
    BLK_IOC_GET_GEOMETRY = 0x00000301,
    BLK_IOC_SET_RO = 0x2000125d,
    BLK_IOC_GET_RO = 0x2000125e,
    BLK_IOC_RESCAN = 0x2000125f,
    BLK_IOC_GET_SIZE = 0x20001260,
    BLK_IOC_FLUSH = 0x20001261,
    BLK_IOC_SET_RA = 0x20001262,
    BLK_IOC_GET_RA = 0x20001263,
    BLK_IOC_SET_FS_RA = 0x20001264,
    BLK_IOC_GET_FS_RA = 0x20001265,
    BLK_IOC_GET_MAX_SECTORS = 0x20001267,
    BLK_IOC_GET_LOGICAL_BS = 0x20001268,
    BLK_IOC_PARTITION = 0x20001269,
    BLK_IOC_TRACE_START = 0x20001274,
    BLK_IOC_TRACE_STOP = 0x20001275,
    BLK_IOC_TRACE_TEARDOWN = 0x20001276,
    BLK_IOC_DISCARD = 0x20001277,
    BLK_IOC_IO_MIN = 0x20001278,
    BLK_IOC_IO_OPT = 0x20001279,
    BLK_IOC_ALIGN_OFFSET = 0x2000127a,
    BLK_IOC_PHYS_BS = 0x2000127b,
    BLK_IOC_DISCARD_ZEROES = 0x2000127c,
    BLK_IOC_SECURE_DISCARD = 0x2000127d,
    BLK_IOC_ROTATIONAL = 0x2000127e,
    BLK_IOC_ZEROOUT = 0x2000127f,
};

/* Numbers above 0x7fffffff do not fit an int enumerator in C. */
#define BLK_IOC_GET_SOFT_BS 0x40041270u
#define BLK_IOC_SET_SOFT_BS 0x80041271u
#define BLK_IOC_GET_SIZE64 0x40041272u
#define BLK_IOC_TRACE_SETUP 0xc0481273u
#define BLK_IOC_GET_DISKSEQ 0x40081280u
#define BLK_IOC_REPORT_ZONE 0xc0101282u
#define BLK_IOC_RESET_ZONE 0x80101283u
#define BLK_IOC_GET_ZONE_SECTORS 0x40041284u
#define BLK_IOC_GET_NR_ZONES 0x40041285u
#define BLK_IOC_OPEN_ZONE 0x80101286u
#define BLK_IOC_CLOSE_ZONE 0x80101287u
#define BLK_IOC_FINISH_ZONE 0x80101288u
// The argument size is part of the number, from bit 16 up: 0x8018.... carries 0x18 = 24, the size
// of blk_pr_registration. A record that grows would therefore need a new number.
#define BLK_IOC_PR_REGISTER 0x801870c8u
#define BLK_IOC_PR_RESERVE 0x801070c9u
#define BLK_IOC_PR_RELEASE 0x801070cau
#define BLK_IOC_PR_PREEMPT 0x801870cbu
#define BLK_IOC_PR_PREEMPT_ABORT 0x801870ccu
#define BLK_IOC_PR_CLEAR 0x801070cdu

enum {
    BLK_IOC_PART_ADD = 1,
    BLK_IOC_PART_DEL = 2,
    BLK_IOC_PART_RESIZE = 3,
};

struct disk_geometry {
    unsigned char heads;
    unsigned char sectors;
    unsigned short cylinders;
    unsigned int start;
};

struct blk_ioc_range {
    unsigned long long start;
    unsigned long long length;
};

struct blk_ioc_part_arg {
    int op;
    int flags;
    int datalen;
    // Held as a 32-bit integer, not a pointer, so the record stays at 4 * 4 = 16 bytes whatever
    // the compiler's pointer size.
    unsigned int data; /* user address of a blk_ioc_partition */
};

struct blk_ioc_partition {
    long long start;
    long long length;
    int pno;
    char devname[64];
    char volname[64];
    // Fills the tail: 8 + 8 + 4 + 64 + 64 = 148, and these 4 bytes bring it to 152, a multiple of
    // the 8-byte alignment.
    int pad;
} __attribute__((aligned(8)));

struct blk_pr_registration {
    unsigned long long old_key;
    unsigned long long new_key;
    unsigned int flags;
    // Makes the tail explicit: 8 + 8 + 4 + 4 = 24, with no hidden padding.
    unsigned int pad;
};

struct blk_pr_reservation {
    unsigned long long key;
    unsigned int type;
    unsigned int flags;
};

struct blk_pr_preempt {
    unsigned long long old_key;
    unsigned long long new_key;
    unsigned int type;
    unsigned int flags;
};

struct blk_pr_clear {
    unsigned long long key;
    unsigned int flags;
    unsigned int pad;
};

#ifdef __cplusplus
// A record whose size drifts stops the C++ build here. C programs skip these checks, as the bare
// type names need C++.
static_assert(sizeof(disk_geometry) == 8);
static_assert(sizeof(blk_ioc_range) == 16);
static_assert(sizeof(blk_ioc_part_arg) == 16);
static_assert(sizeof(blk_ioc_partition) == 152);
static_assert(sizeof(blk_pr_registration) == 24);
static_assert(sizeof(blk_pr_reservation) == 16);
static_assert(sizeof(blk_pr_preempt) == 24);
static_assert(sizeof(blk_pr_clear) == 16);
}  // namespace orvek
#endif
