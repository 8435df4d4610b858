/*
 * The user-space records and numbers of action messages (RTM_NEWACTION,
 * RTM_DELACTION, RTM_GETACTION): the message header, the root and
 * per-action attribute numbers and the flag bits. Plain C with no
 * includes, so that the kernel and the board's user programs read the
 * same layouts.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* The header of every action message (4 bytes). */
struct tcamsg {
    unsigned char tca_family;
    unsigned char tca__pad1;
    unsigned short tca__pad2;
};

/* Root attributes (highest 5). */
enum {
    TCA_ROOT_UNSPEC = 0,
    TCA_ROOT_TAB = 1,
    TCA_ROOT_FLAGS = 2,
    TCA_ROOT_COUNT = 3,
    TCA_ROOT_TIME_DELTA = 4,
    TCA_ROOT_EXT_WARN_MSG = 5,
};
#define TCA_ROOT_MAX 5
#define TCA_ACT_TAB TCA_ROOT_TAB

/* TCA_ROOT_FLAGS bits. */
#define TCA_ACT_FLAG_LARGE_DUMP_ON 0x1U
#define TCA_ACT_FLAG_TERSE_DUMP 0x2U

/* Attributes of one action (highest 11). */
enum {
    TCA_ACT_UNSPEC = 0,
    TCA_ACT_KIND = 1,
    TCA_ACT_OPTIONS = 2,
    TCA_ACT_INDEX = 3,
    TCA_ACT_STATS = 4,
    TCA_ACT_PAD = 5,
    TCA_ACT_COOKIE = 6,
    TCA_ACT_FLAGS = 7,
    TCA_ACT_HW_STATS = 8,
    TCA_ACT_USED_HW_STATS = 9,
    TCA_ACT_IN_HW_COUNT = 10,
};
#define TCA_ACT_MAX 11

/* The longest user cookie. */
#define TC_COOKIE_MAX_SIZE 16

/* Action flags a request may set (TCA_ACT_FLAGS). */
#define TCA_ACT_FLAGS_NO_PERCPU_STATS 0x1U
#define TCA_ACT_FLAGS_SKIP_HW 0x2U
#define TCA_ACT_FLAGS_SKIP_SW 0x4U

/* Hardware statistics types (TCA_ACT_HW_STATS bits). */
#define TCA_ACT_HW_STATS_IMMEDIATE 0x1U
#define TCA_ACT_HW_STATS_DELAYED 0x2U
#define TCA_ACT_HW_STATS_ANY 0x3U

/* Extended verdicts: an opcode in the top 4 bits, a value below. */
#define TC_ACT_EXT_SHIFT 28
#define TC_ACT_EXT_VAL_MASK 0x0FFFFFFF
#define TC_ACT_JUMP 0x10000000
#define TC_ACT_GOTO_CHAIN 0x20000000

#ifdef __cplusplus
}  // namespace orvek
#endif
