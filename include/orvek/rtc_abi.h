/*
 * The user-visible records and values of real-time clocks: the calendar
 * time, the alarm and parameter records of the ioctls, the event flags a
 * read returns, the parameter numbers and the ioctl numbers of group 'p'.
 * Plain C with no includes, so that the kernel and the board's user
 * programs read the same layout.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* 36 bytes; a field a driver does not fill is -1. */
struct rtc_time {
    int tm_sec;
    int tm_min;
    int tm_hour;
    int tm_mday;
    int tm_mon;  /* 0-11 */
    int tm_year; /* years since 1900 */
    int tm_wday;
    int tm_yday;
    int tm_isdst;
};

/* 40 bytes: whether the alarm is armed, whether it fired unread, its time. */
struct rtc_wkalrm {
    unsigned char enabled;
    unsigned char pending;
    struct rtc_time time;
};

/* 24 bytes: a numbered parameter of a clock. */
struct rtc_param {
    unsigned long long param;
    union {
        unsigned long long uvalue;
        long long svalue;
        unsigned long long ptr;
    };
    unsigned int index;
    unsigned int pad;
};

/* Parameter numbers. */
enum {
    RTC_PARAM_FEATURES = 0,   /* the feature bits, read only */
    RTC_PARAM_CORRECTION = 1, /* the offset */
};

/* Event flags in the low byte of what a read returns; the count of events
 * since the last read sits above them. */
enum {
    RTC_IRQF = 0x80,
    RTC_PF = 0x40,
    RTC_AF = 0x20,
    RTC_UF = 0x10,
};

/* Ioctls: direction in the top three bits, the argument's size in bits
 * 16-28, the group 'p' and the number. */
#define RTC_AIE_ON 0x20007001u
#define RTC_AIE_OFF 0x20007002u
#define RTC_UIE_ON 0x20007003u
#define RTC_UIE_OFF 0x20007004u
#define RTC_PIE_ON 0x20007005u
#define RTC_PIE_OFF 0x20007006u
#define RTC_ALM_SET 0x80247007u
#define RTC_ALM_READ 0x40247008u
#define RTC_RD_TIME 0x40247009u
#define RTC_SET_TIME 0x8024700au
#define RTC_IRQP_READ 0x4004700bu
#define RTC_IRQP_SET 0x8004700cu
#define RTC_EPOCH_SET 0x8004700eu
#define RTC_WKALM_SET 0x8028700fu
#define RTC_WKALM_RD 0x40287010u
#define RTC_PARAM_GET 0x80187013u
#define RTC_PARAM_SET 0x80187014u

#ifdef __cplusplus
static_assert(sizeof(rtc_time) == 36 && sizeof(rtc_wkalrm) == 40 && sizeof(rtc_param) == 24,
              "the records user space passes");
}  // namespace orvek
#endif
