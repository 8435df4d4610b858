// The NFS status translation table and the copy-operation slots.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/nfs_ssc.h>

namespace {

using namespace orvek;

// Checks that nfs_stat_to_errno turns each listed status into zero or a negative errno, then takes
// the two slots of nfs_ssc_client_tbl through registering, replacing and releasing. The table is
// shared state, so the slot test expects both slots empty at the start and leaves them empty at
// the end.
TEST(NfsStatus, Table)
{
    // A plain change of sign would not pass: 63 gives -36 and 10006 gives -121. The closing rows
    // 3, -1, 10009 and 72 all expect -5, the result of status 5.
    const struct {
        int stat, result;
    } cases[] = {
        {0, 0},        {1, -1},       {2, -2},       {5, -5},       {6, -6},       {13, -13},     {17, -17},
        {18, -18},     {19, -19},     {20, -20},     {21, -21},     {22, -22},     {27, -27},     {28, -28},
        {30, -30},     {31, -31},     {63, -36},     {66, -39},     {69, -122},    {70, -116},    {71, -66},
        {10001, -521}, {10002, -522}, {10003, -523}, {10004, -524}, {10005, -525}, {10006, -121}, {10007, -527},
        {10008, -528}, {3, -5},       {-1, -5},      {10009, -5},   {72, -5},
    };
    for (const auto& c : cases)
        EXPECT_EQ(nfs_stat_to_errno(c.stat), c.result) << c.stat;
}

TEST(NfsSsc, SlotsTakeAndReleaseTheirOwnTable)
{
    // Made-up addresses serve as distinct identities; the test only compares them.
    auto* a = reinterpret_cast<const nfs4_ssc_client_ops*>(0x1000);
    auto* b = reinterpret_cast<const nfs4_ssc_client_ops*>(0x2000);
    auto* c = reinterpret_cast<const nfs_ssc_client_ops*>(0x3000);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, nullptr);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, nullptr);
    nfs42_ssc_register(a);
    nfs42_ssc_register(b);  // replaces
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, b);
    nfs42_ssc_unregister(a);  // not the registered one: unchanged
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, b);
    nfs_ssc_register(c);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, c);
    nfs_ssc_unregister(reinterpret_cast<const nfs_ssc_client_ops*>(0x4000));
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, c);
    nfs42_ssc_unregister(b);
    nfs_ssc_unregister(c);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs4_ops, nullptr);
    EXPECT_EQ(nfs_ssc_client_tbl.ssc_nfs_ops, nullptr);
}

}  // namespace
