// The UBIFS tests' rig: a ubinize image on the NAND model (2048-byte pages,
// 128 KiB blocks) attached by UBI, its volume opened for writing, and a
// per-mount record set up from the volume as the mount sets it; a watch on
// the volume writes UBIFS makes, with one write that can be made to fail.
#pragma once

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include "debug.h"
#include "drivers/mtd/ubi/ubi_rig.h"
#include "flash.h"
#include "journal.h"
#include "lib/test_support.h"
#include "lpt.h"
#include "ubifs_info.h"

namespace ubifstest {

using namespace orvek;

constexpr int LEB = 126976;
constexpr int IO = 2048;

struct volume_write {
    int lnum;
    int offs;  // -1 for an atomic change
    int len;
    std::vector<u8> data;
};

struct volume_watch {
    bool record = false;
    bool swallow = false;  // recorded writes do not reach the volume
    std::vector<volume_write> writes;
    int fail_at = -1;  // the write (counted from 0) that fails with -EIO
    int seen = 0;
    std::function<void(int lnum)> on_write;  // called before each write or change
};
inline volume_watch vwatch;

inline std::string fixture(const std::string& name) { return std::string(ORVEK_UBIFS_FIXTURES) + "/" + name; }

// One line of the image index.
struct image_spec {
    std::string name;
    int vol_lebs, max_leb_cnt, compr, fanout, log_lebs, orph_lebs;
    long long jrn, rp;
    int fixup, keyhash;
};

// The NAND images (the index) or, with the list "nor_index", those for the
// CFI NOR model.
inline std::vector<image_spec> image_index(const std::string& list = "index")
{
    std::vector<image_spec> out;
    std::ifstream f(fixture(list));
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty())
            continue;
        std::istringstream s(line);
        image_spec i;
        s >> i.name >> i.vol_lebs >> i.max_leb_cnt >> i.compr >> i.fanout >> i.log_lebs >> i.orph_lebs >> i.jrn >>
            i.rp >> i.fixup >> i.keyhash;
        out.push_back(i);
    }
    return out;
}

// A per-mount record over an open volume, as the mount sets it up before it
// reads the superblock.
struct mount_rec {
    ubifs_info c{};
    ubifs_stats_info stats{};
    debug_info dbg{};

    explicit mount_rec(ubi_volume_desc* desc)
    {
        c.ubi = desc;
        c.dbg = &dbg;
        ubi_get_volume_info(desc, &c.vi);
        ubi_get_device_info(c.vi.ubi_num, &c.di);
        c.leb_size = c.vi.usable_leb_size;
        c.leb_start = c.di.leb_start;
        c.half_leb_size = c.leb_size / 2;
        c.min_io_size = c.di.min_io_size;
        c.min_io_shift = __builtin_ctz(unsigned(c.min_io_size));
        c.max_write_size = c.di.max_write_size;
        c.max_write_shift = __builtin_ctz(unsigned(c.max_write_size));
        // As the mount does: nodes are 8-byte aligned, so smaller units
        // (NOR flash) count as 8 bytes.
        if (c.min_io_size < 8) {
            c.min_io_size = 8;
            c.min_io_shift = 3;
            if (c.max_write_size < 8) {
                c.max_write_size = 8;
                c.max_write_shift = 3;
            }
        }
        c.leb_cnt = c.vi.size;
        c.err_stats = &stats;
        c.lhead_lnum = c.ltail_lnum = UBIFS_LOG_LNUM;
        c.min_log_bytes = c.leb_size;
        c.jhead_cnt = 3;
        c.buds = rb_root{nullptr};
        INIT_LIST_HEAD(&c.old_buds);
        spin_lock_init(&c.cnt_lock);
        spin_lock_init(&c.buds_lock);
        mutex_init(&c.log_mutex);
        ubifs_init_node_sizes(&c);
        ubifs_lprops_init_info(&c);
        ubifs_commit_init_info(&c);
        c.gc_lnum = -1;
        c.sbuf = vmalloc(size_t(c.leb_size));
    }
    ~mount_rec()
    {
        free_orphans(&c);
        ubifs_destroy_idx_gc(&c);
        ubifs_lpt_free(&c, 0);
        if (c.jheads) {
            for (int i = 0; i < c.jhead_cnt; i++)
                ubifs_wbuf_free(&c.jheads[i].wbuf);
            kfree(c.jheads);
        }
        // Buds left in the set.
        while (rb_node* p = rb_first(&c.buds)) {
            rb_erase(p, &c.buds);
            kfree(rb_entry(p, ubifs_bud, rb));
        }
        while (!list_empty(&c.old_buds)) {
            ubifs_bud* b = list_first_entry(&c.old_buds, ubifs_bud, list);
            list_del(&b->list);
            kfree(b);
        }
        vfree(c.sbuf);
        kfree(c.sup_node);
        kfree(c.mst_node);
    }
    // A new file system's LPT written from LEB lpt_first, with orph_lebs
    // orphan LEBs after it and the main area after those, then read back as
    // a mount reads it; the statistics are those of the tree.
    void make_dflt_lpt(int lpt_first, int orph_lebs)
    {
        c.max_leb_cnt = c.leb_cnt;
        c.lsave_cnt = 256;
        c.key_len = UBIFS_SK_LEN;
        int main_lebs = c.leb_cnt - lpt_first - orph_lebs, lpt_lebs = 0, big = 0;
        ASSERT_EQ(ubifs_create_dflt_lpt(&c, &main_lebs, lpt_first, &lpt_lebs, &big), 0);
        c.big_lpt = unsigned(big);
        c.orph_lebs = orph_lebs;
        c.orph_first = c.lpt_last + 1;
        c.orph_last = c.orph_first + orph_lebs - 1;
        ASSERT_EQ(c.main_first, c.orph_last + 1);
        ASSERT_EQ(ubifs_calc_lpt_geom(&c), 0);
        ASSERT_EQ(ubifs_lpt_init(&c, 1, 1), 0);
        c.lst = recount();
    }
    // Every main LEB's properties through lookups, and the statistics they
    // give.
    std::vector<ubifs_lprops> props()
    {
        std::vector<ubifs_lprops> out;
        for (int lnum = c.main_first; lnum < c.leb_cnt; lnum++) {
            ubifs_lprops lp{};
            EXPECT_EQ(ubifs_read_one_lp(&c, lnum, &lp), 0) << lnum;
            out.push_back(lp);
        }
        return out;
    }
    static int dark_of(const ubifs_info& c, int spc)
    {
        if (spc < c.dark_wm)
            return spc;
        return spc - c.dark_wm < UBIFS_DATA_NODE_SZ + 8 ? spc - (UBIFS_DATA_NODE_SZ + 8) : c.dark_wm;
    }
    static ubifs_lp_stats stats_of(const ubifs_info& c, const std::vector<ubifs_lprops>& all)
    {
        ubifs_lp_stats st{};
        for (const auto& lp : all) {
            if (lp.free == c.leb_size)
                st.empty_lebs += 1;
            if ((lp.flags & LPROPS_TAKEN) && lp.free == c.leb_size)
                st.taken_empty_lebs += 1;
            st.total_free += lp.free;
            st.total_dirty += lp.dirty;
            if (lp.flags & LPROPS_INDEX) {
                st.idx_lebs += 1;
                continue;
            }
            int spc = lp.free + lp.dirty;
            st.total_used += c.leb_size - spc;
            if (spc < c.dead_wm)
                st.total_dead += spc;
            else
                st.total_dark += dark_of(c, spc);
        }
        return st;
    }
    ubifs_lp_stats recount() { return stats_of(c, props()); }

    // The journal heads with their write-buffers, as the mount makes them.
    void make_jheads()
    {
        c.jheads = static_cast<journal_head*>(kcalloc(size_t(c.jhead_cnt), sizeof(journal_head), GFP_KERNEL));
        ASSERT_NE(c.jheads, nullptr);
        for (int i = 0; i < c.jhead_cnt; i++) {
            INIT_LIST_HEAD(&c.jheads[i].buds_list);
            ASSERT_EQ(ubifs_wbuf_init(&c, &c.jheads[i].wbuf), 0);
            c.jheads[i].wbuf.jhead = i;
            c.jheads[i].grouped = i != GCHD;
        }
        c.jheads[GCHD].wbuf.no_timer = 1;
    }
};

// A NAND chip (or a NOR one) with the image attached and its volume 0 open
// for writing.
class UbifsTest : public ::testing::Test {
protected:
    std::unique_ptr<ubitest::flash> f;
    ubi_volume_desc* desc = nullptr;

    void start(const std::string& image, u32 blocks = 128)
    {
        vwatch = volume_watch{};
        f = ubitest::flash::make_nand(blocks);
        f->load(ubitest::read_file(fixture(image)));
        ASSERT_EQ(f->attach(), 0);
        open();
    }
    // The image on the CFI NOR model (64 KiB blocks) instead.
    void start_nor(const std::string& image)
    {
        vwatch = volume_watch{};
        f = ubitest::flash::make_nor();
        f->load(ubitest::read_file(fixture(image)));
        ASSERT_EQ(f->attach(), 0);
        open();
    }
    void open()
    {
        desc = ubi_open_volume(f->ubi_num, 0, UBI_OPEN_RW);
        ASSERT_FALSE(IS_ERR(desc));
    }
    void close()
    {
        if (desc && !IS_ERR(desc))
            ubi_close_volume(desc);
        desc = nullptr;
    }
    void TearDown() override
    {
        close();
        f.reset();
        vwatch = volume_watch{};
    }
    std::vector<u8> leb(int lnum, int len = LEB)
    {
        std::vector<u8> buf(size_t(len), 0);
        EXPECT_EQ(ubi_leb_read(desc, lnum, reinterpret_cast<char*>(buf.data()), 0, len, 0), 0);
        return buf;
    }
};


}  // namespace ubifstest
