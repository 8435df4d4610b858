// Damaged media: an image written node by node and cut at and inside each
// node, random bit flips, and ECC reports from NAND reads. Every mount
// succeeds, the space accounting holds, and every inode whose nodes and
// path survived reads back as the tree has it; an inode keeps its newest
// intact version.
#include <random>
#include <sys/stat.h>

#include "builder.h"
#include "jffs2_support.h"

namespace {

using namespace jffs2_test;

// The byte ranges an inode depends on: its nodes and the entries of its path.
struct dependencies {
    std::map<u32, std::vector<std::pair<u32, u32>>> own;  // ino -> node ranges
    std::map<u32, std::pair<u32, u32>> entry;              // ino -> its entry's range
    std::map<u32, u32> parent;
};

dependencies deps_of(const image& img)
{
    dependencies d;
    for (const node_line& n : img.nodes) {
        if (n.dirent) {
            d.entry[n.ino] = {n.ofs, n.ofs + n.totlen};
            d.parent[n.ino] = n.owner;
        } else {
            d.own[n.owner].push_back({n.ofs, n.ofs + n.totlen});
        }
    }
    return d;
}

// Whether every range an inode depends on passes `ok`.
template <typename Ok>
bool intact(const dependencies& d, u32 ino, Ok ok)
{
    for (int depth = 0; ino != 1 && depth < 64; depth++) {
        auto e = d.entry.find(ino);
        if (e == d.entry.end() || !ok(e->second))
            return false;
        auto own = d.own.find(ino);
        if (own != d.own.end())
            for (auto r : own->second)
                if (!ok(r))
                    return false;
        ino = d.parent.at(ino);
    }
    return true;
}

void check_survivors(mounted& m, const image& img, const std::vector<u8>& flash,
                     const std::function<bool(std::pair<u32, u32>)>& ok)
{
    dependencies d = deps_of(img);
    for (const auto& [ino, want] : img.inodes) {
        SCOPED_TRACE("ino " + std::to_string(ino));
        read_inode r(&m.c, ino);
        if (ino == 1 || !intact(d, ino, ok))
            continue;  // whatever it reads as, nothing may break
        // Only an inode's own nodes matter for its contents, but its entry
        // keeps it linked.
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(je32_to_cpu(r.ri.mode), want.mode);
        if (S_ISREG(want.mode)) {
            EXPECT_EQ(je32_to_cpu(r.ri.isize), u32(want.size));
        }
        if (!want.content.empty()) {
            std::vector<u8> bytes = read_file(want.content);
            EXPECT_EQ(r.data(flash), std::string(bytes.begin(), bytes.end()));
        }
    }
    m.check_accounting();
}

// The image's writes in order: each block's cleanmarker, then its nodes.
std::vector<std::pair<u32, u32>> writes_of(const image& img, u32 es)
{
    std::vector<std::pair<u32, u32>> w;
    std::vector<node_line> nodes = img.nodes;
    std::sort(nodes.begin(), nodes.end(), [](auto& a, auto& b) { return a.ofs < b.ofs; });
    u32 block = ~0u;
    for (const node_line& n : nodes) {
        if (n.ofs / es != block) {
            block = n.ofs / es;
            if (img.bytes[block * es] == 0x19)
                w.push_back({block * es, block * es + 12});
        }
        w.push_back({n.ofs, n.ofs + n.totlen});
    }
    return w;
}

TEST(torn_image, every_cut_at_and_inside_a_node_mounts)
{
    in_task([] {
        image img = load_image("nor8_none");
        const u32 es = 0x2000;
        u64 size = (img.bytes.size() + es - 1) / es * es + es;
        auto writes = writes_of(img, es);
        ASSERT_GT(writes.size(), 20u);
        for (size_t n = 0; n <= writes.size(); n++) {
            for (bool inside : {false, true}) {
                if (inside && n == writes.size())
                    continue;
                SCOPED_TRACE("write " + std::to_string(n) + (inside ? " cut inside" : " not made"));
                flash_model::chip chip(flash_model::nor(size, es));
                chip.cut_at_program = inside ? n + 1 : 0;
                size_t retlen;
                for (size_t i = 0; i < n + (inside ? 1 : 0); i++) {
                    auto [from, to] = writes[i];
                    int ret = orvek::mtd_write(&chip.mtd, from, to - from, &retlen, &img.bytes[from]);
                    EXPECT_EQ(ret, i == n ? -EIO : 0);
                }
                // The medium as the cut left it, on a chip that works.
                flash_model::chip fresh(flash_model::nor(size, es));
                fresh.restore(chip.snapshot());
                mounted m(&fresh.mtd, true);
                // Half a cleanmarker alone is no file system: such a medium
                // is refused rather than erased.
                if (n == 0 && inside) {
                    EXPECT_EQ(m.ret, -EIO);
                    continue;
                }
                ASSERT_EQ(m.ret, 0);
                u32 written_end = n ? writes[n - 1].second : 0;
                std::set<std::pair<u32, u32>> done(writes.begin(), writes.begin() + long(n));
                check_survivors(m, img, fresh.data, [&](std::pair<u32, u32> r) { return done.count(r) > 0; });
                (void)written_end;
            }
        }
    });
}

TEST(bit_flips, mounts_and_keeps_what_they_did_not_touch)
{
    in_task([] {
        image img = load_image("nor64_none");
        const u32 es = 0x10000;
        u64 size = (img.bytes.size() + es - 1) / es * es;
        std::mt19937 rng(777);
        for (int trial = 0; trial < 60; trial++) {
            SCOPED_TRACE("trial " + std::to_string(trial));
            flash_model::chip chip(flash_model::nor(size, es));
            chip.load_image(img.bytes);
            std::vector<u32> flipped;
            for (int k = 0, n = 1 + int(rng() % 3); k < n; k++) {
                u32 at = u32(rng() % img.bytes.size());
                chip.data[at] ^= u8(1u << (rng() % 8));
                flipped.push_back(at);
            }
            mounted m(&chip.mtd, true);
            ASSERT_EQ(m.ret, 0);
            check_survivors(m, img, chip.data, [&](std::pair<u32, u32> r) {
                for (u32 at : flipped)
                    if (at >= r.first && at < r.second)
                        return false;
                return true;
            });
        }
    });
}

TEST(ecc_reports, corrected_and_uncorrectable_reads_still_mount)
{
    in_task([] {
        image img = load_image("nand128_none");
        const u32 es = 0x20000;
        u64 size = (img.bytes.size() + es - 1) / es * es + es;
        flash_model::chip chip(flash_model::nand(size, es));
        chip.load_image(img.bytes);
        for (u64 page = 0; page < img.bytes.size() / 2048; page += 3)
            chip.flips[page] = page % 2 ? 1 : -1;
        mounted m(&chip.mtd, true);
        ASSERT_EQ(m.ret, 0);
        check_survivors(m, img, chip.data, [](std::pair<u32, u32>) { return true; });
    });
}

TEST(versions, newest_intact_version_wins)
{
    in_task([] {
        // Five versions of a file; the newest is damaged in two ways.
        for (int damage : {0, 1, 2}) {
            SCOPED_TRACE(damage);
            medium md(0x10000, 2);
            u32 at = 0;
            md.append(&at, {cleanmarker(), dirent_node(1, 1, 2, "f")});
            u32 last = 0;
            for (u32 v = 1; v <= 5; v++) {
                last = at;
                md.append(&at, {inode_node({.version = v, .isize = 8, .data = std::string(8, char('0' + v))})});
            }
            if (damage == 1)
                md.data[last + 70] ^= 0x10;  // payload: the data CRC fails
            if (damage == 2)
                std::memset(&md.data[last + 40], 0xff, at - last - 40);  // cut while written
            flash_model::chip chip(flash_model::nor(md.data.size(), 0x10000));
            chip.load_image(md.data);
            mounted m(&chip.mtd, true);
            ASSERT_EQ(m.ret, 0);
            read_inode r(&m.c, 2);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.data(chip.data), std::string(8, damage ? '4' : '5'));
            m.check_accounting();
        }
    });
}

}  // namespace
