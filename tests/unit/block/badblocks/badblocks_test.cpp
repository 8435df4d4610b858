// Bad-block tables: the edge cases of recording, merging, splitting and
// showing ranges, a random run against a model of the bad units, and a
// writer in timer context between readers.
#include <cstring>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/badblocks.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/sched.h>
#include <orvek/timer.h>

#include "lib/workqueue_boot.h"

namespace {

using namespace orvek;

struct table {
    badblocks bb{};
    explicit table(int shift = 0)
    {
        EXPECT_EQ(badblocks_init(&bb, 1), 0);
        bb.shift = shift;
    }
    ~table() { badblocks_exit(&bb); }
    // The entries as (start, length, acknowledged), in units.
    std::vector<std::tuple<unsigned long long, int, bool>> entries() const
    {
        std::vector<std::tuple<unsigned long long, int, bool>> v;
        for (int i = 0; i < bb.count; i++)
            v.emplace_back(BB_OFFSET(bb.page[i]), BB_LEN(bb.page[i]), BB_ACK(bb.page[i]));
        return v;
    }
    std::string show(int unack = 0)
    {
        std::string page(4096, '\0');
        long n = badblocks_show(&bb, page.data(), unack);
        EXPECT_GE(n, 0);
        EXPECT_LT(n, 4096);
        return page.substr(0, size_t(n));
    }
    // Fills the page with 512 one-unit entries two units apart from base.
    void fill(u64 base)
    {
        for (int i = 0; i < MAX_BADBLOCKS; i++)
            ASSERT_EQ(badblocks_set(&bb, base + 2 * u64(i), 1, 1), 0);
        ASSERT_EQ(bb.count, MAX_BADBLOCKS);
    }
};

using E = std::tuple<unsigned long long, int, bool>;

TEST(Badblocks, ShiftedTableRecordsWholeUnitsAndShowsSectors)
{
    table t(3);
    EXPECT_EQ(badblocks_set(&t.bb, 9, 2, 1), 0);
    EXPECT_EQ(t.entries(), (std::vector<E>{{1, 1, true}}));
    EXPECT_EQ(t.show(), "8 8\n");
    u64 first = 0;
    int len = 0;
    EXPECT_EQ(badblocks_check(&t.bb, 15, 1, &first, &len), 1);
    EXPECT_EQ(first, 8u) << "reported in sectors";
    EXPECT_EQ(len, 8);
    EXPECT_EQ(badblocks_check(&t.bb, 16, 8, &first, &len), 0);
    // A clear rounds inwards: part of a unit leaves it bad.
    EXPECT_EQ(badblocks_clear(&t.bb, 9, 6), 0);
    EXPECT_EQ(t.entries().size(), 1u);
    EXPECT_EQ(badblocks_clear(&t.bb, 8, 8), 0);
    EXPECT_EQ(t.entries().size(), 0u);
    // A clear inside one unit of a longer entry clears nothing and splits
    // nothing.
    EXPECT_EQ(badblocks_set(&t.bb, 0, 32, 1), 0);
    EXPECT_EQ(badblocks_clear(&t.bb, 9, 6), 0);
    EXPECT_EQ(t.entries(), (std::vector<E>{{0, 4, true}}));
}

TEST(Badblocks, LongRangesTakeSeveralEntriesAndAdjacentOnesMerge)
{
    table t;
    EXPECT_EQ(badblocks_set(&t.bb, 0, 1000, 1), 0);
    EXPECT_EQ(t.entries(), (std::vector<E>{{0, 512, true}, {512, 488, true}}));
    u64 first = 0;
    int len = 0;
    EXPECT_EQ(badblocks_check(&t.bb, 700, 1, &first, &len), 1);
    EXPECT_EQ(first, 512u);
    EXPECT_EQ(len, 488);
    // Adjacent at the end: the second entry grows up to 512.
    EXPECT_EQ(badblocks_set(&t.bb, 1000, 20, 1), 0);
    EXPECT_EQ(t.entries(), (std::vector<E>{{0, 512, true}, {512, 508, true}}));
    EXPECT_EQ(badblocks_set(&t.bb, 1020, 10, 1), 0);
    EXPECT_EQ(t.entries(), (std::vector<E>{{0, 512, true}, {512, 512, true}, {1024, 6, true}}));
    // Adjacent at the front of an entry: it is taken in.
    EXPECT_EQ(badblocks_set(&t.bb, 2000, 10, 1), 0);
    EXPECT_EQ(badblocks_set(&t.bb, 1990, 10, 1), 0);
    EXPECT_EQ(t.entries().back(), E(1990, 20, true));
    // A range filling the gap between two entries joins them.
    EXPECT_EQ(badblocks_set(&t.bb, 3000, 10, 1), 0);
    EXPECT_EQ(badblocks_set(&t.bb, 3020, 10, 1), 0);
    EXPECT_EQ(badblocks_set(&t.bb, 3010, 10, 1), 0);
    EXPECT_EQ(t.entries().back(), E(3000, 30, true));
}

// A range reaching over several entries takes them all in: none of the
// units they held is lost and no two entries overlap.
TEST(Badblocks, ARangeOverSeveralEntriesTakesThemIn)
{
    table t;
    ASSERT_EQ(badblocks_set(&t.bb, 120, 5, 1), 0);
    ASSERT_EQ(badblocks_set(&t.bb, 150, 5, 1), 0);
    ASSERT_EQ(badblocks_set(&t.bb, 190, 30, 0), 0);
    EXPECT_EQ(badblocks_set(&t.bb, 100, 100, 1), 0);
    EXPECT_EQ(t.entries(), (std::vector<E>{{100, 120, false}})) << "the unacknowledged one was cut, not covered";

    table big;
    ASSERT_EQ(badblocks_set(&big.bb, 2575, 24, 1), 0);
    ASSERT_EQ(badblocks_set(&big.bb, 3171, 6, 0), 0);
    EXPECT_EQ(badblocks_set(&big.bb, 2142, 1249, 1), 0);
    EXPECT_EQ(big.entries(), (std::vector<E>{{2142, 512, true}, {2654, 512, true}, {3166, 225, true}}))
        << "an entry wholly inside the new range takes its mark";
}

TEST(Badblocks, AcknowledgementOfMergedRanges)
{
    table t;
    EXPECT_EQ(badblocks_set(&t.bb, 100, 10, 1), 0);
    EXPECT_EQ(t.bb.unacked_exist, 0);
    EXPECT_EQ(badblocks_set(&t.bb, 105, 10, 0), 0) << "a partial overlap keeps both marks only together";
    EXPECT_EQ(t.entries(), (std::vector<E>{{100, 15, false}}));
    EXPECT_EQ(t.bb.unacked_exist, 1);
    EXPECT_EQ(badblocks_set(&t.bb, 100, 20, 1), 0) << "covering it from its start decides alone";
    EXPECT_EQ(t.entries(), (std::vector<E>{{100, 20, true}}));
    EXPECT_EQ(t.bb.unacked_exist, 0);

    EXPECT_EQ(badblocks_set(&t.bb, 200, 5, 0), 0);
    u64 first = 0;
    int len = 0;
    EXPECT_EQ(badblocks_check(&t.bb, 90, 200, &first, &len), -1) << "one of the two is unacknowledged";
    EXPECT_EQ(first, 100u) << "the lower entry is reported";
    EXPECT_EQ(len, 20);
    EXPECT_EQ(t.show(1), "200 5\n");
    // Acknowledging all waits until the owner has seen the changes.
    ack_all_badblocks(&t.bb);
    EXPECT_FALSE(std::get<2>(t.entries().back()));
    t.bb.changed = 0;
    ack_all_badblocks(&t.bb);
    EXPECT_TRUE(std::get<2>(t.entries().back()));
    EXPECT_EQ(t.bb.unacked_exist, 0);
    EXPECT_EQ(t.show(1), "");

    // An acknowledged range running into an unacknowledged entry that then
    // needs a second entry: the entry's tail stays unacknowledged.
    table u;
    EXPECT_EQ(badblocks_set(&u.bb, 10, 512, 0), 0);
    EXPECT_EQ(badblocks_set(&u.bb, 0, 20, 1), 0);
    EXPECT_EQ(u.entries(), (std::vector<E>{{0, 512, false}, {512, 10, false}}));
    EXPECT_EQ(badblocks_check(&u.bb, 512, 1, &first, &len), -1);
}

TEST(Badblocks, ClearingTheMiddleSplitsAnEntryUnlessThePageIsFull)
{
    table t;
    EXPECT_EQ(badblocks_set(&t.bb, 0, 100, 1), 0);
    EXPECT_EQ(badblocks_clear(&t.bb, 40, 20), 0);
    EXPECT_EQ(t.entries(), (std::vector<E>{{0, 40, true}, {60, 40, true}}));

    table full;
    full.fill(10000);
    EXPECT_EQ(badblocks_set(&full.bb, 0, 100, 1), 1) << "no room for another entry";
    ASSERT_EQ(badblocks_clear(&full.bb, 10000, 1), 0);
    ASSERT_EQ(badblocks_set(&full.bb, 0, 100, 1), 0);
    ASSERT_EQ(full.bb.count, MAX_BADBLOCKS);
    auto before = full.entries();
    full.bb.changed = 0;
    EXPECT_EQ(badblocks_clear(&full.bb, 40, 20), -ENOSPC);
    EXPECT_EQ(full.entries(), before);
    EXPECT_EQ(full.bb.changed, 0) << "nothing changed";
    // Cutting an end needs no new entry.
    EXPECT_EQ(badblocks_clear(&full.bb, 90, 10), 0);
    EXPECT_EQ(full.entries()[0], E(0, 90, true));
}

TEST(Badblocks, StoreParsesStartAndLength)
{
    table t;
    struct {
        const char* text;
        long expect;
    } cases[] = {
        {"100 8\n", 6}, {"300 4", 5},     {"0 0\n", -EINVAL}, {"10 -3\n", -EINVAL}, {"10 4x", -EINVAL},
        {"10\n", -EINVAL}, {"abc 4\n", -EINVAL}, {"", -EINVAL},
        // A range past what an entry's start holds, or past 2^64 sectors.
        {"18014398509481984 1\n", -EINVAL}, {"18446744073709551615 2\n", -EINVAL},
    };
    for (auto& c : cases)
        EXPECT_EQ(badblocks_store(&t.bb, c.text, strlen(c.text), 0), c.expect) << c.text;
    EXPECT_EQ(t.entries(), (std::vector<E>{{100, 8, true}, {300, 4, true}}));
    EXPECT_EQ(badblocks_store(&t.bb, "500 1\n", 6, 1), 6);
    EXPECT_EQ(t.entries().back(), E(500, 1, false)) << "stored unacknowledged when asked";
    EXPECT_EQ(t.show(), "100 8\n300 4\n500 1\n");

    table full;
    full.fill(0);
    EXPECT_EQ(badblocks_store(&full.bb, "5000 1\n", 7, 0), -ENOSPC);
}

TEST(Badblocks, RangesOutsideTheStartFieldAreRefused)
{
    table t;
    const u64 limit = u64(1) << BB_OFFSET_BITS;
    EXPECT_EQ(badblocks_set(&t.bb, limit, 1, 1), 1);
    EXPECT_EQ(badblocks_set(&t.bb, limit - 1, 2, 1), 1) << "its second unit would wrap the field";
    EXPECT_EQ(badblocks_set(&t.bb, ~u64(0) - 1, 4, 1), 1) << "past 2^64";
    EXPECT_EQ(badblocks_set(&t.bb, 5, 0, 1), 1) << "an empty range";
    EXPECT_EQ(t.bb.count, 0);
    EXPECT_EQ(badblocks_set(&t.bb, limit - 1, 1, 1), 0) << "the last unit fits";
    EXPECT_EQ(t.entries(), (std::vector<E>{{limit - 1, 1, true}}));
    u64 first = 0;
    int len = 0;
    EXPECT_EQ(badblocks_check(&t.bb, ~u64(0) - 10, 20, &first, &len), 0) << "a wrapping check finds nothing there";
    EXPECT_EQ(badblocks_check(&t.bb, 0, 0, &first, &len), 0);
    // In a shifted table the field counts units, so sectors go further.
    table s(3);
    EXPECT_EQ(badblocks_set(&s.bb, limit, 8, 1), 0);
    EXPECT_EQ(badblocks_set(&s.bb, limit << 3, 8, 1), 1);
}

TEST(Badblocks, DiskAttributeWithAndWithoutATable)
{
    char page[4096];
    EXPECT_EQ(badblocks_attr_show(nullptr, page), 1);
    EXPECT_EQ(page[0], '\n');
    EXPECT_EQ(badblocks_attr_store(nullptr, "8 8\n", 4), -ENXIO);
    table t;
    EXPECT_EQ(badblocks_attr_store(&t.bb, "8 8\n", 4), 4);
    ASSERT_EQ(badblocks_attr_show(&t.bb, page), 4);
    EXPECT_EQ(std::string(page, 4), "8 8\n");
}

TEST(Badblocks, ADisabledTableRecordsAndShowsNothing)
{
    badblocks bb{};
    ASSERT_EQ(badblocks_init(&bb, 0), 0);
    EXPECT_EQ(bb.shift, -1);
    EXPECT_EQ(badblocks_set(&bb, 0, 8, 1), 1);
    char page[4096];
    EXPECT_EQ(badblocks_show(&bb, page, 0), 0);
    badblocks_exit(&bb);
    EXPECT_EQ(bb.page, nullptr);
    badblocks_exit(nullptr);
    EXPECT_EQ(devm_init_badblocks(nullptr, nullptr), -EINVAL);
}

TEST(Badblocks, ShowStopsAtAFullPage)
{
    table t;
    const u64 base = u64(1) << 50;  // long numbers: 512 lines do not fit
    t.fill(base);
    std::string s = t.show();
    EXPECT_EQ(s.size(), 4095u);
    std::istringstream in(s);
    std::string line;
    u64 expect = base;
    int lines = 0;
    while (std::getline(in, line) && !in.eof()) {
        EXPECT_EQ(line, std::to_string(expect) + " 1");
        expect += 2;
        ++lines;
    }
    EXPECT_GT(lines, 100);
    EXPECT_LT(lines, MAX_BADBLOCKS);
}

// The model: one flag per unit, bad or not.
constexpr u64 MODEL_UNITS = 8000;
struct model {
    std::vector<bool> bad = std::vector<bool>(MODEL_UNITS);
    void set(u64 s, u64 n) { std::fill(bad.begin() + long(s), bad.begin() + long(s + n), true); }
    void clear(u64 s, u64 n) { std::fill(bad.begin() + long(s), bad.begin() + long(s + n), false); }
};

// Sorted, no overlaps, lengths within one entry, and unacked_exist set
// whenever an entry lacks the mark.
void expect_well_formed(const table& t)
{
    auto v = t.entries();
    ASSERT_LE(v.size(), size_t(MAX_BADBLOCKS));
    for (size_t i = 1; i < v.size(); i++)
        ASSERT_LE(std::get<0>(v[i - 1]) + u64(std::get<1>(v[i - 1])), std::get<0>(v[i])) << i;
    for (auto& e : v) {
        if (!std::get<2>(e)) {
            ASSERT_EQ(t.bb.unacked_exist, 1);
            break;
        }
    }
}

std::vector<bool> units_of(const table& t)
{
    std::vector<bool> v(MODEL_UNITS);
    for (auto& [a, l, ack] : t.entries())
        std::fill(v.begin() + long(a), v.begin() + long(a + u64(l)), true);
    return v;
}

TEST(Badblocks, RandomRunAgreesWithAModelOfTheBadUnits)
{
    for (int shift : {0, 3}) {
        std::mt19937 rng(1234 + unsigned(shift));
        table t(shift);
        model m;
        const u64 unit = u64(1) << shift;
        const u64 span = 6000;  // units
        auto rnd = [&](u64 n) { return u64(rng() % n); };
        for (int op = 0; op < 3000; op++) {
            int what = int(rnd(10));
            u64 s = rnd(span), n = 1 + (rnd(4) ? rnd(40) : rnd(1500));
            if (what < 6) {
                bool ack = rnd(3) != 0;
                int rv = badblocks_set(&t.bb, s * unit, int(n * unit), ack);
                if (rv == 0)
                    m.set(s, n);
                else
                    m.bad = units_of(t);  // full: what fitted was kept
            } else if (what < 9) {
                int rv = badblocks_clear(&t.bb, s * unit, int(n * unit));
                if (rv == 0)
                    m.clear(s, n);
                else
                    ASSERT_EQ(rv, -ENOSPC);
            } else {
                t.bb.changed = 0;
                ack_all_badblocks(&t.bb);
                for (auto& e : t.entries())
                    ASSERT_TRUE(std::get<2>(e));
            }
            ASSERT_NO_FATAL_FAILURE(expect_well_formed(t)) << "op " << op << ": " << what << " " << s << " " << n;
            ASSERT_EQ(units_of(t), m.bad) << "op " << op;
            // A check over a random range: whether it touches a bad unit,
            // and the lowest entry it touches.
            u64 cs = rnd(span), cn = 1 + rnd(200);
            u64 first = 0;
            int len = 0;
            int rv = badblocks_check(&t.bb, cs * unit, int(cn * unit), &first, &len);
            bool touches = std::find(m.bad.begin() + long(cs), m.bad.begin() + long(cs + cn), true) !=
                           m.bad.begin() + long(cs + cn);
            ASSERT_EQ(rv != 0, touches) << "op " << op;
            if (touches) {
                bool any_unacked = false;
                const E* lowest = nullptr;
                auto v = t.entries();
                for (auto& e : v)
                    if (std::get<0>(e) < cs + cn && std::get<0>(e) + u64(std::get<1>(e)) > cs) {
                        any_unacked |= !std::get<2>(e);
                        if (!lowest)
                            lowest = &e;
                    }
                ASSERT_NE(lowest, nullptr);
                EXPECT_EQ(rv, any_unacked ? -1 : 1);
                EXPECT_EQ(first, std::get<0>(*lowest) * unit);
                EXPECT_EQ(len, std::get<1>(*lowest) * int(unit));
            }
        }
        // Show lists every entry in sectors (the page holds them all here:
        // short numbers).
        std::string expect;
        for (auto& [a, l, ack] : t.entries())
            expect += std::to_string(a * unit) + " " + std::to_string(u64(l) * unit) + "\n";
        if (expect.size() < 4096) {
            EXPECT_EQ(t.show(), expect);
        }
    }
}

// A writer in timer context flips a block of ranges between two states
// each tick while a reader keeps checking and showing: every answer is that
// of the state the table is in when it is given.
struct flipper {
    timer tm;
    table* t;
    int state = 0;
    int flips = 0;
    static void fn(timer* tm)
    {
        auto* f = container_of(tm, flipper, tm);
        f->state ^= 1;
        if (f->state) {
            for (int i = 0; i < 40; i++)
                EXPECT_EQ(badblocks_set(&f->t->bb, 1000 + 10 * u64(i), 5, i & 1), 0);
        } else {
            EXPECT_EQ(badblocks_clear(&f->t->bb, 1000, 400), 0);
        }
        ++f->flips;
        mod_timer(&f->tm, jiffies + 1);
    }
};

TEST(Badblocks, ReadersAgreeWithAWriterInTimerContext)
{
    table t;
    ASSERT_EQ(badblocks_set(&t.bb, 10, 5, 1), 0);
    flipper f;
    f.t = &t;
    timer_setup(&f.tm, flipper::fn, 0);
    mod_timer(&f.tm, jiffies + 1);
    int reads = 0;
    while (f.flips < 50) {
        int state = f.state;
        u64 first = 0;
        int len = 0;
        int rv = badblocks_check(&t.bb, 1000, 400, &first, &len);
        std::string shown = t.show();
        if (state != f.state)
            continue;  // the writer ran in between: nothing to compare
        ++reads;
        if (state) {
            ASSERT_EQ(rv, -1);
            ASSERT_EQ(first, 1000u);
            ASSERT_EQ(len, 5);
            ASSERT_EQ(std::count(shown.begin(), shown.end(), '\n'), 41);
        } else {
            ASSERT_EQ(rv, 0);
            ASSERT_EQ(shown, "10 5\n");
        }
        host_time_advance_ns(3'000'000);  // the timer fires every few reads
    }
    timer_delete_sync(&f.tm);
    EXPECT_GT(reads, 50);
}

}  // namespace
