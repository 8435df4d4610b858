// The medium scan and the summary reader on hand-made media: how each kind of
// block is classified and filed, what becomes dirty, free or wasted space,
// the end-of-file-system marker, unknown node classes in blocks and in
// summaries, and damaged summaries, which fall back to a full scan.
#include "builder.h"
#include "jffs2_support.h"

namespace {

using namespace jffs2_test;

std::string list_of(mounted& m, u32 block)
{
    jffs2_eraseblock* jeb = &m.c.blocks[block];
    if (jeb == m.c.nextblock)
        return "nextblock";
    std::pair<list_head*, const char*> lists[] = {
        {&m.c.clean_list, "clean"},         {&m.c.dirty_list, "dirty"},  {&m.c.very_dirty_list, "very_dirty"},
        {&m.c.erase_pending_list, "erase_pending"}, {&m.c.free_list, "free"}, {&m.c.bad_list, "bad"},
        {&m.c.erasable_list, "erasable"}};
    for (auto [head, name] : lists)
        for (list_head* p = head->next; p != head; p = p->next)
            if (p == &jeb->list)
                return name;
    return "none";
}

// Block 0 of every medium holds one valid file so that the medium mounts.
u32 with_root_file(medium& md)
{
    u32 at = 0;
    md.append(&at, {cleanmarker(), dirent_node(1, 1, 2, "file"), inode_node({.isize = 5, .data = "hello"})});
    return at;
}

std::unique_ptr<flash_model::chip> chip_of(const medium& md)
{
    auto chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), md.es));
    chip->load_image(md.data);
    return chip;
}

TEST(scan, erased_block_goes_to_erasure_with_cleanmarkers_and_is_free_without)
{
    in_task([] {
        for (u32 cm : {12u, 0u}) {
            medium md(ES, 2);
            u32 at = 0;
            md.append(&at, {dirent_node(1, 1, 2, "file"), inode_node({.isize = 5, .data = "hello"})});
            if (cm)
                md.put(0, cleanmarker()), at = 0, md.append(&at, {cleanmarker(), dirent_node(1, 1, 2, "file"),
                                                                   inode_node({.isize = 5, .data = "hello"})});
            auto chip = chip_of(md);
            mounted m(&chip->mtd, true, cm);
            ASSERT_EQ(m.ret, 0);
            EXPECT_EQ(list_of(m, 1), cm ? "erase_pending" : "free") << cm;
            EXPECT_EQ(m.c.nr_erasing_blocks, cm ? 1u : 0u);
            EXPECT_EQ(m.c.nr_free_blocks, cm ? 0u : 1u);
            m.check_accounting();
        }
    });
}

TEST(scan, block_with_only_a_cleanmarker_is_free_after_reading_its_start)
{
    in_task([] {
        medium md(ES, 2);
        with_root_file(md);
        md.put(ES, cleanmarker());
        auto chip = chip_of(md);
        chip->read_calls.clear();
        mounted m(&chip->mtd, true);
        ASSERT_EQ(m.ret, 0);
        EXPECT_EQ(list_of(m, 1), "free");
        EXPECT_EQ(m.c.blocks[1].used_size, 12u);
        unsigned reads = 0;
        for (long long at : chip->read_calls) {
            if (at >= ES) {
                reads++;
                EXPECT_TRUE(at == ES || at == 2 * ES - 8) << at;
            }
        }
        EXPECT_EQ(reads, 2u);  // the marker word at the end and the block start
    });
}

// Block `block` holds the root's file and a filler node that leaves it clean,
// so that the block under test is the one writing continues in.
void clean_root_block(medium& md, u32 block)
{
    u32 at = block * md.es;
    md.append(&at, {cleanmarker(), dirent_node(1, 1, 2, "file"), inode_node({.isize = 5, .data = "hello"})});
    u32 len = (block + 1) * md.es - at - 68 - 100;
    md.put(at, inode_node({.ino = 2, .version = 2, .isize = len, .data = std::string(len, 'f')}));
}

TEST(scan, leading_erased_bytes_before_a_node)
{
    in_task([] {
        // Up to 252 bytes of 0xff are dirty space before the node; 256 make the
        // block count as erased.
        for (u32 lead : {4u, 252u, 256u}) {
            SCOPED_TRACE(lead);
            medium md(ES, 2);
            clean_root_block(md, 1);
            u32 at = lead;
            md.append(&at, {inode_node({.ino = 3, .isize = 3, .data = "abc"})});
            md.put(2000, dirent_node(1, 2, 3, "second"));
            auto chip = chip_of(md);
            mounted m(&chip->mtd, true, 0);
            ASSERT_EQ(m.ret, 0);
            jffs2_eraseblock* jeb = &m.c.blocks[0];
            if (lead == 256) {
                EXPECT_EQ(list_of(m, 0), "free");
                EXPECT_EQ(jffs2_get_ino_cache(&m.c, 3), nullptr);
                continue;
            }
            EXPECT_EQ(list_of(m, 0), "nextblock");
            jffs2_inode_cache* ic = jffs2_get_ino_cache(&m.c, 3);
            ASSERT_NE(ic, nullptr);
            EXPECT_EQ(m.chain(ic).count({lead, PAD(68 + 3)}), 1u);
            // The gap before the directory entry is dirty too (counted as
            // wasted in the block writing continues in).
            EXPECT_EQ(jeb->dirty_size + jeb->wasted_size, 2000 - PAD(71));
            m.check_accounting();
        }
    });
}

TEST(scan, end_marker_ends_the_file_system_at_its_block)
{
    in_task([] {
        medium md(ES, 4);
        with_root_file(md);
        md.put(ES, {0xde, 0xad, 0xc0, 0xde});
        u32 at = 2 * ES;
        md.append(&at, {cleanmarker(), inode_node({.ino = 7, .data = "never read"})});
        auto chip = chip_of(md);
        chip->bad.insert(3 * ES);
        chip->read_calls.clear();
        mounted m(&chip->mtd, true);
        ASSERT_EQ(m.ret, 0);
        // The blocks after the marker are erased at mount, not scanned: the
        // node behind it is never seen and is gone afterwards.
        EXPECT_EQ(list_of(m, 1), "free");
        EXPECT_EQ(list_of(m, 2), "free");
        EXPECT_EQ(list_of(m, 3), "bad");
        EXPECT_EQ(jffs2_get_ino_cache(&m.c, 7), nullptr);
        EXPECT_EQ(chip->erases, 2u);
        bytes cm = cleanmarker();
        for (u32 b = 1; b <= 2; b++) {
            EXPECT_EQ(bytes(chip->data.begin() + b * ES, chip->data.begin() + b * ES + 12), cm);
            EXPECT_EQ(std::count(chip->data.begin() + b * ES + 12, chip->data.begin() + (b + 1) * ES, 0xff),
                      long(ES - 12));
        }
        EXPECT_EQ(m.c.bad_size, ES);
        EXPECT_EQ(m.c.nr_erasing_blocks, 0u);
        m.check_accounting();
    });
}

TEST(scan, medium_without_valid_nodes)
{
    in_task([] {
        struct {
            const char* what;
            std::function<void(medium&)> fill;
            int ret;
        } cases[] = {
            {"garbage and an erased block", [](medium& md) { std::memset(md.data.data(), 0x55, 300); }, -EIO},
            {"only erased and cleanmarker blocks", [](medium& md) { md.put(0, cleanmarker()); }, 0},
            // A block whose nodes were all made obsolete still shows that the
            // medium is this file system: it waits for erasure.
            {"an obsolete node and an erased block",
             [](medium& md) {
                 bytes n = inode_node({.data = "old"});
                 n[2] &= u8(~(JFFS2_NODE_ACCURATE >> 8));
                 md.put(0, n);
             },
             0},
            {"a cleanmarker followed by garbage",
             [](medium& md) {
                 md.put(0, cleanmarker());
                 std::memset(md.data.data() + 12, 0x55, 300);
             },
             0},
        };
        for (auto& tc : cases) {
            SCOPED_TRACE(tc.what);
            medium md(ES, 2);
            tc.fill(md);
            auto chip = chip_of(md);
            mounted m(&chip->mtd, true);
            EXPECT_EQ(m.ret, tc.ret);
            if (!m.ret) {
                m.check_accounting();
            }
        }
    });
}

TEST(scan, block_nearly_full_of_valid_data_is_clean)
{
    in_task([] {
        // The rest of the block is zero words, dirty space: at most 196 bytes
        // of it leave the block clean with the dirt counted as wasted.
        for (u32 rest : {196u, 200u}) {
            SCOPED_TRACE(rest);
            medium md(ES, 3);
            with_root_file(md);
            u32 total = ES - rest;
            u32 len = total - 12 - 68;
            md.put(ES, cleanmarker());
            md.put(ES + 12, inode_node({.ino = 2, .version = 2, .isize = len, .data = std::string(len, 'x')}));
            std::memset(&md.data[2 * ES - rest], 0, rest);
            auto chip = chip_of(md);
            mounted m(&chip->mtd, true);
            ASSERT_EQ(m.ret, 0);
            jffs2_eraseblock* jeb = &m.c.blocks[1];
            if (rest == 196) {
                EXPECT_EQ(list_of(m, 1), "clean");
                EXPECT_EQ(jeb->wasted_size, 196u);
                EXPECT_EQ(jeb->dirty_size, 0u);
            } else {
                EXPECT_EQ(list_of(m, 1), "dirty");
                EXPECT_EQ(jeb->dirty_size, 200u);
            }
            m.check_accounting();
        }
    });
}

TEST(scan, damaged_and_foreign_words_become_dirty_space)
{
    in_task([] {
        struct {
            const char* what;
            bytes node;
            u32 dirty;  // dirty bytes the node leaves
        } cases[] = {
            {"zeroed word", bytes(4, 0), 4},
            {"old magic", {0x19, 0x84, 0xe0, 0x02}, 4},
            {"wrong magic", {0x12, 0x34, 0xe0, 0x02}, 4},
            {"bad header crc", [] { bytes b = inode_node({.ino = 3, .data = "abc"}); b[8] ^= 1; return b; }(), 4},
            {"obsolete", [] { bytes b = inode_node({.ino = 3, .data = "abcd"}); b[2] &= 0xdf; return b; }(), 72},
            {"bad node crc", [] { bytes b = inode_node({.ino = 3, .data = "abcd"}); b[20] ^= 1; return b; }(), 72},
            {"bad dirent name crc", dirent_node(1, 3, 3, "name", 8, 0, true), 44},
            {"padding", raw_node(JFFS2_NODETYPE_PADDING, bytes(20, 0)), 32},
            {"unknown deletable", raw_node(0x0123, bytes(8, 1)), 20},
            {"cleanmarker not first", cleanmarker(), 12},
            {"cleanmarker of another size", cleanmarker(16), 12},
        };
        for (auto& tc : cases) {
            SCOPED_TRACE(tc.what);
            medium md(ES, 2);
            u32 at = with_root_file(md);
            // Whatever the damaged node leaves between it and the next valid
            // node is dirty too.
            md.put(at, tc.node);
            u32 next = at + PAD(u32(tc.node.size())) + 64;
            md.put(next, inode_node({.ino = 2, .version = 2, .isize = 5, .data = "world"}));
            auto chip = chip_of(md);
            mounted m(&chip->mtd, true);
            ASSERT_EQ(m.ret, 0);
            jffs2_eraseblock* jeb = &m.c.blocks[0];
            u32 gap = next - at;
            // The gap after the node's dirty part is erased words, dirty as a run.
            EXPECT_EQ(jeb->dirty_size + jeb->wasted_size, gap) << "node dirt " << tc.dirty;
            jffs2_inode_cache* ic = jffs2_get_ino_cache(&m.c, 2);
            ASSERT_NE(ic, nullptr);
            EXPECT_EQ(m.chain(ic).count({next, PAD(68 + 5)}), 1u);
            m.check_accounting();
        }
    });
}

TEST(scan, unknown_node_classes_in_a_block)
{
    in_task([] {
        struct {
            u16 type;
            bool read_only;
            int ret;
            u32 used;  // bytes of the unknown node that stay valid
        } cases[] = {
            {0xc123, true, -EIO, 0},       // incompatible: the mount fails
            {0x8123, false, -EIO, 0},      // read-only compatible on a writable mount
            {0x8123, true, 0, 0},          // ... on a read-only one: dirty space
            {0x4123, false, 0, 20},        // copied as it is: valid without owner
            {0x0123, false, 0, 0},         // deletable: dirty space
        };
        for (auto& tc : cases) {
            SCOPED_TRACE(tc.type);
            SCOPED_TRACE(tc.read_only);
            medium md(ES, 2);
            u32 at = with_root_file(md);
            md.put(at, raw_node(tc.type | JFFS2_NODE_ACCURATE, bytes(8, 7)));
            auto chip = chip_of(md);
            mounted m(&chip->mtd, tc.read_only);
            EXPECT_EQ(m.ret, tc.ret);
            if (m.ret)
                continue;
            u32 file_nodes = 12 + PAD(44) + PAD(73);
            EXPECT_EQ(m.c.blocks[0].used_size + m.c.blocks[0].unchecked_size, file_nodes + tc.used - 12 + 12);
            if ((tc.type & JFFS2_COMPAT_MASK) == JFFS2_FEATURE_ROCOMPAT) {
                EXPECT_TRUE(jffs2_is_readonly(&m.c));
            }
            m.check_accounting();
        }
    });
}

TEST(scan, complaints_about_bad_words_stop_after_ten_per_block)
{
    in_task([] {
        medium md(ES, 3);
        u32 at = with_root_file(md);
        // Twelve words of a wrong magic in block 0 and in block 1.
        for (u32 b : {0u, 1u})
            for (u32 i = 0; i < 12; i++)
                md.put(b * ES + (b ? 12 : at) + 4 * i, {0x12, 0x34, 0x56, 0x78});
        md.put(ES, cleanmarker());
        auto chip = chip_of(md);
        console_capture log;
        mounted m(&chip->mtd, true);
        ASSERT_EQ(m.ret, 0);
        EXPECT_EQ(log.count("Magic bitmask 0x1985 not found"), 20u);
        EXPECT_EQ(log.count("Further such events for this erase block will not be printed"), 2u);
        m.check_accounting();
    });
}

// ---- summaries ----------------------------------------------------------------

// Block 1: a cleanmarker, a directory entry and an inode node, then a
// summary at `sum_ofs` describing them with `records`.
struct summarised {
    medium md{ES, 3};
    u32 dirent_ofs, inode_ofs;
    bytes dirent = dirent_node(1, 5, 9, "summed");
    bytes inode = inode_node({.ino = 9, .version = 1, .isize = 4, .data = "data"});
    summarised()
    {
        with_root_file(md);
        u32 at = ES;
        auto ofs = md.append(&at, {cleanmarker(), dirent, inode});
        dirent_ofs = ofs[1] - ES;
        inode_ofs = ofs[2] - ES;
    }
    bytes good_records() const
    {
        bytes r;
        dirent_rec(r, u32(dirent.size()), dirent_ofs, 1, 5, 9, "summed");
        inode_rec(r, 9, 1, inode_ofs, u32(inode.size()));
        return r;
    }
};

// The mounted state of a medium: node sets, links and per-block accounting.
struct state {
    std::map<u32, std::set<std::pair<u32, u32>>> nodes;
    std::map<u32, u32> links;
    std::vector<std::tuple<u32, u32, u32, u32, u32>> blocks;
    bool operator==(const state&) const = default;
};

state state_of(mounted& m)
{
    state s{m.node_sets(), m.links(), {}};
    for (u32 i = 0; i < m.c.nr_blocks; i++) {
        jffs2_eraseblock* b = &m.c.blocks[i];
        s.blocks.emplace_back(b->used_size + b->unchecked_size, b->dirty_size, b->wasted_size, b->free_size, 0);
    }
    return s;
}

TEST(summary, is_read_instead_of_the_block)
{
    in_task([] {
        summarised sm;
        u32 sum_ofs = sm.inode_ofs + PAD(u32(sm.inode.size())) + 100;
        sm.md.summary(1, sum_ofs, sm.good_records(), 2);
        auto chip = chip_of(sm.md);
        chip->read_calls.clear();
        mounted m(&chip->mtd, true);
        ASSERT_EQ(m.ret, 0);
        for (long long a : chip->read_calls) {
            if (a >= ES && a < 2 * ES) {
                EXPECT_GE(a, ES + sum_ofs);
            }
        }
        // The references are unchecked, the gap before the summary is dirty,
        // and the block is full.
        jffs2_eraseblock* jeb = &m.c.blocks[1];
        EXPECT_EQ(jeb->free_size, 0u);
        EXPECT_EQ(jeb->unchecked_size, PAD(u32(sm.dirent.size())) + PAD(u32(sm.inode.size())));
        EXPECT_EQ(jeb->dirty_size + jeb->wasted_size, 100u);
        read_inode r(&m.c, 9);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.data(chip->data), "data");
        read_inode root(&m.c, 1);
        ASSERT_EQ(root.ret, 0);
        ASSERT_NE(root.f.dents, nullptr);
        m.check_accounting();
    });
}

TEST(summary, damaged_summaries_fall_back_to_a_full_scan)
{
    in_task([] {
        struct {
            const char* what;
            std::function<void(summarised&, u32 sum_ofs)> make;
        } cases[] = {
            {"marker offset past the block", [](summarised& s, u32 o) {
                 s.md.summary(1, o, s.good_records(), 2, 12, ES + 40);
             }},
            {"shorter than its frame", [](summarised& s, u32) {
                 put_header(&s.md.data[2 * ES - 20], JFFS2_NODETYPE_SUMMARY, 20);
                 jffs2_sum_marker mk{cpu_to_je32(ES - 20), cpu_to_je32(JFFS2_SUM_MAGIC)};
                 std::memcpy(&s.md.data[2 * ES - 8], &mk, 8);
             }},
            {"bad crc", [](summarised& s, u32 o) {
                 s.md.summary(1, o, s.good_records(), 2);
                 s.md.data[ES + o + 40] ^= 1;
             }},
            {"more records than it holds", [](summarised& s, u32 o) {
                 // The records stop inside the first one; the marker follows.
                 bytes r = s.good_records();
                 r.resize(20);
                 s.md.summary(1, ES - 60, r, 2);
                 (void)o;
             }},
            {"offset below the used end", [](summarised& s, u32 o) {
                 bytes r;
                 inode_rec(r, 9, 1, s.inode_ofs, u32(s.inode.size()));
                 dirent_rec(r, u32(s.dirent.size()), s.dirent_ofs, 1, 5, 9, "summed");
                 s.md.summary(1, o, r, 2);
             }},
            {"node reaching the summary", [](summarised& s, u32 o) {
                 bytes r;
                 dirent_rec(r, u32(s.dirent.size()), s.dirent_ofs, 1, 5, 9, "summed");
                 inode_rec(r, 9, 1, s.inode_ofs, o - s.inode_ofs + 8);
                 s.md.summary(1, o, r, 2);
             }},
            {"unknown deletable record", [](summarised& s, u32 o) {
                 bytes r = s.good_records();
                 put16(r, 0x0123);
                 s.md.summary(1, o, r, 3);
             }},
            {"unknown copied record", [](summarised& s, u32 o) {
                 bytes r = s.good_records();
                 put16(r, 0x4123);
                 s.md.summary(1, o, r, 3);
             }},
            {"unknown read-only record", [](summarised& s, u32 o) {
                 bytes r = s.good_records();
                 put16(r, 0x8123);
                 s.md.summary(1, o, r, 3);
             }},
        };
        for (auto& tc : cases) {
            SCOPED_TRACE(tc.what);
            summarised plain;
            auto chip0 = chip_of(plain.md);
            mounted full(&chip0->mtd, true);
            ASSERT_EQ(full.ret, 0);

            summarised s;
            u32 sum_ofs = s.inode_ofs + PAD(u32(s.inode.size())) + 100;
            tc.make(s, sum_ofs);
            auto chip = chip_of(s.md);
            mounted m(&chip->mtd, true);
            ASSERT_EQ(m.ret, 0);
            // The block's nodes are those of the full scan; only the summary
            // bytes themselves count differently.
            state a = state_of(m), b = state_of(full);
            EXPECT_EQ(a.nodes, b.nodes);
            EXPECT_EQ(a.links, b.links);
            EXPECT_EQ(std::get<0>(a.blocks[1]), std::get<0>(b.blocks[1]));
            m.check_accounting();
            read_inode r(&m.c, 9);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.data(chip->data), "data");
        }
    });
}

TEST(summary, gaps_between_recorded_nodes_are_dirty)
{
    in_task([] {
        // The inode node sits 64 bytes after the directory entry.
        summarised s;
        std::memset(&s.md.data[ES + s.inode_ofs], 0xff, s.inode.size());
        s.inode_ofs += 64;
        s.md.put(ES + s.inode_ofs, s.inode);
        u32 sum_ofs = s.inode_ofs + PAD(u32(s.inode.size()));
        s.md.summary(1, sum_ofs, s.good_records(), 2);
        auto chip = chip_of(s.md);
        mounted m(&chip->mtd, true);
        ASSERT_EQ(m.ret, 0);
        jffs2_eraseblock* jeb = &m.c.blocks[1];
        EXPECT_EQ(jeb->dirty_size + jeb->wasted_size, 64u);
        EXPECT_EQ(jeb->free_size, 0u);
        read_inode r(&m.c, 9);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(r.data(chip->data), "data");
        m.check_accounting();
    });
}

TEST(summary, incompatible_record_fails_the_mount)
{
    in_task([] {
        summarised s;
        bytes r = s.good_records();
        put16(r, 0xc123);
        s.md.summary(1, s.inode_ofs + 200, r, 3);
        auto chip = chip_of(s.md);
        mounted m(&chip->mtd, true);
        EXPECT_EQ(m.ret, -EIO);
    });
}

TEST(summary, dirent_record_with_a_damaged_name_is_dropped_when_read)
{
    in_task([] {
        // The record carries the name; the node on flash has a bad name CRC.
        summarised s;
        s.dirent = dirent_node(1, 5, 9, "summed", 8, 0, true);
        s.md.put(ES + s.dirent_ofs, s.dirent);
        s.md.summary(1, s.inode_ofs + 200, s.good_records(), 2);
        auto chip = chip_of(s.md);
        mounted m(&chip->mtd, true);
        ASSERT_EQ(m.ret, 0);
        read_inode root(&m.c, 1);
        ASSERT_EQ(root.ret, 0);
        for (jffs2_full_dirent* fd = root.f.dents; fd; fd = fd->next) {
            EXPECT_STRNE(fd->name, "summed");
        }
        m.check_accounting();
    });
}

}  // namespace
