// Scanning single LEBs laid out by hand on an empty volume: erased LEBs,
// padding bytes and padding nodes, the minimal I/O boundary of the empty
// space, damage in the erased tail, corrupt nodes (also when quiet) and
// padding nodes that reach past the LEB.
#include <cstring>

#include "debug.h"
#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

// The scan tests lay bytes into a buffer of one LEB, store it with ubi_leb_change() and read it
// back through ubifs_scan(). The node test skips the flash and hands a buffer in memory straight
// to ubifs_check_node().
class UbifsScan : public UbifsTest {
protected:
    void SetUp() override { start("empty.img"); }

    // An orphan node of `len` bytes (32 + 8n) with a valid CRC.
    static void orphan(ubifs_info* c, u8* at, int len)
    {
        // The target may hold 0xFF from an erased layout, so it is cleared before single fields
        // are set.
        std::memset(at, 0, size_t(len));
        auto o = reinterpret_cast<ubifs_orph_node*>(at);
        o->ch.node_type = UBIFS_ORPH_NODE;
        // One inode number per 8 bytes after the 32-byte header: a length of 40 gives the single
        // number 100, and 2032 gives 250 numbers.
        for (int i = 0; i < (len - 32) / 8; i++)
            put_unaligned_le32(u32(100 + i), at + 32 + 8 * i);
        // This comes last because the CRC covers the type and the numbers; a byte changed
        // afterwards makes the CRC wrong, which the damage cases rely on.
        ubifs_prepare_node(c, at, len, 0);
    }
};

TEST_F(UbifsScan, LayoutsAndTheirResults)
{
    mount_rec m(desc);
    ubifs_info* c = &m.c;
    const struct {
        const char* what;
        std::function<void(ubifs_info*, std::vector<u8>&)> lay;
        int err;  // 0 or the scan's error
        int nodes, endpt;
        const char* text;  // a report expected when not quiet, or null
    } cases[] = {
        {"erased", [](ubifs_info*, std::vector<u8>&) {}, 0, 0, 0, nullptr},
        {"16 padding bytes to the boundary",
         [](ubifs_info* c, std::vector<u8>& b) {
             orphan(c, b.data(), 2032);
             // 2032 + 16 = 2048, so the padding ends on the I/O boundary where the empty space may
             // start.
             std::memset(&b[2032], 0xCE, 16);
         },
         0, 1, 2048, nullptr},
        {"12 padding bytes are garbage",
         [](ubifs_info* c, std::vector<u8>& b) {
             orphan(c, b.data(), 2032);
             // 2032 + 12 = 2044 is not a multiple of 8, so these bytes do not count as padding.
             std::memset(&b[2032], 0xCE, 12);
         },
         -EUCLEAN, 0, 0, "garbage"},
        {"padding node with its zero fill",
         [](ubifs_info* c, std::vector<u8>& b) {
             orphan(c, b.data(), 40);
             // The padding runs from 40 to 4096 and the second one from 4144 to 6144. Padding is
             // stepped over and not listed, hence two nodes and an end point of 6144.
             ubifs_pad(c, &b[40], 4096 - 40);
             orphan(c, &b[4096], 48);
             ubifs_pad(c, &b[4096 + 48], 2048 - 48);
         },
         0, 2, 6144, nullptr},
        {"empty space at an unaligned offset",
         [](ubifs_info* c, std::vector<u8>& b) { orphan(c, b.data(), 2040); }, -EUCLEAN, 0, 0,
         "empty space starts at non-aligned offset 2040"},
        {"one written byte in the erased tail",
         [](ubifs_info* c, std::vector<u8>& b) {
             orphan(c, b.data(), 40);
             // Padding up to 2048 puts the start of the empty space on a boundary, which leaves
             // the byte at 5001 as the only fault.
             ubifs_pad(c, &b[40], 2048 - 40);
             b[5001] = 0x7F;
         },
         -EUCLEAN, 0, 0, "corrupt empty space at LEB 5:5001"},
        {"last byte of the LEB written",
         [](ubifs_info*, std::vector<u8>& b) { b[LEB - 1] = 0; }, -EUCLEAN, 0, 0,
         "corrupt empty space at LEB 5:126975"},
        {"bad CRC in the middle",
         [](ubifs_info* c, std::vector<u8>& b) {
             orphan(c, b.data(), 40);
             orphan(c, &b[40], 40);
             // Byte 35 lies behind the header, so magic, type and length still hold and only the
             // CRC can fail. The nodes on both sides are intact.
             b[40 + 35] ^= 1;
             orphan(c, &b[80], 40);
             ubifs_pad(c, &b[120], 2048 - 120);
         },
         -EUCLEAN, 0, 0, "bad CRC: calculated"},
        {"padding node past the LEB end",
         [](ubifs_info* c, std::vector<u8>& b) {
             ubifs_pad(c, b.data(), 2048);
             auto p = reinterpret_cast<ubifs_pad_node*>(b.data());
             p->pad_len = cpu_to_le32(LEB);
             // The CRC is computed again after the length changed. Otherwise the node would fail
             // on its CRC and the length would not be tested.
             p->ch.crc = cpu_to_le32(ubifs_node_crc(p, UBIFS_PAD_NODE_SZ));
         },
         -EUCLEAN, 0, 0, "bad pad node at LEB 5:0"},
        {"padding length not a multiple of 8",
         [](ubifs_info* c, std::vector<u8>& b) {
             ubifs_pad(c, b.data(), 2048);
             auto p = reinterpret_cast<ubifs_pad_node*>(b.data());
             // 28 + 2016 = 2044: the padding stays inside the LEB but its end is not a multiple of
             // 8.
             p->pad_len = cpu_to_le32(2048 - 28 - 4);
             p->ch.crc = cpu_to_le32(ubifs_node_crc(p, UBIFS_PAD_NODE_SZ));
         },
         -EUCLEAN, 0, 0, "bad padding length 0 - 2044"},
        {"bad magic", [](ubifs_info*, std::vector<u8>& b) { std::memset(b.data(), 0x12, 64); }, -EUCLEAN, 0, 0,
         "garbage"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        // 0xFF is what erased flash reads as, so whatever a case leaves alone is empty space.
        std::vector<u8> b(LEB, 0xFF);
        t.lay(c, b);
        // The whole LEB is replaced, so nothing of the previous case remains although each one
        // uses LEB 5.
        ASSERT_EQ(ubi_leb_change(desc, 5, b.data(), LEB), 0);
        // Both passes must return the same result; quiet only changes what is logged.
        for (int quiet = 0; quiet <= 1; quiet++) {
            libtest::log_capture log;
            scan_leb* sleb = ubifs_scan(c, 5, 0, c->sbuf, quiet);
            if (t.err) {
                ASSERT_TRUE(IS_ERR(sleb));
                EXPECT_EQ(PTR_ERR(sleb), t.err);
                if (t.text && !quiet) {
                    EXPECT_NE(log.text().find(t.text), std::string::npos) << log.text().substr(0, 2000);
                    EXPECT_NE(log.text().find("LEB 5 scanning failed"), std::string::npos);
                    EXPECT_NE(log.text().find("corruption at LEB 5:"), std::string::npos);
                }
                if (quiet) {
                    EXPECT_EQ(log.text().find("corruption at LEB"), std::string::npos);
                }
                // An error pointer is no scan result and must not reach ubifs_scan_destroy().
                continue;
            }
            ASSERT_FALSE(IS_ERR(sleb)) << log.text().substr(0, 2000);
            EXPECT_EQ(sleb->nodes_cnt, t.nodes);
            EXPECT_EQ(sleb->endpt, t.endpt);
            scan_node* snod;
            list_for_each_entry(snod, &sleb->nodes, list) {
                EXPECT_EQ(snod->type, UBIFS_ORPH_NODE);
                // Orphan nodes have no key of their own, so the scan marks theirs as invalid,
                // which reads as this inode number.
                EXPECT_EQ(key_inum(&snod->key), 0xDEADBEAFu);
                // Nodes are not copied: they point into sbuf and hold only until the buffer is
                // used for another read.
                EXPECT_EQ(snod->node, static_cast<u8*>(c->sbuf) + snod->offs);
            }
            ubifs_scan_destroy(sleb);
        }
    }
}

TEST_F(UbifsScan, CorruptNodeIsReportedAlsoWhenQuiet)
{
    mount_rec m(desc);
    std::vector<u8> b(LEB, 0xFF);
    orphan(&m.c, b.data(), 40);
    // Only a number behind the header changes, so the node is recognised and then fails its CRC.
    b[36] ^= 0x80;
    ubifs_pad(&m.c, &b[40], 2048 - 40);
    ASSERT_EQ(ubi_leb_change(desc, 6, b.data(), LEB), 0);
    libtest::log_capture log;
    scan_leb* sleb = ubifs_scan(&m.c, 6, 0, m.c.sbuf, 1);
    EXPECT_EQ(PTR_ERR(sleb), -EUCLEAN);
    EXPECT_NE(log.text().find("bad node"), std::string::npos);
    // The quiet check counts the CRC error all the same.
    EXPECT_EQ(m.stats.errors_crc, 1u);
}

TEST_F(UbifsScan, FromAnOffsetAndUnmappedLebs)
{
    mount_rec m(desc);
    // An unmapped LEB reads as erased.
    scan_leb* sleb = ubifs_scan(&m.c, 7, 2048, m.c.sbuf, 0);
    ASSERT_FALSE(IS_ERR(sleb));
    EXPECT_EQ(sleb->nodes_cnt, 0);
    // With nothing to read the end point is the offset the scan began at, not 0.
    EXPECT_EQ(sleb->endpt, 2048);
    ubifs_scan_destroy(sleb);
    // Nodes before the offset are not looked at.
    std::vector<u8> b(LEB, 0xFF);
    // These bytes are no node and would fail the scan if it looked at them.
    std::memset(b.data(), 0x33, 2048);
    // The node fills 2048 to 4096 exactly and so needs no padding behind it.
    orphan(&m.c, &b[2048], 2048);
    ASSERT_EQ(ubi_leb_change(desc, 7, b.data(), LEB), 0);
    sleb = ubifs_scan(&m.c, 7, 2048, m.c.sbuf, 0);
    ASSERT_FALSE(IS_ERR(sleb));
    EXPECT_EQ(sleb->nodes_cnt, 1);
    EXPECT_EQ(sleb->endpt, 4096);
    ubifs_scan_destroy(sleb);
}

TEST_F(UbifsScan, NodeChecksAndTheirCounters)
{
    mount_rec m(desc);
    ubifs_info* c = &m.c;
    const struct {
        const char* what;
        // Applied after the CRC was made. The type and length cases therefore carry a stale CRC
        // too, yet they count as node errors, which shows that those fields are judged before the
        // CRC.
        std::function<void(u8*)> damage;
        int err;
        const char* text;
        // Expected counters after one check; a damaged node raises exactly one of them, by one.
        unsigned magic, node, crc;
    } cases[] = {
        {"good", [](u8*) {}, 0, nullptr, 0, 0, 0},
        {"magic", [](u8* n) { n[0] ^= 1; }, -EUCLEAN, "bad magic 0x6101830, expected 0x6101831", 1, 0, 0},
        {"type", [](u8* n) { n[20] = 14; }, -EINVAL, "bad node type 14", 0, 1, 0},
        {"short", [](u8* n) { put_unaligned_le32(32, n + 16); }, -EINVAL, "bad node length 32", 0, 1, 0},
        {"past the LEB", [](u8* n) { put_unaligned_le32(0x7FFFFFF8, n + 16); }, -EINVAL, "bad node length", 0, 1,
         0},
        {"past the buffer", [](u8* n) { put_unaligned_le32(72, n + 16); }, -EINVAL, "bad node length 72", 0, 1, 0},
        {"crc", [](u8* n) { n[33] ^= 4; }, -EUCLEAN, "bad CRC: calculated", 0, 0, 1},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.what);
        std::vector<u8> n(64, 0);
        orphan(c, n.data(), 40);
        t.damage(n.data());
        // The mount is shared by the cases, and the counters are compared as absolute values.
        m.stats = {};
        libtest::log_capture log;
        // The buffer is 64 bytes long, so a node length of 72 is refused even though it would fit
        // in the LEB.
        EXPECT_EQ(ubifs_check_node(c, n.data(), 64, 9, 2048, 0, 1), t.err);
        if (t.text) {
            EXPECT_NE(log.text().find(t.text), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("bad node at LEB 9:2048"), std::string::npos);
        }
        EXPECT_EQ(m.stats.errors_magic, t.magic);
        EXPECT_EQ(m.stats.errors_node, t.node);
        EXPECT_EQ(m.stats.errors_crc, t.crc);
        log.clear();
        // Run after the counters were compared, since a quiet check counts its errors as well.
        ubifs_check_node(c, n.data(), 64, 9, 2048, 1, 1);
        EXPECT_EQ(log.text().find("bad node at LEB"), std::string::npos);
    }
    // Data nodes skip the CRC when the mount asks for that and is not
    // mounting.
    std::vector<u8> d(64, 0);
    d[20] = UBIFS_DATA_NODE;
    ubifs_prepare_node(c, d.data(), 56, 0);
    // The damage comes after the CRC was made and lies in the data, so the CRC is the only thing
    // wrong.
    d[50] ^= 1;
    c->no_chk_data_crc = 1;
    EXPECT_EQ(ubifs_check_node(c, d.data(), 64, 9, 0, 1, 0), 0);
    // The last argument demands the CRC check and overrides the mount's wish to skip it.
    EXPECT_EQ(ubifs_check_node(c, d.data(), 64, 9, 0, 1, 1), -EUCLEAN);
    c->mounting = 1;
    EXPECT_EQ(ubifs_check_node(c, d.data(), 64, 9, 0, 1, 0), -EUCLEAN);
}

// A second registration of the "ubifs" directory reports the registration's
// own error.
TEST(UbifsSysfs, ARefusedRegistrationGivesItsError)
{
    libtest::log_capture log;
    // This needs the directory to be registered already when the test runs; a first registration
    // would not return -EEXIST.
    EXPECT_EQ(ubifs_sysfs_init(), -EEXIST);
}

}  // namespace
