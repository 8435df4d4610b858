// The TLB-miss permission rule shared by both targets, and the table the
// board's handler reads.
#include <gtest/gtest.h>

#include <orvek/pte.h>

namespace {

using orvek::tlb_access;


TEST(TlbMissRule, PermissionsByEntryAndAccess)
{
    struct Case {
        orvek::pte_t pte;
        tlb_access access;
        unsigned perms;  // 0x80: no translation
    } cases[] = {
        {0x21, tlb_access::load, 0x01},        // present, accessed: supervisor read
        {0x01, tlb_access::load, 0x80},        // not accessed
        {0x20, tlb_access::load, 0x80},        // not present
        {0x25, tlb_access::store, 0x01},       // writable but clean: no write permission yet
        {0x2d, tlb_access::store, 0x05},       // writable and dirty
        {0x29, tlb_access::store, 0x80},       // dirty but not writable
        {0x2d, tlb_access::load, 0x05},
        {0x31, tlb_access::fetch, 0x11},       // kernel code
        {0x21, tlb_access::fetch, 0x80},       // not executable
        {0x23, tlb_access::load, 0x03},        // user page: read for both modes
        {0x2f, tlb_access::store, 0x0f},       // user, writable, dirty
        {0x33, tlb_access::fetch, 0x23},       // user code: never supervisor execute
        {0x3f, tlb_access::load, 0x2f},
        {0xfffff2ad, tlb_access::load, 0x05},  // device page: frame and cache bits do not matter
    };
    for (const Case& c : cases)
        EXPECT_EQ(orvek::tlb_miss_perms(c.pte, c.access), c.perms) << std::hex << c.pte << " " << int(c.access);
}

TEST(TlbMissRule, AccessPermittedByMode)
{
    EXPECT_TRUE(orvek::tlb_access_permitted(0x23, tlb_access::load, true));
    EXPECT_FALSE(orvek::tlb_access_permitted(0x21, tlb_access::load, true));    // kernel page
    EXPECT_TRUE(orvek::tlb_access_permitted(0x21, tlb_access::load, false));
    EXPECT_FALSE(orvek::tlb_access_permitted(0x27, tlb_access::store, false));  // clean
    EXPECT_TRUE(orvek::tlb_access_permitted(0x2f, tlb_access::store, false));   // the kernel writes user pages
    EXPECT_FALSE(orvek::tlb_access_permitted(0x33, tlb_access::fetch, false));
    EXPECT_TRUE(orvek::tlb_access_permitted(0x33, tlb_access::fetch, true));
    EXPECT_EQ(orvek::tlb_miss_wimge(0x2ad), 0x0au);  // cache-inhibited, guarded
    EXPECT_EQ(orvek::tlb_miss_wimge(0x52d), 0x14u);  // write-through, coherent
}

}  // namespace

namespace orvek {
extern const tlb_miss_table tlb_miss_perm_table;
}

TEST(TlbMissRule, BoardTableIsTheRule)
{
    for (unsigned i = 0; i < orvek::TLB_MISS_TABLE_SIZE; ++i)
        ASSERT_EQ(orvek::tlb_miss_perm_table.perms[i], orvek::tlb_miss_perms(i % 64, tlb_access(i / 64))) << i;
}
