// The user records of the serial-line ioctls: the serial-information record
// of TIOCGSERIAL/TIOCSSERIAL, the interrupt counters of TIOCGICOUNT, the
// RS-485 and ISO 7816 settings and the serial ioctl numbers of this board.
//
// The host C library defines macros of some of these names with other
// values; they are hidden while the constants are declared and restored at
// the end, as in <orvek/termios.h>.
#pragma once

#include <orvek/types.h>

#pragma push_macro("TIOCSERCONFIG")
#undef TIOCSERCONFIG
#pragma push_macro("TIOCSERGETLSR")
#undef TIOCSERGETLSR
#pragma push_macro("TIOCMIWAIT")
#undef TIOCMIWAIT
#pragma push_macro("TIOCGRS485")
#undef TIOCGRS485
#pragma push_macro("TIOCSRS485")
#undef TIOCSRS485
#pragma push_macro("TIOCGISO7816")
#undef TIOCGISO7816
#pragma push_macro("TIOCSISO7816")
#undef TIOCSISO7816
#pragma push_macro("TIOCSER_TEMT")
#undef TIOCSER_TEMT

namespace orvek {

struct serial_info {
    s32 type;
    s32 line;
    u32 port;
    s32 irq;
    s32 flags;  // low 32 bits of the port flags
    s32 xmit_fifo_size;
    s32 custom_divisor;
    s32 base_baud;
    u16 close_delay;  // hundredths of a second
    u8 io_type;
    u8 reserved_char;
    s32 hub_offset;
    u16 closing_wait;  // hundredths of a second; 0xFFFF: do not wait
    u16 reserved_short;
    u32 iomem_base;
    u16 iomem_reg_shift;
    u32 reserved[2];
};
static_assert(sizeof(serial_info) == 60);
static_assert(__builtin_offsetof(serial_info, flags) == 16);
static_assert(__builtin_offsetof(serial_info, close_delay) == 32);
static_assert(__builtin_offsetof(serial_info, hub_offset) == 36);
static_assert(__builtin_offsetof(serial_info, closing_wait) == 40);
static_assert(__builtin_offsetof(serial_info, iomem_base) == 44);
static_assert(__builtin_offsetof(serial_info, iomem_reg_shift) == 48);
static_assert(__builtin_offsetof(serial_info, reserved) == 52);

// Port flags that no longer have an effect; setting them is reported.
constexpr int ASYNC_DEPRECATED_FLAGS = 0x8708;

struct serial_icount {
    s32 cts, dsr, rng, dcd;
    s32 rx, tx;
    s32 frame, overrun, parity, brk;
    s32 buf_overrun;
    s32 reserved[9];
};
static_assert(sizeof(serial_icount) == 80);

// RS-485 settings: the record of TIOCGRS485/TIOCSRS485, and what a port
// holds as its current settings and as what its driver supports (there a
// non-zero delay means the delay is supported).
struct rs485_settings {
    u32 flags;  // RS485_*
    u32 rts_delay_before_ms;
    u32 rts_delay_after_ms;
    u8 recv_address;  // with RS485_RECV_ADDR_ON
    u8 dest_address;  // with RS485_DEST_ADDR_ON
    u8 padding[18];   // always returned as zeros
};
static_assert(sizeof(rs485_settings) == 32);
static_assert(__builtin_offsetof(rs485_settings, recv_address) == 12);
static_assert(__builtin_offsetof(rs485_settings, padding) == 14);

constexpr u32 RS485_ENABLED = 0x001;
constexpr u32 RS485_RTS_ON_SEND = 0x002;     // RTS active while sending
constexpr u32 RS485_RTS_AFTER_SEND = 0x004;  // RTS active after sending
constexpr u32 RS485_RX_DURING_TX = 0x010;
constexpr u32 RS485_BUS_TERM = 0x020;
constexpr u32 RS485_ADDR_MODE = 0x040;  // 9-bit addressing
constexpr u32 RS485_RECV_ADDR_ON = 0x080;
constexpr u32 RS485_DEST_ADDR_ON = 0x100;
// Bits never refused for being unsupported (they are dropped instead).
constexpr u32 RS485_LEGACY_FLAGS = 0x037;

// ISO 7816 settings: the flags and four parameter words only the driver
// interprets; the reserved words must be 0.
struct iso7816_settings {
    u32 flags;
    u32 params[4];
    u32 reserved[5];
};
static_assert(sizeof(iso7816_settings) == 40);
static_assert(__builtin_offsetof(iso7816_settings, reserved) == 20);

// Serial ioctls.
constexpr unsigned TIOCSERCONFIG = 0x5453;  // re-probe the port (administrators)
constexpr unsigned TIOCSERGETLSR = 0x5459;  // transmitter-empty state
constexpr unsigned TIOCMIWAIT = 0x545C;     // wait for modem-status changes
constexpr unsigned TIOCGRS485 = 0x542E;
constexpr unsigned TIOCSRS485 = 0x542F;
constexpr unsigned TIOCGISO7816 = 0x40285442;
constexpr unsigned TIOCSISO7816 = 0xC0285443;
// The only bit of the TIOCSERGETLSR answer.
constexpr unsigned TIOCSER_TEMT = 0x1;

}  // namespace orvek

#pragma pop_macro("TIOCSERCONFIG")
#pragma pop_macro("TIOCSERGETLSR")
#pragma pop_macro("TIOCMIWAIT")
#pragma pop_macro("TIOCGRS485")
#pragma pop_macro("TIOCSRS485")
#pragma pop_macro("TIOCGISO7816")
#pragma pop_macro("TIOCSISO7816")
#pragma pop_macro("TIOCSER_TEMT")
