// The user records of the serial-line ioctls: the serial-information record
// of TIOCGSERIAL/TIOCSSERIAL and the interrupt counters of TIOCGICOUNT.
#pragma once

#include <orvek/types.h>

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

}  // namespace orvek
