// The NAND model's whole-instruction transfers against its bus cycles: a
// data instruction moved at once fills the same bytes, leaves the same
// column and counts the same busy cycles as the same instruction cycle by
// cycle, on 8- and 16-bit buses, 8-bit transfers on a 16-bit bus, the end
// of the page register and the modes that serve other bytes.
#include "nand_support.h"

namespace model_buf_test {
namespace {

using namespace orvek;

// Picks which flag the chip constructor sets before the transfer; page sets none, so data moves
// through the page registers.
enum class mode { page, id, status, unpowered, feature_set };

// One transfer: len counts bytes even on a 16-bit bus, and col goes unchanged into the model's
// column.
struct buf_case {
    const char* what;
    bool bus16;
    bool force_8bit;
    u32 col;
    u32 len;
    bool busy;
    mode m;
};

// The register holds 512 + 16 = 528 bytes. Column 500 with length 40 crosses its end after 28
// bytes, and column 600 starts outside it. Length 7 on a 16-bit bus takes four cycles, the last
// one only half used.
const buf_case CASES[] = {
    {"8-bit page data", false, false, 0, 528, false, mode::page},
    {"8-bit, past the end", false, false, 500, 40, false, mode::page},
    {"8-bit, beyond the end", false, false, 600, 8, false, mode::page},
    {"16-bit page data", true, false, 0, 528, false, mode::page},
    {"16-bit, odd length", true, false, 2, 7, false, mode::page},
    {"16-bit, one byte short of the end", true, false, 527, 6, false, mode::page},
    {"8-bit cycles on a 16-bit bus", true, true, 4, 9, false, mode::page},
    {"while busy", false, false, 16, 33, true, mode::page},
    {"16-bit while busy", true, false, 16, 33, true, mode::page},
    {"READ ID bytes", false, false, 0, 10, false, mode::id},
    {"status bytes", true, false, 0, 3, true, mode::status},
    {"powered off", true, false, 0, 12, false, mode::unpowered},
    {"SET FEATURES bytes", false, false, 0, 4, false, mode::feature_set},
};

struct chip {
    host_nand m{};

    // Builds the whole state from the case, so two chips made from one case start alike and a
    // later difference comes from the way the bytes were moved.
    explicit chip(const buf_case& c)
    {
        host_nand_geometry g;
        g.pagesize = 512;
        g.oobsize = 16;
        g.pages_per_block = 4;
        g.blocks = 4;
        g.bus16 = c.bus16;
        EXPECT_EQ(host_nand_init(&m, g), 0);
        u32 n = host_nand_page_bytes(&m);
        // The two registers get different patterns, so bytes taken from the wrong one show: index
        // 1 holds 10 in data_reg and 0x5b in page_reg.
        for (u32 i = 0; i < n; ++i) {
            m.data_reg[i] = u8(i * 7 + 3);
            m.page_reg[i] = u8(i ^ 0x5a);
        }
        m.col = c.col;
        // For feature_set the model is left as if opcode 0xef and address 0x01 had just been
        // latched; the write test compares features[1] for that reason.
        m.cmd = c.m == mode::feature_set ? 0xef : 0x80;
        m.addr[0] = 0x01;
        m.id_mode = c.m == mode::id;
        // The count is given explicitly because the literal contains zero bytes. The READ ID case
        // asks for 10 bytes, two more than id_len, so it also covers reading past the ID.
        memcpy(m.id_buf, "\xec\xda\x10\x95\x44\x00\x00\x00", 8);
        m.id_len = 8;
        m.status_mode = c.m == mode::status;
        m.powered = c.m != mode::unpowered;
        // The busy time ends one millisecond after the clock at construction; each chip of a pair
        // reads the clock for itself.
        if (c.busy)
            m.busy_until_ns = sched_clock() + 1000000;
    }
    ~chip() { host_nand_release(&m); }
};

// The instruction cycle by cycle, as a controller driving the bus would.
void read_cycles(host_nand* m, u8* buf, u32 len, bool force_8bit)
{
    // Forcing 8-bit transfers on a 16-bit bus makes each cycle carry one byte, just as on an 8-bit
    // bus.
    bool wide = m->g.bus16 && !force_8bit;
    for (u32 b = 0; b < len; b += wide ? 2 : 1) {
        u16 v = host_nand_read_data(m, force_8bit);
        // The high half of the bus word comes first in the buffer: 0x1234 becomes 0x12, 0x34. With
        // an odd length the last low half is dropped, but its cycle has still taken place.
        buf[b] = u8(wide ? v >> 8 : v);
        if (wide && b + 1 < len)
            buf[b + 1] = u8(v);
    }
}

void write_cycles(host_nand* m, const u8* buf, u32 len, bool force_8bit)
{
    // Mirrors read_cycles: the first byte goes to the high half. An odd tail is padded with 0xff,
    // which programs no bits in NAND flash, so the seventh of seven bytes goes out as buf[6] << 8
    // | 0xff.
    bool wide = m->g.bus16 && !force_8bit;
    for (u32 b = 0; b < len; b += wide ? 2 : 1)
        host_nand_write_data(m, wide ? u16(buf[b] << 8 | (b + 1 < len ? buf[b + 1] : 0xff)) : buf[b],
                             force_8bit);
}

TEST(NandModelTransfer, ReadingAtOnceMatchesTheCycles)
{
    for (const buf_case& c : CASES) {
        chip by_cycle(c), at_once(c);
        // Both buffers start with the same filler, so a byte that just one of the two ways leaves
        // unwritten shows up as a difference.
        std::vector<u8> want(c.len, 0xa5), got(c.len, 0xa5);
        read_cycles(&by_cycle.m, want.data(), c.len, c.force_8bit);
        host_nand_read_buf(&at_once.m, got.data(), c.len, c.force_8bit);
        EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(at_once.m.col, by_cycle.m.col) << c.what;
        EXPECT_EQ(at_once.m.busy_violations, by_cycle.m.busy_violations) << c.what;
        // Equal counts could both be zero, so the busy page cases must also have counted
        // something. The status case is busy as well but is left out of this check.
        if (c.busy && c.m == mode::page) {
            EXPECT_GT(at_once.m.busy_violations, 0u) << c.what;
        }
    }
}

TEST(NandModelTransfer, WritingAtOnceMatchesTheCycles)
{
    for (const buf_case& c : CASES) {
        chip by_cycle(c), at_once(c);
        std::vector<u8> data(c.len);
        for (u32 i = 0; i < c.len; ++i)
            data[i] = u8(0xc0 + i);
        write_cycles(&by_cycle.m, data.data(), c.len, c.force_8bit);
        host_nand_write_buf(&at_once.m, data.data(), c.len, c.force_8bit);
        u32 n = host_nand_page_bytes(&by_cycle.m);
        // The whole register is compared, not just the range written, so a stray byte before the
        // column or after the end is caught too.
        EXPECT_EQ(std::vector<u8>(at_once.m.page_reg, at_once.m.page_reg + n),
                  std::vector<u8>(by_cycle.m.page_reg, by_cycle.m.page_reg + n))
            << c.what;
        EXPECT_EQ(at_once.m.col, by_cycle.m.col) << c.what;
        EXPECT_EQ(at_once.m.busy_violations, by_cycle.m.busy_violations) << c.what;
        // Outside the feature_set case this row should be equal simply because neither chip
        // touched it.
        EXPECT_EQ(memcmp(at_once.m.features[1], by_cycle.m.features[1], 4), 0) << c.what;
        EXPECT_EQ(at_once.m.feature_pos, by_cycle.m.feature_pos) << c.what;
    }
}

// A page written and read back through the rig's instructions, on both
// bus widths: the bytes go through whole-instruction transfers both ways.
TEST(NandModelTransfer, ProgramThenReadThroughTheRig)
{
    for (bool bus16 : {false, true}) {
        nandtest::chip_config cfg;
        cfg.g.bus16 = bus16;
        auto r = nandtest::make(cfg);
        mtd_device* mtd = r->mtd();
        std::vector<u8> page(mtd->writesize), back(mtd->writesize);
        // Neighbouring bytes differ, so swapped halves of a 16-bit word cannot pass unnoticed.
        for (size_t i = 0; i < page.size(); ++i)
            page[i] = u8(i * 13 + 1);
        size_t done = 0;
        ASSERT_EQ(mtd_write(mtd, 0, page.size(), &done, page.data()), 0) << bus16;
        ASSERT_EQ(done, page.size());
        ASSERT_EQ(mtd_read(mtd, 0, back.size(), &done, back.data()), 0) << bus16;
        EXPECT_EQ(back, page) << bus16;
        // Looks at the flash itself, because a byte order wrong in both directions would cancel
        // out in the read back.
        EXPECT_EQ(memcmp(host_nand_page(&r->model, 0), page.data(), page.size()), 0) << bus16;
        EXPECT_EQ(r->model.busy_violations, 0u) << bus16;
    }
}

}  // namespace
}  // namespace model_buf_test
