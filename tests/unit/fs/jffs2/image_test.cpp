// Images made by mkfs.jffs2 (and sumtool) from generated trees, mounted from
// NOR and NAND chips: every inode rebuilt from its nodes matches the tree,
// the node references match what jffs2dump lists, and a summarised image
// mounts to the same state as a full scan of it while reading only the
// block tails.
#include <sys/stat.h>

#include "jffs2_support.h"

namespace {

using namespace jffs2_test;

// One run of the image_mount test. The name selects the image file and, through erasesize_of, the
// block size, so a name that breaks that scheme gets the wrong geometry. The defaults let a plain
// case give just the name and the medium.
struct image_case {
    const char* name;
    bool nand;
    u32 writesize = 1;       // NOR: the chip's write size
    u32 cleanmarker = ~0u;   // the mount's cleanmarker size; default by medium
    bool mapped = false;     // the chip can be mapped
};

// Builds a chip that is large enough for the image and has room to spare. The image size is
// rounded up to whole erase blocks and the extra blocks are added: 0x18000 bytes with blocks of
// 0x10000 give 2 + 1 = 3 blocks. The write size reaches only the NOR model.
std::unique_ptr<flash_model::chip> chip_for(const image& img, bool nand, u32 erasesize, u32 extra_blocks = 1,
                                            u32 writesize = 1)
{
    u64 blocks = (img.bytes.size() + erasesize - 1) / erasesize + extra_blocks;
    auto chip = std::make_unique<flash_model::chip>(nand ? flash_model::nand(blocks * erasesize, erasesize)
                                                         : flash_model::nor(blocks * erasesize, erasesize, writesize));
    chip->load_image(img.bytes);
    return chip;
}

// Derives the block size from the image name. The "128" test comes first and matches anywhere, so
// nor128_zlib and nand128_none both give 0x20000. The rfind at position 0 is a prefix test for
// nor8, and other names, bench_sum among them, fall through to 0x10000.
u32 erasesize_of(const std::string& name)
{
    if (name.find("128") != std::string::npos)
        return 0x20000;
    return name.rfind("nor8", 0) == 0 ? 0x2000 : 0x10000;
}

// The node sets jffs2dump gives, by owner.
std::map<u32, std::set<std::pair<u32, u32>>> expected_nodes(const image& img)
{
    std::map<u32, std::set<std::pair<u32, u32>>> m;
    // Nodes start on four-byte boundaries, so the total length is padded before the comparison: a
    // node of 69 bytes is expected as 72.
    for (const node_line& n : img.nodes)
        m[n.owner].insert({n.ofs, PAD(n.totlen)});
    return m;
}

// Reads each inode of the list through the mount and compares it with the values expected. A
// failed ASSERT leaves only this function, so the caller goes on with its own checks. The flash
// argument must be the contents of the chip that this mount uses, because file data is fetched
// from there.
void check_inodes(mounted& m, const image& img, const std::vector<u8>& flash)
{
    for (const auto& [ino, want] : img.inodes) {
        SCOPED_TRACE("ino " + std::to_string(ino));
        jffs2_inode_cache* ic = jffs2_get_ino_cache(&m.c, ino);
        ASSERT_NE(ic, nullptr);
        // For a directory this field holds the parent's inode number instead of a link count, so
        // the expected value has to follow the same convention.
        EXPECT_EQ(ic->pino_nlink, want.nlink);
        read_inode r(&m.c, ino);
        ASSERT_EQ(r.ret, 0);
        EXPECT_EQ(je32_to_cpu(r.ri.mode), want.mode);
        EXPECT_EQ(je16_to_cpu(r.ri.uid), want.uid);
        EXPECT_EQ(je16_to_cpu(r.ri.gid), want.gid);
        // A negative time means that the image's list gives no value to compare, and the same goes
        // for the two times below.
        if (want.atime >= 0) {
            EXPECT_EQ(je32_to_cpu(r.ri.atime), u32(want.atime));
        }
        if (want.mtime >= 0) {
            EXPECT_EQ(je32_to_cpu(r.ri.mtime), u32(want.mtime));
        }
        if (want.ctime >= 0) {
            EXPECT_EQ(je32_to_cpu(r.ri.ctime), u32(want.ctime));
        }
        if (S_ISREG(want.mode) || S_ISLNK(want.mode)) {
            EXPECT_EQ(je32_to_cpu(r.ri.isize), u32(want.size));
        }
        if (S_ISLNK(want.mode)) {
            ASSERT_NE(r.f.target, nullptr);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(r.f.target)), want.target);
        }
        // Devices and symbolic links keep their single node as metadata, outside the fragment
        // tree, which therefore has to stay empty.
        if (S_ISCHR(want.mode) || S_ISBLK(want.mode) || S_ISLNK(want.mode)) {
            EXPECT_NE(r.f.metadata, nullptr);
            EXPECT_TRUE(RB_EMPTY_ROOT(&r.f.fragtree));
        }
        // Here content is the path of a host file with the expected bytes, and an empty path skips
        // the comparison.
        if (!want.content.empty()) {
            std::vector<u8> bytes = read_file(want.content);
            EXPECT_EQ(r.data(flash), std::string(bytes.begin(), bytes.end()));
        }
    }
}

class image_mount : public ::testing::TestWithParam<image_case> {};

TEST_P(image_mount, every_inode_matches_the_tree_and_the_node_list)
{
    in_task([] {
        image img = load_image(GetParam().name);
        ASSERT_FALSE(img.bytes.empty());
        auto chip = chip_for(img, GetParam().nand, erasesize_of(img.name), 1, GetParam().writesize);
        if (GetParam().mapped)
            chip->allow_point();
        mounted m(&chip->mtd, true, GetParam().cleanmarker);
        ASSERT_EQ(m.ret, 0);
        m.check_accounting();

        auto want = expected_nodes(img);
        auto got = m.node_sets();
        // Indexing got with an owner the mount doesn't know inserts an empty set, which then fails
        // the comparison instead of stopping the test.
        for (const auto& [owner, nodes] : want)
            EXPECT_EQ(got[owner], nodes) << "owner " << owner;
        // The other direction: an owner that the dump doesn't list may appear in the mount, but
        // only with no nodes.
        for (const auto& [owner, nodes] : got)
            if (!want.count(owner)) {
                EXPECT_TRUE(nodes.empty()) << "owner " << owner;
            }

        if (GetParam().mapped) {
            // The scan and the data checks read through the mapping.
            EXPECT_GT(chip->points, 0u);
            // Each mapping taken during the mount has to be given back by now. The same balance is
            // tested again after the inodes are read, since those reads may map the chip too.
            EXPECT_EQ(chip->points, chip->unpoints);
        }
        check_inodes(m, img, chip->data);
        if (GetParam().mapped) {
            EXPECT_EQ(chip->points, chip->unpoints);
        }
        // Reading checked every node that is still valid.
        EXPECT_EQ(m.c.unchecked_size, 0u);
        m.check_accounting();
    });
}

// Some images appear more than once on purpose: nor64_none also runs on a NAND chip, and
// nor64_none_sum and nor128_zlib run both by copying reads and through a mapping.
INSTANTIATE_TEST_SUITE_P(images, image_mount,
                         ::testing::Values(image_case{"nor64_none", false}, image_case{"nor64_none_sum", false},
                                           image_case{"nor128_zlib", false}, image_case{"nor128_zlib_sum", false},
                                           image_case{"nor64_nozlib", false}, image_case{"nor64_pad", false},
                                           image_case{"nor64_devs", false}, image_case{"nor64_xattr", false},
                                           image_case{"nor8_none", false}, image_case{"nor8_none_sum", false},
                                           image_case{"nand128_none", true}, image_case{"nand128_none_sum", true},
                                           image_case{"nor64_none", true},
                                           image_case{"nor64_cm16", false, 16, 16},
                                           image_case{"nor64_none_sum", false, 1, ~0u, true},
                                           image_case{"nor128_zlib", false, 1, ~0u, true}),
                         [](const auto& info) {
                             // Test names must be unique within the suite, so the medium, the
                             // write size and the mapping go into the suffix. The image nor64_none
                             // thus becomes nor64_none_on_nor and nor64_none_on_nand.
                             return std::string(info.param.name) + (info.param.nand ? "_on_nand" : "_on_nor") +
                                    (info.param.writesize > 1 ? "_writes_of_16" : "") +
                                    (info.param.mapped ? "_mapped" : "");
                         });

// Every summary marker of an image wiped: the blocks are scanned in full.
std::vector<u8> without_markers(std::vector<u8> bytes, u32 erasesize, unsigned* wiped)
{
    *wiped = 0;
    for (size_t b = 0; b + erasesize <= bytes.size(); b += erasesize) {
        // The marker fills the last eight bytes of a block. A short block at the end of the image
        // is left out by the loop's condition.
        u8* tail = &bytes[b + erasesize - 8];
        jffs2_sum_marker sm;
        std::memcpy(&sm, tail, 8);
        if (je32_to_cpu(sm.magic) == JFFS2_SUM_MAGIC) {
            std::memset(tail, 0, 8);
            (*wiped)++;
        }
    }
    return bytes;
}

TEST(summary_mount, gives_the_state_of_a_full_scan_reading_only_block_tails)
{
    in_task([] {
        for (const char* name : {"nor64_none_sum", "nor8_none_sum", "bench_sum"}) {
            SCOPED_TRACE(name);
            image img = load_image(name);
            u32 es = erasesize_of(name);
            auto chip = chip_for(img, false, es);
            // Reads recorded before this point don't belong to the mount and would spoil the check
            // of read positions below.
            chip->read_calls.clear();
            mounted sum(&chip->mtd, true);
            ASSERT_EQ(sum.ret, 0);

            // Summarised blocks were read only from their summary on.
            unsigned summarised = 0;
            for (size_t b = 0; b + es <= img.bytes.size(); b += es) {
                jffs2_sum_marker sm;
                std::memcpy(&sm, &img.bytes[b + es - 8], 8);
                if (je32_to_cpu(sm.magic) != JFFS2_SUM_MAGIC)
                    continue;
                summarised++;
                // The marker's offset counts from the start of its block: in the block at 0x20000
                // an offset of 0xf000 puts the summary at 0x2f000. Only the start of each read is
                // compared with it.
                u32 sum_start = u32(b) + je32_to_cpu(sm.offset);
                for (long long at : chip->read_calls)
                    if (at >= (long long)b && at < (long long)(b + es)) {
                        EXPECT_GE(at, (long long)sum_start) << "block " << b / es;
                    }
            }
            // Without at least one summarised block the loop above would pass without having
            // tested anything.
            EXPECT_GT(summarised, 0u);

            unsigned wiped = 0;
            image plain = img;
            plain.bytes = without_markers(img.bytes, es, &wiped);
            // Equal counts show that the second mount has lost every summary the first could use,
            // so the two really take different routes.
            EXPECT_EQ(wiped, summarised);
            auto chip2 = chip_for(plain, false, es);
            mounted full(&chip2->mtd, true);
            ASSERT_EQ(full.ret, 0);

            EXPECT_EQ(sum.links(), full.links());
            // Taken before any inode is read, because reading checks data and can make nodes
            // obsolete.
            auto a = sum.node_sets(), b = full.node_sets();
            EXPECT_EQ(a, b);
            sum.check_accounting();
            full.check_accounting();
            // Both read back to the same inodes.
            check_inodes(sum, img, chip->data);
            check_inodes(full, img, chip2->data);
        }
    });
}

TEST(foreign_image, of_the_other_byte_order_is_refused)
{
    in_task([] {
        image img = load_image("nor64_le");
        auto chip = chip_for(img, false, 0x10000);
        mounted m(&chip->mtd, true);
        // The mount as a whole has to fail; coming up as an empty filesystem would be wrong.
        EXPECT_EQ(m.ret, -EIO);
    });
}

}  // namespace

namespace {

using namespace jffs2_test;

TEST(crccheck, checking_every_inode_leaves_nothing_unchecked)
{
    in_task([] {
        image img = load_image("nor64_none_sum");
        u64 blocks = (img.bytes.size() + 0xffff) / 0x10000 + 1;
        flash_model::chip chip(flash_model::nor(blocks * 0x10000));
        chip.load_image(img.bytes);
        mounted m(&chip.mtd, true);
        ASSERT_EQ(m.ret, 0);
        // The mount has to leave some data unchecked, or the zero expected at the end would prove
        // nothing.
        ASSERT_GT(m.c.unchecked_size, 0u);
        auto before = m.node_sets();
        for (jffs2_inode_cache* ic : m.caches()) {
            // Inodes without a link or a parent are skipped.
            if (!ic->pino_nlink)
                continue;
            // The check expects its caller to have set this state and leaves it unchanged, so the
            // caller also has to move the inode on afterwards.
            jffs2_set_inocache_state(&m.c, ic, INO_STATE_CHECKING);
            EXPECT_EQ(jffs2_do_crccheck_inode(&m.c, ic), 0) << ic->ino;
            EXPECT_EQ(ic->state, INO_STATE_CHECKING);
            jffs2_set_inocache_state(&m.c, ic, INO_STATE_CHECKEDABSENT);
        }
        EXPECT_EQ(m.c.unchecked_size, 0u);
        // On an undamaged image the check may only clear the unchecked marks; it must not add or
        // drop a node.
        EXPECT_EQ(m.node_sets(), before);
        m.check_accounting();
    });
}

}  // namespace
