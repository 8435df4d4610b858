// Bad-block tables: the ranges of a device its owner marked bad, each with
// an acknowledged mark, in one page of 512 packed entries kept sorted and
// free of overlaps.
//
// Locking: writers (set, clear, acknowledge all) hold the sequence lock with
// interrupts disabled; readers (check, show) take no lock and repeat their
// search when a writer changed the table meanwhile.
#pragma once

#include <orvek/compiler.h>
#include <orvek/seqlock.h>
#include <orvek/types.h>

namespace orvek {

struct device;

// One entry: bit 63 acknowledged, bits 62..9 the start in table units,
// bits 8..0 the length - 1.
constexpr int MAX_BADBLOCKS = 512;  // entries in the page
constexpr int BB_LEN_MASK = 0x1ff;
constexpr u64 BB_OFFSET_MASK = 0x7ffffffffffffe00ull;
constexpr u64 BB_ACK_MASK = 0x8000000000000000ull;
constexpr int BB_MAX_LEN = 512;  // units in one entry
constexpr int BB_OFFSET_BITS = 54;

constexpr u64 BB_OFFSET(u64 x) { return (x & BB_OFFSET_MASK) >> 9; }
constexpr int BB_LEN(u64 x) { return int(x & BB_LEN_MASK) + 1; }
constexpr bool BB_ACK(u64 x) { return (x & BB_ACK_MASK) != 0; }
constexpr u64 BB_MAKE(u64 a, int l, bool ack) { return a << 9 | u64(l - 1) | (ack ? BB_ACK_MASK : 0); }

struct badblocks {
    device* dev;        // owner of the page when it is managed memory, or null
    int count;          // entries in use
    int unacked_exist;  // there may be unacknowledged entries
    int shift;          // unit = 2^shift sectors; negative: disabled
    u64* page;          // MAX_BADBLOCKS entries
    int changed;        // set by every successful set or clear
    seqlock_t lock;     // writers of count, page and the flags take it; readers retry
    u64 sector;  // the owner's
    u64 size;    // the owner's
};

ORVEK_C_BEGIN
// Sets up an empty table, disabled unless enable: 0 or -ENOMEM (then
// disabled too).
[[nodiscard]] int badblocks_init(badblocks* bb, int enable);
// As badblocks_init, enabled, with the page owned by the device: 0,
// -EINVAL (no table) or -ENOMEM.
[[nodiscard]] int devm_init_badblocks(device* dev, badblocks* bb);
// Frees the page; null is ignored.
void badblocks_exit(badblocks* bb);
// Whether sectors [s, s + sectors) touch a bad range: 0 none, 1 only
// acknowledged ones, -1 some unacknowledged. The lowest overlapping range is
// reported in sectors (whole units).
int badblocks_check(badblocks* bb, u64 s, int sectors, u64* first_bad, int* bad_sectors);
// Records sectors [s, s + sectors) as bad: 0, or 1 when the table is
// disabled or full (what fitted is kept) or the range is empty or does not
// fit the entry's start field.
int badblocks_set(badblocks* bb, u64 s, int sectors, int acknowledged);
// Removes the range: 0, or -ENOSPC when an entry would have to be split in a
// full table (nothing is changed then).
int badblocks_clear(badblocks* bb, u64 s, int sectors);
// Marks every entry acknowledged unless the table changed since it was
// last shown.
void ack_all_badblocks(badblocks* bb);
// One "start length" line per entry, in sectors, into a 4096-byte page
// (only unacknowledged entries when unack): bytes written.
long badblocks_show(badblocks* bb, char* page, int unack);
// Parses "start length" (and an optional newline) and records the range,
// acknowledged unless unack: len, -EINVAL or -ENOSPC.
long badblocks_store(badblocks* bb, const char* page, size_t len, int unack);
// A disk's "badblocks" attribute over its table (bb may be null): without
// a table a read gives an empty line and a write -ENXIO.
long badblocks_attr_show(badblocks* bb, char* page);
long badblocks_attr_store(badblocks* bb, const char* page, size_t len);
ORVEK_C_END

}  // namespace orvek
