// Recovery of LEBs cut by a power cut, on crafted LEB images of the
// "default" image's geometry: what is tolerated as a torn last write, what
// is refused, what each journal head keeps, and what is written back.
#include <cstring>

#include "journal_writer.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsRecovery : public UbifsTest {
public:
    std::unique_ptr<mount_rec> m;
    ubifs_info* c = nullptr;
    int lnum = -1;  // an unmapped main-area LEB the cases are written into

    void SetUp() override
    {
        start("default.img");
        m = std::make_unique<mount_rec>(desc);
        c = &m->c;
        libtest::log_capture quiet;
        ASSERT_EQ(ubifs_read_superblock(c), 0);
        ASSERT_EQ(ubifs_read_master(c), 0);
        m->make_jheads();
        INIT_LIST_HEAD(&c->unclean_lebs);
        for (int l = c->leb_cnt - 1; l >= c->main_first && lnum < 0; l--)
            if (!ubi_is_mapped(desc, l))
                lnum = l;
        ASSERT_GT(lnum, 0);
    }
    void TearDown() override
    {
        if (c)
            ubifs_destroy_unclean_lebs(c);
        m.reset();
        UbifsTest::TearDown();
    }
    // Data nodes of 300 bytes each, laid out as the journal lays them.
    std::vector<u8> nodes(int n, std::vector<int>* offs, unsigned first_block = 0)
    {
        jwriter w{c, {}, {}, {}};
        for (int i = 0; i < n; i++)
            w.data(200, first_block + unsigned(i), 300 - UBIFS_DATA_NODE_SZ);
        offs->insert(offs->end(), w.offs.begin(), w.offs.end());
        w.buf.resize(size_t(ubifs_align(int(w.buf.size()), 8)), 0);
        return w.buf;
    }
    // Pads the image from its end to the next I/O unit.
    void pad(std::vector<u8>* img)
    {
        int end = ubifs_align(int(img->size()), 8);
        img->resize(size_t(end), 0);
        int total = ubifs_align(end, IO);
        img->resize(size_t(total), 0);
        ubifs_pad(c, img->data() + end, total - end);
    }
};

// Each LEB image and what recovery makes of it.
TEST_F(UbifsRecovery, TornLastWritesAndRealCorruption)
{
    struct rcase {
        const char* what;
        int jhead;
        // Builds the image; *kept is the number of nodes recovery keeps.
        std::function<std::vector<u8>(UbifsRecovery*, int* kept)> make;
        int err;             // 0 or the error of recovery
        const char* message; // a message recovery prints, or none
    };
    const rcase cases[] = {
        {"clean end", BASEHD,
         [](UbifsRecovery* t, int* kept) {
             std::vector<int> offs;
             auto img = t->nodes(3, &offs);
             t->pad(&img);
             *kept = 3;
             return img;
         },
         0, nullptr},
        {"last node with a bad CRC, the rest empty", BASEHD,
         [](UbifsRecovery* t, int* kept) {
             std::vector<int> offs;
             auto img = t->nodes(4, &offs);
             img[size_t(offs[3]) + UBIFS_DATA_NODE_SZ + 7] ^= 0x10;
             *kept = 3;
             return img;
         },
         0, nullptr},
        {"last node cut after its header", BASEHD,
         [](UbifsRecovery* t, int* kept) {
             std::vector<int> offs;
             auto img = t->nodes(4, &offs);
             std::memset(img.data() + offs[3] + UBIFS_CH_SZ, 0xFF, img.size() - size_t(offs[3] + UBIFS_CH_SZ));
             *kept = 3;
             return img;
         },
         0, nullptr},
        {"garbage in the last write unit", BASEHD,
         [](UbifsRecovery* t, int* kept) {
             std::vector<int> offs;
             auto img = t->nodes(2, &offs);
             img.insert(img.end(), 100, 0x5A);
             *kept = 2;
             return img;
         },
         0, nullptr},
        {"stray byte beyond the last write unit", BASEHD,
         [](UbifsRecovery* t, int* kept) {
             std::vector<int> offs;
             auto img = t->nodes(2, &offs);
             t->pad(&img);
             img.resize(size_t(5 * IO + 101), 0xFF);
             img[size_t(5 * IO + 100)] = 0;
             *kept = 0;
             return img;
         },
         -EUCLEAN, "corrupt empty space LEB %L:2048, corruption starts at 8292"},
        {"bad CRC with sound nodes in a later write unit", BASEHD,
         [](UbifsRecovery* t, int* kept) {
             std::vector<int> offs;
             auto img = t->nodes(2, &offs);
             img[size_t(offs[1]) + UBIFS_DATA_NODE_SZ + 7] ^= 0x10;
             t->pad(&img);
             std::vector<int> more;
             auto tail = t->nodes(2, &more, 5);
             img.insert(img.end(), tail.begin(), tail.end());
             *kept = 0;
             return img;
         },
         -EUCLEAN, "corruption -3"},
        {"garbage with sound nodes in a later write unit", BASEHD,
         [](UbifsRecovery* t, int* kept) {
             std::vector<int> offs;
             auto img = t->nodes(1, &offs);
             img.insert(img.end(), 64, 0x11);
             t->pad(&img);
             std::vector<int> more;
             auto tail = t->nodes(1, &more, 5);
             img.resize(size_t(IO), 0xFF);
             img.insert(img.end(), tail.begin(), tail.end());
             *kept = 0;
             return img;
         },
         -EUCLEAN, "corruption 0"},
        // The collector's head frees the damaged unit entirely: the nodes
        // of the unit where the torn node lies go with it.
        {"collector's head", GCHD,
         [](UbifsRecovery* t, int* kept) {
             std::vector<int> offs;
             // 8 nodes of 304 bytes: the seventh crosses into unit 1, the
             // eighth lies in it and is torn.
             auto img = t->nodes(8, &offs);
             img[size_t(offs[7]) + UBIFS_DATA_NODE_SZ + 7] ^= 0x10;
             *kept = 0;
             for (int o : offs)
                 if (o + 300 <= IO)  // six
                     *kept += 1;
             return img;
         },
         0, nullptr},
        // A grouped head drops the trailing members of an unfinished group.
        {"unfinished node group", DATAHD,
         [](UbifsRecovery* t, int* kept) {
             std::vector<int> offs;
             auto img = t->nodes(4, &offs);
             for (int i = 2; i < 4; i++) {
                 auto ch = reinterpret_cast<ubifs_ch*>(img.data() + offs[size_t(i)]);
                 ch->group_type = UBIFS_IN_NODE_GROUP;
                 ch->crc = cpu_to_le32(ubifs_node_crc(ch, int(le32_to_cpu(ch->len))));
             }
             *kept = 2;
             return img;
         },
         0, nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        int kept = 0;
        auto img = k.make(this, &kept);
        ASSERT_LE(img.size(), size_t(LEB));
        std::vector<u8> full(size_t(LEB), 0xFF);
        std::memcpy(full.data(), img.data(), img.size());
        size_t written = size_t(ubifs_align(int(img.size()), IO));
        ASSERT_EQ(ubi_leb_change(desc, lnum, reinterpret_cast<char*>(full.data()), int(written)), 0);

        libtest::log_capture log;
        scan_leb* sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, k.jhead);
        if (k.err) {
            ASSERT_TRUE(IS_ERR(sleb));
            EXPECT_EQ(PTR_ERR(sleb), k.err);
            std::string want = k.message;
            size_t at = want.find("%L");
            if (at != std::string::npos)
                want.replace(at, 2, std::to_string(lnum));
            EXPECT_NE(log.text().find(want), std::string::npos) << log.text();
            EXPECT_NE(log.text().find("LEB " + std::to_string(lnum) + " scanning failed"), std::string::npos);
            // Nothing was written.
            EXPECT_TRUE(leb(lnum) == full);
            continue;
        }
        ASSERT_FALSE(IS_ERR(sleb)) << log.text();
        EXPECT_EQ(sleb->nodes_cnt, kept);
        int end = 0;
        if (kept) {
            auto last = list_last_entry(&sleb->nodes, scan_node, list);
            end = last->offs + last->len;
        }
        EXPECT_EQ(sleb->endpt, ubifs_align(end, IO));
        ubifs_scan_destroy(sleb);
        // On flash: the kept nodes, a padding to the I/O unit, then
        // nothing.
        scan_leb* again = ubifs_scan(c, lnum, 0, c->sbuf, 0);
        ASSERT_FALSE(IS_ERR(again));
        EXPECT_EQ(again->nodes_cnt, kept);
        EXPECT_EQ(again->endpt, ubifs_align(end, IO));
        ubifs_scan_destroy(again);
        if (!kept) {
            EXPECT_FALSE(ubi_is_mapped(desc, lnum));
        }
    }
}

// A read-only mount only remembers the LEB and its end; cleaning it at the
// switch to read-write writes the sound part back, padded.
TEST_F(UbifsRecovery, ReadOnlyRemembersAndCleansAtTheSwitch)
{
    std::vector<int> offs;
    auto img = nodes(3, &offs);
    img[size_t(offs[2]) + UBIFS_DATA_NODE_SZ + 7] ^= 0x10;
    std::vector<u8> full(size_t(IO), 0xFF);
    std::memcpy(full.data(), img.data(), img.size());
    ASSERT_EQ(ubi_leb_change(desc, lnum, reinterpret_cast<char*>(full.data()), IO), 0);
    c->ro_mount = 1;
    vwatch.record = true;
    scan_leb* sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, BASEHD);
    ASSERT_FALSE(IS_ERR(sleb));
    EXPECT_EQ(sleb->nodes_cnt, 2);
    ubifs_scan_destroy(sleb);
    EXPECT_TRUE(vwatch.writes.empty());
    EXPECT_EQ(leb(lnum, IO), full);
    ASSERT_FALSE(list_empty(&c->unclean_lebs));
    auto u = list_first_entry(&c->unclean_lebs, ubifs_unclean_leb, list);
    EXPECT_EQ(u->lnum, lnum);
    EXPECT_EQ(u->endpt, offs[1] + 300);

    c->ro_mount = 0;
    c->remounting_rw = 1;
    ASSERT_EQ(ubifs_clean_lebs(c, c->sbuf), 0);
    EXPECT_TRUE(list_empty(&c->unclean_lebs));
    ASSERT_EQ(vwatch.writes.size(), 1u);
    EXPECT_EQ(vwatch.writes[0].lnum, lnum);
    EXPECT_EQ(vwatch.writes[0].len, IO);
    vwatch.record = false;
    scan_leb* again = ubifs_scan(c, lnum, 0, c->sbuf, 0);
    ASSERT_FALSE(IS_ERR(again));
    EXPECT_EQ(again->nodes_cnt, 2);
    ubifs_scan_destroy(again);
}

// A remembered LEB whose sound part turns out empty before its end is
// refused; an end of 0 unmaps the LEB.
TEST_F(UbifsRecovery, CleaningRefusesEmptySpaceBeforeTheEnd)
{
    std::vector<int> offs;
    auto img = nodes(1, &offs);
    std::vector<u8> full(size_t(IO), 0xFF);
    std::memcpy(full.data(), img.data(), img.size());
    ASSERT_EQ(ubi_leb_change(desc, lnum, reinterpret_cast<char*>(full.data()), IO), 0);
    auto u = static_cast<ubifs_unclean_leb*>(kzalloc(sizeof(ubifs_unclean_leb), GFP_KERNEL));
    u->lnum = lnum;
    u->endpt = 1000;
    list_add_tail(&u->list, &c->unclean_lebs);
    libtest::log_capture log;
    EXPECT_EQ(ubifs_clean_lebs(c, c->sbuf), -EUCLEAN);
    EXPECT_NE(log.text().find("unexpected empty space at " + std::to_string(lnum) + ":304"), std::string::npos)
        << log.text();
    EXPECT_EQ(leb(lnum, IO), full);
    u->endpt = 0;
    ASSERT_EQ(ubifs_clean_lebs(c, c->sbuf), 0);
    EXPECT_FALSE(ubi_is_mapped(desc, lnum));
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// The index and LPT heads: anything written past a head is cut off, by
// unmapping when the head is at the LEB start; clean heads write nothing.
TEST_F(UbifsRecovery, NothingStaysPastTheIndexAndLptHeads)
{
    int other = -1;
    for (int l = lnum - 1; l >= c->main_first && other < 0; l--)
        if (!ubi_is_mapped(desc, l))
            other = l;
    ASSERT_GT(other, 0);
    std::vector<u8> img(size_t(3 * IO), 0xFF);
    std::memset(img.data(), 0x21, IO);
    std::memset(img.data() + 2 * IO, 0x42, 10);  // past the head
    ASSERT_EQ(ubi_leb_change(desc, lnum, reinterpret_cast<char*>(img.data()), 3 * IO), 0);
    ASSERT_EQ(ubi_leb_change(desc, other, reinterpret_cast<char*>(img.data()), IO), 0);
    c->ihead_lnum = lnum;
    c->ihead_offs = 2 * IO;
    c->nhead_lnum = other;
    c->nhead_offs = 0;
    ASSERT_EQ(ubifs_recover_inl_heads(c, c->sbuf), 0);
    std::vector<u8> want(size_t(LEB), 0xFF);
    std::memset(want.data(), 0x21, IO);
    EXPECT_TRUE(leb(lnum) == want);
    EXPECT_FALSE(ubi_is_mapped(desc, other));
    // Clean now: nothing more is written.
    vwatch.record = true;
    c->ihead_offs = IO;
    c->nhead_lnum = lnum;
    c->nhead_offs = LEB;  // a full LEB: nothing to look at
    ASSERT_EQ(ubifs_recover_inl_heads(c, c->sbuf), 0);
    EXPECT_TRUE(vwatch.writes.empty());
    vwatch.record = false;
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

// The log head LEB: the log must really end there, the next log LEB
// holding nothing newer than the current commit's start.
TEST_F(UbifsRecovery, LogHeadMustEndTheLog)
{
    const int head = UBIFS_LOG_LNUM, next = UBIFS_LOG_LNUM + 1;
    ASSERT_GE(c->log_lebs, 3);
    c->lhead_lnum = head;
    c->ltail_lnum = UBIFS_LOG_LNUM + 2;  // not the next one: it is checked
    // The head: a commit start of the current commit, then a reference.
    jwriter w{c, {}, {}, {}};
    w.cs(c->cmt_no);
    w.ref(lnum, 0, BASEHD);
    unsigned long long cs = w.sqnums[0];
    ASSERT_EQ(ubi_leb_unmap(desc, head), 0);
    ASSERT_EQ(w.flush(head, 0), 0);
    const struct {
        const char* what;
        bool newer;           // the next LEB holds a node newer than the commit start
        unsigned long long known;  // the commit start's number as replay left it (0: read it)
        int offs;             // where the commit start is looked for
        int err;
        const char* message;
    } cases[] = {
        {"next LEB empty", false, 0, 0, 0, nullptr},
        {"next LEB older", false, cs, 0, 0, nullptr},
        {"next LEB newer, number known", true, cs, 0, -EUCLEAN, "unrecoverable log corruption in LEB 3"},
        {"next LEB newer, number read", true, 0, 0, -EUCLEAN, "unrecoverable log corruption in LEB 3"},
        // A 32-byte read of the 64-byte reference there is no valid node.
        {"no commit start where expected", true, 0, 32, -EINVAL, "Not a valid node"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        ASSERT_EQ(ubi_leb_unmap(desc, next), 0);
        if (k.newer) {
            jwriter n{c, {}, {}, {}};
            n.ref(lnum, 0, BASEHD);
            ASSERT_EQ(n.flush(next, 0), 0);
        } else if (k.known) {
            unsigned long long save = c->max_sqnum;
            c->max_sqnum = cs - 2;
            jwriter n{c, {}, {}, {}};
            n.ref(lnum, 0, BASEHD);
            ASSERT_EQ(n.flush(next, 0), 0);
            c->max_sqnum = save;
        }
        c->cs_sqnum = k.known;
        libtest::log_capture log;
        scan_leb* sleb = ubifs_recover_log_leb(c, head, k.offs, c->sbuf);
        if (k.err) {
            ASSERT_TRUE(IS_ERR(sleb));
            EXPECT_EQ(PTR_ERR(sleb), k.err);
            EXPECT_NE(log.text().find(k.message), std::string::npos) << log.text();
            continue;
        }
        ASSERT_FALSE(IS_ERR(sleb)) << log.text();
        EXPECT_EQ(sleb->nodes_cnt, 2);
        ubifs_scan_destroy(sleb);
    }
}

}  // namespace
