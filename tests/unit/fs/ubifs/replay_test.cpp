// Journal replay on mkfs.ubifs images with a journal written after them:
// reference nodes in the log and buds of inode, entry, data and truncation
// nodes. A fresh mount record replays it and the tree, the LEB properties,
// the journal heads and the counters are checked; then the log and bud
// errors, one case each, and the entry-node checks.
#include <cstring>

#include "journal_writer.h"
#include "tnc_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

constexpr unsigned long ROOT_INO = 1;

// A mount record as the mount has it when replay starts: superblock, master
// node, the LEB properties and the journal heads.
struct replay_mount {
    mount_rec m;
    ubifs_info* c;
    explicit replay_mount(ubi_volume_desc* desc) : m(desc), c(&m.c)
    {
        tnctest::read_image(c);
        c->max_inode_sz = 1ll << 40;
        EXPECT_EQ(ubifs_calc_lpt_geom(c), 0);
        EXPECT_EQ(ubifs_lpt_init(c, 1, 1), 0);
        m.make_jheads();
        c->lst = m.recount();
    }
    ~replay_mount() { ubifs_tnc_close(c); }
    // The position the tree gives a key (lnum -1 when absent).
    tnctest::leaf_pos find(const ubifs_key& k)
    {
        mutex_guard g(&c->tnc_mutex);
        ubifs_znode* zn;
        int n;
        int found = ubifs_lookup_level0(c, &k, &zn, &n);
        EXPECT_GE(found, 0);
        if (found <= 0)
            return {-1, 0, 0};
        const ubifs_zbranch& z = zn->zbranch[n];
        return {z.lnum, z.offs, z.len};
    }
    unsigned long lookup_name(unsigned long dir, const std::string& name)
    {
        ubifs_key k;
        dent_key_init_hash(&k, dir, c->key_hash(name.data(), int(name.size())));
        std::vector<u8> node(UBIFS_MAX_DENT_NODE_SZ);
        entry_name nm{name.data(), u32(name.size())};
        int err = ubifs_tnc_lookup_nm(c, &k, node.data(), &nm);
        if (err)
            return 0;
        return (unsigned long)le64_to_cpu(reinterpret_cast<ubifs_dent_node*>(node.data())->inum);
    }
};

class Replay : public UbifsTest {
public:
    int bud = -1, bud2 = -1, log_lnum = -1;
    unsigned long long cmt_no = 0;
    unsigned long base_inum = 0;

    // The image's facts a journal needs: the log head, two empty LEBs.
    void open_image(const char* img = "default.img")
    {
        start(img);
        mount_rec m(desc);
        tnctest::read_image(&m.c);
        log_lnum = m.c.lhead_lnum;
        cmt_no = m.c.cmt_no;
        base_inum = (unsigned long)m.c.highest_inum;
        bud = tnctest::free_leb(&m.c);
        for (int l = bud - 1; l >= m.c.main_first; l--)
            if (!ubi_is_mapped(desc, l)) {
                bud2 = l;
                break;
            }
        ASSERT_GT(bud2, 0);
    }
    // Writes a journal: fill gets a writer for the log (after the image's
    // commit-start node) and one for the buds.
    void write_journal(const std::function<void(jwriter& log, jwriter& jrn, ubifs_info* c)>& fill)
    {
        mount_rec m(desc);
        tnctest::read_image(&m.c);
        // Past every node of the image, the log's commit start included.
        m.c.max_sqnum += 1000;
        jwriter log{&m.c, {}, {}, {}}, jrn{&m.c, {}, {}, {}};
        fill(log, jrn, &m.c);
    }
};

TEST_F(Replay, JournalAfterImageReachesTreeAndSpace)
{
    open_image();
    unsigned long ino = base_inum + 1, gone = base_inum + 2;
    std::vector<int> node_offs;
    int endpt = 0, used = 0;
    unsigned long long last_sqnum = 0;
    write_journal([&](jwriter& log, jwriter& jrn, ubifs_info*) {
        log.ref(bud, 0, BASEHD);
        ASSERT_EQ(log.flush(log_lnum, IO), 0);
        jrn.ino(ino, 1, 10000);               // 0
        jrn.dent(ROOT_INO, "newfile", ino);  // 1
        jrn.data(ino, 0, 4096);               // 2
        jrn.data(ino, 1, 4096);               // 3
        jrn.data(ino, 2, 1808);               // 4
        jrn.trun(ino, 10000, 5000);           // 5: block 2 goes
        jrn.ino(ino, 1, 5000);                // 6
        jrn.ino(gone, 1, 0);                  // 7
        jrn.dent(ROOT_INO, "gone", gone);    // 8
        jrn.dent(ROOT_INO, "gone", 0);  // 9: the name removed
        jrn.ino(gone, 0, 0);                  // 10: the inode deleted
        node_offs = jrn.offs;
        for (size_t i = 0; i < jrn.offs.size(); i++) {
            const auto* ch = reinterpret_cast<const ubifs_ch*>(jrn.buf.data() + jrn.offs[i]);
            bool deletion = i == 5 || i == 9 || i == 10;
            if (!deletion)
                used += ubifs_align(int(le32_to_cpu(ch->len)), 8);
        }
        last_sqnum = jrn.sqnums.back();
        endpt = ubifs_align(ubifs_align(int(jrn.buf.size()), 8), IO);
        ASSERT_EQ(jrn.flush(bud, 0), 0);
    });

    replay_mount r(desc);
    ubifs_info* c = r.c;
    libtest::log_capture log;
    ASSERT_EQ(ubifs_replay_journal(c), 0) << log.text();
    EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();

    ubifs_key k;
    ino_key_init(&k, ino);
    EXPECT_EQ(r.find(k), (tnctest::leaf_pos{bud, node_offs[6], UBIFS_INO_NODE_SZ}));
    data_key_init(&k, ino, 0);
    EXPECT_EQ(r.find(k).offs, node_offs[2]);
    data_key_init(&k, ino, 1);
    EXPECT_EQ(r.find(k).offs, node_offs[3]);
    data_key_init(&k, ino, 2);
    EXPECT_EQ(r.find(k).lnum, -1);
    ino_key_init(&k, gone);
    EXPECT_EQ(r.find(k).lnum, -1);
    EXPECT_EQ(r.lookup_name(ROOT_INO, "newfile"), ino);
    EXPECT_EQ(r.lookup_name(ROOT_INO, "gone"), 0ul);
    // What the image had stays.
    EXPECT_NE(r.lookup_name(ROOT_INO, "etc"), 0ul);

    EXPECT_EQ(c->max_sqnum, last_sqnum);
    EXPECT_EQ(c->highest_inum, gone);
    EXPECT_EQ(c->lhead_lnum, log_lnum);
    EXPECT_EQ(c->lhead_offs, 2 * IO);
    EXPECT_EQ(c->ltail_lnum, log_lnum);
    EXPECT_EQ(c->jheads[BASEHD].wbuf.lnum, bud);
    EXPECT_EQ(c->jheads[BASEHD].wbuf.offs, endpt);
    ubifs_lprops lp{};
    ASSERT_EQ(ubifs_read_one_lp(c, bud, &lp), 0);
    EXPECT_EQ(lp.free, LEB - endpt);
    // The bud's own dirt, and what the tree found superseded while replay
    // applied the entries: the first inode node of the file, block 2, and
    // the inode and entry of the deleted file.
    int superseded = UBIFS_INO_NODE_SZ + ubifs_align(UBIFS_DATA_NODE_SZ + 1808, 8) + UBIFS_INO_NODE_SZ +
                     ubifs_align(UBIFS_DENT_NODE_SZ + 5, 8);
    EXPECT_EQ(lp.dirty, endpt - used + superseded);
    EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
    ASSERT_EQ(ubifs_read_one_lp(c, c->ihead_lnum, &lp), 0);
    EXPECT_TRUE(lp.flags & LPROPS_TAKEN);
    EXPECT_EQ(c->bi.uncommitted_idx, (long long)atomic_read(&c->dirty_zn_cnt) * c->max_idx_node_sz);
    EXPECT_GT(c->bi.uncommitted_idx, 0);
    EXPECT_EQ(c->bud_bytes, LEB);
    EXPECT_TRUE(list_empty(&c->replay_list));
    EXPECT_FALSE(c->replaying);
}

// Truncations remove the blocks past the new size up to the old size's
// last block; an inode deleted and written again keeps its keys.
TEST_F(Replay, TruncationRangesAndRelinkedInode)
{
    struct { long long old_size, new_size; std::vector<int> left; } cases[] = {
        {10000, 5000, {0, 1}},
        {8192, 4096, {0, 2}},
        {4096, 0, {1, 2}},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.old_size);
        open_image();
        unsigned long ino = base_inum + 1;
        write_journal([&](jwriter& log, jwriter& jrn, ubifs_info*) {
            log.ref(bud, 0, BASEHD);
            ASSERT_EQ(log.flush(log_lnum, IO), 0);
            jrn.ino(ino, 1, 12288);
            for (unsigned b = 0; b < 3; b++)
                jrn.data(ino, b, 4096);
            jrn.trun(ino, k.old_size, k.new_size);
            // Deleted, then linked again later in the journal.
            jrn.ino(ino, 0, k.new_size);
            jrn.ino(ino, 1, k.new_size);
            ASSERT_EQ(jrn.flush(bud, 0), 0);
        });
        {
            replay_mount r(desc);
            libtest::log_capture log;
            ASSERT_EQ(ubifs_replay_journal(r.c), 0) << log.text();
            std::vector<int> left;
            for (unsigned b = 0; b < 3; b++) {
                ubifs_key key;
                data_key_init(&key, ino, b);
                if (r.find(key).lnum >= 0)
                    left.push_back(int(b));
            }
            EXPECT_EQ(left, k.left);
            ubifs_key key;
            ino_key_init(&key, ino);
            EXPECT_EQ(r.find(key).lnum, bud);
        }
        close();
        f.reset();
    }
}

// Two heads, two buds, and a repeated reference to the first bud at a
// later offset: one bud each; each head's write-buffer at its bud's end.
TEST_F(Replay, BudsOfTwoHeadsAndRepeatedReference)
{
    open_image();
    unsigned long ino = base_inum + 1;
    write_journal([&](jwriter& log, jwriter& jrn, ubifs_info*) {
        log.ref(bud, 0, BASEHD);
        log.ref(bud2, 0, DATAHD);
        log.ref(bud, IO, BASEHD);
        ASSERT_EQ(log.flush(log_lnum, IO), 0);
        jrn.ino(ino, 1, 4096);
        ASSERT_EQ(jrn.flush(bud, 0), 0);
        jrn.data(ino, 0, 4096);
        jrn.data(ino, 1, 4096);
        ASSERT_EQ(jrn.flush(bud2, 0), 0);
        jrn.ino(ino, 1, 8192);
        ASSERT_EQ(jrn.flush(bud, IO), 0);
    });
    replay_mount r(desc);
    libtest::log_capture log;
    ASSERT_EQ(ubifs_replay_journal(r.c), 0) << log.text();
    ubifs_key k;
    ino_key_init(&k, ino);
    EXPECT_EQ(r.find(k), (tnctest::leaf_pos{bud, IO, UBIFS_INO_NODE_SZ}));
    data_key_init(&k, ino, 1);
    EXPECT_EQ(r.find(k).lnum, bud2);
    EXPECT_EQ(r.c->bud_bytes, 2LL * LEB);
    EXPECT_EQ(r.c->jheads[BASEHD].wbuf.lnum, bud);
    EXPECT_EQ(r.c->jheads[BASEHD].wbuf.offs, 2 * IO);
    EXPECT_EQ(r.c->jheads[DATAHD].wbuf.lnum, bud2);
    EXPECT_EQ(r.c->jheads[DATAHD].wbuf.offs, 5 * IO);
    ubifs_lprops lp{};
    ASSERT_EQ(ubifs_read_one_lp(r.c, bud, &lp), 0);
    // The repeated reference adds no bud: the bud is scanned once from its
    // first start; the first inode node is superseded by the second.
    EXPECT_EQ(lp.free, LEB - 2 * IO);
    EXPECT_EQ(lp.dirty, 2 * IO - UBIFS_INO_NODE_SZ);
}

// One refusal each: what the log or a bud holds, and the message.
TEST_F(Replay, LogAndBudErrors)
{
    struct failure {
        const char* what;
        std::function<void(Replay* t, jwriter& log, jwriter& jrn, ubifs_info* c)> fill;
        std::function<void(ubifs_info* c)> tweak;
        const char* msg;
    };
    std::vector<failure> cases = {
        {"head out of range",
         [](Replay* t, jwriter& log, jwriter&, ubifs_info*) { log.ref(t->bud, 0, 3); },
         nullptr, "log error detected while replaying the log at LEB"},
        {"bud outside the main area",
         [](Replay* t, jwriter& log, jwriter&, ubifs_info* c) { log.ref(c->main_first - 1, 0, BASEHD); (void)t; },
         nullptr, "log error detected"},
        {"unaligned bud offset",
         [](Replay* t, jwriter& log, jwriter&, ubifs_info*) { log.ref(t->bud, 8, BASEHD); },
         nullptr, "log error detected"},
        {"bud referred by two heads",
         [](Replay* t, jwriter& log, jwriter&, ubifs_info*) {
             log.ref(t->bud, 0, BASEHD);
             log.ref(t->bud, IO, DATAHD);
         },
         nullptr, "was already referred"},
        {"commit start in the middle",
         [](Replay*, jwriter& log, jwriter&, ubifs_info* c) { log.cs(c->cmt_no); },
         nullptr, "unexpected node in log"},
        {"a data node in the log",
         [](Replay*, jwriter& log, jwriter&, ubifs_info*) { log.data(100, 0, 10); },
         nullptr, "unexpected node in log"},
        {"wrong commit number",
         [](Replay* t, jwriter& log, jwriter&, ubifs_info*) { log.ref(t->bud, 0, BASEHD); },
         [](ubifs_info* c) { c->cmt_no += 1; }, "has wrong commit number"},
        {"empty log head",
         [](Replay*, jwriter&, jwriter&, ubifs_info*) {},
         [](ubifs_info* c) { c->lhead_lnum = c->log_last; }, "no UBIFS nodes found at the log head LEB"},
        {"index head off",
         [](Replay*, jwriter&, jwriter&, ubifs_info*) {},
         [](ubifs_info* c) { c->ihead_offs += 8; }, "bad index head LEB"},
        {"bad truncation",
         [](Replay* t, jwriter& log, jwriter& jrn, ubifs_info*) {
             log.ref(t->bud, 0, BASEHD);
             jrn.trun(t->base_inum + 1, 4096, 4096);
         },
         nullptr, "bad truncation node"},
        {"truncation past the largest size",
         [](Replay* t, jwriter& log, jwriter& jrn, ubifs_info*) {
             log.ref(t->bud, 0, BASEHD);
             jrn.trun(t->base_inum + 1, (1ll << 40) + 1, 0);
         },
         nullptr, "bad truncation node"},
        {"bad entry",
         [](Replay* t, jwriter& log, jwriter& jrn, ubifs_info*) {
             log.ref(t->bud, 0, BASEHD);
             jrn.dent(ROOT_INO, "x", t->base_inum + 1, 0, UBIFS_ITYPES_CNT);
         },
         nullptr, "bad directory entry node"},
        {"commit start in a bud",
         [](Replay* t, jwriter& log, jwriter& jrn, ubifs_info* c) {
             log.ref(t->bud, 0, BASEHD);
             jrn.cs(c->cmt_no);
         },
         nullptr, "unexpected node type 10 in bud LEB"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        open_image();
        write_journal([&](jwriter& log, jwriter& jrn, ubifs_info* c) {
            k.fill(this, log, jrn, c);
            if (!log.buf.empty()) {
                ASSERT_EQ(log.flush(log_lnum, IO), 0);
            }
            if (!jrn.buf.empty()) {
                ASSERT_EQ(jrn.flush(bud, 0), 0);
            }
        });
        {
            replay_mount r(desc);
            if (k.tweak)
                k.tweak(r.c);
            libtest::log_capture log;
            EXPECT_EQ(ubifs_replay_journal(r.c), -EINVAL);
            EXPECT_NE(log.text().find(k.msg), std::string::npos) << log.text();
            EXPECT_FALSE(r.c->replaying);
        }
        close();
        f.reset();
    }
}

// A log LEB after the head whose first node predates the commit ends the
// walk, as an empty one does.
TEST_F(Replay, OlderLogDataEndsTheWalk)
{
    open_image("none_f3.img");
    unsigned long ino = base_inum + 1;
    write_journal([&](jwriter& log, jwriter& jrn, ubifs_info* c) {
        // Written first, so its sequence number is older than the commit
        // start written next.
        log.ref(bud2, 0, BASEHD);
        ASSERT_EQ(log.flush(log_lnum + 1, 0), 0);
        ASSERT_EQ(ubifs_leb_unmap(c, log_lnum), 0);
        log.cs(c->cmt_no);
        log.ref(bud, 0, BASEHD);
        ASSERT_EQ(log.flush(log_lnum, 0), 0);
        jrn.ino(ino, 1, 0);
        ASSERT_EQ(jrn.flush(bud, 0), 0);
    });
    replay_mount r(desc);
    libtest::log_capture log;
    ASSERT_EQ(ubifs_replay_journal(r.c), 0) << log.text();
    EXPECT_EQ(r.c->bud_bytes, LEB);
    EXPECT_EQ(ubifs_search_bud(r.c, bud2), nullptr);
    EXPECT_EQ(r.c->lhead_lnum, log_lnum);
}

TEST_F(Replay, EntryNodeChecks)
{
    start("default.img");
    mount_rec m(desc);
    tnctest::read_image(&m.c);
    ubifs_info* c = &m.c;
    struct { int nlen, len_delta, type; u64 inum; int key; bool zero_in_name; const char* msg; } cases[] = {
        {255, 0, UBIFS_ITYPE_REG, 70, UBIFS_DENT_KEY, false, nullptr},
        {255, -1, UBIFS_ITYPE_REG, 70, UBIFS_DENT_KEY, false, "bad directory entry node"},
        {10, 1, UBIFS_ITYPE_REG, 70, UBIFS_DENT_KEY, false, "bad directory entry node"},
        {10, 0, UBIFS_ITYPES_CNT, 70, UBIFS_DENT_KEY, false, "bad directory entry node"},
        {10, 0, UBIFS_ITYPE_REG, 0x100000000ull, UBIFS_DENT_KEY, false, "bad directory entry node"},
        {10, 0, UBIFS_ITYPE_REG, 70, UBIFS_XENT_KEY, true, "bad extended attribute entry node"},
        {10, 0, UBIFS_ITYPE_REG, 70, UBIFS_DENT_KEY, true, nullptr},
        {10, 0, UBIFS_ITYPE_REG, 70, UBIFS_INO_KEY, false, "bad key type 0"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.nlen << " " << k.len_delta << " " << k.type << " " << k.key);
        std::vector<u8> n(UBIFS_DENT_NODE_SZ + 256 + 8, 0);
        auto d = reinterpret_cast<ubifs_dent_node*>(n.data());
        ubifs_key key;
        if (k.key == UBIFS_INO_KEY)
            ino_key_init(&key, 1);
        else if (k.key == UBIFS_XENT_KEY)
            xent_key_init_hash(&key, 1, 12345);
        else
            dent_key_init_hash(&key, 1, 12345);
        key_write(c, &key, d->key);
        d->ch.len = cpu_to_le32(u32(UBIFS_DENT_NODE_SZ + k.nlen + 1 + k.len_delta));
        d->type = u8(k.type);
        d->inum = cpu_to_le64(k.inum);
        d->nlen = cpu_to_le16(u16(k.nlen));
        std::memset(d->name, 'n', size_t(k.nlen));
        if (k.zero_in_name)
            d->name[3] = 0;
        libtest::log_capture log;
        int err = ubifs_validate_entry(c, d);
        if (!k.msg) {
            EXPECT_EQ(err, 0) << log.text();
        } else {
            EXPECT_EQ(err, -EINVAL);
            EXPECT_NE(log.text().find(k.msg), std::string::npos) << log.text();
        }
    }
    EXPECT_EQ(UBIFS_DENT_NODE_SZ + 255 + 1, 312);
}

}  // namespace
