// Supplementary groups: getgroups and setgroups through user memory, the
// sorted list and its search, and the membership tests.
#include <algorithm>
#include <vector>

#include "ns_support.h"

namespace {

using ns_test::NsTest;

// Input lists start here; the first test reads results back at LIST + 512, clear of its 20 bytes
// of input.
constexpr unsigned long LIST = ns_test::UBASE;

// Each gid takes four bytes. An empty list copies nothing and calls with a count of 0.
long setgroups(const std::vector<uint32_t>& gids)
{
    if (!gids.empty())
        ns_test::put_bytes(LIST, gids.data(), gids.size() * 4);
    return ns_test::call(orvek::sys_setgroups, gids.size(), LIST);
}

std::vector<uint32_t> current_list()
{
    const orvek::group_list* gl = orvek::current_cred()->groups;
    return std::vector<uint32_t>(gl->gids, gl->gids + gl->count);
}

TEST_F(NsTest, SetgroupsStoresASortedListAndGetgroupsReadsIt)
{
    run_user([] {
        // The large value is there to check the sort: as a signed number it would be -2 and come
        // first, but the expected order is 5, 5, 17, 30, 0xfffffffe.
        std::vector<uint32_t> in = {30, 5, 0xfffffffe, 5, 17};
        EXPECT_EQ(setgroups(in), 0);
        std::vector<uint32_t> sorted = in;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(current_list(), sorted) << "sorted as unsigned, duplicates kept";
        for (uint32_t g : in)
            EXPECT_EQ(orvek::groups_search(orvek::current_cred()->groups, g), 1);
        EXPECT_EQ(orvek::groups_search(orvek::current_cred()->groups, 6), 0);
        EXPECT_EQ(orvek::groups_search(nullptr, 6), 0);

        EXPECT_EQ(ns_test::call(orvek::sys_getgroups, 0, 0), 5) << "size 0 only counts";
        // Room for four of the five entries is an error, not a shortened list.
        EXPECT_EQ(ns_test::call(orvek::sys_getgroups, 4, LIST + 512), -EINVAL);
        EXPECT_EQ(ns_test::call(orvek::sys_getgroups, unsigned(-1), LIST + 512), -EINVAL);
        EXPECT_EQ(ns_test::call(orvek::sys_getgroups, 5, LIST + 512), 5);
        for (size_t i = 0; i < sorted.size(); ++i)
            EXPECT_EQ(ns_test::get<uint32_t>(LIST + 512 + 4 * i), sorted[i]);
        // Five gids need 20 bytes, which from this address run across 0xc0000000, so the copy to
        // user memory must fail.
        EXPECT_EQ(ns_test::call(orvek::sys_getgroups, 5, 0xbffffff8), -EFAULT);

        EXPECT_EQ(setgroups({}), 0);
        EXPECT_EQ(orvek::current_cred()->groups->count, 0) << "an empty list";
    });
}

TEST_F(NsTest, SetgroupsSizeLimits)
{
    run_user([] {
        // The largest accepted count is 65536, so this is the first one refused for its size
        // alone.
        EXPECT_EQ(ns_test::call(orvek::sys_setgroups, 65537, LIST), -EINVAL);
        EXPECT_EQ(ns_test::call(orvek::sys_setgroups, unsigned(-1), LIST), -EINVAL);
        // 65536 entries: the array runs past the four mapped pages.
        EXPECT_EQ(ns_test::call(orvek::sys_setgroups, 65536, LIST), -EFAULT) << "accepted size, then the copy";
        // 4096 gids of four bytes are 16384 bytes, exactly the four pages.
        EXPECT_EQ(ns_test::call(orvek::sys_setgroups, 4096, LIST), 0) << "all four pages";
        EXPECT_EQ(orvek::current_cred()->groups->count, 4096);
    });
}

TEST_F(NsTest, SetgroupsRefusals)
{
    run_user([] {
        EXPECT_EQ(setgroups({1, 2}), 0);
        const orvek::group_list* before = orvek::current_cred()->groups;
        // The gid has no mapping in the caller's namespace.
        EXPECT_EQ(setgroups({3, 0xffffffff}), -EINVAL);
        // Comparing the pointer shows that the old list object is still installed: the valid gid 3
        // ahead of the bad one has had no effect.
        EXPECT_EQ(orvek::current_cred()->groups, before) << "the old list stays";

        ns_test::set_creds(5, 5, 5, 5, false);
        EXPECT_EQ(setgroups({5}), -EPERM) << "no CAP_SETGID";

        // In a namespace whose setgroups switch says "deny", even with
        // every capability there.
        ns_test::set_creds(0, 0, 0, 0, true);
        // The new namespace is set up through credentials that aren't installed yet, so both files
        // are written while the task is still outside it; commit_creds then moves the task in.
        orvek::cred* c = orvek::prepare_creds();
        ASSERT_EQ(orvek::create_user_ns(c), 0);
        ns_test::put_str(ns_test::UBASE + 2048, "deny");
        orvek::loff_t pos = 0;
        EXPECT_EQ(orvek::proc_setgroups_write(c->user_ns, ns_test::ustr(ns_test::UBASE + 2048), 4, &pos), 4);
        // This maps gids 0 to 9, so gid 1 is valid in the namespace. The -EPERM below then comes
        // from the "deny" setting and not from an unmapped gid, which would give -EINVAL.
        ns_test::put_str(ns_test::UBASE + 2048, "0 0 10");
        pos = 0;
        EXPECT_EQ(orvek::proc_gid_map_write(c->user_ns, orvek::current_cred(), ns_test::ustr(ns_test::UBASE + 2048), 6,
                                            &pos),
                  6);
        orvek::commit_creds(c);
        EXPECT_EQ(setgroups({1}), -EPERM);
    });
}

TEST_F(NsTest, MembershipTests)
{
    run_user([] {
        // The effective gid 2 and the fsgid 4 differ from each other and from the list, so each
        // result has one possible cause: in_group_p looks at the fsgid, in_egroup_p at the
        // effective gid, and both at the list.
        ns_test::set_creds(1, 2, 3, 4, true);
        EXPECT_EQ(setgroups({10, 20}), 0);
        EXPECT_EQ(orvek::in_group_p(4), 1) << "the fsgid, though not in the list";
        EXPECT_EQ(orvek::in_group_p(2), 0);
        EXPECT_EQ(orvek::in_egroup_p(2), 1) << "the effective gid";
        EXPECT_EQ(orvek::in_egroup_p(4), 0);
        EXPECT_EQ(orvek::in_group_p(20), 1);
        EXPECT_EQ(orvek::in_egroup_p(10), 1);
    });
}

}  // namespace
