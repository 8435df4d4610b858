// Recovery of a bud torn in the last write unit of a NOR LEB, whose size is
// not a multiple of the write unit: a last node with a sound header and a
// bad CRC that reaches into that short unit is the torn last write and is
// dropped, as one ending before it with nothing after it is; anything
// written after the torn node still fails.
#include <cstring>

#include "journal_writer.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsRecoveryLebEnd : public UbifsTest {};

TEST_F(UbifsRecoveryLebEnd, TornNodeInTheShortLastUnit)
{
    start_nor("nor_empty.img");
    {
        mount_rec m(desc);
        ubifs_info* c = &m.c;
        m.make_jheads();
        INIT_LIST_HEAD(&c->unclean_lebs);
        const int unit = c->max_write_size;
        ASSERT_NE(c->leb_size % unit, 0) << "the LEB ends inside a write unit";
        const int lnum = 5;

        struct row {
            const char* what;
            int end_gap;     // bytes between the node's end and the LEB's end
            bool stray;      // a byte other than 0xFF at the LEB's end
            bool recovered;  // recovery accepts the LEB
        };
        const row rows[] = {
            {"node ending at the LEB's end", 0, false, true},
            {"node ending 8 bytes before the LEB's end", 8, false, true},
            {"node ending before the last unit", unit + 8, false, true},
            {"node ending before the last unit, a stray byte after it", unit + 8, true, false},
        };
        for (const row& r : rows) {
            SCOPED_TRACE(r.what);
            // One data node near the LEB's end, behind padding, whose
            // header lies in the unit before the node's end.
            const int len = 2000;
            jwriter w{c, {}, {}, {}};
            w.data(200, 0, len - UBIFS_DATA_NODE_SZ);
            const int offs = c->leb_size - r.end_gap - len;
            ASSERT_EQ(offs % 8, 0);
            ASSERT_LT(ubifs_align(offs + UBIFS_CH_SZ, unit), offs + len);
            EXPECT_EQ(ubifs_align(offs + len, unit) > c->leb_size, r.end_gap < unit);
            std::vector<u8> img(size_t(c->leb_size), 0xFF);
            ubifs_pad(c, img.data(), offs);
            std::memcpy(img.data() + offs, w.buf.data(), size_t(len));
            img[size_t(offs + len - 100)] ^= 0x10;
            if (r.stray)
                img.back() = 0;
            ASSERT_EQ(ubi_leb_change(desc, lnum, reinterpret_cast<char*>(img.data()), c->leb_size), 0);

            libtest::log_capture log;
            scan_leb* sleb = ubifs_recover_leb(c, lnum, 0, c->sbuf, BASEHD);
            if (!r.recovered) {
                ASSERT_TRUE(IS_ERR(sleb));
                EXPECT_EQ(PTR_ERR(sleb), -EUCLEAN);
                continue;
            }
            ASSERT_FALSE(IS_ERR(sleb)) << PTR_ERR(sleb) << log.text();
            EXPECT_EQ(sleb->nodes_cnt, 0);
            EXPECT_EQ(sleb->endpt, ubifs_align(offs, c->min_io_size));
            ubifs_scan_destroy(sleb);
        }
        ubifs_destroy_unclean_lebs(c);
    }
}

}  // namespace
