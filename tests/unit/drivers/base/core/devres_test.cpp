// Managed resources: release order, groups opened, closed, removed and
// released (the nested cases and random operations against a list model),
// actions, and the managed allocations.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

#include <random>
#include <string>
#include <vector>

#include "lib/test_support.h"

namespace devres_test {
namespace {

// Ids in the order record_release ran. The list grows across several releases within a test, so a
// check either compares the whole history or clears it first.
std::vector<int> released;

// Receives the record's payload, here the int that add_res stored. The function's address is also
// the key by which devres_get and devres_destroy pick these records.
void record_release(orvek::device*, void* res) { released.push_back(*static_cast<int*>(res)); }

// Puts one record holding the id on the device's list. It returns void because ASSERT_NE leaves
// the function with a bare return.
void add_res(orvek::device* dev, int id)
{
    auto* p = static_cast<int*>(orvek::__devres_alloc_node(record_release, sizeof(int), orvek::GFP_KERNEL, -1, "rec"));
    ASSERT_NE(p, nullptr);
    *p = id;
    orvek::devres_add(dev, p);
}

class Devres : public ::testing::Test {
protected:
    void SetUp() override
    {
        released.clear();
        libtest::init_device(&dev, "devres");
    }
    // The records hang on a device that is a member of the fixture, so they must go before it
    // does. A test that already emptied the list loses nothing, as releasing an empty one just
    // returns 0.
    void TearDown() override { orvek::devres_release_all(&dev); }
    orvek::device dev{};
};

TEST_F(Devres, ReleasedNewestFirst)
{
    add_res(&dev, 1);
    add_res(&dev, 2);
    add_res(&dev, 3);
    EXPECT_EQ(orvek::devres_release_all(&dev), 3);
    EXPECT_EQ(released, (std::vector<int>{3, 2, 1}));
    // An empty list is no error: the count is 0, unlike the device below, whose list was never
    // initialised.
    EXPECT_EQ(orvek::devres_release_all(&dev), 0);
    orvek::device raw{};
    EXPECT_EQ(orvek::devres_release_all(&raw), -ENODEV) << "a list that was never set up";
}

TEST_F(Devres, NestedGroups)
{
    // Both passes build the same list: G1 opens, 1, G2 opens, 2, G2 closes, 3. The first releases
    // the outer group, the second the inner one. Each ends with the list empty, so the next starts
    // afresh.
    for (int which = 0; which < 2; ++which) {
        released.clear();
        void* g1 = orvek::devres_open_group(&dev, nullptr, orvek::GFP_KERNEL);
        add_res(&dev, 1);
        void* g2 = orvek::devres_open_group(&dev, nullptr, orvek::GFP_KERNEL);
        add_res(&dev, 2);
        orvek::devres_close_group(&dev, g2);
        add_res(&dev, 3);
        if (which == 0) {
            // The return value counts records only. The three markers of the two groups are
            // removed too but don't add to the 3.
            EXPECT_EQ(orvek::devres_release_group(&dev, g1), 3);
            EXPECT_EQ(released, (std::vector<int>{3, 2, 1})) << "G1 is open: everything after it goes";
            EXPECT_EQ(orvek::devres_release_all(&dev), 0) << "both groups went with it";
        } else {
            // G2 has a closing marker, so the range stops there and 3, added after it, stays along
            // with 1.
            EXPECT_EQ(orvek::devres_release_group(&dev, g2), 1);
            EXPECT_EQ(released, (std::vector<int>{2}));
            EXPECT_EQ(orvek::devres_release_all(&dev), 2);
            // The history was not cleared, so 2 from the group release comes first, then 3 and 1,
            // newest first.
            EXPECT_EQ(released, (std::vector<int>{2, 3, 1}));
        }
    }
}

TEST_F(Devres, CloseWithoutIdClosesTheNewestOpenGroup)
{
    void* outer = orvek::devres_open_group(&dev, nullptr, orvek::GFP_KERNEL);
    int token;
    // Only the address of token serves as the id; its value is never set or read.
    void* inner = orvek::devres_open_group(&dev, &token, orvek::GFP_KERNEL);
    EXPECT_EQ(inner, &token) << "the caller's id";
    orvek::devres_close_group(&dev, nullptr);
    add_res(&dev, 9);
    // The null id closed inner and left outer open, so 9 lies outside inner's range and nothing is
    // released.
    EXPECT_EQ(orvek::devres_release_group(&dev, inner), 0) << "closed before 9 was added";
    // Removing a group drops its markers and leaves the records between them alone, which the next
    // release shows by still finding 9.
    orvek::devres_remove_group(&dev, outer);
    EXPECT_EQ(orvek::devres_release_all(&dev), 1) << "9 stays as an ordinary record";
    EXPECT_EQ(released, (std::vector<int>{9}));
}

// Random group operations against a model: the list as a sequence of
// records and markers.
TEST_F(Devres, RandomGroupOperationsMatchAListModel)
{
    struct item {
        // The extra 1 keeps group 0 apart from record 0: group 0 is stored as -1, group 2 as -3,
        // and -(-3) - 1 gives 2 back.
        int res;  // >= 0: a record; else a marker of group -res-1 (open or close)
        bool close;
    };
    // The fixed seed gives the same operations on each run, so the step number in a failure
    // message can be reproduced.
    std::mt19937 rng(7);
    int next_res = 0;
    std::vector<item> model;
    // Entries are never erased, so a group number stays a valid index after its group has gone;
    // state 2 then keeps it from being picked again.
    std::vector<void*> ids;      // per group number
    std::vector<int> gstate;     // 0 open, 1 closed, 2 gone
    // Returns the index in the model, or -1 when there is no such marker. Callers use the result
    // unchecked, so they look for an opening marker only of a live group and a closing one only in
    // state 1.
    auto find_marker = [&](int g, bool close) {
        for (size_t i = 0; i < model.size(); ++i)
            if (model[i].res < 0 && -model[i].res - 1 == g && model[i].close == close)
                return int(i);
        return -1;
    };
    for (int step = 0; step < 600; ++step) {
        // Values 0 and 1 both add a record, so a third of the steps fill the list and each other
        // operation gets a sixth.
        int op = int(rng() % 6);
        std::vector<int> live;
        for (size_t g = 0; g < gstate.size(); ++g)
            if (gstate[g] != 2)
                live.push_back(int(g));
        if (op <= 1) {
            add_res(&dev, next_res);
            model.push_back({next_res++, false});
        } else if (op == 2) {
            void* id = orvek::devres_open_group(&dev, nullptr, orvek::GFP_KERNEL);
            ASSERT_NE(id, nullptr);
            ids.push_back(id);
            gstate.push_back(0);
            // The id was pushed just above, so the size is the group number plus one: the first
            // group gives -1, which decodes to group 0.
            model.push_back({-int(ids.size()), false});
        } else if (op == 3) {
            std::vector<int> open;
            for (int g : live)
                if (gstate[g] == 0)
                    open.push_back(g);
            if (open.empty())
                continue;
            // Any open group may be closed, not just the newest, so ranges can overlap without
            // nesting, as in G0 opens, G1 opens, G0 closes, G1 closes.
            int g = open[rng() % open.size()];
            orvek::devres_close_group(&dev, ids[g]);
            gstate[g] = 1;
            model.push_back({-g - 1, true});
        } else if (op == 4) {
            if (live.empty())
                continue;
            int g = live[rng() % live.size()];
            orvek::devres_remove_group(&dev, ids[g]);
            model.erase(model.begin() + find_marker(g, false));
            // The closing marker is looked up only now because erasing the opening one moved every
            // later index down by one.
            if (gstate[g] == 1)
                model.erase(model.begin() + find_marker(g, true));
            gstate[g] = 2;
        } else {
            if (live.empty())
                continue;
            int g = live[rng() % live.size()];
            size_t first = size_t(find_marker(g, false));
            // One past the last item of the range. A group still open has no closing marker and
            // reaches to the end of the list.
            size_t end = gstate[g] == 1 ? size_t(find_marker(g, true)) + 1 : model.size();
            // Records in the range go newest first; groups wholly inside
            // go with them, others keep their markers.
            std::vector<int> want;
            std::vector<item> rest(model.begin(), model.begin() + long(first));
            std::vector<bool> open_seen(gstate.size()), close_seen(gstate.size());
            // The first pass collects the records and notes which markers lie in the range. It
            // must finish before the second, since a group's closing marker may come well after
            // its opening one.
            for (size_t i = first; i < end; ++i) {
                if (model[i].res >= 0)
                    want.insert(want.begin(), model[i].res);
                else if (model[i].close)
                    close_seen[size_t(-model[i].res - 1)] = true;
                else
                    open_seen[size_t(-model[i].res - 1)] = true;
            }
            for (size_t i = first; i < end; ++i) {
                if (model[i].res >= 0)
                    continue;
                size_t grp = size_t(-model[i].res - 1);
                // With G0 opens, G1 opens, G0 closes, G1 closes, releasing G0 sees only G1's
                // opening marker, so G1 stays. Were G1 never closed, its opening marker alone
                // would make it go. Setting state 2 at the opening marker doesn't change the
                // answer for the closing one, as close_seen already holds.
                bool inside = open_seen[grp] && (close_seen[grp] || gstate[grp] == 0);
                if (inside)
                    gstate[grp] = 2;
                else
                    rest.push_back(model[i]);
            }
            rest.insert(rest.end(), model.begin() + long(end), model.end());
            model = rest;
            released.clear();
            EXPECT_EQ(orvek::devres_release_group(&dev, ids[g]), int(want.size())) << "step " << step;
            // A fatal check, because once the list and the model differ every later step would
            // fail as well.
            ASSERT_EQ(released, want) << "step " << step;
        }
    }
    std::vector<int> want;
    // The random steps usually end with records left over; they must come out newest first
    // whatever groups are still open around them.
    for (const item& it : model)
        if (it.res >= 0)
            want.insert(want.begin(), it.res);
    released.clear();
    EXPECT_EQ(orvek::devres_release_all(&dev), int(want.size()));
    EXPECT_EQ(released, want);
}

std::vector<int> actions;
// The data pointer is a small integer in disguise and is never dereferenced.
void act(void* data) { actions.push_back(int(reinterpret_cast<long>(data))); }

TEST_F(Devres, Actions)
{
    // The fixture clears only the released list, so this one is reset here.
    actions.clear();
    ASSERT_EQ(devm_add_action(&dev, act, reinterpret_cast<void*>(1)), 0);
    ASSERT_EQ(devm_add_action(&dev, act, reinterpret_cast<void*>(2)), 0);
    ASSERT_EQ(devm_add_action(&dev, act, reinterpret_cast<void*>(3)), 0);
    // All three actions share one function, so the data value decides which is meant. Removing
    // drops an action without running it, while releasing runs it at once and drops it.
    orvek::devm_remove_action(&dev, act, reinterpret_cast<void*>(2));
    orvek::devm_release_action(&dev, act, reinterpret_cast<void*>(3));
    EXPECT_EQ(actions, (std::vector<int>{3}));
    libtest::log_capture log;
    orvek::devm_remove_action(&dev, act, reinterpret_cast<void*>(7));  // never added: a warning
    EXPECT_FALSE(log.text().empty());
    orvek::devres_release_all(&dev);
    // Only 1 was left: 2 had been removed and 3 had already run, so neither appears now.
    EXPECT_EQ(actions, (std::vector<int>{3, 1}));
}

TEST_F(Devres, ManagedMemory)
{
    // A request for zero bytes gives this fixed non-null value, which devm_kfree must accept back.
    EXPECT_EQ(orvek::devm_kmalloc(&dev, 0, orvek::GFP_KERNEL), reinterpret_cast<void*>(16));
    orvek::devm_kfree(&dev, reinterpret_cast<void*>(16));
    const char* c = orvek::devm_kstrdup_const(&dev, "constant", orvek::GFP_KERNEL);
    orvek::devm_kfree(&dev, c);  // a constant from the image, or a managed copy of it on the host
    auto* small = static_cast<char*>(orvek::devm_kzalloc(&dev, 40, orvek::GFP_KERNEL));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(small[39], 0);
    strcpy(small, "contents");
    EXPECT_EQ(orvek::devm_krealloc(&dev, small, 20, orvek::GFP_KERNEL), small) << "smaller: in place";
    // Growing past the old block moves the contents. From here on small is only a stale address,
    // used for comparison and as a key that must no longer be found.
    auto* big = static_cast<char*>(orvek::devm_krealloc(&dev, small, 3000, orvek::GFP_KERNEL));
    ASSERT_NE(big, nullptr);
    EXPECT_NE(big, small);
    EXPECT_STREQ(big, "contents");
    libtest::log_capture log;
    orvek::devm_kfree(&dev, small);  // no longer managed: a warning
    EXPECT_FALSE(log.text().empty());
    char* s = orvek::devm_kasprintf(&dev, orvek::GFP_KERNEL, "%s-%d", "line", 4);
    EXPECT_STREQ(s, "line-4");
    orvek::devm_kfree(&dev, s);
    unsigned long pages = orvek::devm_get_free_pages(&dev, orvek::GFP_KERNEL, 1);
    EXPECT_NE(pages, 0ul);
    // The address alone is passed, without the order given at allocation.
    orvek::devm_free_pages(&dev, pages);
    // No record has a null release function, so nothing matches, although big is still managed and
    // is left for TearDown.
    void* existing = orvek::devres_find(&dev, nullptr, nullptr, nullptr);
    EXPECT_EQ(existing, nullptr);
}

// Accepts any record, so the release function alone decides which one is found.
int always(orvek::device*, void*, void*) { return 1; }

TEST_F(Devres, GetReturnsThePresentRecord)
{
    add_res(&dev, 5);
    auto* fresh = static_cast<int*>(orvek::__devres_alloc_node(record_release, sizeof(int), orvek::GFP_KERNEL, -1, "rec"));
    *fresh = 6;
    // fresh was allocated but never added. As a matching record exists, that one is returned and
    // fresh must not be touched again.
    auto* got = static_cast<int*>(orvek::devres_get(&dev, fresh, always, nullptr));
    EXPECT_EQ(*got, 5) << "the new record is freed (ASan checks)";
    // Destroying frees the record without calling its release function, hence the empty list at
    // the end. The second call finds nothing, so fresh never got onto the device.
    EXPECT_EQ(orvek::devres_destroy(&dev, record_release, always, nullptr), 0);
    EXPECT_EQ(orvek::devres_destroy(&dev, record_release, always, nullptr), -ENOENT);
    EXPECT_TRUE(released.empty());
}

}  // namespace
}  // namespace devres_test
