// The Motorola MC146818 clock and its compatibles behind the ISA ports 0x70
// (index) and 0x71 (data): the registers and their bits, the register
// access, the library that reads and sets the time outside the once-a-second
// update, and the board information a "rtc_cmos" device may carry.
#pragma once

#include <orvek/compiler.h>
#include <orvek/rtc.h>
#include <orvek/types.h>

namespace orvek {

struct device;

// The ports: the index is written to the first, the data moves through the
// second.
constexpr unsigned long RTC_PORT_INDEX = 0x70;
constexpr unsigned long RTC_PORT_DATA = 0x71;

// Register indexes.
enum : u8 {
    RTC_SECONDS = 0,
    RTC_SECONDS_ALARM = 1,
    RTC_MINUTES = 2,
    RTC_MINUTES_ALARM = 3,
    RTC_HOURS = 4,
    RTC_HOURS_ALARM = 5,
    RTC_DAY_OF_WEEK = 6,
    RTC_DAY_OF_MONTH = 7,
    RTC_MONTH = 8,
    RTC_YEAR = 9,
    RTC_REG_A = 10,
    RTC_REG_B = 11,
    RTC_REG_C = 12,
    RTC_REG_D = 13,
};
constexpr u8 RTC_FREQ_SELECT = RTC_REG_A;
constexpr u8 RTC_CONTROL = RTC_REG_B;
constexpr u8 RTC_INTR_FLAGS = RTC_REG_C;
constexpr u8 RTC_VALID = RTC_REG_D;

// Register A.
constexpr u8 RTC_UIP = 0x80;       // an update is in progress
constexpr u8 RTC_DIV_CTL = 0x70;   // the divider; all set stops the clock
constexpr u8 RTC_REF_CLCK_32KHZ = 0x20;
constexpr u8 RTC_RATE_SELECT = 0x0f;
// Register B.
constexpr u8 RTC_SET = 0x80;  // updates stopped while the time is written
constexpr u8 RTC_PIE = 0x40;
constexpr u8 RTC_AIE = 0x20;
constexpr u8 RTC_UIE = 0x10;
constexpr u8 RTC_SQWE = 0x08;
constexpr u8 RTC_DM_BINARY = 0x04;
constexpr u8 RTC_24H = 0x02;
constexpr u8 RTC_DST_EN = 0x01;
// Register C (reading clears it): RTC_IRQF, RTC_PF, RTC_AF and RTC_UF.
// Register D.
constexpr u8 RTC_VRT = 0x80;  // the battery is good

// What a board tells "rtc_cmos" about its clock.
struct cmos_rtc_board_info {
    void (*wake_on)(device* dev);
    void (*wake_off)(device* dev);
    u32 flags;          // CMOS_RTC_FLAGS_*
    int address_space;  // bytes of CMOS
    u8 rtc_day_alarm;   // register indexes; 0 or 128 and above: none
    u8 rtc_mon_alarm;
    u8 rtc_century;
};
constexpr u32 CMOS_RTC_FLAGS_NOFREQ = 1u << 0;  // leave the periodic rate alone

ORVEK_C_BEGIN
// One register, read or written with interrupts disabled by the caller; a
// read of a port that does not answer gives 0xff.
u8 CMOS_READ(u8 addr);
void CMOS_WRITE(u8 val, u8 addr);

// Runs callback(seconds, param) inside a window without an update, trying
// for about timeout_ms; true when it ran so. The callback may run more than
// once.
bool mc146818_avoid_UIP(void (*callback)(unsigned char seconds, void* param), int timeout_ms, void* param);
// True when such a window comes within 1000 ms.
bool mc146818_does_rtc_work();
// 0, or -ETIMEDOUT (the time zeroed) when no window came within timeout_ms.
int mc146818_get_time(rtc_time* time, int timeout_ms);
// 0, or -EINVAL for a year past 2069.
int mc146818_set_time(rtc_time* time);
ORVEK_C_END

}  // namespace orvek
