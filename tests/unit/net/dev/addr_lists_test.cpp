// Device address lists: reference counts, the global and exclusive forms,
// list-to-list and list-to-driver syncs, and the device's own address.
#include <cerrno>
#include <map>

#include "dev_support.h"
#include "support/own_process.h"

namespace addr_lists_test {

using namespace orvek;
using devtest::global_recorder;
using devtest::registered_nic;
using devtest::rtnl;

namespace {

// Runs short fixed sequences of add, delete and sync calls on a test NIC and compares both the
// results and the list left behind. Most cases build a bare_nic, call the list functions with A or
// B, then read the list through entries, which shows order, type and count together, or through
// first for a single entry's other fields. The driver cases pass the filter callbacks to the sync
// functions; these write to the shared filter and filter_calls and obey refuse_unsync, so a case
// clears what it is going to compare and puts refuse_unsync back to 0. The own-address cases hold
// the rtnl, except where its absence is the point.
const unsigned char A[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x01};
const unsigned char B[6] = {0x01, 0x00, 0x5e, 0x00, 0x00, 0x02};

// The list as (address byte 5, type, refcount) triples in list order.
struct entry {
    // Byte 5 is enough to tell A from B, which differ nowhere else; the all-zero address of a
    // fresh device shows as 0.
    int last_byte;
    // The expected triples below use 1 for the device's own address, 3 for unicast and 4 for
    // multicast.
    int type;
    // Counts the users' references plus those taken by syncs, so one add and one synced lower list
    // give 2.
    int refcount;
    bool operator==(const entry&) const = default;
};
// Walks the list from its head, so comparing two results checks the order of the entries as well
// as their contents.
std::vector<entry> entries(netdev_hw_addr_list* list)
{
    std::vector<entry> out;
    netdev_hw_addr* ha;
    list_for_each_entry(ha, &list->list, list) {
        out.push_back({ha->addr[5], ha->type, ha->refcount});
    }
    return out;
}

// The list must not be empty: list_first_entry does not check, and on an empty list it would turn
// the head itself into a bogus entry. The pointer is to the live entry, so it must not be used
// after a call that may remove it.
netdev_hw_addr* first(netdev_hw_addr_list* list) { return list_first_entry(&list->list, netdev_hw_addr, list); }

// A bare test NIC (allocated, not registered) for list operations.
struct bare_nic {
    // Owned by this object and freed once in the destructor, so a bare_nic must not be copied.
    // Cases may end with entries still on the lists, and free_netdev then runs with them present.
    net_device* dev = test_nic::alloc();
    ~bare_nic() { free_netdev(dev); }
    net_device* operator->() const { return dev; }
};

TEST(dev_addr_lists, a_repeated_multicast_add_counts_and_each_delete_drops_one)
{
    bare_nic nic;
    EXPECT_EQ(dev_mc_add(nic.dev, A), 0);
    EXPECT_EQ(dev_mc_add(nic.dev, A), 0);
    EXPECT_EQ(entries(&nic->mc_list), (std::vector<entry>{{1, 4, 2}}));
    EXPECT_EQ(dev_mc_del(nic.dev, A), 0);
    EXPECT_EQ(entries(&nic->mc_list), (std::vector<entry>{{1, 4, 1}}));
    EXPECT_EQ(nic->mc_list.count, 1);
    EXPECT_EQ(dev_mc_del(nic.dev, A), 0);
    EXPECT_EQ(nic->mc_list.count, 0);
    // The count went 2, 1, 0 and the entry left with its last reference, so a further delete finds
    // nothing.
    EXPECT_EQ(dev_mc_del(nic.dev, A), -ENOENT);
}

// Each row: a sequence of operations on one address and the result of each.
struct op_case {
    const char* what;
    // The functions share one signature, which lets a row mix plain, global and exclusive calls;
    // the int is the result expected of that call.
    std::vector<std::pair<int (*)(net_device*, const unsigned char*), int>> steps;
    int refcount_after;  // 0: no entry left
};

TEST(dev_addr_lists, global_and_exclusive_forms_follow_their_reference_rules)
{
    // A second global add succeeds without counting, so that row ends at 1, while a plain add
    // after an exclusive one takes a reference of its own and ends at 2.
    const op_case cases[] = {
        {"global twice takes one reference",
         {{dev_mc_add_global, 0}, {dev_mc_add_global, 0}}, 1},
        {"global delete removes the global reference, a second finds none",
         {{dev_mc_add_global, 0}, {dev_mc_del_global, 0}, {dev_mc_del_global, -ENOENT}}, 0},
        {"global delete without a global add",
         {{dev_mc_add, 0}, {dev_mc_del_global, -ENOENT}}, 1},
        {"exclusive add of a present address",
         {{dev_uc_add, 0}, {dev_uc_add_excl, -EEXIST}}, 1},
        {"exclusive add of an absent address",
         {{dev_uc_add_excl, 0}}, 1},
        {"exclusive multicast add then plain add",
         {{dev_mc_add_excl, 0}, {dev_mc_add, 0}}, 2},
    };
    for (const op_case& c : cases) {
        SCOPED_TRACE(c.what);
        bare_nic nic;
        for (auto [fn, expected] : c.steps)
            EXPECT_EQ(fn(nic.dev, A), expected);
        // A row stays within one family, so a unicast entry selects the unicast list and anything
        // else falls to multicast. The row that ends empty is a multicast one, so its zero count
        // is read from the list it worked on.
        netdev_hw_addr_list* list = nic->uc_list.count ? &nic->uc_list : &nic->mc_list;
        if (c.refcount_after == 0) {
            EXPECT_EQ(list->count, 0);
        } else {
            // Has to stop the case on failure, because first needs an entry to return.
            ASSERT_EQ(list->count, 1);
            EXPECT_EQ(first(list)->refcount, c.refcount_after);
        }
    }
}

TEST(dev_addr_lists, exclusive_add_sets_the_global_reference)
{
    bare_nic nic;
    ASSERT_EQ(dev_uc_add_excl(nic.dev, A), 0);
    // The reference count cannot show this, since a plain add leaves 1 as well; the flag has to be
    // read from the entry.
    EXPECT_TRUE(first(&nic->uc_list)->global_ref);
}

TEST(dev_addr_lists, the_same_bytes_with_two_types_are_two_entries_and_type_0_deletes_either)
{
    bare_nic nic;
    rtnl lock;
    ASSERT_EQ(dev_addr_add(nic.dev, A, NETDEV_HW_ADDR_T_UNICAST), 0);
    ASSERT_EQ(dev_addr_add(nic.dev, A, NETDEV_HW_ADDR_T_MULTICAST), 0);
    // The first triple is the device's own address, present from allocation. The other two share
    // their bytes and differ in type, so the type is part of what identifies an entry.
    EXPECT_EQ(entries(&nic->dev_addr_list), (std::vector<entry>{{0, 1, 1}, {1, 3, 1}, {1, 4, 1}}));
    // Type 0 matches an entry of either type, but one call removes one entry: the count goes from
    // 3 to 2 here, and a second call is needed to reach 1.
    EXPECT_EQ(dev_addr_del(nic.dev, A, 0), 0);
    EXPECT_EQ(nic->dev_addr_list.count, 2);
    EXPECT_EQ(dev_addr_del(nic.dev, A, 0), 0);
    EXPECT_EQ(entries(&nic->dev_addr_list), (std::vector<entry>{{0, 1, 1}}));
    EXPECT_EQ(dev_addr_del(nic.dev, A, 0), -ENOENT);
}

TEST(dev_addr_lists, an_address_longer_than_32_bytes_is_refused)
{
    bare_nic nic;
    // As long as the addr_len set below, so that reading a full address from it would stay inside
    // the array.
    unsigned char longer[33] = {};
    nic->addr_len = 33;
    EXPECT_EQ(dev_mc_add(nic.dev, longer), -EINVAL);
    EXPECT_EQ(nic->mc_list.count, 0);
    // Put back before the destructor of nic frees the device.
    nic->addr_len = 6;
}

TEST(dev_addr_lists, an_allocation_failure_leaves_the_list_unchanged)
{
    bare_nic nic;
    ASSERT_EQ(dev_mc_add(nic.dev, A), 0);
    {
        // Allocations are refused until the end of this block. B needs a new entry and fails; A is
        // already listed, so its count can still go from 1 to 2.
        devtest::alloc_failures refuse(0);
        EXPECT_EQ(dev_mc_add(nic.dev, B), -ENOMEM);
        EXPECT_EQ(dev_mc_add(nic.dev, A), 0);  // a repeated add allocates nothing
    }
    EXPECT_EQ(entries(&nic->mc_list), (std::vector<entry>{{1, 4, 2}}));
}

TEST(dev_addr_lists, upper_to_lower_sync_follows_deletions_and_is_idempotent)
{
    bare_nic upper, lower;
    ASSERT_EQ(dev_uc_add(upper.dev, A), 0);
    ASSERT_EQ(dev_uc_add(upper.dev, B), 0);
    local_bh_disable();
    EXPECT_EQ(dev_uc_sync(lower.dev, upper.dev), 0);
    local_bh_enable();
    EXPECT_EQ(entries(&lower->uc_list), (std::vector<entry>{{1, 3, 1}, {2, 3, 1}}));
    // One reference from the add and one held on behalf of the lower list make 2; sync_count
    // records the second kind separately.
    EXPECT_EQ(entries(&upper->uc_list), (std::vector<entry>{{1, 3, 2}, {2, 3, 2}}));
    EXPECT_EQ(first(&upper->uc_list)->sync_count, 1);

    local_bh_disable();
    EXPECT_EQ(dev_uc_sync(lower.dev, upper.dev), 0);  // unchanged list: no count moves
    local_bh_enable();
    EXPECT_EQ(entries(&lower->uc_list), (std::vector<entry>{{1, 3, 1}, {2, 3, 1}}));
    EXPECT_EQ(entries(&upper->uc_list), (std::vector<entry>{{1, 3, 2}, {2, 3, 2}}));

    // Leaves A in the upper list with the single reference the sync holds. The next sync sees that
    // no user remains, removes A from the lower list and drops that last reference, so A leaves
    // both lists.
    ASSERT_EQ(dev_uc_del(upper.dev, A), 0);
    local_bh_disable();
    EXPECT_EQ(dev_uc_sync(lower.dev, upper.dev), 0);
    local_bh_enable();
    EXPECT_EQ(entries(&lower->uc_list), (std::vector<entry>{{2, 3, 1}}));
    EXPECT_EQ(entries(&upper->uc_list), (std::vector<entry>{{2, 3, 2}}));

    dev_uc_unsync(lower.dev, upper.dev);
    EXPECT_EQ(lower->uc_list.count, 0);
    // Unsyncing gave back the lower list's reference, and what remains is the one from the
    // original add.
    EXPECT_EQ(entries(&upper->uc_list), (std::vector<entry>{{2, 3, 1}}));
}

TEST(dev_addr_lists, sync_between_different_address_lengths_is_refused)
{
    bare_nic upper, lower;
    ASSERT_EQ(dev_mc_add(upper.dev, A), 0);
    // Differs from the upper device's 6, so the two lists cannot share addresses and the sync
    // fails before anything is counted.
    lower->addr_len = 4;
    EXPECT_EQ(dev_mc_sync(lower.dev, upper.dev), -EINVAL);
    dev_mc_unsync(lower.dev, upper.dev);  // nothing to undo, nothing done
    EXPECT_EQ(first(&upper->mc_list)->sync_count, 0);
    lower->addr_len = 6;
}

TEST(dev_addr_lists, one_upper_list_feeds_several_lower_lists)
{
    bare_nic upper, lower1, lower2;
    ASSERT_EQ(dev_mc_add(upper.dev, A), 0);
    EXPECT_EQ(dev_mc_sync_multiple(lower1.dev, upper.dev), 0);
    EXPECT_EQ(dev_mc_sync_multiple(lower2.dev, upper.dev), 0);
    EXPECT_EQ(first(&upper->mc_list)->sync_count, 2);
    // One user plus two lower lists.
    EXPECT_EQ(first(&upper->mc_list)->refcount, 3);
    // A second pass over an already synced lower list changes nothing.
    EXPECT_EQ(dev_mc_sync_multiple(lower1.dev, upper.dev), 0);
    EXPECT_EQ(first(&upper->mc_list)->refcount, 3);
    // Takes the count from 3 to 2, now equal to sync_count. Syncing lower1 brings it to 1 and
    // syncing lower2 to 0, so the upper entry disappears only after both lower lists have been
    // synced again.
    ASSERT_EQ(dev_mc_del(upper.dev, A), 0);
    EXPECT_EQ(dev_mc_sync_multiple(lower1.dev, upper.dev), 0);
    EXPECT_EQ(lower1->mc_list.count, 0);
    EXPECT_EQ(dev_mc_sync_multiple(lower2.dev, upper.dev), 0);
    EXPECT_EQ(lower2->mc_list.count, 0);
    EXPECT_EQ(upper->mc_list.count, 0);
}

// A driver filter: the counts it was told per address (last byte).
std::map<int, int> filter;
// Holds the calls in the order they were made; cases clear it between passes to see one pass
// alone.
std::vector<std::string> filter_calls;
// A nonzero value is the error both unsync callbacks return. It outlives a case, so whoever sets
// it must reset it.
int refuse_unsync = 0;

int filter_sync(net_device*, const unsigned char* a)
{
    filter[a[5]] = 1;
    filter_calls.push_back("sync " + std::to_string(a[5]));
    return 0;
}
// Logs the call before deciding, so a refused attempt is recorded too, while the address stays in
// filter.
int filter_unsync(net_device*, const unsigned char* a)
{
    filter_calls.push_back("unsync " + std::to_string(a[5]));
    if (refuse_unsync)
        return refuse_unsync;
    filter.erase(a[5]);
    return 0;
}
// The number n replaces the stored one rather than adding to it.
int filter_ref_sync(net_device*, const unsigned char* a, int n)
{
    filter[a[5]] = n;
    filter_calls.push_back("sync " + std::to_string(a[5]) + " x" + std::to_string(n));
    return 0;
}
// In a counted sync n is the number of users left, whereas the final counted unsync passes the
// number being handed back. The address leaves filter when n is 0 and otherwise stays with n as
// its value.
int filter_ref_unsync(net_device*, const unsigned char* a, int n)
{
    filter_calls.push_back("unsync " + std::to_string(a[5]) + " x" + std::to_string(n));
    if (refuse_unsync)
        return refuse_unsync;
    filter[a[5]] = n;
    if (!n)
        filter.erase(a[5]);
    return 0;
}

TEST(dev_addr_lists, driver_sync_adds_new_entries_and_removes_deleted_ones)
{
    bare_nic nic;
    filter.clear();
    filter_calls.clear();
    ASSERT_EQ(dev_mc_add(nic.dev, A), 0);
    ASSERT_EQ(dev_mc_add(nic.dev, B), 0);
    EXPECT_EQ(__hw_addr_sync_dev(&nic->mc_list, nic.dev, filter_sync, filter_unsync), 0);
    EXPECT_EQ(filter_calls, (std::vector<std::string>{"sync 1", "sync 2"}));
    ASSERT_EQ(dev_mc_del(nic.dev, A), 0);
    filter_calls.clear();
    EXPECT_EQ(__hw_addr_sync_dev(&nic->mc_list, nic.dev, filter_sync, filter_unsync), 0);
    // B was offered in the first pass and is still in use, so the driver hears about A alone.
    EXPECT_EQ(filter_calls, (std::vector<std::string>{"unsync 1"}));
    EXPECT_EQ(entries(&nic->mc_list), (std::vector<entry>{{2, 4, 2}}));
    filter_calls.clear();
    __hw_addr_unsync_dev(&nic->mc_list, nic.dev, filter_unsync);
    EXPECT_EQ(filter_calls, (std::vector<std::string>{"unsync 2"}));
    EXPECT_EQ(entries(&nic->mc_list), (std::vector<entry>{{2, 4, 1}}));
}

TEST(dev_addr_lists, a_refused_unsync_keeps_the_entry_and_its_counts)
{
    bare_nic nic;
    filter.clear();
    ASSERT_EQ(dev_mc_add(nic.dev, A), 0);
    ASSERT_EQ(__hw_addr_sync_dev(&nic->mc_list, nic.dev, filter_sync, filter_unsync), 0);
    ASSERT_EQ(dev_mc_del(nic.dev, A), 0);
    refuse_unsync = -EBUSY;
    // Still 0: a refusal to remove an address is not passed on to the caller of the sync.
    EXPECT_EQ(__hw_addr_sync_dev(&nic->mc_list, nic.dev, filter_sync, filter_unsync), 0);
    EXPECT_EQ(entries(&nic->mc_list), (std::vector<entry>{{1, 4, 1}}));
    // The reference and the sync mark both survive the refusal, which is what lets the next sync
    // try the removal again.
    EXPECT_EQ(first(&nic->mc_list)->sync_count, 1);
    refuse_unsync = 0;
    EXPECT_EQ(__hw_addr_sync_dev(&nic->mc_list, nic.dev, filter_sync, filter_unsync), 0);
    EXPECT_EQ(nic->mc_list.count, 0);
    EXPECT_TRUE(filter.empty());
}

TEST(dev_addr_lists, counted_driver_sync_reports_the_number_of_users)
{
    bare_nic nic;
    filter.clear();
    filter_calls.clear();
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(dev_mc_add(nic.dev, A), 0);
    EXPECT_EQ(__hw_addr_ref_sync_dev(&nic->mc_list, nic.dev, filter_ref_sync, filter_ref_unsync), 0);
    EXPECT_EQ(filter[1], 3);
    // Three users and the three references the sync holds for them. Two deletes leave 4, of which
    // 3 belong to the sync, so one user remains: the driver is told 1 and the count settles at 1 +
    // 1 = 2.
    EXPECT_EQ(first(&nic->mc_list)->refcount, 6);
    ASSERT_EQ(dev_mc_del(nic.dev, A), 0);
    ASSERT_EQ(dev_mc_del(nic.dev, A), 0);
    EXPECT_EQ(__hw_addr_ref_sync_dev(&nic->mc_list, nic.dev, filter_ref_sync, filter_ref_unsync), 0);
    EXPECT_EQ(filter_calls.back(), "unsync 1 x1");
    EXPECT_EQ(first(&nic->mc_list)->refcount, 2);
    ASSERT_EQ(dev_mc_del(nic.dev, A), 0);
    EXPECT_EQ(__hw_addr_ref_sync_dev(&nic->mc_list, nic.dev, filter_ref_sync, filter_ref_unsync), 0);
    EXPECT_EQ(filter_calls.back(), "unsync 1 x0");
    EXPECT_EQ(nic->mc_list.count, 0);
    EXPECT_TRUE(filter.empty());
}

TEST(dev_addr_lists, counted_driver_unsync_hands_back_every_user)
{
    bare_nic nic;
    filter.clear();
    filter_calls.clear();
    ASSERT_EQ(dev_mc_add(nic.dev, A), 0);
    ASSERT_EQ(dev_mc_add(nic.dev, A), 0);
    ASSERT_EQ(__hw_addr_ref_sync_dev(&nic->mc_list, nic.dev, filter_ref_sync, filter_ref_unsync), 0);
    __hw_addr_ref_unsync_dev(&nic->mc_list, nic.dev, filter_ref_unsync);
    EXPECT_EQ(filter_calls.back(), "unsync 1 x2");
    EXPECT_EQ(entries(&nic->mc_list), (std::vector<entry>{{1, 4, 2}}));
    EXPECT_EQ(first(&nic->mc_list)->sync_count, 0);
}

TEST(dev_addr_lists, the_current_address_cannot_be_deleted_while_it_has_one_reference)
{
    global_recorder rec;
    registered_nic nic;
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 7};
    // Declared last, so the lock is released before the NIC and the recorder are destroyed.
    rtnl lock;
    dev_addr_mod(nic.dev, 0, mac, 6);
    // Discards what was recorded so far, so that the later comparisons see the events of the add
    // and the deletes alone.
    rec.take();
    EXPECT_EQ(dev_addr_del(nic.dev, mac, NETDEV_HW_ADDR_T_LAN), -ENOENT);
    EXPECT_EQ(dev_addr_add(nic.dev, mac, NETDEV_HW_ADDR_T_LAN), 0);
    // The refused delete before the add is covered as well: had it sent an event, it would appear
    // here.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_PRE_CHANGEADDR tnic0", "NETDEV_CHANGEADDR tnic0"}));
    // Allowed now because the add raised the count to 2, and the own address keeps its first
    // reference.
    EXPECT_EQ(dev_addr_del(nic.dev, mac, NETDEV_HW_ADDR_T_LAN), 0);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_CHANGEADDR tnic0"}));
    EXPECT_EQ(std::memcmp(nic->dev_addr, mac, 6), 0);
}

TEST(dev_addr_lists, a_refused_pre_change_keeps_the_own_list)
{
    global_recorder rec;
    registered_nic nic;
    rec.refusals.push_back({NETDEV_PRE_CHANGEADDR, "", -EADDRNOTAVAIL});
    rtnl lock;
    EXPECT_EQ(dev_addr_add(nic.dev, A, NETDEV_HW_ADDR_T_SAN), -EADDRNOTAVAIL);
    // The refusal comes before the list is touched, so the device's own entry is still alone.
    EXPECT_EQ(nic->dev_addr_list.count, 1);
}

TEST(dev_addr_lists, a_direct_write_of_the_address_is_reported_at_the_next_change)
{
    libtest::log_capture log;
    bare_nic nic;
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0, 9};
    nic->dev_addr[0] = 0x42;  // a driver bypassing dev_addr_mod
    dev_addr_mod(nic.dev, 0, mac, 6);
    // The report sets the bytes found in dev_addr, with the direct write in them, against the copy
    // kept by the last proper change.
    EXPECT_NE(log.text().find("Current addr:  42 00 00"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Expected addr: 00 00 00"), std::string::npos);
    EXPECT_NE(log.text().find("Incorrect netdev->dev_addr"), std::string::npos);
    log.clear();
    dev_addr_mod(nic.dev, 0, mac, 6);  // in step again: nothing to report
    EXPECT_EQ(log.text().find("Current addr"), std::string::npos);
}

TEST(dev_addr_lists, changing_the_current_address_onto_another_entry_keeps_both_lists_sound)
{
    bare_nic nic;
    const unsigned char other[6] = {0x02, 0, 0, 0, 0, 1};
    const unsigned char next[6] = {0x02, 0, 0, 0, 0, 2};
    rtnl lock;
    ASSERT_EQ(dev_addr_add(nic.dev, other, NETDEV_HW_ADDR_T_LAN), 0);
    {
        libtest::log_capture log;
        dev_addr_mod(nic.dev, 0, other, 6);  // collides with the second entry
        EXPECT_NE(log.text().find("WARNING"), std::string::npos) << log.text();
    }
    EXPECT_EQ(std::memcmp(nic->dev_addr, other, 6), 0);
    EXPECT_EQ(nic->dev_addr_list.count, 2);
    // The entry left out of the tree moves on without touching the tree,
    // and the other entry is still found and deleted.
    dev_addr_mod(nic.dev, 0, next, 6);
    // The current address has to move away first: while it equals other and has one reference,
    // deleting other would be refused.
    EXPECT_EQ(std::memcmp(nic->dev_addr, next, 6), 0);
    EXPECT_EQ(dev_addr_del(nic.dev, other, NETDEV_HW_ADDR_T_LAN), 0);
    EXPECT_EQ(entries(&nic->dev_addr_list), (std::vector<entry>{{2, 1, 1}}));
}

}  // namespace

namespace {

// Each site reports once in a boot: the case has a process of its own.
TEST(dev_addr_lists, an_own_address_change_without_the_rtnl_is_reported_once_per_site)
{
    // A report made by an earlier case in the same process would already have used up its site,
    // and the searches below would find too little.
    if (test_support::ran_in_own_process())
        return;
    libtest::log_capture log;
    bare_nic nic;
    const unsigned char a[6] = {0x02, 0, 0, 0, 0, 0x21};
    ASSERT_FALSE(rtnl_is_locked());
    // The call succeeds all the same: a missing lock is reported, not refused.
    EXPECT_EQ(dev_addr_add(nic.dev, a, NETDEV_HW_ADDR_T_SAN), 0);
    EXPECT_EQ(dev_addr_del(nic.dev, a, NETDEV_HW_ADDR_T_SAN), 0);
    EXPECT_EQ(dev_addr_add(nic.dev, a, NETDEV_HW_ADDR_T_SAN), 0);
    const std::string& text = log.text();
    // Stops at the parenthesis so that one string matches reports from different places in that
    // source.
    const std::string line = "RTNL: assertion failed at net/core/dev_addr_lists (";
    size_t first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    // Starting one past the previous match finds the next occurrence, so exactly two reports are
    // established: one for the add and one for the delete.
    size_t second = text.find(line, first + 1);
    ASSERT_NE(second, std::string::npos);  // the delete's own site
    EXPECT_EQ(text.find(line, second + 1), std::string::npos);  // the second add is not reported again
}

}  // namespace

}  // namespace addr_lists_test
