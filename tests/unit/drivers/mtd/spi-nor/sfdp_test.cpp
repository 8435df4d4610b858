// SFDP parsing on chips known by their tables alone ("spi-nor-generic"):
// the choice among basic tables, short tables, densities, erase types, the
// 4-byte address instruction table, sector maps and the raw copy.
#include "spinor_rig.h"

#include <functional>

using namespace spinor_test;

namespace {

// Builds SFDP images from table descriptions, gives each to a 16 or 32 MiB chip model and checks
// what the probe made of it. Most inputs sit in parse_cases(), which pairs tables and model flags
// with a check on the driver's record and, where set, a text the probe log must hold; ParseCases
// runs them, each on a rig of its own. The other tests need more than that: several log texts, a
// damaged header, a status register set before the probe, or erases and a removal after it. Each
// test keeps the order attach(), up(), nor().
host_spinor_type generic(u64 size, u32 flags = 0)
{
    return chip_type("generic", {0x9a, 0x11, 0x22, 0x33, 0x44, 0x55}, size, flags);
}

// Packs one sector map region: the size in 256-byte units less one from bit 8 up, the erase type
// mask in the low bits. 64 KiB with mask 0x1 gives 0xff01. The size has to be a nonzero multiple
// of 256: zero would wrap in the subtraction, and a remainder would be cut off.
u32 region(u64 size, u32 mask) { return u32(((size / 256 - 1) << 8) | mask); }

// One row of ParseCases. The check runs after a successful probe, and a null log means that the
// probe log isn't looked at.
struct parse_case {
    const char* label;
    std::vector<sfdp_table> tables;
    u32 model_flags;
    std::function<void(spi_nor*, const rig&)> check;
    const char* log = nullptr;
};

std::vector<u32> bfpt(bfpt_desc d) { return bfpt_dwords(d); }

// The check lambdas capture nothing, so they stay valid after the descriptors built here are gone.
std::vector<parse_case> parse_cases()
{
    bfpt_desc plain{.size = 16 * MiB, .erases = {{12, 0x20}, {16, 0xd8}}};
    bfpt_desc nine = plain;
    // Nine DWORDs still hold the erase types (DWORDs 8 and 9) but end before the page size and the
    // quad-enable field.
    nine.length = 9;
    // A size other than the plain table's 16 MiB, so that the resulting size tells which of two
    // basic tables was taken.
    nine.size = 8 * MiB;
    bfpt_desc qer2 = plain;
    qer2.qer = 2;
    std::vector<u32> dens_big = bfpt(plain), dens_small = bfpt(plain);
    // With bit 31 set the low bits are an exponent: 2^32 bits are 512 MiB.
    dens_big[1] = (1u << 31) | 32;
    // With bit 31 clear the field is the bit count less one: 2^24 bits are 2 MiB.
    dens_small[1] = (1u << 24) - 1;
    // 2^32 bytes is one more than a 32-bit size can hold, so this type has to be dropped while the
    // 4 KiB type beside it stays.
    bfpt_desc huge_erase{.size = 16 * MiB, .erases = {{12, 0x20}, {32, 0xd8}}};
    // Past 16 MiB three address bytes no longer reach the whole chip, which is what the 4-byte
    // cases need.
    bfpt_desc big{.size = 32 * MiB, .erases = {{12, 0x20}, {16, 0xd8}}};
    bfpt_desc largest_first{.size = 16 * MiB, .erases = {{16, 0xd8}, {12, 0x20}}};
    return {
        {"two basic tables: the later revision",
         {{0xff00, 1, 0, bfpt(nine)}, {0xff00, 1, 6, bfpt(plain)}},
         0,
         [](spi_nor* nor, const rig&) { EXPECT_EQ(nor->params->size, 16 * MiB); }},
        {"nine DWORDs keep the defaults",
         {{0xff00, 1, 0, bfpt(nine)}},
         0,
         [](spi_nor* nor, const rig&) {
             // The size comes from the table; the other three values are what the driver assumes
             // when the table stops before their fields.
             EXPECT_EQ(nor->params->size, 8 * MiB);
             EXPECT_EQ(nor->params->page_size, 256u);
             EXPECT_EQ(nor->params->quad_enable, spi_nor_sr2_bit1_quad_enable);
             EXPECT_TRUE(nor->flags & SNOR_F_HAS_16BIT_SR);
         }},
        {"sixteen DWORDs set the quad-enable method",
         {{0xff00, 1, 6, bfpt(qer2)}},
         0,
         [](spi_nor* nor, const rig&) {
             // Value 2 in the requirement field selects bit 6 of status register 1. The 16-bit
             // status write flag, set in the nine-DWORD case, has to go with it.
             EXPECT_EQ(nor->params->quad_enable, spi_nor_sr1_bit6_quad_enable);
             EXPECT_FALSE(nor->flags & SNOR_F_HAS_16BIT_SR);
         }},
        {"density 2^32 bits",
         {{0xff00, 1, 6, dens_big}},
         HOST_SPINOR_BANK_REG,
         [](spi_nor* nor, const rig&) { EXPECT_EQ(nor->params->size, 512 * MiB); }},
        {"density 2^24 bits",
         {{0xff00, 1, 6, dens_small}},
         0,
         [](spi_nor* nor, const rig&) { EXPECT_EQ(nor->params->size, 2 * MiB); }},
        {"an erase size of 2^32 is absent",
         {{0xff00, 1, 6, bfpt(huge_erase)}},
         0,
         [](spi_nor* nor, const rig&) {
             const spi_nor_erase_map& map = nor->params->erase_map;
             unsigned present = 0;
             // Counts the slots in use, since an absent type keeps its slot with size 0.
             for (const spi_nor_erase_type& t : map.erase_type)
                 present += t.size != 0;
             EXPECT_EQ(present, 1u);
             // With the 64 KiB type of the plain table out of range, 4 KiB is the one size left to
             // erase with.
             EXPECT_EQ(nor->mtd.erasesize, 4096u);
             EXPECT_EQ(nor->erase_opcode, 0x20);
         }},
        {"erase types listed largest first are ordered by size",
         {{0xff00, 1, 6, bfpt(largest_first)}},
         0,
         [](spi_nor* nor, const rig&) {
             // Sorting puts the empty slots first, so two types land in slots 2 and 3. The table's
             // first type, 64 KiB, moves from position 0 to 3, and the uniform mask has to move
             // with it: 1 << 3 is 0x8.
             const spi_nor_erase_type* t = nor->params->erase_map.erase_type;
             EXPECT_EQ(t[0].size, 0u);
             EXPECT_EQ(t[1].size, 0u);
             EXPECT_EQ(t[2].size, 4096u);
             EXPECT_EQ(t[2].opcode, 0x20);
             EXPECT_EQ(t[3].size, 64 * KiB);
             EXPECT_EQ(t[3].opcode, 0xd8);
             EXPECT_EQ(nor->params->erase_map.uniform_erase_type & SNOR_ERASE_TYPE_MASK, 0x8u);
             EXPECT_EQ(nor->mtd.erasesize, 64 * KiB);
             EXPECT_EQ(nor->erase_opcode, 0xd8);
         }},
        {"4-byte reads without 4-byte programs change nothing",
         {{0xff00, 1, 6, bfpt(big)}, {0xff84, 1, 0, {(1u << 0) | (1u << 1) | (1u << 9) | (1u << 10), 0xdc21}}},
         HOST_SPINOR_BANK_REG,
         [](spi_nor* nor, const rig& r) {
             // Bit 6 of the first DWORD, the 4-byte page program, is the one difference from the
             // table in the next case. Without it the driver can't switch over all its commands,
             // so it keeps the 3-byte opcodes and puts the chip into 4-byte mode instead.
             EXPECT_FALSE(nor->flags & SNOR_F_4B_OPCODES);
             EXPECT_EQ(nor->read_opcode, 0x0b);
             EXPECT_EQ(nor->addr_nbytes, 4);
             EXPECT_TRUE(r.chips[0].four_byte) << "4-byte mode through the bank register";
         }},
        {"a whole 4-byte instruction table",
         {{0xff00, 1, 6, bfpt(big)},
          {0xff84, 1, 0, {(1u << 0) | (1u << 1) | (1u << 6) | (1u << 9) | (1u << 10), 0xdc21}}},
         HOST_SPINOR_4B_OPCODES,
         [](spi_nor* nor, const rig& r) {
             // The three opcodes change together: read 0x0b to 0x0c, program 0x02 to 0x12, erase
             // 0xd8 to 0xdc. The last comes from the second byte of 0xdc21. These opcodes carry
             // four address bytes by themselves, so the chip's mode is left alone.
             EXPECT_TRUE(nor->flags & SNOR_F_4B_OPCODES);
             EXPECT_TRUE(nor->flags & SNOR_F_HAS_4BAIT);
             EXPECT_EQ(nor->read_opcode, 0x0c);
             EXPECT_EQ(nor->program_opcode, 0x12);
             EXPECT_EQ(nor->erase_opcode, 0xdc);
             EXPECT_FALSE(r.chips[0].four_byte);
         }},
        {"tables past 4096 bytes are cached up to 4096",
         {{0xff00, 1, 6, bfpt(plain)}, {0xff10, 1, 0, std::vector<u32>(64, 0x12345678), 4000}},
         0,
         [](spi_nor* nor, const rig& r) {
             // The second table starts at 4000 and takes 64 * 4 = 256 bytes, so the image ends at
             // 4256. The copy stops at 1024 DWORDs, in the middle of that table.
             ASSERT_NE(nor->sfdp, nullptr);
             EXPECT_EQ(nor->sfdp->num_dwords, 1024u);
             EXPECT_EQ(0, std::memcmp(nor->sfdp->dwords, r.sfdp[0].data(), 4096));
         }},
        {"short optional tables fail alone",
         {{0xff00, 1, 6, bfpt(plain)},
          {0xff05, 1, 0, {0x0000ee00, 0, 0}},
          {0xff87, 1, 0, std::vector<u32>(5, 0)},
          {0xff81, 1, 0, {(0u << 16) | 3u | (7u << 16), region(16 * MiB, 0x3)}}},
         0,
         [](spi_nor* nor, const rig&) {
             // The sector map announces eight regions (7 in the count field, which is less one)
             // and holds one. The basic table's uniform erase has to survive that, and the two
             // other short tables must leave no trace.
             EXPECT_TRUE(spi_nor_has_uniform_erase(nor));
             EXPECT_FALSE(nor->params->hwcaps & SNOR_HWCAPS_READ_8_8_8_DTR);
             EXPECT_EQ(nor->params->n_dice, 0);
         },
         "Failed to parse optional parameter table: ff05"},
        {"the xSPI profile and the register maps",
         {{0xff00, 1, 6, bfpt(plain)},
          {0xff05, 1, 0, {0x3000ee00, 0, 0, 0, (22u << 27) | (16u << 17)}},
          {0xff87, 1, 0, [] {
               std::vector<u32> v(22, 0);
               v[0] = 0x800000;
               v[21] = 1u << 31;
               return v;
           }()},
          {0xff88, 1, 0, {0x4800000, 0}}},
         0,
         [](spi_nor* nor, const rig&) {
             // Opcode 0xee is the second byte of the profile's first DWORD. Its fourth DWORD is
             // zero, so the wait states come from the top five bits of the fifth, 22.
             const spi_nor_flash_parameter* p = nor->params;
             EXPECT_TRUE(p->hwcaps & SNOR_HWCAPS_READ_8_8_8_DTR);
             EXPECT_TRUE(p->hwcaps & SNOR_HWCAPS_PP_8_8_8_DTR);
             EXPECT_EQ(p->reads[15].opcode, 0xee);
             EXPECT_EQ(p->reads[15].num_wait_states, 22) << "the 166 MHz count, 200 MHz giving none";
             EXPECT_EQ(p->rdsr_dummy, 8);
             EXPECT_EQ(p->rdsr_addr_nbytes, 4);
             // Has to stop here on failure, because the second offset means something only with
             // two dice. The first offset comes from table ff87, the second from ff88.
             ASSERT_EQ(p->n_dice, 2);
             EXPECT_EQ(p->vreg_offset[0], 0x800000u);
             EXPECT_EQ(p->vreg_offset[1], 0x4800000u);
             EXPECT_TRUE(nor->flags & SNOR_F_IO_MODE_EN_VOLATILE);
         }},
        {"a sector map reaching past the chip fails alone",
         {{0xff00, 1, 6, bfpt(plain)},
          {0xff81, 1, 0, {(1u << 16) | 3u, region(64 * KiB, 0x1), region(16 * MiB, 0x2)}}},
         0,
         [](spi_nor* nor, const rig&) {
             // The regions add up to 16 MiB + 64 KiB, 64 KiB past the chip. The map must go back
             // to its built-in single region and not keep a half-filled list.
             EXPECT_TRUE(spi_nor_has_uniform_erase(nor));
             EXPECT_EQ(nor->params->erase_map.regions, &nor->params->erase_map.uniform_region);
         },
         "Failed to parse optional parameter table: ff81"},
    };
}

TEST(Sfdp, ParseCases)
{
    for (const parse_case& c : parse_cases()) {
        SCOPED_TRACE(c.label);
        rig r;
        // The model stays at 16 MiB whatever the tables say, so a size of 2 or 512 MiB in a check
        // can have come only from the basic table.
        r.attach(0, generic(16 * MiB, c.model_flags), sfdp_image(c.tables));
        r.up();
        spi_nor* nor = r.nor(0);
        ASSERT_NE(nor, nullptr) << r.probe_log;
        // This name shows that no entry matched the chip's ID and that the parameters rest on
        // SFDP.
        EXPECT_STREQ(nor->info->name, "spi-nor-generic");
        c.check(nor, r);
        if (c.log) {
            EXPECT_NE(r.probe_log.find(c.log), std::string::npos) << r.probe_log;
        }
    }
}

// Takes the tables of the short-table case again, since a parse_case can name one log text and
// here three have to appear: one failed table must not end the walk over the rest.
TEST(Sfdp, ShortOptionalTablesEachWarn)
{
    bfpt_desc plain{.size = 16 * MiB, .erases = {{12, 0x20}, {16, 0xd8}}};
    rig r;
    r.attach(0, generic(16 * MiB),
             sfdp_image({{0xff00, 1, 6, bfpt_dwords(plain)},
                         {0xff05, 1, 0, {0x0000ee00, 0, 0}},
                         {0xff87, 1, 0, std::vector<u32>(5, 0)},
                         {0xff81, 1, 0, {3u | (7u << 16), region(16 * MiB, 0x3)}}}));
    r.up();
    ASSERT_NE(r.nor(0), nullptr) << r.probe_log;
    for (const char* id : {"ff05", "ff87", "ff81"}) {
        EXPECT_NE(r.probe_log.find(std::string("Failed to parse optional parameter table: ") + id), std::string::npos)
            << id << "\n"
            << r.probe_log;
    }
}

TEST(Sfdp, BadHeaderFailsTheProbe)
{
    bfpt_desc plain{.size = 16 * MiB, .erases = {{12, 0x20}}};
    std::vector<u8> img = sfdp_image({{0xff00, 1, 6, bfpt_dwords(plain)}});
    // Damages the header after the image is laid out, as sfdp_image() writes major revision 1. A
    // chip known by its tables alone has nothing to fall back on, so no driver record may appear.
    img[5] = 2;  // major revision
    rig r;
    r.attach(0, generic(16 * MiB), img);
    r.up();
    EXPECT_EQ(r.nor(0), nullptr);
    EXPECT_NE(r.probe_log.find("BFPT parsing failed"), std::string::npos) << r.probe_log;
}

// Two detection commands make a 2-bit configuration ID, the first command
// giving the higher bit.
TEST(Sfdp, SectorMapFromTwoDetectionCommands)
{
    bfpt_desc plain{.size = 16 * MiB, .erases = {{12, 0x20}, {16, 0xd8}}};
    // Bit 1 marks a map as opposed to a detection command, bit 0 the last descriptor, bits 8 to 15
    // hold the configuration ID, and 1 in bits 16 up means two regions. ID 3 as the last map
    // starts with 0x10303.
    auto map = [](u8 id, bool last, u64 first_size) {
        std::vector<u32> v = {(1u << 16) | (u32(id) << 8) | 2u | (last ? 1u : 0u), region(first_size, 0x1),
                              region(16 * MiB - first_size, 0x2)};
        return v;
    };
    std::vector<u32> smpt = {
        (0x04u << 24) | (0x05u << 8), 0,       // RDSR bit 2: the higher bit
        (0x08u << 24) | (0x05u << 8) | 1u, 0,  // RDSR bit 3: the lower bit, last command
    };
    for (u8 id = 0; id < 4; id++) {
        // Each ID gets a first region of its own size, 64 KiB to 256 KiB, so the size found names
        // the map chosen.
        std::vector<u32> m = map(id, id == 3, 64 * KiB * (id + 1));
        smpt.insert(smpt.end(), m.begin(), m.end());
    }
    // Bit 3 alone (0x08) gives ID 01, the 128 KiB map; bit 2 alone (0x04) gives ID 10, the 192 KiB
    // map. Swapped bits would exchange these two rows.
    struct {
        u8 sr;
        u64 first;
    } cases[] = {{0x00, 64 * KiB}, {0x08, 128 * KiB}, {0x04, 192 * KiB}, {0x0c, 256 * KiB}};
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.sr));
        rig r;
        host_spinor* chip = r.attach(0, generic(16 * MiB), sfdp_image({{0xff00, 1, 6, bfpt_dwords(plain)},
                                                                      {0xff81, 1, 0, smpt}}));
        // Belongs between attach(), which initialises the model, and up(), whose probe sends the
        // detection commands.
        chip->sr1 = c.sr;
        r.up();
        spi_nor* nor = r.nor(0);
        ASSERT_NE(nor, nullptr) << r.probe_log;
        const spi_nor_erase_region* regions = nor->params->erase_map.regions;
        EXPECT_EQ(regions[0].size, c.first);
        // The table's first type (4 KiB) sorts to position 2, after the two absent ones.
        EXPECT_EQ(regions[0].offset & SNOR_ERASE_TYPE_MASK, 0x4u);
        // The low bits of a region's offset carry its erase mask and flags, so they are masked off
        // before comparing addresses.
        EXPECT_EQ(regions[1].offset & ~SNOR_ERASE_FLAGS_MASK, c.first);
        EXPECT_TRUE(spi_nor_region_is_last(&regions[1]));
    }
}

// An erase from a region of 4 KiB and 64 KiB sectors into a region of 32 KiB
// sectors: 4 KiB erases up to the first 64 KiB boundary, the largest type
// that fits after it, then 32 KiB erases, whichever order the basic table
// lists the three types in.
TEST(Sfdp, EraseAcrossRegionsOfDifferentTypes)
{
    // Mask bits follow the order of the basic table. Smallest first, 4 KiB and 64 KiB are bits 0
    // and 2 (0x5) and 32 KiB is bit 1 (0x2); largest first, they are bits 1 and 0 (0x3) and bit 2
    // (0x4).
    struct {
        const char* label;
        std::vector<std::pair<u8, u8>> erases;
        u32 small_large, middle;  // region masks in table order
    } orders[] = {
        {"smallest first", {{12, 0x20}, {15, 0x52}, {16, 0xd8}}, 0x5, 0x2},
        {"largest first", {{16, 0xd8}, {12, 0x20}, {15, 0x52}}, 0x3, 0x4},
    };
    for (const auto& o : orders) {
        SCOPED_TRACE(o.label);
        bfpt_desc d{.size = 16 * MiB, .erases = o.erases};
        // One map with ID 0 and no detection command before it: 128 KiB of mixed sectors, then the
        // rest of the chip.
        std::vector<u32> smpt = {(1u << 16) | 3u, region(128 * KiB, o.small_large),
                                 region(16 * MiB - 128 * KiB, o.middle)};
        rig r;
        host_spinor* chip =
            r.attach(0, generic(16 * MiB), sfdp_image({{0xff00, 1, 6, bfpt_dwords(d)}, {0xff81, 1, 0, smpt}}));
        r.up();
        spi_nor* nor = r.nor(0);
        ASSERT_NE(nor, nullptr) << r.probe_log;
        ASSERT_FALSE(spi_nor_has_uniform_erase(nor));
        // The model starts out erased, so the area is zeroed first; otherwise a missing or
        // misplaced erase would not show in the bytes.
        std::vector<u8> zeros(256 * KiB, 0);
        size_t done = 0;
        ASSERT_EQ(mtd_write(&nor->mtd, 0, zeros.size(), &done, zeros.data()), 0);
        host_spinor_clear_log(chip);
        // Covers 32 KiB up to 192 KiB, crossing the region border at 128 KiB.
        ASSERT_EQ(mtd_erase_range(&nor->mtd, 32 * KiB, 160 * KiB), 0);
        std::vector<std::pair<u8, u32>> erases, want;
        for (unsigned i = 0; i < chip->log_len; i++)
            if (chip->log[i] == 0x20 || chip->log[i] == 0x52 || chip->log[i] == 0xd8)
                erases.push_back({chip->log[i], chip->log_addr[i]});
        // 64 KiB sectors can't start at 32 KiB, so eight 4 KiB erases lead up to the boundary, and
        // one large erase then fills the region exactly.
        for (u32 a = 32 * KiB; a < 64 * KiB; a += 4 * KiB)
            want.push_back({0x20, a});
        want.push_back({0xd8, 64 * KiB});
        want.push_back({0x52, 128 * KiB});
        want.push_back({0x52, 160 * KiB});
        EXPECT_EQ(erases, want);
        for (u64 i = 0; i < 256 * KiB; i++) {
            ASSERT_EQ(r.mem[0][i], (i >= 32 * KiB && i < 192 * KiB) ? 0xff : 0x00) << i;
        }
        // An erase that no type of its region fits is refused.
        EXPECT_EQ(mtd_erase_range(&nor->mtd, 128 * KiB, 4 * KiB), -EINVAL);
    }
}

}  // namespace

namespace {

// DWORD16 chooses the 4-byte mode method (write enable + EN4B here) and
// announces the software reset, which removal sends.
TEST(Sfdp, FourByteMethodAndSoftResetFromTheTable)
{
    // Bit 25 asks for write enable plus EN4B to enter 4-byte mode, bit 15 for the matching exit,
    // and bit 12 announces the 0x66, 0x99 reset.
    bfpt_desc d{.size = 32 * MiB, .erases = {{12, 0x20}, {16, 0xd8}}, .addr_bytes = 1,
                .dword16 = (1u << 25) | (1u << 15) | (1u << 12)};
    rig r;
    host_spinor* chip = r.attach(0, generic(32 * MiB, HOST_SPINOR_EN4B), sfdp_image({{0xff00, 1, 6, bfpt_dwords(d)}}));
    r.up();
    spi_nor* nor = r.nor(0);
    ASSERT_NE(nor, nullptr) << r.probe_log;
    EXPECT_TRUE(nor->flags & SNOR_F_SOFT_RESET);
    EXPECT_EQ(nor->params->set_4byte_addr_mode, spi_nor_set_4byte_addr_mode_wren_en4b_ex4b);
    EXPECT_TRUE(chip->four_byte);
    EXPECT_EQ(nor->params->addr_mode_nbytes, 4);
    // Drops the probe's commands, so the log holds just what removal sends.
    host_spinor_clear_log(chip);
    // The chip model belongs to the rig, not to the device, so its log and state can still be read
    // after this.
    r.down();
    std::vector<u8> ops(chip->log, chip->log + chip->log_len);
    EXPECT_EQ(ops, (std::vector<u8>{0x66, 0x99})) << "no broken reset: the address mode stays, the reset goes out";
    EXPECT_FALSE(chip->four_byte) << "the reset returned the chip to 3-byte addresses";
}

}  // namespace
