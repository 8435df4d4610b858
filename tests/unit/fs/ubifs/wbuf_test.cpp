// Write-buffers on an empty volume: random node lengths, flushes, seeks and
// timer expiries against a byte model of each LEB (on the NAND model and on
// the CFI NOR model), with the volume seeing
// whole maximum-write-size units at aligned offsets except for flushes; the
// edge cases of buffer sizes, large nodes, flush padding, a full LEB,
// sequence-number limits and a failed write.
#include <cstring>
#include <map>
#include <random>

#include <orvek/fs.h>

#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

struct callback_call {
    int lnum, free, pad;
};
std::vector<callback_call> calls;

int record_callback(ubifs_info*, int lnum, int free, int pad)
{
    calls.push_back({lnum, free, pad});
    return 0;
}

// The padding rule, built here from the format: a padding node when the gap
// holds one, else padding bytes.
void model_pad(u8* at, int gap)
{
    if (gap == 0)
        return;
    if (gap < 28) {
        std::memset(at, 0xCE, size_t(gap));
        return;
    }
    std::memset(at, 0, size_t(gap));
    put_unaligned_le32(UBIFS_NODE_MAGIC, at);
    put_unaligned_le32(28, at + 16);
    at[20] = UBIFS_PAD_NODE;
    put_unaligned_le32(u32(gap - 28), at + 24);
    put_unaligned_le32(ubitest::crc_rule(at + 8, 20), at + 4);
}

class UbifsWbuf : public UbifsTest {
protected:
    void SetUp() override
    {
        start("empty.img");
        calls.clear();
    }
    void random_writes_against_a_model(int max_write);
};

// The same on an empty volume of the CFI NOR model.
class UbifsWbufNor : public UbifsWbuf {
protected:
    void SetUp() override
    {
        start_nor("nor_empty.img");
        calls.clear();
    }
};

// Random writes, flushes, seeks and timer expiries through the data head's
// buffer of a record whose write unit is max_write bytes, against a byte
// model of each LEB.
void UbifsWbuf::random_writes_against_a_model(int max_write)
{
    mount_rec m(desc);
    ubifs_info* c = &m.c;
    const int io = c->min_io_size, leb_size = c->leb_size, mws = max_write;
    c->max_write_size = max_write;
    c->max_write_shift = __builtin_ctz(unsigned(max_write));
    m.make_jheads();
    ubifs_wbuf* wbuf = &c->jheads[DATAHD].wbuf;
    wbuf->sync_callback = record_callback;
    EXPECT_EQ(wbuf->size, mws - c->leb_start % mws);

    std::map<int, std::vector<u8>> model;
    std::mt19937 rng(20261229);
    int next_leb = 10;
    auto place = [&](int offs) {
        model[next_leb] = std::vector<u8>(size_t(leb_size), 0xFF);
        ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, next_leb, offs), 0);
        next_leb++;
    };
    place(0);
    vwatch.record = true;
    size_t flush_from = SIZE_MAX;  // writes from this index on belong to a flush
    auto check_writes = [&](size_t from, bool flush) {
        for (size_t i = from; i < vwatch.writes.size(); i++) {
            const volume_write& w = vwatch.writes[i];
            EXPECT_EQ(w.offs % io, 0);
            EXPECT_EQ(w.len % io, 0);
            if (!flush && w.offs + w.len != leb_size) {
                EXPECT_EQ((w.offs + w.len) % mws, 0) << w.offs << "+" << w.len;
                EXPECT_TRUE(w.offs % mws == 0 || w.offs + w.len == ubifs_align(w.offs, mws)) << w.offs;
            }
        }
    };
    auto flush_model = [&](int used_before, int offs_before) {
        int s = ubifs_align(used_before, io);
        model_pad(&model[wbuf->lnum][size_t(offs_before + used_before)], s - used_before);
        return s - used_before;
    };
    mutex_guard guard(&wbuf->io_mutex);
    for (int step = 0; step < 3000; step++) {
        int op = int(rng() % 100);
        size_t before = vwatch.writes.size();
        int used = wbuf->used, offs = wbuf->offs;
        if (op < 80) {
            int len = 8 + int(rng() % (op < 10 ? 20000 : 700));
            std::vector<u8> node(static_cast<size_t>(len));
            for (auto& b : node)
                b = u8(rng());
            calls.clear();
            int err = ubifs_wbuf_write_nolock(wbuf, node.data(), len);
            if (leb_size - offs - used < ubifs_align(len, 8)) {
                EXPECT_EQ(err, -ENOSPC);
                EXPECT_EQ(wbuf->used, used);
                EXPECT_EQ(wbuf->offs, offs);
                // The LEB is as full as this length allows: go on elsewhere.
                flush_from = vwatch.writes.size();
                ASSERT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);
                flush_model(used, offs);
                check_writes(flush_from, true);
                place(0);
                continue;
            }
            ASSERT_EQ(err, 0);
            auto& leb_model = model[wbuf->lnum];
            int at = offs + used;
            std::memcpy(&leb_model[size_t(at)], node.data(), size_t(len));
            std::memset(&leb_model[size_t(at + len)], 0xCE, size_t(ubifs_align(len, 8) - len));
            check_writes(before, false);
            ASSERT_EQ(calls.size(), 1u);
            EXPECT_EQ(calls[0].lnum, wbuf->lnum);
            EXPECT_EQ(calls[0].free, leb_size - wbuf->offs - wbuf->used);
            EXPECT_EQ(calls[0].pad, 0);
            EXPECT_EQ(hrtimer_active(&wbuf->timer), wbuf->used > 0);
        } else if (op < 90) {
            calls.clear();
            ASSERT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);
            check_writes(before, true);
            if (used) {
                int pad = flush_model(used, offs);
                ASSERT_EQ(calls.size(), 1u);
                EXPECT_EQ(calls[0].free, leb_size - wbuf->offs);
                EXPECT_EQ(calls[0].pad, pad);
            } else {
                EXPECT_TRUE(calls.empty());
            }
            EXPECT_FALSE(hrtimer_active(&wbuf->timer));
        } else if (op < 95) {
            // The timer expires; the background thread flushes.
            if (!used)
                continue;
            ASSERT_TRUE(hrtimer_active(&wbuf->timer));
            wbuf->timer.callback(&wbuf->timer);
            EXPECT_TRUE(wbuf->need_sync);
            EXPECT_TRUE(c->need_wbuf_sync);
            guard.~mutex_guard();
            EXPECT_EQ(ubifs_bg_wbufs_sync(c), 0);
            new (&guard) mutex_guard(&wbuf->io_mutex);
            flush_model(used, offs);
            check_writes(before, true);
            EXPECT_EQ(wbuf->used, 0);
            EXPECT_FALSE(wbuf->need_sync);
        } else {
            ASSERT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);
            if (used)
                flush_model(used, offs);
            if (next_leb >= 38)
                break;
            place(int(rng() % 8) * io);
        }
        // The buffer's invariants.
        EXPECT_LE(wbuf->offs + wbuf->size, leb_size);
        EXPECT_EQ(wbuf->size % io, 0);
        EXPECT_LE(wbuf->size, mws);
        EXPECT_EQ(wbuf->used % 8, 0);
        EXPECT_EQ(wbuf->avail, wbuf->size - wbuf->used);
        if (leb_size - wbuf->offs >= mws) {
            EXPECT_EQ((wbuf->offs + wbuf->size) % mws, 0);
        }
        if (HasFatalFailure())
            return;
    }
    ASSERT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);
    // Nothing is left in the buffer that the model has not flushed.
    for (auto& [lnum, want] : model) {
        SCOPED_TRACE(lnum);
        EXPECT_TRUE(leb(lnum, leb_size) == want);
    }
}

TEST_F(UbifsWbuf, RandomWritesAgainstAModel)
{
    // A flash whose write unit is four minimal units, over the same volume.
    random_writes_against_a_model(8192);
}

TEST_F(UbifsWbufNor, RandomWritesAgainstAModel)
{
    // NOR: 8-byte units for UBIFS, the chip's write buffer as write unit,
    // LEB data 128 bytes into the block.
    ASSERT_EQ(desc->vol->ubi->leb_start, 128);
    random_writes_against_a_model(2048);
}

TEST_F(UbifsWbuf, EdgeCases)
{
    {
        // Fresh sizes: the first flush ends on a write-unit boundary of the
        // eraseblock.
        ubifs_info c{};
        c.max_write_size = 2048;
        const struct {
            int leb_start, size;
        } cases[] = {{4096, 2048}, {64, 1984}, {2048, 2048}, {6000, 2048 - 6000 % 2048}};
        for (const auto& t : cases) {
            c.leb_start = t.leb_start;
            ubifs_wbuf w{};
            ASSERT_EQ(ubifs_wbuf_init(&c, &w), 0);
            EXPECT_EQ(w.size, t.size) << t.leb_start;
            EXPECT_EQ(w.avail, t.size);
            EXPECT_EQ(w.lnum, -1);
            EXPECT_EQ(w.offs, -1);
            ubifs_wbuf_free(&w);
        }
    }
    mount_rec m(desc);
    ubifs_info* c = &m.c;
    m.make_jheads();
    ubifs_wbuf* wbuf = &c->jheads[BASEHD].wbuf;
    mutex_guard guard(&wbuf->io_mutex);

    // A 4040-byte node into an empty buffer at an aligned offset: one unit
    // through the buffer, the rest stays.
    std::vector<u8> node(4040);
    for (size_t i = 0; i < node.size(); i++)
        node[i] = u8(i * 7);
    ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, 10, 0), 0);
    vwatch.record = true;
    ASSERT_EQ(ubifs_wbuf_write_nolock(wbuf, node.data(), 4040), 0);
    ASSERT_EQ(vwatch.writes.size(), 1u);
    EXPECT_EQ(vwatch.writes[0].offs, 0);
    EXPECT_EQ(vwatch.writes[0].len, 2048);
    EXPECT_EQ(wbuf->used, 1992);
    EXPECT_EQ(wbuf->avail, 56);
    EXPECT_EQ(wbuf->offs, 2048);
    EXPECT_EQ(std::memcmp(wbuf->buf, &node[2048], 1992), 0);

    // A node that does not fit leaves the buffer as it was.
    ASSERT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);
    ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, 11, LEB - IO), 0);
    ASSERT_EQ(ubifs_wbuf_write_nolock(wbuf, node.data(), 100), 0);
    std::vector<u8> held(static_cast<u8*>(wbuf->buf), static_cast<u8*>(wbuf->buf) + 104);
    {
        libtest::log_capture log;
        EXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node.data(), 2000), -ENOSPC);
        EXPECT_NE(log.text().find("cannot write 2000 bytes to LEB 11:124928, error -28"), std::string::npos)
            << log.text().substr(0, 500);
    }
    EXPECT_EQ(wbuf->used, 104);
    EXPECT_EQ(wbuf->offs, LEB - IO);
    EXPECT_EQ(std::memcmp(wbuf->buf, held.data(), 104), 0);
    // Exactly to the LEB end fits.
    EXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node.data(), IO - 104), 0);
    EXPECT_EQ(wbuf->offs, LEB);
    EXPECT_EQ(wbuf->size, 0);
}

TEST_F(UbifsWbuf, FlushPaddingOnASmallUnit)
{
    mount_rec m(desc);
    ubifs_info* c = &m.c;
    c->min_io_size = 512;
    c->max_write_size = 2048;
    c->max_write_shift = 11;
    m.make_jheads();
    ubifs_wbuf* wbuf = &c->jheads[DATAHD].wbuf;
    wbuf->sync_callback = record_callback;
    vwatch.record = vwatch.swallow = true;
    const struct {
        int used, pad;
        bool node;
    } cases[] = {{100, 412, true}, {500, 12, false}, {512, 0, false}, {480, 32, true}};
    int lnum = 10;
    for (const auto& t : cases) {
        SCOPED_TRACE(t.used);
        mutex_guard guard(&wbuf->io_mutex);
        ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, lnum++, 0), 0);
        // The buffer holds `used` bytes (the journal fills it in steps of 8;
        // the counts here are set directly).
        std::memset(wbuf->buf, 0x5A, size_t(t.used));
        wbuf->used = t.used;
        wbuf->avail = wbuf->size - t.used;
        vwatch.writes.clear();
        calls.clear();
        ASSERT_EQ(ubifs_wbuf_sync_nolock(wbuf), 0);
        ASSERT_EQ(vwatch.writes.size(), 1u);
        const auto& w = vwatch.writes[0];
        EXPECT_EQ(w.len, 512);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].pad, t.pad);
        EXPECT_EQ(calls[0].free, LEB - 512);
        std::vector<u8> want(static_cast<size_t>(t.pad));
        model_pad(want.data(), t.pad);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), w.data.begin() + t.used));
        if (t.node) {
            EXPECT_EQ(get_unaligned_le32(&w.data[size_t(t.used) + 24]), u32(t.pad - 28));
        }
    }
}

TEST_F(UbifsWbuf, SequenceNumberLimits)
{
    mount_rec m(desc);
    ubifs_info* c = &m.c;
    const struct {
        unsigned long long before;
        bool warn, overflow;
    } cases[] = {
        {0xFFFFFFFEFFFFFFFEULL, false, false},
        {0xFFFFFFFEFFFFFFFFULL, true, false},
        {0xFFFFFFFFFEFFFFFEULL, true, false},
        {0xFFFFFFFFFEFFFFFFULL, true, true},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.before);
        c->ro_error = 0;
        c->max_sqnum = t.before;
        std::vector<u8> n(64, 0);
        n[20] = UBIFS_CS_NODE;
        libtest::log_capture log;
        ubifs_prepare_node(c, n.data(), 32, 0);
        EXPECT_EQ(le64_to_cpu(reinterpret_cast<ubifs_ch*>(n.data())->sqnum), t.before + 1);
        EXPECT_EQ(log.text().find("running out of sequence numbers, end of life soon") != std::string::npos, t.warn);
        EXPECT_EQ(log.text().find("sequence number overflow") != std::string::npos, t.overflow);
        EXPECT_EQ(bool(c->ro_error), t.overflow);
        // The number is used all the same; the node is valid.
        EXPECT_EQ(ubifs_check_node(c, n.data(), 64, 10, 0, 0, 1), 0);
    }
    // Group nodes: only the last carries group type 2.
    std::vector<u8> g(64, 0);
    g[20] = UBIFS_INO_NODE;
    ubifs_prep_grp_node(c, g.data(), 32, 0);
    EXPECT_EQ(g[21], UBIFS_IN_NODE_GROUP);
    ubifs_prep_grp_node(c, g.data(), 32, 1);
    EXPECT_EQ(g[21], UBIFS_LAST_OF_NODE_GROUP);
}

TEST_F(UbifsWbuf, OneFailedWriteMakesEverythingReadOnly)
{
    mount_rec m(desc);
    ubifs_info* c = &m.c;
    auto sb = std::make_unique<superblock>();
    c->vfs_sb = sb.get();
    m.make_jheads();
    std::vector<u8> node(3000, 0x21);
    vwatch.fail_at = 0;
    {
        ubifs_wbuf* wbuf = &c->jheads[DATAHD].wbuf;
        mutex_guard guard(&wbuf->io_mutex);
        ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, 12, 0), 0);
        libtest::log_capture log;
        EXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node.data(), 3000), -EIO);
        EXPECT_NE(log.text().find("writing 2048 bytes to LEB 12:0 failed, error -5"), std::string::npos);
        EXPECT_NE(log.text().find("switched to read-only mode, error -5"), std::string::npos);
    }
    EXPECT_TRUE(c->ro_error);
    EXPECT_TRUE(sb->s_flags & SB_RDONLY);
    int seen = vwatch.seen;
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* wbuf = &c->jheads[i].wbuf;
        mutex_guard guard(&wbuf->io_mutex);
        if (wbuf->lnum == -1) {
            ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, 20 + i, 0), 0);
        }
        EXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, node.data(), 100), -EROFS) << i;
    }
    EXPECT_EQ(ubifs_leb_write(c, 13, node.data(), 0, 2048), -EROFS);
    EXPECT_EQ(ubifs_leb_change(c, 13, node.data(), 2048), -EROFS);
    EXPECT_EQ(ubifs_leb_unmap(c, 13), -EROFS);
    EXPECT_EQ(ubifs_leb_map(c, 13), -EROFS);
    EXPECT_EQ(ubifs_write_node(c, node.data(), 64, 13, 0), -EROFS);
    // Nothing more reached the volume.
    EXPECT_EQ(vwatch.seen, seen);
    // A second failure does not report the switch again.
    libtest::log_capture log;
    ubifs_ro_mode(c, -EIO);
    EXPECT_EQ(log.text().find("switched to read-only mode"), std::string::npos);
}

TEST_F(UbifsWbuf, ReadsThroughTheBuffer)
{
    mount_rec m(desc);
    ubifs_info* c = &m.c;
    m.make_jheads();
    ubifs_wbuf* wbuf = &c->jheads[BASEHD].wbuf;
    mutex_guard guard(&wbuf->io_mutex);
    ASSERT_EQ(ubifs_wbuf_seek_nolock(wbuf, 14, 0), 0);
    // Orphan nodes: the first two reach flash, the third straddles the
    // flushed part and the buffer, the fourth is only in the buffer.
    const int lens[] = {1000, 1000, 200, 96};
    int offs[4];
    std::vector<std::vector<u8>> nodes;
    for (int i = 0; i < 4; i++) {
        std::vector<u8> n(size_t(lens[i]), 0);
        n[20] = UBIFS_ORPH_NODE;
        for (int k = 32; k < lens[i]; k++)
            n[size_t(k)] = u8(i + k);
        ubifs_prepare_node(c, n.data(), lens[i], 0);
        offs[i] = wbuf->offs + wbuf->used;
        ASSERT_EQ(ubifs_wbuf_write_nolock(wbuf, n.data(), lens[i]), 0);
        nodes.push_back(n);
    }
    ASSERT_EQ(wbuf->offs, 2048);
    for (int i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        std::vector<u8> got(static_cast<size_t>(lens[i]));
        EXPECT_EQ(ubifs_read_node_wbuf(wbuf, got.data(), UBIFS_ORPH_NODE, lens[i], 14, offs[i]), 0);
        EXPECT_TRUE(got == nodes[size_t(i)]);
    }
    // The wrong type or length is refused; a node on flash with a bad CRC
    // is a corrupt node.
    std::vector<u8> got(1000);
    libtest::log_capture log;
    EXPECT_EQ(ubifs_read_node_wbuf(wbuf, got.data(), UBIFS_DATA_NODE, 200, 14, offs[2]), -EINVAL);
    EXPECT_NE(log.text().find("bad node type (11 but expected 1)"), std::string::npos);
    EXPECT_EQ(ubifs_read_node_wbuf(wbuf, got.data(), UBIFS_ORPH_NODE, 104, 14, offs[3]), -EINVAL);
    EXPECT_NE(log.text().find("bad node length 96, expected 104"), std::string::npos);
    EXPECT_EQ(ubifs_read_node(c, got.data(), UBIFS_ORPH_NODE, 1000, 14, 0), 0);
    EXPECT_EQ(ubifs_read_node(c, got.data(), UBIFS_CS_NODE, 1000, 14, 0), -EINVAL);
    EXPECT_NE(log.text().find("LEB mapping status 1"), std::string::npos);
}

}  // namespace

namespace {

using namespace orvek;
using namespace ubifstest;

TEST_F(UbifsWbuf, FlushesByInodeAndInTheBackground)
{
    mount_rec m(desc);
    ubifs_info* c = &m.c;
    m.make_jheads();
    std::vector<u8> node(100, 0x44);
    for (int i = 0; i < c->jhead_cnt; i++) {
        ubifs_wbuf* w = &c->jheads[i].wbuf;
        mutex_guard guard(&w->io_mutex);
        ASSERT_EQ(ubifs_wbuf_seek_nolock(w, 15 + i, 0), 0);
        ASSERT_EQ(ubifs_wbuf_write_nolock(w, node.data(), 100), 0);
        ubifs_wbuf_add_ino_nolock(w, 42);
        ubifs_wbuf_add_ino_nolock(w, 50 + unsigned(i));
    }
    // An inode with nodes in no buffer flushes nothing; inode 42 flushes
    // the base and data heads but not the garbage-collection head.
    EXPECT_EQ(ubifs_sync_wbufs_by_inode(c, 7), 0);
    for (int i = 0; i < c->jhead_cnt; i++)
        EXPECT_EQ(c->jheads[i].wbuf.used, 104) << i;
    EXPECT_EQ(ubifs_sync_wbufs_by_inode(c, 42), 0);
    EXPECT_EQ(c->jheads[GCHD].wbuf.used, 104);
    EXPECT_EQ(c->jheads[BASEHD].wbuf.used, 0);
    EXPECT_EQ(c->jheads[DATAHD].wbuf.used, 0);
    EXPECT_EQ(c->jheads[BASEHD].wbuf.next_ino, 0);
    // The list is only kept while the buffer holds data.
    ubifs_wbuf_add_ino_nolock(&c->jheads[BASEHD].wbuf, 60);
    EXPECT_EQ(c->jheads[BASEHD].wbuf.next_ino, 0);

    // The background flush takes only buffers whose timer expired.
    {
        ubifs_wbuf* w = &c->jheads[DATAHD].wbuf;
        mutex_guard guard(&w->io_mutex);
        ASSERT_EQ(ubifs_wbuf_write_nolock(w, node.data(), 100), 0);
    }
    EXPECT_EQ(ubifs_bg_wbufs_sync(c), 0);
    EXPECT_EQ(c->jheads[DATAHD].wbuf.used, 104);
    c->jheads[DATAHD].wbuf.timer.callback(&c->jheads[DATAHD].wbuf.timer);
    EXPECT_EQ(ubifs_bg_wbufs_sync(c), 0);
    EXPECT_EQ(c->jheads[DATAHD].wbuf.used, 0);
    EXPECT_EQ(c->jheads[GCHD].wbuf.used, 104);
    // The garbage-collection head has no timer.
    EXPECT_FALSE(hrtimer_active(&c->jheads[GCHD].wbuf.timer));

    // After the switch to read-only mode the background flush refuses and
    // stops the timers.
    {
        ubifs_wbuf* w = &c->jheads[DATAHD].wbuf;
        mutex_guard guard(&w->io_mutex);
        ASSERT_EQ(ubifs_wbuf_write_nolock(w, node.data(), 100), 0);
    }
    EXPECT_TRUE(hrtimer_active(&c->jheads[DATAHD].wbuf.timer));
    c->jheads[DATAHD].wbuf.timer.callback(&c->jheads[DATAHD].wbuf.timer);
    ubifs_ro_mode(c, -EIO);
    EXPECT_EQ(ubifs_bg_wbufs_sync(c), -EROFS);
    EXPECT_FALSE(hrtimer_active(&c->jheads[DATAHD].wbuf.timer));
    EXPECT_FALSE(c->jheads[DATAHD].wbuf.need_sync);
}

}  // namespace
