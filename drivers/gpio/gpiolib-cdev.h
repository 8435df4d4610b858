// The records the GPIO character device exchanges with user programs, in
// the machine's byte order with 64-bit fields 8-aligned, and its command
// words (type 0xB4).
#pragma once

#include <orvek/types.h>

namespace orvek {

constexpr unsigned GPIO_NAME_SIZE = 32;
constexpr unsigned GPIO_LINE_ATTRS_MAX = 10;

// Line flags (the low 13 bits are defined).
constexpr u64 LINE_FLAG_USED = 0x1;
constexpr u64 LINE_FLAG_ACTIVE_LOW = 0x2;
constexpr u64 LINE_FLAG_INPUT = 0x4;
constexpr u64 LINE_FLAG_OUTPUT = 0x8;
constexpr u64 LINE_FLAG_EDGE_RISING = 0x10;
constexpr u64 LINE_FLAG_EDGE_FALLING = 0x20;
constexpr u64 LINE_FLAG_OPEN_DRAIN = 0x40;
constexpr u64 LINE_FLAG_OPEN_SOURCE = 0x80;
constexpr u64 LINE_FLAG_BIAS_PULL_UP = 0x100;
constexpr u64 LINE_FLAG_BIAS_PULL_DOWN = 0x200;
constexpr u64 LINE_FLAG_BIAS_DISABLED = 0x400;
constexpr u64 LINE_FLAG_CLOCK_REALTIME = 0x800;
constexpr u64 LINE_FLAG_CLOCK_HARDWARE = 0x1000;

// Attribute ids.
constexpr u32 LINE_ATTR_FLAGS = 1;
constexpr u32 LINE_ATTR_OUTPUT_VALUES = 2;
constexpr u32 LINE_ATTR_DEBOUNCE = 3;

// Change types of a line_info_changed_record.
constexpr u32 LINE_CHANGED_REQUESTED = 1;
constexpr u32 LINE_CHANGED_RELEASED = 2;
constexpr u32 LINE_CHANGED_CONFIG = 3;

struct chip_info_record {
    char name[GPIO_NAME_SIZE];
    char label[GPIO_NAME_SIZE];
    u32 lines;
};
static_assert(sizeof(chip_info_record) == 68);

struct line_attribute_record {
    u32 id;
    u32 reserved;
    union {
        u64 flags;               // LINE_ATTR_FLAGS
        u64 values;              // LINE_ATTR_OUTPUT_VALUES
        u32 debounce_period_us;  // LINE_ATTR_DEBOUNCE, bytes 8 to 11
    };
};
static_assert(sizeof(line_attribute_record) == 16);

struct line_info_record {
    char name[GPIO_NAME_SIZE];
    char consumer[GPIO_NAME_SIZE];
    u32 offset;
    u32 num_attrs;
    u64 flags;
    line_attribute_record attrs[GPIO_LINE_ATTRS_MAX];
    u32 reserved[4];
};
static_assert(sizeof(line_info_record) == 256);
static_assert(__builtin_offsetof(line_info_record, flags) == 72);
static_assert(__builtin_offsetof(line_info_record, attrs) == 80);

struct line_info_changed_record {
    line_info_record info;
    u64 timestamp_ns;
    u32 event_type;
    u32 reserved[5];
};
static_assert(sizeof(line_info_changed_record) == 288);

// Command words: direction in the top three bits (2 read, 4 write, 6
// both), the record size in the next thirteen, then type and number.
constexpr unsigned CHIP_GET_INFO = 0x4044B401;
constexpr unsigned CHIP_GET_LINEINFO = 0xC100B405;
constexpr unsigned CHIP_WATCH_LINEINFO = 0xC100B406;
constexpr unsigned CHIP_GET_LINE = 0xC250B407;
constexpr unsigned CHIP_UNWATCH_LINEINFO = 0xC004B40C;

// The change queue of an open chip file.
constexpr unsigned CHIP_CDEV_EVENTS = 32;

}  // namespace orvek
