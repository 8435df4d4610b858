// Partitions from descriptions: special offsets, truncation, alignment,
// erase regions and bad blocks, run-time additions and removals, the
// parser lists; then random partition trees with random I/O checked against
// a byte array of the whole chip.
#include <random>

#include <orvek/err.h>
#include <orvek/kmod.h>
#include <orvek/slab.h>

#include "lib/test_support.h"
#include "mtd_support.h"

namespace {

using namespace mtdtest;
using orvek::mtd_partition;
using orvek::MTDPART_OFS_APPEND;
using orvek::MTDPART_OFS_NXTBLK;
using orvek::MTDPART_OFS_RETAIN;

class Partitions : public Registry {};

// One row of DescriptionTable: the partitions handed to registration and what must be registered
// afterwards. The `parts` initialisers run name, a null, size, offset, flags to mask out, flags to
// add, and a null, so the size comes before the offset.
struct layout_case {
    const char* name;
    std::vector<mtd_partition> parts;
    std::vector<listed> want;      // name, master offset, size
    std::vector<bool> writeable;   // per wanted device, in number order
    const char* log_line;          // a line the registration logs, or null
};

// The numbers assume a 1 MiB chip with 64 KiB erase blocks, which is what flash_geometry gives by
// default. NXTBLK after a partition ending at 0x11000 rounds up to 0x20000. RETAIN takes its size
// as the amount to leave free behind it: starting at 0x40000 and keeping 0x10000 back gives
// 0x100000 - 0x40000 - 0x10000 = 0xb0000. When only 0x10000 is left and 0x20000 must be kept, the
// partition still takes a device number but has offset and size 0.
const layout_case layout_cases[] = {
    {"APPEND after APPEND, size 0 to the end",
     {{"a", nullptr, 0x10000, 0, 0, 0, nullptr},
      {"b", nullptr, 0x20000, MTDPART_OFS_APPEND, 0, 0, nullptr},
      {"c", nullptr, 0, MTDPART_OFS_APPEND, 0, 0, nullptr}},
     {{"a", 0, 0x10000}, {"b", 0x10000, 0x20000}, {"c", 0x30000, 0xd0000}},
     {true, true, true},
     "0x000000030000-0x000000100000 : \"c\""},
    {"NXTBLK moves to the next erase block and says so",
     {{"a", nullptr, 0x11000, 0, 0, 0, nullptr}, {"b", nullptr, 0x10000, MTDPART_OFS_NXTBLK, 0, 0, nullptr}},
     {{"a", 0, 0x11000}, {"b", 0x20000, 0x10000}},
     {false, true},
     "Moving partition 1: 0x000000011000 -> 0x000000020000"},
    {"RETAIN leaves its size at the end",
     {{"a", nullptr, 0x40000, 0, 0, 0, nullptr}, {"b", nullptr, 0x10000, MTDPART_OFS_RETAIN, 0, 0, nullptr}},
     {{"a", 0, 0x40000}, {"b", 0x40000, 0xb0000}},
     {true, true},
     nullptr},
    {"RETAIN without room is registered empty and logged",
     {{"a", nullptr, 0xf0000, 0, 0, 0, nullptr}, {"b", nullptr, 0x20000, MTDPART_OFS_RETAIN, 0, 0, nullptr}},
     {{"a", 0, 0xf0000}, {"b", 0, 0}},
     {true, true},
     "mtd partition \"b\" doesn't have enough space: 0x10000 < 0x20000, disabled"},
    {"a partition past the end is registered empty",
     {{"a", nullptr, 0, 0, 0, 0, nullptr}, {"far", nullptr, 0x10000, 0x200000, 0, 0, nullptr}},
     {{"a", 0, 0x100000}, {"far", 0, 0}},
     {true, true},
     "mtd: partition \"far\" is out of reach -- disabled"},
    {"a partition over the end is truncated",
     {{"a", nullptr, 0x20000, 0xf0000, 0, 0, nullptr}},
     {{"a", 0xf0000, 0x10000}},
     {true},
     "mtd: partition \"a\" extends beyond the end of device \"ram\" -- size truncated to 0x10000"},
    {"misaligned start and end force read-only; mask_flags too",
     {{"start", nullptr, 0x10000, 0x1000, 0, 0, nullptr},
      {"end", nullptr, 0x11000, 0x20000, 0, 0, nullptr},
      {"ro", nullptr, 0x10000, 0x40000, orvek::MTD_WRITEABLE, 0, nullptr}},
     {{"start", 0x1000, 0x10000}, {"end", 0x20000, 0x11000}, {"ro", 0x40000, 0x10000}},
     {false, false, false},
     "mtd: partition \"start\" doesn't start on an erase/write block boundary -- force read-only"},
};

TEST_F(Partitions, DescriptionTable)
{
    for (const layout_case& c : layout_cases) {
        SCOPED_TRACE(c.name);
        ram_flash* f = chip();
        // The capture has to exist before registration, because the expected lines are logged
        // while the partitions are being created.
        libtest::log_capture log;
        ASSERT_EQ(register_chip(f, c.parts.data(), int(c.parts.size())), 0);
        std::vector<listed> got = registered();
        // The comparison covers order and count as well as values, so a surplus device or a
        // leftover from the previous row fails here.
        EXPECT_EQ(got, c.want);
        // Both lengths bound the loop, so a wrong device count is reported by the comparison above
        // and does not turn into an out-of-range index.
        for (size_t i = 0; i < got.size() && i < c.writeable.size(); i++) {
            EXPECT_EQ(got[i].writeable, c.writeable[i]) << got[i];
        }
        if (c.log_line) {
            EXPECT_NE(log.text().find(c.log_line), std::string::npos) << log.text();
        }
        // Called by hand so that the next row starts from an empty registry. The framework calls
        // it once more after the test body, so it has to cope with having nothing left to remove.
        TearDown();
    }
}

TEST_F(Partitions, AMinorEraseSizeKeepsASubBlockPartitionWriteable)
{
    // The partition starts at 0x1000, which is off the 0x10000 block grid but on a 0x1000 minor
    // grid. With a minor size of 0x1000 it stays writeable; with 0 the full erase size counts and
    // it becomes read-only.
    for (u32 minor : {0x1000u, 0u}) {
        ram_flash* f = chip();
        f->mtd.erasesize_minor = minor;
        const mtd_partition parts[] = {{"p", nullptr, 0x10000, 0x1000, 0, 0, nullptr}};
        ASSERT_EQ(register_chip(f, parts, 1), 0);
        EXPECT_EQ(bool(find("p")->flags & orvek::MTD_WRITEABLE), minor != 0) << minor;
        TearDown();
    }
}

TEST_F(Partitions, EraseSizeFollowsTheLargestRegionTouched)
{
    flash_geometry g;
    g.size = 0x80000;
    // Four blocks of 0x8000 fill the chip up to 0x20000 and six of 0x10000 fill the rest up to
    // 0x80000. "small" ends at 0x18000 inside the first region, "mixed" spans 0x18000 to 0x30000
    // and so crosses into the second, and "big" lies wholly in the second.
    g.regions = {{0, 0x8000, 4, nullptr}, {0x20000, 0x10000, 6, nullptr}};
    ram_flash* f = chip(g);
    const mtd_partition parts[] = {{"small", nullptr, 0x18000, 0, 0, 0, nullptr},
                                   {"mixed", nullptr, 0x18000, MTDPART_OFS_APPEND, 0, 0, nullptr},
                                   {"big", nullptr, 0, MTDPART_OFS_APPEND, 0, 0, nullptr}};
    ASSERT_EQ(register_chip(f, parts, 3), 0);
    EXPECT_EQ(find("small")->erasesize, 0x8000u);
    EXPECT_EQ(find("mixed")->erasesize, 0x10000u);
    // "mixed" takes the larger erase size, and its start is then misaligned: 0x18000 % 0x10000 is
    // 0x8000. The same start would be aligned for 0x8000 blocks.
    EXPECT_FALSE(find("mixed")->flags & orvek::MTD_WRITEABLE) << "0x18000 is not on a 64 KiB boundary";
    EXPECT_EQ(find("big")->erasesize, 0x10000u);
}

TEST_F(Partitions, BadBlocksAreCountedAtCreation)
{
    ram_flash* f = chip();
    // Offsets on the whole chip. The first two fall in "a", which covers 0 to 0x40000, and 0x90000
    // falls in "b", so the counts must be 2 and 1.
    f->bad = {0x20000, 0x30000, 0x90000};
    const mtd_partition parts[] = {{"a", nullptr, 0x40000, 0, 0, 0, nullptr},
                                   {"b", nullptr, 0, MTDPART_OFS_APPEND, 0, 0, nullptr}};
    ASSERT_EQ(register_chip(f, parts, 2), 0);
    EXPECT_EQ(find("a")->ecc_stats.badblocks, 2u);
    EXPECT_EQ(find("b")->ecc_stats.badblocks, 1u);
}

TEST_F(Partitions, RunTimeAdditionsAndRemovals)
{
    ram_flash* f = chip();
    const mtd_partition parts[] = {{"a", nullptr, 0x40000, 0, 0, 0, nullptr}};
    ASSERT_EQ(register_chip(f, parts, 1), 0);
    mtd_device* a = find("a");
    // Negative offsets and lengths are refused here, unlike the special offsets accepted in a
    // description table.
    EXPECT_EQ(orvek::mtd_add_partition(a, "x", -1, 0x1000), -EINVAL);
    EXPECT_EQ(orvek::mtd_add_partition(a, "x", -2, 0x1000), -EINVAL);
    EXPECT_EQ(orvek::mtd_add_partition(a, "x", 0x10000, -5), -EINVAL);
    // Offsets count from the start of the parent, not of the chip: "a" is 0x40000 long, so 0x50000
    // lies outside it although the chip goes on to 0x100000.
    EXPECT_EQ(orvek::mtd_add_partition(a, "x", 0x50000, 0), -EINVAL) << "past the parent's end";
    ASSERT_EQ(orvek::mtd_add_partition(a, "tail", 0x10000, 0), 0);
    mtd_device* tail = find("tail");
    ASSERT_NE(tail, nullptr);
    EXPECT_EQ(tail->size, 0x30000u) << "length 0 reaches the end of the parent";
    // Translates an offset inside the partition to one on the chip. "a" starts at 0, so "tail"
    // begins at 0x10000 on both scales.
    EXPECT_EQ(orvek::mtd_get_master_ofs(tail, 0), 0x10000u);
    ASSERT_EQ(orvek::mtd_add_partition(tail, "inner", 0x10000, 0x10000), 0);
    // "inner" is a child of "tail", so deleting it through "a" fails and must leave it registered
    // for the next step.
    EXPECT_EQ(orvek::mtd_del_partition(a, find("inner")->index), -EINVAL) << "not a direct child";
    // Removing "tail" takes its own child along. Both pointers and indexes obtained for them are
    // stale after this call.
    EXPECT_EQ(orvek::mtd_del_partition(a, tail->index), 0);
    EXPECT_EQ(find("inner"), nullptr) << "deleted with its parent";
    EXPECT_EQ(find("tail"), nullptr);
    // The device size is that of the whole chip, even when asked through a partition that covers
    // only 0x40000 of it.
    EXPECT_EQ(orvek::mtd_get_device_size(a), 0x100000u);
}

// A parser that reports an error, and one that finds one partition.
int failing_parse(mtd_device*, const mtd_partition**, void*) { return -5; }
int one_parse(mtd_device* mtd, const mtd_partition** pparts, void*)
{
    // The zeroed allocation leaves the offset and flags at 0, so only name and size need setting.
    // The array is handed over through pparts and is not freed here.
    auto* p = static_cast<mtd_partition*>(orvek::kzalloc(sizeof(mtd_partition), orvek::GFP_KERNEL));
    p->name = "found";
    p->size = 0x20000;
    *pparts = p;
    // The return value is the number of entries in the array; a negative one, as in failing_parse,
    // is an error.
    return 1;
}

TEST_F(Partitions, ParserListsSkipUnknownNamesAndReportErrorsOnlyWithoutResults)
{
    orvek::mtd_part_parser failing = {};
    failing.name = "test-failing";
    failing.parse_fn = failing_parse;
    orvek::mtd_part_parser one = {};
    one.name = "test-one";
    one.parse_fn = one_parse;
    orvek::__register_mtd_parser(&failing, nullptr);
    orvek::__register_mtd_parser(&one, nullptr);

    ram_flash* f = chip();
    // Parser lists end with a null pointer. A name that no registered parser has is passed over
    // without an error.
    static const char* const nowhere[] = {"test-nowhere", nullptr};
    EXPECT_EQ(orvek::mtd_device_parse_register(&f->mtd, nowhere, nullptr, nullptr, 0), 0);
    EXPECT_EQ(registered().size(), 1u) << "no parser: the master itself";
    TearDown();

    f = chip();
    // The -5 of the first parser does not stop the search. Since the second one finds a partition,
    // the call returns 0 and the error is dropped.
    static const char* const fail_then_one[] = {"test-failing", "test-one", nullptr};
    EXPECT_EQ(orvek::mtd_device_parse_register(&f->mtd, fail_then_one, nullptr, nullptr, 0), 0);
    EXPECT_EQ(registered(), (std::vector<listed>{{"found", 0, 0x20000}}));
    TearDown();

    f = chip();
    static const char* const fail_only[] = {"test-failing", nullptr};
    // Calls the parsing step alone, so the error comes back as it is and nothing is registered.
    EXPECT_EQ(orvek::parse_mtd_partitions(&f->mtd, fail_only, nullptr), -5);
    // This chip was parsed but never registered, so it leaves the fixture's list before teardown.
    chips.pop_back();

    // Both parsers are local objects linked into the global parser list, so they must be unlinked
    // before the function returns or the list would point into a dead stack frame.
    orvek::deregister_mtd_parser(&one);
    orvek::deregister_mtd_parser(&failing);
}

// A root-partition parser whose results include an empty one, one that
// starts past the partition and one that runs over its end.
int careless_split(mtd_device*, const mtd_partition** pparts, void*)
{
    // Offsets are relative to the partition being split, which is 0x40000 long in the test below.
    // "beyond" starts at 0x100000, "over" would end at 0x20000 + 0x30000 = 0x50000, and "inside"
    // ends at exactly 0x40000, which still fits.
    auto* p = static_cast<mtd_partition*>(orvek::kcalloc(4, sizeof(mtd_partition), orvek::GFP_KERNEL));
    p[0] = {"empty", nullptr, 0, 0x10000, 0, 0, nullptr};
    p[1] = {"beyond", nullptr, 0x10000, 0x100000, 0, 0, nullptr};
    p[2] = {"over", nullptr, 0x30000, 0x20000, 0, 0, nullptr};
    p[3] = {"inside", nullptr, 0x10000, 0x30000, 0, 0, nullptr};
    *pparts = p;
    return 4;
}

TEST_F(Partitions, SplitResultsOutsideTheSplitPartitionAreDropped)
{
    orvek::mtd_part_parser careless = {};
    careless.name = "test-careless";
    careless.parse_fn = careless_split;
    // This type gets the parser run on the "rootfs" partition during registration, without its
    // name being in a parser list. "after" is not split.
    careless.type = orvek::MTD_PARSER_TYPE_ROOTFS;
    orvek::__register_mtd_parser(&careless, nullptr);
    ram_flash* f = chip();
    const mtd_partition parts[] = {{"rootfs", nullptr, 0x40000, 0x20000, 0, 0, nullptr},
                                   {"after", nullptr, 0, MTDPART_OFS_APPEND, 0, 0, nullptr}};
    ASSERT_EQ(register_chip(f, parts, 2), 0);
    // The chip offset of "inside" is 0x20000 + 0x30000 = 0x50000. It is numbered directly after
    // its parent and before "after", so the split happens before the next partition is added.
    EXPECT_EQ(registered(), (std::vector<listed>{{"rootfs", 0x20000, 0x40000},
                                                 {"inside", 0x50000, 0x10000},
                                                 {"after", 0x60000, 0xa0000}}));
    orvek::deregister_mtd_parser(&careless);
}

TEST_F(Partitions, TheParserListHasTheBuiltInParsersNewestFirst)
{
    std::vector<std::string> names;
    orvek::mtd_part_parser* p;
    // New parsers go to the head of the list, so the one registered first comes last. The exact
    // comparison also fails if an earlier test left its own parser behind.
    list_for_each_entry(p, &orvek::mtd_parsers, list) names.push_back(p->name);
    EXPECT_EQ(names, (std::vector<std::string>{"uimage-fw", "ofoldpart", "fixed-partitions", "tplink-fw",
                                               "squashfs-split"}));
}

// Random trees of partitions (up to three levels) on a 4 MiB chip, then
// random writes and erases through random partitions: the chip matches a
// byte array of it changed only in the ranges written or erased.
TEST_F(Partitions, RandomTreesAndIoMatchAByteArray)
{
    // The fixed seed makes every run produce the same trees and operations, so a failure can be
    // repeated.
    std::mt19937 rng(1234);
    for (int round = 0; round < 12; round++) {
        SCOPED_TRACE(round);
        flash_geometry g;
        g.size = 0x400000;
        ram_flash* f = chip(g);
        std::vector<mtd_partition> top;
        std::vector<std::string> names;
        // The descriptions keep c_str() pointers into these strings. Growing the vector would move
        // the strings and leave those pointers dangling; a round adds at most 6 + 6 names, well
        // under 64.
        names.reserve(64);
        u64 at = 0;
        // Each partition starts inside the chip, but the last may run over its end and be
        // truncated: starting at block 60 of 64 with 10 blocks leaves 4. With six short ones the
        // end of the chip stays uncovered.
        while (at < g.size && top.size() < 6) {
            u64 blocks = 1 + rng() % 16;
            names.push_back("p" + std::to_string(top.size()));
            top.push_back({names.back().c_str(), nullptr, blocks * 0x10000, MTDPART_OFS_APPEND, 0, 0, nullptr});
            at += blocks * 0x10000;
        }
        ASSERT_EQ(register_chip(f, top.data(), int(top.size())), 0);
        // Sub-partitions at run time, one or two levels down.
        for (int i = 0; i < 6; i++) {
            // Listed afresh on each pass, so a partition added a moment ago can be picked as the
            // next parent and the trees grow deeper.
            std::vector<listed> all = registered();
            const listed& parent = all[rng() % all.size()];
            mtd_device* pm = find(parent.name);
            if (!pm->size || pm->size < 0x20000)
                continue;
            u64 blocks = pm->size / 0x10000;
            // Start and length are whole blocks and stay inside the parent. With 8 blocks and a
            // start at block 5 the length is 1 to 3 blocks. It is never 0, which would mean "up to
            // the end of the parent".
            u64 start = (rng() % blocks) * 0x10000;
            u64 len = (1 + rng() % (blocks - start / 0x10000)) * 0x10000;
            // The loop index keeps names unique within a round, as in "p2.0" and "p2.0.3", which
            // matters because devices are looked up by name.
            names.push_back(parent.name + "." + std::to_string(i));
            ASSERT_EQ(orvek::mtd_add_partition(pm, names.back().c_str(), orvek::s64(start), orvek::s64(len)), 0);
        }
        // The model is indexed by chip offset. Partitions may overlap, as parents and children do,
        // so a model for each partition would miss changes made through another.
        std::vector<u8> model(f->data);
        std::vector<listed> all = registered();
        for (int op = 0; op < 60; op++) {
            const listed& target = all[rng() % all.size()];
            mtd_device* m = find(target.name);
            if (!m->size)
                continue;
            if (rng() % 3 == 0) {
                u64 blocks = m->size / 0x10000;
                u64 b = rng() % blocks;
                // The address is relative to the partition, while the model needs its chip offset
                // added: block 2 of a partition at 0x30000 is 0x50000 to 0x60000 on the chip.
                orvek::erase_info ei = {b * 0x10000, 0x10000, 0};
                ASSERT_EQ(orvek::mtd_erase(m, &ei), (m->flags & orvek::MTD_WRITEABLE) ? 0 : -EROFS);
                if (m->flags & orvek::MTD_WRITEABLE)
                    std::fill(model.begin() + long(target.offset + b * 0x10000),
                              model.begin() + long(target.offset + (b + 1) * 0x10000), 0xff);
            } else {
                u64 off = rng() % m->size;
                // The length is 1 to 3000 bytes and is cut at the partition's end, so no write is
                // expected to come back short. One byte before the end it can only be 1.
                size_t len = 1 + rng() % std::min<u64>(3000, m->size - off);
                std::vector<u8> buf(len);
                for (auto& c : buf)
                    c = u8(rng());
                size_t retlen;
                ASSERT_EQ(orvek::mtd_write(m, loff_t(off), len, &retlen, buf.data()), 0);
                // Programming only clears bits, so the model takes the AND of old and new: 0x3c
                // written over 0xf0 leaves 0x30.
                for (size_t i = 0; i < len; i++)
                    model[target.offset + off + i] &= buf[i];
                // Reading back through the same partition gives what the chip holds.
                std::vector<u8> back(len);
                ASSERT_EQ(orvek::mtd_read(m, loff_t(off), len, &retlen, back.data()), 0);
                // Compared with the model and not with buf, since bits cleared by earlier writes
                // stay cleared until an erase.
                ASSERT_EQ(0, std::memcmp(back.data(), &model[target.offset + off], len));
            }
            // Comparing the whole chip also catches bytes changed outside the target range, for
            // instance by a wrong offset translation in a nested partition.
            ASSERT_EQ(f->data, model) << "only the range of the operation changed";
        }
        TearDown();
    }
}

}  // namespace
