// Bad-block tables. Entries are sorted by start and never overlap; a set
// merges with its neighbours where it touches them and a clear splits an
// entry it cuts in the middle. Readers search the page without a lock and
// search again when the sequence count moved.
#include <orvek/badblocks.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/irqflags.h>
#include <orvek/page_layout.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The write side of a table: its sequence lock with interrupts disabled.
// A set may come from any context and gives back the interrupt state it
// found; a clear or acknowledge-all runs with interrupts enabled and
// enables them again.
class bb_write_guard {
public:
    enum mode { RESTORE, ENABLE };
    bb_write_guard(badblocks* bb, mode m) : bb_(bb), mode_(m)
    {
        if (mode_ == RESTORE)
            flags_ = local_irq_save();
        else
            local_irq_disable();
        write_seqlock(&bb_->lock);
    }
    ~bb_write_guard()
    {
        write_sequnlock(&bb_->lock);
        if (mode_ == RESTORE)
            local_irq_restore(flags_);
        else
            local_irq_enable();
    }
    bb_write_guard(const bb_write_guard&) = delete;
    bb_write_guard& operator=(const bb_write_guard&) = delete;

private:
    badblocks* bb_;
    mode mode_;
    unsigned long flags_ = 0;
};

constexpr u64 BB_UNIT_LIMIT = u64(1) << BB_OFFSET_BITS;

// The sector one past the range, or false when it wraps past 2^64.
bool bb_range_end(u64 s, int sectors, u64* end)
{
    if (sectors <= 0 || s > ~u64(0) - u64(sectors))
        return false;
    *end = s + u64(sectors);
    return true;
}

// The sector one past a range that is looked at or cleared: a range
// running past 2^64 ends there.
u64 bb_range_end_clamped(u64 s, int sectors)
{
    u64 end;
    return bb_range_end(s, sectors, &end) ? end : ~u64(0);
}

u64 bb_round_down(const badblocks* bb, u64 sector) { return bb->shift > 0 ? sector >> bb->shift : sector; }
u64 bb_round_up(const badblocks* bb, u64 sector)
{
    if (bb->shift <= 0)
        return sector;
    u64 mask = (u64(1) << bb->shift) - 1;
    return (sector >> bb->shift) + ((sector & mask) != 0);
}

// The whole units a set records for a sector range (start rounded down, end
// up), or false when the range is empty, wraps or reaches past what the
// entry's start field holds: such a range would be recorded elsewhere.
bool bb_set_units(const badblocks* bb, u64 s, int sectors, u64* start, u64* end)
{
    u64 last;
    if (!bb_range_end(s, sectors, &last))
        return false;
    *start = bb_round_down(bb, s);
    *end = bb_round_up(bb, last);
    return *end <= BB_UNIT_LIMIT;
}

void bb_move(u64* p, int to, int from, int n)
{
    if (n > 0)
        memmove(p + to, p + from, size_t(n) * sizeof(u64));
}

// Clears unacked_exist when no entry lacks the mark. Writer.
void badblocks_update_acked(badblocks* bb)
{
    if (!bb->unacked_exist)
        return;
    for (int i = 0; i < bb->count; i++)
        if (!BB_ACK(bb->page[i]))
            return;
    bb->unacked_exist = 0;
}

// The index of the last entry starting before target, or -1. Reader or
// writer.
int bb_last_before(const u64* p, int count, u64 target)
{
    int lo = 0, hi = count;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (BB_OFFSET(p[mid]) < target)
            lo = mid;
        else
            hi = mid;
    }
    return hi > lo && BB_OFFSET(p[lo]) < target ? lo : -1;
}

// Inserts [s, s + units) into the table under the write lock: 0, or 1 when
// the table filled up first.
int bb_insert_merging(badblocks* bb, u64 s, u64 units, bool acknowledged)
{
    u64* p = bb->page;
    // lo: the last entry starting at or before s; hi: the one after it.
    int lo = 0, hi = bb->count;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (BB_OFFSET(p[mid]) <= s)
            lo = mid;
        else
            hi = mid;
    }
    if (hi > lo && BB_OFFSET(p[lo]) > s)
        hi = lo;

    if (hi > lo) {
        u64 a = BB_OFFSET(p[lo]);
        u64 e = a + u64(BB_LEN(p[lo]));
        if (e >= s) {
            // A new range covering the old one from its start decides the
            // mark alone; otherwise both must be acknowledged.
            bool ack = s == a && s + units >= e ? acknowledged : BB_ACK(p[lo]) && acknowledged;
            if (e < s + units)
                e = s + units;
            if (e - a <= u64(BB_MAX_LEN)) {
                p[lo] = BB_MAKE(a, int(e - a), ack);
                s = e;
            } else {
                if (BB_LEN(p[lo]) != BB_MAX_LEN)
                    p[lo] = BB_MAKE(a, BB_MAX_LEN, ack);
                s = a + BB_MAX_LEN;
            }
            units = e - s;
        }
    }
    // The mark of what is left: the new one, unless it holds the tail of an
    // entry cut at 512 units below, which keeps that entry's mark too.
    bool rest_ack = acknowledged;
    if (units && hi < bb->count) {
        // hi starts after s: the rest may run into it.
        u64 a = BB_OFFSET(p[hi]);
        u64 e = a + u64(BB_LEN(p[hi]));
        if (a <= s + units) {
            bool ack;
            if (e <= s + units) {
                e = s + units;
                ack = acknowledged;
            } else {
                ack = BB_ACK(p[hi]) && acknowledged;
            }
            a = s;
            if (e - a <= u64(BB_MAX_LEN)) {
                p[hi] = BB_MAKE(a, int(e - a), ack);
                s = e;
            } else {
                p[hi] = BB_MAKE(a, BB_MAX_LEN, ack);
                s = a + BB_MAX_LEN;
                rest_ack = ack;
            }
            units = e - s;
            lo = hi;
            hi++;
        }
    }
    if (units == 0 && hi < bb->count && lo < hi) {
        // s is the end of lo: it may now reach hi, and the two fit one entry.
        u64 a = BB_OFFSET(p[hi]);
        u64 lo_start = BB_OFFSET(p[lo]);
        u64 hi_end = a + u64(BB_LEN(p[hi]));
        if (s >= a) {
            // The two together, whether hi reaches past lo's end or not.
            u64 newlen = (hi_end > s ? hi_end : s) - lo_start;
            if (newlen < u64(BB_MAX_LEN)) {
                bool ack = BB_ACK(p[lo]) && BB_ACK(p[hi]);
                p[lo] = BB_MAKE(BB_OFFSET(p[lo]), int(newlen), ack);
                bb_move(p, hi, hi + 1, bb->count - hi - 1);
                bb->count--;
            }
        }
    }
    while (units) {
        if (bb->count >= MAX_BADBLOCKS)
            return 1;
        int piece = units > u64(BB_MAX_LEN) ? BB_MAX_LEN : int(units);
        bb_move(p, hi + 1, hi, bb->count - hi);
        bb->count++;
        p[hi] = BB_MAKE(s, piece, rest_ack);
        units -= u64(piece);
        s += u64(piece);
        // The next piece goes behind this one.
        hi++;
    }
    return 0;
}

// The merges above look at the entries next to the new range only, so a
// range reaching over several entries can leave the new pieces overlapping
// the ones behind them. Folds every overlap back into entries of at most
// 512 units: the mark of a fold is that of both parts, where a part lying
// wholly inside the new range [ns, ne) counts with the new range's mark.
void bb_fold_overlaps(badblocks* bb, u64 ns, u64 ne, bool acknowledged)
{
    u64* p = bb->page;
    auto mark = [&](int i) {
        u64 a = BB_OFFSET(p[i]);
        bool inside = a >= ns && a + u64(BB_LEN(p[i])) <= ne;
        return inside ? acknowledged : BB_ACK(p[i]);
    };
    for (int i = 0; i + 1 < bb->count;) {
        u64 a = BB_OFFSET(p[i]);
        u64 e = a + u64(BB_LEN(p[i]));
        u64 next = BB_OFFSET(p[i + 1]);
        if (next >= e) {
            i++;
            continue;
        }
        u64 next_end = next + u64(BB_LEN(p[i + 1]));
        u64 end = next_end > e ? next_end : e;
        bool ack = mark(i) && mark(i + 1);
        if (end - a <= u64(BB_MAX_LEN)) {
            p[i] = BB_MAKE(a, int(end - a), ack);
            bb_move(p, i + 1, i + 2, bb->count - i - 2);
            bb->count--;
        } else {
            p[i] = BB_MAKE(a, BB_MAX_LEN, ack);
            p[i + 1] = BB_MAKE(a + BB_MAX_LEN, int(end - a - BB_MAX_LEN), ack);
            i++;
        }
    }
}

int bb_insert(badblocks* bb, u64 s, u64 units, bool acknowledged)
{
    int rv = bb_insert_merging(bb, s, units, acknowledged);
    bb_fold_overlaps(bb, s, s + units, acknowledged);
    return rv;
}

// Removes [s, target) under the write lock: 0 or -ENOSPC.
int bb_remove(badblocks* bb, u64 s, u64 target)
{
    u64* p = bb->page;
    int lo = bb_last_before(p, bb->count, target);
    if (lo < 0)
        return 0;
    int hi = lo + 1;
    u64 a = BB_OFFSET(p[lo]);
    u64 end = a + u64(BB_LEN(p[lo]));
    if (end > target) {
        // lo reaches past the cleared range: its tail stays.
        bool ack = BB_ACK(p[lo]);
        if (a < s) {
            if (bb->count >= MAX_BADBLOCKS)
                return -ENOSPC;
            bb_move(p, lo + 1, lo, bb->count - lo);
            bb->count++;
            p[lo] = BB_MAKE(a, int(s - a), ack);
            lo++;
        }
        p[lo] = BB_MAKE(target, int(end - target), ack);
        hi = lo;
        lo--;
    }
    while (lo >= 0 && BB_OFFSET(p[lo]) + u64(BB_LEN(p[lo])) > s && BB_OFFSET(p[lo]) < target) {
        u64 start = BB_OFFSET(p[lo]);
        if (start < s) {
            // Its front stays; nothing before it overlaps.
            p[lo] = BB_MAKE(start, int(s - start), BB_ACK(p[lo]));
            break;
        }
        lo--;
    }
    // Everything strictly between lo and hi goes.
    if (hi - lo > 1) {
        bb_move(p, lo + 1, hi, bb->count - hi);
        bb->count -= hi - lo - 1;
    }
    return 0;
}

int __badblocks_init(device* dev, badblocks* bb, int enable)
{
    bb->dev = dev;
    bb->count = 0;
    bb->shift = enable ? 0 : -1;
    bb->page = static_cast<u64*>(dev ? devm_kzalloc(dev, PAGE_SIZE, GFP_KERNEL) : kzalloc(PAGE_SIZE, GFP_KERNEL));
    if (!bb->page) {
        bb->shift = -1;
        return -ENOMEM;
    }
    seqlock_init(&bb->lock);
    spin_lock_init(&bb->lock.lock);
    return 0;
}

}  // namespace

int badblocks_check(badblocks* bb, u64 s, int sectors, u64* first_bad, int* bad_sectors)
{
    if (sectors <= 0)
        return 0;
    u64 target = bb_range_end_clamped(s, sectors);
    s = bb_round_down(bb, s);
    target = bb_round_up(bb, target);
    const u64* p = bb->page;
    int rv;
    unsigned seq;
    do {
        seq = read_seqbegin(&bb->lock);
        rv = 0;
        // Every entry that ends after s, from the last one starting before
        // target downwards, overlaps the range.
        for (int lo = bb_last_before(p, bb->count, target);
             lo >= 0 && BB_OFFSET(p[lo]) + u64(BB_LEN(p[lo])) > s; lo--) {
            rv = rv != -1 && BB_ACK(p[lo]) ? 1 : -1;
            // Callers count in sectors: whole units, converted back.
            *first_bad = BB_OFFSET(p[lo]) << (bb->shift > 0 ? bb->shift : 0);
            *bad_sectors = BB_LEN(p[lo]) << (bb->shift > 0 ? bb->shift : 0);
        }
    } while (read_seqretry(&bb->lock, seq));
    return rv;
}

int badblocks_set(badblocks* bb, u64 s, int sectors, int acknowledged)
{
    if (bb->shift < 0)
        return 1;
    u64 start, end;
    if (!bb_set_units(bb, s, sectors, &start, &end))
        return 1;
    bb_write_guard g(bb, bb_write_guard::RESTORE);
    int rv = bb_insert(bb, start, end - start, acknowledged != 0);
    bb->changed = 1;
    if (!acknowledged)
        bb->unacked_exist = 1;
    else
        badblocks_update_acked(bb);
    return rv;
}

int badblocks_clear(badblocks* bb, u64 s, int sectors)
{
    if (sectors <= 0)
        return 0;
    u64 target = bb_range_end_clamped(s, sectors);
    // A unit that is only partly cleared stays bad.
    s = bb_round_up(bb, s);
    target = bb_round_down(bb, target);
    if (target <= s)
        return 0;
    bb_write_guard g(bb, bb_write_guard::ENABLE);
    int rv = bb_remove(bb, s, target);
    if (!rv) {
        badblocks_update_acked(bb);
        bb->changed = 1;
    }
    return rv;
}

void ack_all_badblocks(badblocks* bb)
{
    if (!bb->page || bb->changed)
        return;
    bb_write_guard g(bb, bb_write_guard::ENABLE);
    if (!bb->changed && bb->unacked_exist) {
        u64* p = bb->page;
        for (int i = 0; i < bb->count; i++)
            if (!BB_ACK(p[i]))
                p[i] = BB_MAKE(BB_OFFSET(p[i]), BB_LEN(p[i]), true);
        bb->unacked_exist = 0;
    }
}

long badblocks_show(badblocks* bb, char* page, int unack)
{
    if (bb->shift < 0)
        return 0;
    const u64* p = bb->page;
    size_t len;
    unsigned seq;
    do {
        seq = read_seqbegin(&bb->lock);
        len = 0;
        for (int i = 0; len < PAGE_SIZE - 1 && i < bb->count; i++) {
            if (unack && BB_ACK(p[i]))
                continue;
            // Bytes written, not wanted: a full page ends the listing.
            len += size_t(scnprintf(page + len, PAGE_SIZE - len, "%llu %u\n",
                                    static_cast<unsigned long long>(BB_OFFSET(p[i]) << bb->shift),
                                    unsigned(BB_LEN(p[i])) << bb->shift));
        }
        if (unack && len == 0)
            bb->unacked_exist = 0;
    } while (read_seqretry(&bb->lock, seq));
    return long(len);
}

long badblocks_store(badblocks* bb, const char* page, size_t len, int unack)
{
    unsigned long long sector;
    int length;
    char newline;
    switch (sscanf(page, "%llu %d%c", &sector, &length, &newline)) {
    case 3:
        if (newline != '\n')
            return -EINVAL;
        [[fallthrough]];
    case 2:
        if (length <= 0)
            return -EINVAL;
        break;
    default:
        return -EINVAL;
    }
    u64 start, end;
    if (bb->shift >= 0 && !bb_set_units(bb, sector, length, &start, &end))
        return -EINVAL;
    if (badblocks_set(bb, sector, length, !unack))
        return -ENOSPC;
    return long(len);
}

long badblocks_attr_show(badblocks* bb, char* page)
{
    if (!bb)
        return scnprintf(page, PAGE_SIZE, "\n");
    return badblocks_show(bb, page, 0);
}

long badblocks_attr_store(badblocks* bb, const char* page, size_t len)
{
    if (!bb)
        return -ENXIO;
    return badblocks_store(bb, page, len, 0);
}

int badblocks_init(badblocks* bb, int enable) { return __badblocks_init(nullptr, bb, enable); }

int devm_init_badblocks(device* dev, badblocks* bb)
{
    if (!bb)
        return -EINVAL;
    return __badblocks_init(dev, bb, 1);
}

void badblocks_exit(badblocks* bb)
{
    if (!bb)
        return;
    if (bb->dev)
        devm_kfree(bb->dev, bb->page);
    else
        kfree(bb->page);
    bb->page = nullptr;
}

}  // namespace orvek
