// GPIO wiring that board code describes where no firmware node does: lookup
// tables that give a device's functions their lines, and machine hogs, lines
// a board keeps requested for good. Both are matched by chip label, so a
// table or hog may name a chip that registers later.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gpio_consumer.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

// The lookup flags: how a line is wired, from the firmware or a table.
enum gpio_lookup_flags : u32 {
    LOOKUP_ACTIVE_LOW = 0x1,
    LOOKUP_OPEN_DRAIN = 0x2,
    LOOKUP_OPEN_SOURCE = 0x4,
    LOOKUP_TRANSITORY = 0x8,  // the value may be lost over sleep or reset
    LOOKUP_PULL_UP = 0x10,
    LOOKUP_PULL_DOWN = 0x20,
    LOOKUP_PULL_DISABLE = 0x40,
};

// A chip_hwnum that makes `key` a line name instead of a chip label.
constexpr u16 GPIO_LOOKUP_BY_NAME = 0xffff;

// One line of a function: the chip's label and the offset in it (or a line
// name), the function (null matches any function) and its index.
struct gpio_lookup_entry {
    const char* key;
    u16 chip_hwnum;
    const char* con_id;
    u32 idx;
    u32 flags;  // gpio_lookup_flags
};

// The lines of one device (dev_id is its name; null serves look-ups made
// without a device), the entries ended by one whose key is null.
struct gpio_lookup_table {
    list_head list;
    const char* dev_id;
    gpio_lookup_entry table[];
};

// A line the board keeps requested under line_name; an array of them ends
// with an entry whose chip_label is null.
struct gpio_machine_hog {
    list_head list;
    const char* chip_label;
    u16 chip_hwnum;
    const char* line_name;
    u32 lflags;                 // gpio_lookup_flags
    gpiod_request_flags dflags;
};

ORVEK_C_BEGIN
// Adds a table (kept by the caller until removed); a null table is ignored
// on removal.
void gpiod_add_lookup_table(gpio_lookup_table* table);
void gpiod_remove_lookup_table(gpio_lookup_table* table);
// Adds the hogs, hogging at once the lines of chips already registered;
// removal forgets them, leaving lines already hogged as they are.
void gpiod_add_hogs(gpio_machine_hog* hogs);
void gpiod_remove_hogs(gpio_machine_hog* hogs);
ORVEK_C_END

}  // namespace orvek
