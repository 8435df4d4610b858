// File systems made by mkfs.ubifs with different options, ubinized and
// attached on the NAND model and on the CFI NOR model: the superblock
// against the options, the master node, a scan of every LEB of the master,
// log, orphan and main areas, the node check of every node and the
// commit-start node at the log head; then the superblock's refusals, one
// case per check, and its growth to the volume.
#include <cstring>

#include <orvek/moduleparam.h>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

// Two fixtures start a prepared image on modelled flash, read its superblock into a mount record
// and compare the fields that come out. check_images takes its steps in the order a mount needs
// them: the superblock gives the geometry, the master node gives the log head and the index root,
// and the scans rely on both. UbifsSuper instead keeps the node read in SetUp; a case changes a
// copy, put() writes it to LEB 0, and read() parses it with a new record, leaving the outcome in
// members that the next read() overwrites.
class UbifsImage : public UbifsTest {
protected:
    void check_images(const std::vector<image_spec>& specs, bool nor);
};

// Runs the whole sequence once per image and rebuilds the rig in between, so no device state
// carries over. An option the spec leaves unset is checked against its default or skipped. The
// return type has to stay void, because a failed ASSERT returns from the function it stands in.
void UbifsImage::check_images(const std::vector<image_spec>& specs, bool nor)
{
    // mkfs.ubifs was given the geometry UBIFS sees: on NOR, UBI's 1-byte
    // unit raised to 8 and blocks of 64 KiB less the two UBI headers.
    const int io = nor ? 8 : IO, leb_size = nor ? 65408 : LEB;
    for (const auto& s : specs) {
        SCOPED_TRACE(s.name);
        if (nor)
            start_nor(s.name + ".img");
        else
            start(s.name + ".img");
        {
            // The inner block ends the record's life before close() runs below.
            mount_rec m(desc);
            ubifs_info& c = m.c;
            // Before the superblock is read, the record holds the volume's own size; the read may
            // lower it to the file system's maximum.
            ASSERT_EQ(c.leb_cnt, s.vol_lebs);
            libtest::log_capture log;
            ASSERT_EQ(ubifs_read_superblock(&c), 0) << log.text();
            EXPECT_NE(log.text().find("UBIFS (ubi"), std::string::npos);
            EXPECT_NE(log.text().find("Mounting in unauthenticated mode"), std::string::npos);
            EXPECT_EQ(c.min_io_size, io);
            // sup_node is the node as stored, in little-endian form, kept beside the decoded
            // fields, so both are checked.
            EXPECT_EQ(int(le32_to_cpu(c.sup_node->min_io_size)), io);
            EXPECT_EQ(int(le32_to_cpu(c.sup_node->leb_size)), leb_size);
            EXPECT_EQ(c.max_leb_cnt, s.max_leb_cnt);
            // The file system takes the volume up to its maximum.
            EXPECT_EQ(c.leb_cnt, std::min(s.vol_lebs, s.max_leb_cnt));
            // A later write of the superblock takes its bytes from this node, so the new count has
            // to be here and not just in the record.
            EXPECT_EQ(int(le32_to_cpu(c.sup_node->leb_cnt)), c.leb_cnt);
            // This holds because the images were recorded with fewer LEBs than they end up with.
            // When the count does not change the flag stays false, as GrowsToTheVolumeOrItsMaximum
            // shows.
            EXPECT_TRUE(c.superblock_need_write);
            EXPECT_EQ(c.fanout, s.fanout > 0 ? s.fanout : 8);
            // Compressor 0 and key hash 0 are real choices, so for these two options a negative
            // number means not given.
            EXPECT_EQ(int(c.default_compr), s.compr >= 0 ? s.compr : UBIFS_COMPR_LZO);
            if (s.log_lebs > 0) {
                EXPECT_EQ(c.log_lebs, s.log_lebs);
            }
            EXPECT_EQ(c.orph_lebs, s.orph_lebs > 0 ? s.orph_lebs : 1);
            if (s.jrn > 0) {
                EXPECT_EQ(c.max_bud_bytes, s.jrn);
            }
            if (s.rp > 0) {
                // The tool adds its own overhead estimate to the size given.
                EXPECT_GE(c.rp_size, s.rp);
                // For a reserve of 1000000 bytes, sizes from 1000000 to 1249999 pass.
                EXPECT_LT(c.rp_size, s.rp + s.rp / 4);
            }
            EXPECT_EQ(int(c.space_fixup), s.fixup);
            EXPECT_EQ(int(c.key_hash_type), s.keyhash >= 0 ? s.keyhash : UBIFS_KEY_HASH_R5);
            // Keys are hashed through this pointer, so it has to agree with the type checked
            // above.
            EXPECT_EQ(c.key_hash, s.keyhash == 1 ? ubifs_test_hash : ubifs_r5_hash);
            EXPECT_EQ(c.jhead_cnt, 3);
            EXPECT_EQ(c.time_gran, 1000000000u);
            EXPECT_TRUE(c.fmt_version == 4 || c.fmt_version == 5);
            // LEB 0 holds the superblock and LEBs 1 and 2 the master node, then come the log, LPT
            // and orphan areas. With 5, 2 and 1 LEBs in these, the main area would start at LEB
            // 11.
            EXPECT_EQ(c.main_first, 3 + c.log_lebs + c.lpt_lebs + c.orph_lebs);
            // Computed from the grown count: the LEBs gained from the volume go to the main area,
            // and the areas before it keep their size.
            EXPECT_EQ(c.main_lebs, c.leb_cnt - c.main_first);
            // An index node is a 28-byte header and 20 bytes per branch, so the default fanout of
            // 8 gives 188 bytes.
            EXPECT_EQ(c.ranges_max[UBIFS_IDX_NODE], 28 + 20 * c.fanout);

            log.clear();
            ASSERT_EQ(ubifs_read_master(&c), 0) << log.text();
            // A new image has a single master node in each of its two LEBs, at the start. The
            // count of 2 below rests on the same fact.
            EXPECT_EQ(c.mst_offs, 0);
            EXPECT_GE(c.max_sqnum, c.cmt_no);
            EXPECT_GE(c.zroot.lnum, c.main_first);
            EXPECT_GE(c.highest_inum, 1u);

            // Every LEB outside the LPT area scans cleanly; every node passes
            // the node check with its CRC.
            auto scan_area = [&](int first, int last, int* nodes) {
                // The last LEB is included, which is why the main area is passed as ending at
                // leb_cnt - 1. A failed ASSERT in here leaves the lambda alone, and the areas
                // after it are still scanned.
                for (int lnum = first; lnum <= last; lnum++) {
                    log.clear();
                    // The nodes on the resulting list point into c.sbuf. They must be finished
                    // with before the next scan reads another LEB into the same buffer.
                    scan_leb* sleb = ubifs_scan(&c, lnum, 0, c.sbuf, 0);
                    ASSERT_FALSE(IS_ERR(sleb)) << "LEB " << lnum << ": " << PTR_ERR(sleb) << log.text().substr(0, 3000);
                    scan_node* snod;
                    list_for_each_entry(snod, &sleb->nodes, list) {
                        // The length given is what remains of the LEB from the node's offset, and
                        // the final 1 demands the CRC check even where a mount could skip it for
                        // data nodes.
                        EXPECT_EQ(ubifs_check_node(&c, snod->node, c.leb_size - snod->offs, lnum, snod->offs, 0, 1),
                                  0);
                        (*nodes)++;
                    }
                    // endpt is where the empty space begins. Flash is written in whole minimal I/O
                    // units, so it has to fall on such a boundary.
                    EXPECT_EQ(sleb->endpt % io, 0);
                    ubifs_scan_destroy(sleb);
                }
            };
            // LEB 0 is read as a superblock node only: the tool writes a
            // record of its own after the node's minimal I/O unit.
            int mst_nodes = 0, log_nodes = 0, orph_nodes = 0, main_nodes = 0;
            scan_area(1, 2, &mst_nodes);
            scan_area(3, c.log_last, &log_nodes);
            scan_area(c.orph_first, c.orph_last, &orph_nodes);
            scan_area(c.main_first, c.leb_cnt - 1, &main_nodes);
            EXPECT_EQ(mst_nodes, 2);
            EXPECT_GE(log_nodes, 1);
            EXPECT_GT(main_nodes, 40);
            // The statistics catch a bad node that was counted somewhere along the way without
            // making a call fail.
            EXPECT_EQ(m.stats.errors_magic + m.stats.errors_node + m.stats.errors_crc, 0u);

            // The log starts with the commit-start node of the master's
            // commit number.
            scan_leb* sleb = ubifs_scan(&c, c.lhead_lnum, 0, c.sbuf, 0);
            ASSERT_FALSE(IS_ERR(sleb));
            ASSERT_GE(sleb->nodes_cnt, 1);
            scan_node* first = list_first_entry(&sleb->nodes, scan_node, list);
            EXPECT_EQ(first->type, UBIFS_CS_NODE);
            EXPECT_EQ(first->offs, 0);
            EXPECT_EQ(le64_to_cpu(static_cast<ubifs_cs_node*>(first->node)->cmt_no), c.cmt_no);
            // A commit-start node has no key of its own, so the scan fills in the invalid key,
            // whose words are 0xDEADBEAF.
            EXPECT_EQ(key_inum(&first->key), 0xDEADBEAFu);
            ubifs_scan_destroy(sleb);
        }
        close();
        // Dropping the rig here lets the next start() build a device for the next image.
        f.reset();
    }
}

TEST_F(UbifsImage, MkfsImagesReadScanAndCheck)
{
    auto specs = image_index();
    // Without a lower bound an empty index would let the test pass with no image checked.
    ASSERT_GE(specs.size(), 5u);
    check_images(specs, false);
}

TEST_F(UbifsImage, MkfsImagesForNorReadScanAndCheck)
{
    auto specs = image_index("nor_index");
    ASSERT_GE(specs.size(), 5u);
    check_images(specs, true);
}

// Rewrites the superblock of the "default" image through a change, then
// reads it with a fresh record.
class UbifsSuper : public UbifsTest {
protected:
    std::vector<u8> sb;  // the image's superblock node, 4096 bytes
    void SetUp() override
    {
        start("default.img");
        // Reads the first 4096 bytes of LEB 0, before any case has rewritten it.
        sb = leb(0, UBIFS_SB_NODE_SZ);
    }
    ubifs_sb_node* node(std::vector<u8>& v) { return reinterpret_cast<ubifs_sb_node*>(v.data()); }
    // Writes through ubifs_write_sb_node, which prepares the node again with a matching CRC. A
    // changed field therefore gets past the node check and reaches the check the case is about.
    // The buffer is rounded up to whole I/O units and zero-filled, because the write covers the
    // padding too.
    void put(const std::vector<u8>& v)
    {
        mount_rec m(desc);
        std::vector<u8> buf(size_t(ubifs_align(UBIFS_SB_NODE_SZ, IO)), 0);
        std::memcpy(buf.data(), v.data(), v.size());
        ASSERT_EQ(ubifs_write_sb_node(&m.c, reinterpret_cast<ubifs_sb_node*>(buf.data())), 0);
    }
    // Each call parses with a new record, so nothing from an earlier refusal can affect it. The
    // record dies on return, hence the copies into members, which are filled in on failure as
    // well.
    int read(std::string* text, bool ro = false)
    {
        mount_rec m(desc);
        // Has to be set before the read, since a newer format version is accepted or refused by
        // it.
        m.c.ro_mount = ro;
        libtest::log_capture log;
        int err = ubifs_read_superblock(&m.c);
        *text = log.text();
        rw_incompat = m.c.rw_incompat;
        grown = m.c.leb_cnt;
        need_write = m.c.superblock_need_write;
        return err;
    }
    bool rw_incompat = false, need_write = false;
    int grown = 0;
};

TEST_F(UbifsSuper, RefusalsOnePerCheck)
{
    const long long main_bytes_guess = 100LL * LEB;  // above any main area of the 100-LEB volume
    // Several values sit just past a limit. A fanout of 6348 needs 28 + 6348 * 20 = 126988 bytes,
    // more than the 126976 of a LEB, while 6347 would need 126968 and fit. The wrapping fanout
    // gives 4294967300 + 28, which is 32 when cut to 32 bits. The journal case is one byte under
    // three LEBs.
    const struct {
        const char* what;
        std::function<void(ubifs_sb_node*)> change;
        int err;
        // With 0 the phrase must be absent from the log, which shows that the refusal came from
        // elsewhere than the numbered checks.
        int number;  // "bad superblock, error %d", or 0
        const char* text;
    } cases[] = {
        {"hash 2", [](ubifs_sb_node* s) { s->key_hash = 2; }, -EINVAL, 2, nullptr},
        {"min io", [](ubifs_sb_node* s) { s->min_io_size = cpu_to_le32(4096); }, -EINVAL, 1,
         "min. I/O unit mismatch: 4096 in superblock, 2048 real"},
        {"leb size", [](ubifs_sb_node* s) { s->leb_size = cpu_to_le32(LEB - 2048); }, -EINVAL, 1,
         "LEB size mismatch: 124928 in superblock, 126976 real"},
        {"log lebs", [](ubifs_sb_node* s) { s->log_lebs = cpu_to_le32(1); }, -EINVAL, 4, nullptr},
        {"orphan lebs", [](ubifs_sb_node* s) { s->orph_lebs = cpu_to_le32(0); }, -EINVAL, 4, nullptr},
        // Area sums that wrap in 32 bits still fail.
        {"log lebs wrap", [](ubifs_sb_node* s) { s->log_lebs = cpu_to_le32(0x7FFFFFF0); }, -EINVAL, 4, nullptr},
        {"lpt lebs wrap",
         [](ubifs_sb_node* s) {
             // The two sizes add up to 0xFFFFFFFE, which is -2 as a signed 32-bit number, so a
             // wrapped sum would look smaller than the volume.
             s->lpt_lebs = cpu_to_le32(0x7FFFFFFF);
             s->orph_lebs = cpu_to_le32(0x7FFFFFFF);
         },
         -EINVAL, 4, nullptr},
        {"jhead count wrap", [](ubifs_sb_node* s) { s->jhead_cnt = cpu_to_le32(0x7FFFFFFE); }, -EINVAL, 1,
         "bad LEB count: 100 in superblock, 100 on UBI volume"},
        {"leb count over volume",
         [](ubifs_sb_node* s) {
             // The maximum is raised along with the count, so the node agrees with itself and is
             // at odds with the 100-LEB volume alone.
             s->leb_cnt = cpu_to_le32(101);
             s->max_leb_cnt = cpu_to_le32(101);
         },
         -EINVAL, 1, "bad LEB count: 101 in superblock, 100 on UBI volume"},
        {"jhead count minimum", [](ubifs_sb_node* s) { s->jhead_cnt = cpu_to_le32(100); }, -EINVAL, 1,
         "minimum required"},
        {"max leb count",
         [](ubifs_sb_node* s) {
             // The count is set to exactly the volume's size, which passes the volume check and
             // leaves the maximum as the reason to refuse.
             s->leb_cnt = cpu_to_le32(100);
             s->max_leb_cnt = cpu_to_le32(99);
         },
         -EINVAL, 1, "max. LEB count 99 less than LEB count 100"},
        {"small journal", [](ubifs_sb_node* s) { s->max_bud_bytes = cpu_to_le64(3 * LEB - 1); }, -EINVAL, 1,
         "too small journal (380927 bytes), must be at least 380928 bytes"},
        {"large journal", [](ubifs_sb_node* s) { s->max_bud_bytes = cpu_to_le64(1ULL << 40); }, -EINVAL, 1,
         "too large journal size (1099511627776 bytes)"},
        {"jhead count 2", [](ubifs_sb_node* s) { s->jhead_cnt = cpu_to_le32(2); }, -EINVAL, 9, nullptr},
        {"fanout 2", [](ubifs_sb_node* s) { s->fanout = cpu_to_le32(2); }, -EINVAL, 10, nullptr},
        {"fanout over a LEB", [](ubifs_sb_node* s) { s->fanout = cpu_to_le32(6348); }, -EINVAL, 10, nullptr},
        // 28 + fanout * 20 wraps to a small number in 32 bits.
        {"fanout wrap", [](ubifs_sb_node* s) { s->fanout = cpu_to_le32(0x0CCCCCCD); }, -EINVAL, 10, nullptr},
        {"lsave negative", [](ubifs_sb_node* s) { s->lsave_cnt = cpu_to_le32(0xFFFFFFFF); }, -EINVAL, 11, nullptr},
        {"lsave large", [](ubifs_sb_node* s) { s->lsave_cnt = cpu_to_le32(1000); }, -EINVAL, 11, nullptr},
        {"reserve over main", [main_bytes_guess](ubifs_sb_node* s) { s->rp_size = cpu_to_le64(u64(main_bytes_guess)); },
         -EINVAL, 14, nullptr},
        {"reserve negative", [](ubifs_sb_node* s) { s->rp_size = cpu_to_le64(1ULL << 63); }, -EINVAL, 14, nullptr},
        {"time granularity 0", [](ubifs_sb_node* s) { s->time_gran = cpu_to_le32(0); }, -EINVAL, 15, nullptr},
        {"time granularity big", [](ubifs_sb_node* s) { s->time_gran = cpu_to_le32(1000000001); }, -EINVAL, 15,
         nullptr},
        {"version 5 without double hash",
         [](ubifs_sb_node* s) {
             s->fmt_version = cpu_to_le32(5);
             s->flags = cpu_to_le32(le32_to_cpu(s->flags) & ~UBIFS_FLG_DOUBLE_HASH);
         },
         -EINVAL, 16, nullptr},
        {"key format", [](ubifs_sb_node* s) { s->key_fmt = 1; }, -EINVAL, 0, "unsupported key format"},
        {"version 2", [](ubifs_sb_node* s) { s->fmt_version = cpu_to_le32(2); }, -EINVAL, 0,
         "on-flash format version 2 is not supported"},
        {"unknown flag", [](ubifs_sb_node* s) { s->flags = cpu_to_le32(le32_to_cpu(s->flags) | 0x40); }, -EINVAL, 0,
         "Unknown feature flags found: 0x40"},
        {"authenticated", [](ubifs_sb_node* s) { s->flags = cpu_to_le32(le32_to_cpu(s->flags) | 0x20); }, -EINVAL, 0,
         "authenticated FS found, but no key given"},
        {"encrypted", [](ubifs_sb_node* s) { s->flags = cpu_to_le32(le32_to_cpu(s->flags) | 0x10); }, -EINVAL, 0,
         "file system contains encrypted files but UBIFS was built without crypto support."},
        {"version 6 read-write",
         [](ubifs_sb_node* s) {
             // ro_compat_version stays as it was, so a read-only mount remains possible and the
             // error is -EROFS. In the next case it is raised, which rules out read-only mounting
             // too and gives -EINVAL.
             s->fmt_version = cpu_to_le32(6);
             s->flags = cpu_to_le32(le32_to_cpu(s->flags) | UBIFS_FLG_DOUBLE_HASH);
         },
         -EROFS, 0,
         "only R/O mounting is possible"},
        {"version 6 compat 1",
         [](ubifs_sb_node* s) {
             s->fmt_version = cpu_to_le32(6);
             s->ro_compat_version = cpu_to_le32(1);
         },
         -EINVAL, 0, "on-flash format version is w6/r1, but software only supports up to version w5/r0"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        // Starting from the saved node keeps the changes of one case out of the next.
        std::vector<u8> v = sb;
        t.change(node(v));
        put(v);
        std::string text;
        EXPECT_EQ(read(&text), t.err) << text;
        if (t.number) {
            EXPECT_NE(text.find("bad superblock, error " + std::to_string(t.number)), std::string::npos) << text;
        } else {
            EXPECT_EQ(text.find("bad superblock"), std::string::npos) << text;
        }
        if (t.text) {
            EXPECT_NE(text.find(t.text), std::string::npos) << text;
        }
    }
    // The untouched node still reads.
    put(sb);
    std::string text;
    EXPECT_EQ(read(&text), 0) << text;
}

// The recorded time granularity is the mount's.
TEST_F(UbifsSuper, TheTimeGranularityIsTheMounts)
{
    std::vector<u8> v = sb;
    node(v)->time_gran = cpu_to_le32(1);
    put(v);
    mount_rec m(desc);
    auto* vsb = static_cast<superblock*>(kzalloc(sizeof(superblock), GFP_KERNEL));
    ASSERT_NE(vsb, nullptr);
    // A value other than the recorded one, so that the 1 expected below can only come from the
    // superblock.
    vsb->s_time_gran = 1000000000;
    m.c.vfs_sb = vsb;
    EXPECT_EQ(ubifs_read_superblock(&m.c), 0);
    EXPECT_EQ(vsb->s_time_gran, 1u);
    // The record outlives this memory, so its pointer is cleared before the memory is freed.
    m.c.vfs_sb = nullptr;
    kfree(vsb);
}

TEST_F(UbifsSuper, NewerFormatMountsReadOnly)
{
    std::vector<u8> v = sb;
    node(v)->fmt_version = cpu_to_le32(6);
    // A read-only mount goes on to the numbered checks, where error 16 is the answer to a missing
    // double-hash flag.
    node(v)->flags = cpu_to_le32(le32_to_cpu(node(v)->flags) | UBIFS_FLG_DOUBLE_HASH);
    put(v);
    std::string text;
    EXPECT_EQ(read(&text, true), 0) << text;
    // Looked at before the next read(), which overwrites it.
    EXPECT_TRUE(rw_incompat);
    EXPECT_EQ(read(&text, false), -EROFS);
}

TEST_F(UbifsSuper, GrowsToTheVolumeOrItsMaximum)
{
    const struct {
        // The result is the smaller of max_leb_cnt and the volume's 100 LEBs: 90 with a maximum of
        // 200 becomes 100, with 95 it becomes 95. A write is due when the count has changed.
        int leb_cnt, max_leb_cnt, want;
        bool write;
    } cases[] = {{90, 200, 100, true}, {90, 95, 95, true}, {100, 100, 100, false}, {90, 90, 90, false}};
    for (const auto& t : cases) {
        SCOPED_TRACE(t.max_leb_cnt);
        std::vector<u8> v = sb;
        node(v)->leb_cnt = cpu_to_le32(u32(t.leb_cnt));
        node(v)->max_leb_cnt = cpu_to_le32(u32(t.max_leb_cnt));
        put(v);
        std::string text;
        ASSERT_EQ(read(&text), 0) << text;
        EXPECT_EQ(grown, t.want);
        EXPECT_EQ(need_write, t.write);
    }
}

TEST_F(UbifsSuper, DefaultVersionParameter)
{
    const kernel_param* kp = nullptr;
    // The parameters lie as an array between the two section symbols, so the one wanted is found
    // by its name.
    for (const kernel_param* p = __start___param; p < __stop___param; p++)
        if (std::strcmp(p->name, "ubifs.default_version") == 0)
            kp = p;
    ASSERT_NE(kp, nullptr);
    EXPECT_EQ(kp->perm, 0600);
    const struct {
        const char* text;
        int err, value;
    } cases[] = {{"4", 0, 4}, {"5", 0, 5}, {"3", -EINVAL, 5}, {"6", -EINVAL, 5}, {"x", -EINVAL, 5}, {"", -EINVAL, 5}};
    for (const auto& t : cases) {
        // Set again before each text, so that a refused one can be seen to leave 5 in place.
        ubifs_default_version = 5;
        EXPECT_EQ(kp->ops->set(t.text, kp), t.err) << t.text;
        EXPECT_EQ(ubifs_default_version, t.value) << t.text;
    }
    char buf[PARAM_GET_BUF];
    ubifs_default_version = 4;
    int n = kp->ops->get(buf, kp);
    // The return value is the length, newline included. A negative error is turned into 0, since
    // as a size_t it would be a huge length.
    EXPECT_EQ(std::string(buf, size_t(n > 0 ? n : 0)), "4\n");
    // The variable is global, so the value is put back for tests that run later in the same
    // process.
    ubifs_default_version = 5;
}

}  // namespace
