// The write buffer on the NAND chip model and on a NOR chip that programs
// 16-byte units: gathering into pages, padded flushes and their accounting,
// reads that merge the buffered bytes, a node across a page boundary,
// recovery of a failed page program into the next block, the timed flush,
// the flush for one inode; the set-up of each medium and the NAND
// out-of-band calls.
#include <orvek/delay.h>
#include <orvek/writeback.h>

#include "builder.h"
#include "jffs2_support.h"

namespace {

using namespace jffs2_test;

constexpr u32 PAGE = 2048;

// Writes the out-of-band cleanmarker of every block, as a formatted NAND
// medium has.
void nand_format(flash_model::chip* chip)
{
    static const u8 cm[8] = {0x19, 0x85, 0x20, 0x03, 0x00, 0x00, 0x00, 0x08};
    for (u64 at = 0; at < chip->mtd.size; at += chip->mtd.erasesize) {
        mtd_oob_ops ops{};
        ops.mode = MTD_OPS_AUTO_OOB;
        ops.ooblen = 8;
        ops.oobbuf = const_cast<u8*>(cm);
        ASSERT_EQ(mtd_write_oob(&chip->mtd, at, &ops), 0);
    }
}

// A formatted medium, mounted: NAND (cleanmarkers out of band) or NOR with
// 16-byte program units (16-byte cleanmarkers in band).
struct medium_up {
    std::unique_ptr<flash_model::chip> chip;
    std::unique_ptr<mounted> m;
    u32 es;

    medium_up(bool nand, u32 blocks)
    {
        es = nand ? NAND_ES : 0x10000;
        if (nand) {
            chip = std::make_unique<flash_model::chip>(flash_model::nand(u64(blocks) * es, es));
            nand_format(chip.get());
        } else {
            chip = std::make_unique<flash_model::chip>(flash_model::nor(u64(blocks) * es, es, 16));
            medium md(es, blocks);
            for (u32 b = 0; b < blocks; b++)
                md.put(b * es, cleanmarker(16));
            chip->load_image(md.data);
        }
        m = std::make_unique<mounted>(&chip->mtd);
    }
    jffs2_sb_info* c() { return &m->c; }

    // Reserves, writes and links one node of inode `ino` (made if absent);
    // its offset, or ~0u after a write error (which is returned in *err).
    u32 write(const bytes& node, u32 ino = 2, int* err = nullptr)
    {
        jffs2_inode_cache* ic = jffs2_get_ino_cache(c(), ino);
        if (!ic) {
            ic = jffs2_alloc_inode_cache();
            *ic = {};
            ic->ino = ino;
            ic->nodes = reinterpret_cast<node_ref*>(ic);
            ic->state = INO_STATE_CHECKEDABSENT;
            ic->pino_nlink = 1;
            jffs2_add_ino_cache(c(), ic);
        }
        u32 len = 0;
        EXPECT_EQ(jffs2_reserve_space(c(), u32(node.size()), &len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE), 0);
        jffs2_eraseblock* jeb = c()->nextblock;
        u32 ofs = jeb->offset + c()->sector_size - jeb->free_size;
        kvec v{const_cast<u8*>(node.data()), node.size()};
        size_t retlen = 0;
        int ret = jffs2_flash_writev(c(), &v, 1, ofs, &retlen, ino);
        if (err)
            *err = ret;
        if (!ret) {
            EXPECT_EQ(retlen, node.size());
            jffs2_add_physical_node_ref(c(), ofs | REF_NORMAL, PAD(u32(node.size())), ic);
        }
        jffs2_complete_reservation(c());
        return ret ? ~0u : ofs;
    }

    int flush_pad()
    {
        mutex_guard g(&c()->alloc_sem);
        return jffs2_flush_wbuf_pad(c());
    }

    bytes flash_read(u32 ofs, u32 len)
    {
        bytes b(len);
        size_t retlen = 0;
        EXPECT_EQ(jffs2_flash_read(c(), ofs, len, &retlen, b.data()), 0);
        EXPECT_EQ(retlen, len);
        return b;
    }
    bytes raw(u32 ofs, u32 len) { return bytes(chip->data.begin() + ofs, chip->data.begin() + ofs + len); }
};

bytes file_node(u32 version, size_t datalen, char fill = 'd')
{
    return inode_node({.version = version, .isize = u32(datalen), .data = std::string(datalen, fill)});
}

TEST(wbuf, padded_flush_of_a_short_page)
{
    in_task([] {
        medium_up w(true, 8);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        ASSERT_TRUE(jffs2_is_writebuffered(c));
        EXPECT_EQ(c->wbuf_ofs, 0xffffffffu);
        bytes d = dirent_node(1, 1, 2, "ab");
        ASSERT_EQ(d.size(), 42u);
        u32 at = w.write(d, 1);
        ASSERT_NE(at, ~0u);
        EXPECT_EQ(at % PAGE, 0u);
        EXPECT_EQ(c->wbuf_ofs, at);
        EXPECT_EQ(c->wbuf_len, 42u);
        // Nothing reached the chip yet, and reads see the buffer.
        EXPECT_EQ(w.raw(at, 42), bytes(42, 0xff));
        EXPECT_EQ(w.flash_read(at, 42), d);

        u32 wasted = c->wasted_size;
        ASSERT_EQ(w.flush_pad(), 0);
        EXPECT_EQ(c->wbuf_len, 0u);
        EXPECT_EQ(c->wbuf_ofs, at + PAGE);
        bytes page = w.raw(at, PAGE);
        EXPECT_EQ(bytes(page.begin(), page.begin() + 42), d);
        EXPECT_EQ(page[42], 0);
        EXPECT_EQ(page[43], 0);
        jffs2_node_header pad;
        std::memcpy(&pad, &page[44], sizeof(pad));
        EXPECT_EQ(je16_to_cpu(pad.magic), JFFS2_MAGIC_BITMASK);
        EXPECT_EQ(je16_to_cpu(pad.nodetype), JFFS2_NODETYPE_PADDING);
        EXPECT_EQ(je32_to_cpu(pad.totlen), PAGE - 44);
        EXPECT_EQ(je32_to_cpu(pad.hdr_crc), crc(&page[44], 8));
        EXPECT_EQ(bytes(page.begin() + 56, page.end()), bytes(PAGE - 56, 0));
        EXPECT_EQ(c->wasted_size - wasted, PAGE - 44);
        w.m->check_accounting();

        // With the entry's inode written after it, the flushed medium mounts
        // with the entry in place.
        u32 ino_at = w.write(file_node(1, 10));
        EXPECT_EQ(ino_at, at + PAGE);
        ASSERT_EQ(w.flush_pad(), 0);
        flash_model::chip copy(flash_model::nand(w.chip->mtd.size, NAND_ES));
        copy.restore(w.chip->snapshot());
        mounted again(&copy.mtd);
        ASSERT_EQ(again.ret, 0);
        jffs2_inode_cache* ic = jffs2_get_ino_cache(&again.c, 1);
        ASSERT_NE(ic, nullptr);
        EXPECT_EQ(again.chain(ic), (std::set<std::pair<u32, u32>>{{at, 44}}));
        again.check_accounting();
    });
}

TEST(wbuf, padded_flush_without_room_for_a_padding_node)
{
    in_task([] {
        medium_up w(true, 8);
        ASSERT_EQ(w.m->ret, 0);
        // 68 + 1972 = 2040 bytes: 8 bytes are left in the page.
        u32 at = w.write(file_node(1, 1972));
        ASSERT_EQ(w.c()->wbuf_len, 2040u);
        ASSERT_EQ(w.flush_pad(), 0);
        EXPECT_EQ(w.raw(at + 2040, 8), bytes(8, 0));
        w.m->check_accounting();
    });
}

TEST(wbuf, gathers_nodes_and_programs_whole_pages)
{
    in_task([] {
        medium_up w(true, 8);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        unsigned long programs = w.chip->programs;
        // Unaligned lengths: each node starts at the next multiple of 4.
        std::vector<bytes> nodes;
        std::vector<u32> where;
        for (u32 i = 0; i < 40; i++) {
            nodes.push_back(file_node(i + 1, 100 + i * 7, char('a' + i % 26)));
            where.push_back(w.write(nodes.back()));
            ASSERT_NE(where.back(), ~0u);
            if (i) {
                EXPECT_EQ(where[i], where[i - 1] + PAD(u32(nodes[i - 1].size())));
            }
        }
        u32 end = where.back() + u32(nodes.back().size());
        // Every full page went to the chip in one program; the rest is held.
        EXPECT_EQ(w.chip->programs - programs, (end - where[0]) / PAGE);
        EXPECT_EQ(c->wbuf_len, end % PAGE);
        for (u32 i = 0; i < nodes.size(); i++) {
            EXPECT_EQ(w.flash_read(where[i], u32(nodes[i].size())), nodes[i]) << i;
            if (where[i] + nodes[i].size() <= c->wbuf_ofs) {
                EXPECT_EQ(w.raw(where[i], u32(nodes[i].size())), nodes[i]) << i;
            }
        }
        // A read of a range half on the chip and half in the buffer.
        u32 from = c->wbuf_ofs - 16;
        bytes merged = w.flash_read(from, 32);
        bytes want = w.raw(from, 16);
        want.insert(want.end(), c->wbuf, c->wbuf + 16);
        EXPECT_EQ(merged, want);
        w.m->check_accounting();
    });
}

TEST(wbuf, node_across_a_page_boundary)
{
    in_task([] {
        medium_up w(true, 8);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        bytes node = file_node(1, 3000 - 68);
        u32 at = w.write(node);
        ASSERT_EQ(at % PAGE, 0u);
        // The first page is programmed, the remainder buffered.
        EXPECT_EQ(w.raw(at, PAGE), bytes(node.begin(), node.begin() + PAGE));
        EXPECT_EQ(w.raw(at + PAGE, 16), bytes(16, 0xff));
        EXPECT_EQ(c->wbuf_ofs, at + PAGE);
        EXPECT_EQ(c->wbuf_len, 3000 - PAGE);
        EXPECT_EQ(w.flash_read(at, 3000), node);
        // A node of whole pages written at a page start goes straight out.
        ASSERT_EQ(w.flush_pad(), 0);
        u32 at2 = w.write(file_node(2, 2 * PAGE - 68));
        EXPECT_EQ(at2, at + 2 * PAGE);
        EXPECT_EQ(c->wbuf_len, 0u);
        EXPECT_EQ(w.raw(at2, 2 * PAGE), file_node(2, 2 * PAGE - 68));
    });
}

// A copy of the chip, mounted: the chip as a later boot finds it.
struct remount {
    flash_model::chip copy;
    std::unique_ptr<mounted> m;
    explicit remount(flash_model::chip* chip)
        : copy(chip->mtd.oobsize ? flash_model::nand(chip->mtd.size, chip->mtd.erasesize)
                                 : flash_model::nor(chip->mtd.size, chip->mtd.erasesize, chip->mtd.writesize))
    {
        copy.restore(chip->snapshot());
        m = std::make_unique<mounted>(&copy.mtd);
    }
};

TEST(wbuf, failed_second_page_is_recovered_into_the_next_block)
{
    in_task([] {
        console_capture cap;
        medium_up w(true, 8);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        w.write(dirent_node(1, 1, 2, "f"), 1);
        u32 small = w.write(file_node(1, 500, 's'));
        bytes node = file_node(2, 3000, 'n');
        u32 at = w.write(node);
        ASSERT_EQ(at, small + PAD(568));
        jffs2_eraseblock* old_jeb = c->nextblock;
        ASSERT_EQ(old_jeb->offset, at - at % NAND_ES);
        ASSERT_EQ(c->wbuf_ofs, old_jeb->offset + PAGE);
        EXPECT_FALSE(jffs2_sum_is_disabled(c->summary));

        // The block stops taking programs: its second page fails.
        w.chip->bad.insert(old_jeb->offset);
        int ret = w.flush_pad();
        w.chip->bad.clear();
        EXPECT_EQ(ret, 0);  // the retry writes the recovered remainder
        EXPECT_EQ(cap.count("jffs2_flush_wbuf(): Write failed with -5"), 1u) << log_text;
        EXPECT_EQ(cap.count("Recovery of wbuf succeeded to"), 1u) << log_text;

        // The node whose first part was on the chip moved to another block,
        // whole; the node complete in the first page stayed.
        jffs2_inode_cache* ic = jffs2_get_ino_cache(c, 2);
        auto chain = w.m->chain(ic);
        ASSERT_EQ(chain.size(), 2u);
        EXPECT_EQ(chain.count({small, PAD(568)}), 1u);
        u32 new_at = 0;
        for (auto [ofs, len] : chain)
            if (ofs != small)
                new_at = ofs;
        EXPECT_NE(new_at - new_at % NAND_ES, old_jeb->offset);
        EXPECT_EQ(new_at % NAND_ES, 0u);
        EXPECT_EQ(w.flash_read(new_at, u32(node.size())), node);
        EXPECT_EQ(w.raw(new_at, u32(node.size())), node);
        // The broken block keeps its safe nodes and is out of use; no
        // summary is collected for the block the node moved to.
        EXPECT_EQ(old_jeb->used_size, 44u + PAD(568));
        EXPECT_EQ(list_first_entry(&c->bad_used_list, jffs2_eraseblock, list), old_jeb);
        EXPECT_TRUE(jffs2_sum_is_disabled(c->summary));
        w.m->check_accounting();

        // A later mount reads the file from the moved node; the cut copy in
        // the broken block fails its data check.
        remount again(w.chip.get());
        ASSERT_EQ(again.m->ret, 0);
        {
            read_inode r(&again.m->c, 2);
            ASSERT_EQ(r.ret, 0);
            EXPECT_EQ(r.data(again.copy.data), std::string(3000, 'n'));
        }
        again.m->check_accounting();
    });
}

TEST(wbuf, failed_first_page_moves_the_whole_block)
{
    in_task([] {
        console_capture cap;
        medium_up w(true, 8);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        u32 d = w.write(dirent_node(1, 1, 2, "f"), 1);
        u32 n = w.write(file_node(1, 100));
        jffs2_eraseblock* old_jeb = c->nextblock;
        ASSERT_EQ(d, old_jeb->offset);
        w.chip->bad.insert(old_jeb->offset);
        EXPECT_EQ(w.flush_pad(), 0);
        w.chip->bad.clear();
        EXPECT_EQ(cap.count("Recovery of wbuf succeeded"), 0u);  // less than a page: rebuffered

        auto root = w.m->chain(jffs2_get_ino_cache(c, 1));
        auto file = w.m->chain(jffs2_get_ino_cache(c, 2));
        ASSERT_EQ(root.size(), 1u);
        ASSERT_EQ(file.size(), 1u);
        u32 nd = root.begin()->first, nn = file.begin()->first;
        EXPECT_NE(nd - nd % NAND_ES, old_jeb->offset);
        EXPECT_EQ(nn, nd + 44);
        EXPECT_EQ(w.raw(nn, 168), file_node(1, 100));
        EXPECT_NE(n, nn);
        // Nothing valid is left in the old block: it waits for its erase.
        EXPECT_EQ(old_jeb->used_size, 0u);
        bool pending = false;
        jffs2_eraseblock* jeb;
        list_for_each_entry(jeb, &c->erase_pending_list, list) pending |= jeb == old_jeb;
        EXPECT_TRUE(pending);
        EXPECT_TRUE(jffs2_sum_is_disabled(c->summary));
        w.m->check_accounting();

        remount again(w.chip.get());
        ASSERT_EQ(again.m->ret, 0);
        EXPECT_EQ(again.m->chain(jffs2_get_ino_cache(&again.m->c, 2)), file);
    });
}

TEST(wbuf, failed_direct_page_program_refiles_the_block)
{
    in_task([] {
        medium_up w(true, 8);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        u32 first = w.write(file_node(1, 100));
        ASSERT_EQ(w.flush_pad(), 0);
        jffs2_eraseblock* jeb = c->nextblock;
        w.chip->bad.insert(jeb->offset);
        int err = 0;
        EXPECT_EQ(w.write(file_node(2, PAGE), 2, &err), ~0u);
        EXPECT_EQ(err, -EIO);
        EXPECT_EQ(c->nextblock, nullptr);
        EXPECT_FALSE(list_empty(&c->bad_used_list));
        EXPECT_EQ(list_first_entry(&c->bad_used_list, jffs2_eraseblock, list), jeb);
        EXPECT_EQ(jeb->free_size, 0u);
        EXPECT_EQ(w.m->chain(jffs2_get_ino_cache(c, 2)).count({first, PAD(168)}), 1u);
        w.m->check_accounting();
    });
}

TEST(wbuf, fsync_flushes_only_for_its_inode)
{
    in_task([] {
        medium_up w(true, 8);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        w.write(file_node(1, 100), 2);
        ASSERT_NE(c->wbuf_len, 0u);
        EXPECT_EQ(jffs2_flush_wbuf_gc(c, 3), 0);
        EXPECT_NE(c->wbuf_len, 0u);
        EXPECT_EQ(jffs2_flush_wbuf_gc(c, 2), 0);
        EXPECT_EQ(c->wbuf_len, 0u);
        EXPECT_EQ(c->wbuf_inodes, nullptr);
        w.m->check_accounting();
        // Nothing buffered: nothing to do, for any inode.
        unsigned long programs = w.chip->programs;
        EXPECT_EQ(jffs2_flush_wbuf_gc(c, 0), 0);
        EXPECT_EQ(w.chip->programs, programs);
    });
}

TEST(wbuf, timed_flush_after_the_writeback_interval)
{
    in_task([] {
        unsigned int saved = dirty_writeback_interval;
        dirty_writeback_interval = 20;  // centiseconds
        {
            medium_up w(true, 8);
            ASSERT_EQ(w.m->ret, 0);
            jffs2_sb_info* c = w.c();
            unsigned long before = jiffies;
            u32 at = w.write(file_node(1, 100), 2);
            EXPECT_TRUE(delayed_work_pending(&c->wbuf_dwork));
            unsigned long want = before + msecs_to_jiffies(200);
            EXPECT_GE(c->wbuf_dwork.timer.expires, want);
            EXPECT_LE(c->wbuf_dwork.timer.expires, jiffies + msecs_to_jiffies(200));
            EXPECT_EQ(w.raw(at, 16), bytes(16, 0xff));
            while (time_before(jiffies, want) && c->wbuf_len)
                msleep(10);
            EXPECT_TRUE(time_after_eq(jiffies, want));
            for (int i = 0; i < 100 && c->wbuf_len; i++)
                msleep(10);
            EXPECT_EQ(c->wbuf_len, 0u);
            EXPECT_EQ(w.raw(at, 168), file_node(1, 100));
            w.m->check_accounting();
        }
        dirty_writeback_interval = saved;
    });
}

TEST(wbuf, nor_with_sixteen_byte_units)
{
    in_task([] {
        medium_up w(false, 8);
        ASSERT_EQ(w.m->ret, 0);
        jffs2_sb_info* c = w.c();
        EXPECT_EQ(c->cleanmarker_size, 16u);
        EXPECT_EQ(c->wbuf_pagesize, 16u);
        u32 d = w.write(dirent_node(1, 1, 2, "f"), 1);
        EXPECT_EQ(d % c->sector_size, 16u);
        // 68 + 3 bytes: the node ends inside a unit.
        bytes a = file_node(1, 3, 'x');
        u32 at = w.write(a);
        EXPECT_EQ(at, d + 44);
        EXPECT_EQ(c->wbuf_ofs, (at + 71) / 16 * 16);
        EXPECT_EQ(c->wbuf_len, (at + 71) % 16);
        EXPECT_EQ(w.raw(at, c->wbuf_ofs - at), bytes(a.begin(), a.begin() + (c->wbuf_ofs - at)));
        // The next node starts at the next multiple of 4, in the same unit.
        bytes b = file_node(2, 9, 'y');
        u32 at2 = w.write(b);
        EXPECT_EQ(at2, at + 72);
        EXPECT_EQ(w.flash_read(at, 71), a);
        EXPECT_EQ(w.flash_read(at2, 77), b);
        // Padding with 12 or fewer bytes left in the unit is zeros only.
        ASSERT_EQ(w.flush_pad(), 0);
        u32 end = at2 + 77;
        u32 unit_end = (end + 15) / 16 * 16;
        EXPECT_EQ(w.raw(end, unit_end - end), bytes(unit_end - end, 0));
        EXPECT_EQ(w.raw(at2, 77), b);
        w.m->check_accounting();

        remount again(w.chip.get());
        ASSERT_EQ(again.m->ret, 0);
        EXPECT_EQ(again.m->chain(jffs2_get_ino_cache(&again.m->c, 2)),
                  (std::set<std::pair<u32, u32>>{{at, 72}, {at2, 80}}));
        again.m->check_accounting();
    });
}

// ---- set-ups ----------------------------------------------------------------

TEST(wbuf_setup, per_medium)
{
    in_task([] {
        console_capture cap;
        struct {
            const char* what;
            mtdtest::flash_geometry g;
            int (*setup)(jffs2_sb_info*);
            void (*cleanup)(jffs2_sb_info*);
            int ret;
            u32 cleanmarker, pagesize, sector_size, flash_size;
            const char* message;
        } cases[] = {
            {"nand", flash_model::nand(8 * NAND_ES, NAND_ES), jffs2_nand_flash_setup, jffs2_nand_flash_cleanup, 0, 0,
             PAGE, NAND_ES, 8 * NAND_ES, nullptr},
            {"nor wbuf 32", flash_model::nor(0x40000, 0x10000, 32), jffs2_nor_wbuf_flash_setup,
             jffs2_nor_wbuf_flash_cleanup, 0, 32, 32, 0x10000, 0x40000, nullptr},
            {"nor wbuf 8", flash_model::nor(0x40000, 0x10000, 8), jffs2_nor_wbuf_flash_setup,
             jffs2_nor_wbuf_flash_cleanup, 0, 16, 8, 0x10000, 0x40000, nullptr},
            {"ubi volume, pages", flash_model::nor(0x40000, 0x10000, 2048), jffs2_ubivol_setup, jffs2_ubivol_cleanup,
             0, 0, 2048, 0x10000, 0x40000, "write-buffering enabled buffer (2048) erasesize (65536)"},
            {"ubi volume, bytes", flash_model::nor(0x40000, 0x10000, 1), jffs2_ubivol_setup, jffs2_ubivol_cleanup, 0,
             0, 0, 0x10000, 0x40000, nullptr},
            // 528-byte pages: blocks of 8 pages are 4224 bytes, doubled to
            // 8448; the size is cut to a multiple.
            {"dataflash", flash_model::nor(528 * 70, 528, 1), jffs2_dataflash_setup, jffs2_dataflash_cleanup, 0, 0,
             528, 8448, 8448 * 4, "flash size adjusted to 33KiB"},
        };
        for (auto& k : cases) {
            SCOPED_TRACE(k.what);
            log_text.clear();
            flash_model::chip chip(k.g);
            jffs2_sb_info c{};
            c.mtd = &chip.mtd;
            c.sector_size = chip.mtd.erasesize;
            c.flash_size = u32(chip.mtd.size);
            c.cleanmarker_size = 12;
            ASSERT_EQ(k.setup(&c), k.ret);
            EXPECT_EQ(c.cleanmarker_size, k.cleanmarker);
            EXPECT_EQ(c.wbuf_pagesize, k.pagesize);
            EXPECT_EQ(c.wbuf != nullptr, k.pagesize != 0);
            EXPECT_EQ(c.sector_size, k.sector_size);
            EXPECT_EQ(c.flash_size, k.flash_size);
            if (k.pagesize) {
                EXPECT_EQ(c.wbuf_ofs, 0xffffffffu);
            }
            if (k.message) {
                EXPECT_EQ(cap.count(k.message), 1u) << log_text;
            }
            if (k.setup == jffs2_nand_flash_setup) {
                EXPECT_EQ(c.oobavail, 14);
                EXPECT_NE(c.oobbuf, nullptr);
            }
            k.cleanup(&c);
            EXPECT_EQ(c.wbuf, nullptr);
        }
        // A NAND description without free out-of-band bytes is refused; one
        // without out-of-band bytes gets no buffer.
        flash_model::chip chip(flash_model::nand(8 * NAND_ES, NAND_ES));
        chip.mtd.oobavail = 0;
        jffs2_sb_info c{};
        c.mtd = &chip.mtd;
        EXPECT_EQ(jffs2_nand_flash_setup(&c), -EINVAL);
        EXPECT_EQ(cap.count("inconsistent device description"), 1u);
        EXPECT_EQ(c.wbuf, nullptr);
        chip.mtd.oobsize = 0;
        EXPECT_EQ(jffs2_nand_flash_setup(&c), 0);
        EXPECT_EQ(c.wbuf, nullptr);
    });
}

TEST(wbuf, no_buffer_writes_directly_and_records_the_summary)
{
    in_task([] {
        // A UBI volume of byte writes has no buffer: nodes go straight out
        // and into the summary.
        medium md(0x10000, 4);
        auto chip = std::make_unique<flash_model::chip>(flash_model::nor(md.data.size(), 0x10000));
        for (u32 b = 0; b < 4; b++)
            md.put(b * 0x10000, cleanmarker());
        chip->load_image(md.data);
        mounted m(&chip->mtd);
        ASSERT_EQ(m.ret, 0);
        ASSERT_EQ(jffs2_ubivol_setup(&m.c), 0);
        EXPECT_FALSE(jffs2_is_writebuffered(&m.c));
        m.c.cleanmarker_size = 12;
        bytes node = file_node(1, 10);
        jffs2_inode_cache* ic = jffs2_alloc_inode_cache();
        *ic = {};
        ic->ino = 2;
        ic->nodes = reinterpret_cast<node_ref*>(ic);
        ic->state = INO_STATE_CHECKEDABSENT;
        jffs2_add_ino_cache(&m.c, ic);
        u32 len;
        ASSERT_EQ(jffs2_reserve_space(&m.c, u32(node.size()), &len, ALLOC_NORMAL, JFFS2_SUMMARY_INODE_SIZE), 0);
        u32 ofs = m.c.nextblock->offset + m.c.sector_size - m.c.nextblock->free_size;
        u32 sum_num = m.c.summary->sum_num;
        size_t retlen = 0;
        EXPECT_EQ(jffs2_flash_write(&m.c, ofs, node.size(), &retlen, node.data()), 0);
        EXPECT_EQ(retlen, node.size());
        EXPECT_EQ(m.c.summary->sum_num, sum_num + 1);
        EXPECT_EQ(bytes(chip->data.begin() + ofs, chip->data.begin() + ofs + node.size()), node);
        jffs2_add_physical_node_ref(&m.c, ofs | REF_NORMAL, PAD(u32(node.size())), ic);
        jffs2_complete_reservation(&m.c);
        jffs2_ubivol_cleanup(&m.c);
    });
}

// ---- NAND out-of-band calls ---------------------------------------------------

TEST(wbuf_oob, cleanmarker_empty_check_and_bad_blocks)
{
    in_task([] {
        console_capture cap;
        flash_model::chip chip(flash_model::nand(4 * NAND_ES, NAND_ES));
        jffs2_sb_info c{};
        c.mtd = &chip.mtd;
        c.sector_size = NAND_ES;
        ASSERT_EQ(jffs2_nand_flash_setup(&c), 0);
        jffs2_eraseblock jeb{};
        jeb.offset = NAND_ES;
        EXPECT_EQ(jffs2_check_oob_empty(&c, &jeb, 0), 0);
        EXPECT_EQ(jffs2_check_nand_cleanmarker(&c, &jeb), 1);
        ASSERT_EQ(jffs2_write_nand_cleanmarker(&c, &jeb), 0);
        EXPECT_EQ(jffs2_check_nand_cleanmarker(&c, &jeb), 0);
        // With a cleanmarker the rest is still empty; without leave, not.
        EXPECT_EQ(jffs2_check_oob_empty(&c, &jeb, 1), 0);
        EXPECT_EQ(jffs2_check_oob_empty(&c, &jeb, 0), 1);

        // The first erase failure is forgiven, the second marks the block.
        EXPECT_EQ(jffs2_write_nand_badblock(&c, &jeb, jeb.offset), 0);
        EXPECT_EQ(chip.bad.count(jeb.offset), 0u);
        EXPECT_EQ(jffs2_write_nand_badblock(&c, &jeb, jeb.offset), 1);
        EXPECT_EQ(chip.bad.count(jeb.offset), 1u);
        EXPECT_EQ(cap.count("marking eraseblock at 00020000 as bad"), 1u);

        // Out-of-band reads that fail are reported with their sizes.
        chip.cut = true;
        EXPECT_EQ(jffs2_check_nand_cleanmarker(&c, &jeb), -EIO);
        EXPECT_EQ(cap.count("cannot read OOB for EB at 00020000, requested 8 bytes, read 0 bytes, error -5"), 1u)
            << log_text;
        EXPECT_EQ(jffs2_write_nand_cleanmarker(&c, &jeb), -EIO);
        EXPECT_EQ(cap.count("cannot write OOB for EB at 00020000"), 1u);
        jffs2_nand_flash_cleanup(&c);
    });
}

}  // namespace
