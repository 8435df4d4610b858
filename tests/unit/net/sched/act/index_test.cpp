// The per-namespace index of actions: number reservation with its
// placeholder, creation, publication, lookup and every release path, and a
// random sequence of creations, bindings, unbindings, deletions and failing
// requests checked against a model of the reference and bind counts.
#include <map>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "act_test_kind.h"
#include "support/console_capture.h"

#include <orvek/rcupdate.h>
#include <orvek/slab.h>

namespace acttest {
namespace {

// Calls the index functions directly on the plain test kind and checks what each step does to
// reference, bind and module counts. A creation runs in three steps, which make wraps:
// tcf_idr_check_alloc reserves a number, tcf_idr_create_from_flags builds the action for it, and
// tcf_idr_insert_many puts it in the place of the reservation. The fixture notes the module count
// before a test, and afterwards releases what is left and expects an empty index and the old
// count. The unsafe release refuses bound actions, so a test must give back its own bindings. The
// last test mixes these steps at random against a map of expected counts.
class ActIndex : public ::testing::Test {
protected:
    kind& k = kind::plain();
    tc_action_net* tn = nullptr;
    int refs_before = 0;
    void SetUp() override
    {
        ASSERT_EQ(register_kinds(), 0);
        tn = k.tn();
        refs_before = k.module_refs();
        // A leftover action would also shift the lowest free numbers that some tests expect.
        ASSERT_EQ(index_size(k), 0);
    }
    void TearDown() override
    {
        // Whatever unbound actions a test left are flushed.
        mutex_lock(&tn->idrinfo->lock);
        unsigned long id = 0, tmp;
        void* p;
        idr_for_each_entry_ul(&tn->idrinfo->action_idr, p, tmp, id)
        {
            // A placeholder is no action and must not be cast to one. The unsafe release leaves
            // the kind's module reference to its caller, so a result of 1, meaning the action
            // went, is paired with module_put; tcf_idr_release drops that reference itself.
            if (!tcf_idr_is_placeholder(p) && tcf_idr_release_unsafe(static_cast<tc_action*>(p)) == 1)
                module_put(k.ops.owner);
        }
        mutex_unlock(&tn->idrinfo->lock);
        // Waits for RCU callbacks already queued, so that none of them runs into the next test.
        rcu_barrier();
        EXPECT_EQ(index_size(k), 0);
        EXPECT_EQ(k.module_refs(), refs_before);
    }
    // A published standalone action at number index (0: the next free).
    tc_action* make(u32 index = 0, u32 flags = 0, int bind = 0)
    {
        tc_action* a = nullptr;
        // Returns 0 when the number was free and is now reserved, and writes the chosen number
        // back when index was 0, so the creation must use the updated variable. EXPECT is used
        // because ASSERT cannot return from a function with a result.
        EXPECT_EQ(tcf_idr_check_alloc(tn, &index, &a, bind), 0);
        EXPECT_EQ(tcf_idr_create_from_flags(tn, index, nullptr, &a, &k.ops, bind, flags), 0);
        tc_action* list[TCA_ACT_MAX_PRIO] = {a};
        tcf_idr_insert_many(list);
        return a;
    }
    // Takes no reference, so looking does not disturb the counts under test. A free number gives
    // null, a reserved one the placeholder.
    tc_action* at(u32 index) { return static_cast<tc_action*>(idr_find(&tn->idrinfo->action_idr, index)); }
};

TEST_F(ActIndex, NumberZeroTakesTheLowestFreeNumbers)
{
    tc_action* a = make();
    tc_action* b = make();
    EXPECT_EQ(a->index, 1u);
    EXPECT_EQ(b->index, 2u);
    EXPECT_EQ(refcount_read(&a->refcnt), 1u);
    EXPECT_EQ(atomic_read(&a->bindcnt), 0);
    // Holds as long as jiffies does not move between the creation and this line.
    EXPECT_EQ(a->tm.install, u64(jiffies));
    EXPECT_EQ(a->tm.firstuse, 0u);
    EXPECT_EQ(a->hw_stats, TCA_ACT_HW_STATS_ANY);
    EXPECT_EQ(k.module_refs(), refs_before + 2);
}

TEST_F(ActIndex, AReservedNumberIsBusyUntilPublishedOrGivenUp)
{
    u32 seven = 7;
    tc_action* a = nullptr;
    ASSERT_EQ(tcf_idr_check_alloc(tn, &seven, &a, 0), 0);
    EXPECT_EQ(a, nullptr);
    EXPECT_TRUE(tcf_idr_is_placeholder(idr_find(&tn->idrinfo->action_idr, 7)));
    // A second request for 7, and a search, see the reservation only.
    u32 again = 7;
    tc_action* b = nullptr;
    // The three answers differ: 0 reserves a free number, 1 returns an existing action, and
    // -EAGAIN says that another request holds the reservation.
    EXPECT_EQ(tcf_idr_check_alloc(tn, &again, &b, 0), -EAGAIN);
    EXPECT_EQ(tcf_idr_search(tn, &b, 7), 0);
    // Number 0 passes over it.
    u32 next = 0;
    ASSERT_EQ(tcf_idr_check_alloc(tn, &next, &b, 0), 0);
    EXPECT_EQ(next, 1u);
    // Both reservations must be given up here, since the teardown skips placeholders.
    tcf_idr_cleanup(tn, next);
    tcf_idr_cleanup(tn, 7);
    EXPECT_EQ(index_size(k), 0);
}

TEST_F(ActIndex, AnExistingNumberIsReturnedWithAReferenceAndABinding)
{
    tc_action* a = make(5);
    u32 five = 5;
    tc_action* found = nullptr;
    // The last argument asks for a binding too, so one call moves the counts from 1 and 0 to 2 and
    // 1.
    ASSERT_EQ(tcf_idr_check_alloc(tn, &five, &found, 1), 1);
    EXPECT_EQ(found, a);
    EXPECT_EQ(refcount_read(&a->refcnt), 2u);
    EXPECT_EQ(atomic_read(&a->bindcnt), 1);
    // Unbinding gives both back; the index keeps its own reference.
    EXPECT_EQ(tcf_idr_release(a, true), 0);
    EXPECT_EQ(refcount_read(&a->refcnt), 1u);
    EXPECT_EQ(atomic_read(&a->bindcnt), 0);
    ASSERT_EQ(tcf_idr_search(tn, &found, 5), 1);
    EXPECT_EQ(refcount_read(&a->refcnt), 2u);
    // A search takes a reference but no binding, so its release passes false; passing true would
    // also lower the bind count.
    EXPECT_EQ(tcf_idr_release(found, false), 0);
    EXPECT_EQ(tcf_idr_search(tn, &found, 6), 0);
}

TEST_F(ActIndex, ABoundActionCannotBeReleasedUnsafely)
{
    // An action created for a filter starts with one reference and one binding, both the filter's.
    // The index has no reference of its own here, which is why the single unbinding below deletes
    // it.
    tc_action* a = make(3, 0, 1);
    mutex_lock(&tn->idrinfo->lock);
    EXPECT_EQ(tcf_idr_release_unsafe(a), -EPERM);
    mutex_unlock(&tn->idrinfo->lock);
    EXPECT_EQ(refcount_read(&a->refcnt), 1u);
    EXPECT_EQ(at(3), a);
    // The last filter letting go deletes it.
    int refs = k.module_refs();
    EXPECT_EQ(tcf_idr_release(a, true), 1);
    EXPECT_EQ(at(3), nullptr);
    EXPECT_EQ(k.module_refs(), refs - 1);
}

TEST_F(ActIndex, CleaningUpANumberThatHoldsAnActionWarns)
{
    tc_action* a = make(4);
    test_support::console_capture cap;
    tcf_idr_cleanup(tn, 4);
    EXPECT_EQ(cap.warnings(), 1u);
    // The action is out of the index; its memory goes with its last
    // reference.
    EXPECT_EQ(at(4), nullptr);
    // The teardown can no longer find this action through the index, so its reference and the
    // module's are given back here.
    tc_action* list[TCA_ACT_MAX_PRIO] = {a};
    tcf_action_put_many(list);
}

TEST_F(ActIndex, StatisticsGoToPerCpuRecordsUnlessTheRequestAsksOtherwise)
{
    struct row {
        u32 flags;
        bool percpu;
    } rows[] = {{0, true}, {TCA_ACT_FLAGS_NO_PERCPU_STATS, false}};
    for (const row& r : rows) {
        tc_action* a = make(0, r.flags);
        // Adds 100 bytes, 2 packets and 1 drop. With the last argument true the numbers enter the
        // hardware counters as well as the totals, so both are read below.
        tcf_action_update_stats(a, 100, 2, 1, true);
        if (r.percpu) {
            ASSERT_NE(a->cpu_bstats, nullptr);
            EXPECT_EQ(a->cpu_bstats->bytes, 100u);
            EXPECT_EQ(a->cpu_bstats_hw->packets, 2u);
            EXPECT_EQ(a->cpu_qstats->drops, 1u);
            EXPECT_EQ(a->bstats.bytes, 0u);
        } else {
            EXPECT_EQ(a->cpu_bstats, nullptr);
            EXPECT_EQ(a->bstats.bytes, 100u);
            EXPECT_EQ(a->bstats_hw.packets, 2u);
            EXPECT_EQ(a->qstats.drops, 1u);
        }
        EXPECT_EQ(a->flags, r.flags);
    }
}

TEST_F(ActIndex, DestroyingAListWithABoundSecondEntryReleasesEveryRequestReference)
{
    tc_action* first = make(1);
    tc_action* bound = make(2, 0, 1);
    tc_action* third = make(3);
    // A request found all three (one reference each).
    tc_action *f1, *f2, *f3;
    // The pointers hold no value until a search succeeds, so a failure must end the test here.
    ASSERT_EQ(tcf_idr_search(tn, &f1, 1), 1);
    ASSERT_EQ(tcf_idr_search(tn, &f2, 2), 1);
    ASSERT_EQ(tcf_idr_search(tn, &f3, 3), 1);
    tc_action* list[TCA_ACT_MAX_PRIO] = {f1, f2, f3};
    EXPECT_EQ(tcf_action_destroy(list, 0), -EPERM);
    for (tc_action* a : list)
        EXPECT_EQ(a, nullptr);
    // The first went (the request's reference was its second: the index
    // keeps it), the bound one keeps its filter's, and the third, after
    // the bound entry, was not leaked.
    EXPECT_EQ(refcount_read(&first->refcnt), 1u);
    EXPECT_EQ(refcount_read(&bound->refcnt), 1u);
    EXPECT_EQ(atomic_read(&bound->bindcnt), 1);
    EXPECT_EQ(refcount_read(&third->refcnt), 1u);
    EXPECT_EQ(tcf_idr_release(bound, true), 1);
}

TEST_F(ActIndex, DestroyingAFilterListDeletesTheActionsItCreated)
{
    tc_action* a = make(0, 0, 1);
    tc_action* b = make(0, 0, 1);
    int refs = k.module_refs();
    tc_action* list[TCA_ACT_MAX_PRIO] = {a, b};
    // With bind set, each entry loses its reference and its binding together. Both actions go from
    // 1 to 0, and unlike the unsafe release this call also drops their module references.
    EXPECT_EQ(tcf_action_destroy(list, 1), 1);
    EXPECT_EQ(index_size(k), 0);
    EXPECT_EQ(k.module_refs(), refs - 2);
}

TEST_F(ActIndex, AnIndexWithABoundActionIsNotEmptied)
{
    // A private index, as a namespace's going away sees it.
    tc_action_net own{};
    ASSERT_EQ(tc_action_net_init(&init_net, &own, &k.ops), 0);
    // Numbers start at 1 in this fresh index too, so the three calls below give 1 (loose), 2
    // (bound) and 3.
    auto mk = [&](int bind) {
        u32 index = 0;
        tc_action* a = nullptr;
        EXPECT_EQ(tcf_idr_check_alloc(&own, &index, &a, bind), 0);
        EXPECT_EQ(tcf_idr_create(&own, index, nullptr, &a, &k.ops, bind, false, 0), 0);
        tc_action* l[TCA_ACT_MAX_PRIO] = {a};
        tcf_idr_insert_many(l);
        return a;
    };
    tc_action* loose = mk(0);
    tc_action* bound = mk(1);
    mk(0);
    // Counted after the three creations, so the later checks read as actions gone: one after the
    // first walk, three at the end.
    int refs = k.module_refs();
    tcf_idrinfo_destroy(&k.ops, own.idrinfo);
    // The first went; the walk stopped at the bound one and left the rest.
    (void)loose;
    EXPECT_EQ(k.module_refs(), refs - 1);
    EXPECT_EQ(idr_find(&own.idrinfo->action_idr, 2), bound);
    EXPECT_NE(idr_find(&own.idrinfo->action_idr, 3), nullptr);
    // With the binding gone action 2 is deleted, and the second walk can reach action 3.
    EXPECT_EQ(tcf_idr_release(bound, true), 1);
    tcf_idrinfo_destroy(&k.ops, own.idrinfo);
    EXPECT_EQ(k.module_refs(), refs - 3);
    // The walk empties the index but leaves its memory, which is still read after the first call,
    // so it is freed separately.
    kfree(own.idrinfo);
}

// Random sequences against a model: per number its reference and bind
// counts; filters hold bindings; requests may fail.
TEST_F(ActIndex, RandomSequencesKeepTheModelsCounts)
{
    // An entry exists as long as its action does. refs equals binds for an action a filter
    // created, and binds + 1 for a standalone one, whose extra reference is the index's.
    struct model_entry {
        unsigned refs;
        int binds;
    };
    for (unsigned seed = 1; seed <= 20; seed++) {
        // The generator's sequence is fixed by its seed, so the seed and step in a failure message
        // are enough to repeat it.
        std::mt19937 rng(seed);
        std::map<u32, model_entry> model;
        std::vector<tc_action*> holdings;  // a filter's binding each
        int refs = k.module_refs();
        for (int step = 0; step < 300; step++) {
            // Gives 1 to 8. Zero would ask for the next free number, and so few numbers make the
            // operations meet on the same action often.
            u32 n = 1 + rng() % 8;
            switch (rng() % 5) {
            case 0: {  // a standalone creation (or a lookup of what exists)
                tc_action* a = nullptr;
                u32 idx = n;
                int r = tcf_idr_check_alloc(tn, &idx, &a, 0);
                if (r == 0) {
                    ASSERT_EQ(tcf_idr_create_from_flags(tn, idx, nullptr, &a, &k.ops, 0, 0), 0);
                    tc_action* l[TCA_ACT_MAX_PRIO] = {a};
                    tcf_idr_insert_many(l);
                    model[n] = {1, 0};
                } else {
                    ASSERT_EQ(r, 1);
                    // The lookup's reference goes straight back, so the model does not change.
                    EXPECT_EQ(tcf_idr_release(a, false), 0);
                }
                break;
            }
            case 1: {  // a filter binds
                tc_action* a = nullptr;
                u32 idx = n;
                int r = tcf_idr_check_alloc(tn, &idx, &a, 1);
                if (r == 0) {
                    ASSERT_EQ(tcf_idr_create_from_flags(tn, idx, nullptr, &a, &k.ops, 1, 0), 0);
                    tc_action* l[TCA_ACT_MAX_PRIO] = {a};
                    tcf_idr_insert_many(l);
                    model[n] = {1, 1};
                } else {
                    ASSERT_EQ(r, 1);
                    // Example: a standalone action at {1, 0} becomes {2, 1} when bound and {1, 0}
                    // again when let go, while one created by a filter goes from {1, 1} to
                    // nothing.
                    model[n].refs++;
                    model[n].binds++;
                }
                holdings.push_back(a);
                break;
            }
            case 2: {  // a filter lets go
                if (holdings.empty())
                    break;
                size_t i = rng() % holdings.size();
                tc_action* a = holdings[i];
                holdings.erase(holdings.begin() + long(i));
                // Read before the release, which may free the action.
                u32 idx = a->index;
                int r = tcf_idr_release(a, true);
                model[idx].refs--;
                model[idx].binds--;
                EXPECT_EQ(r, model[idx].refs == 0 ? 1 : 0);
                if (!model[idx].refs)
                    model.erase(idx);
                break;
            }
            case 3: {  // a delete request
                if (!model.count(n))
                    break;
                mutex_lock(&tn->idrinfo->lock);
                int r = tcf_idr_release_unsafe(at(n));
                mutex_unlock(&tn->idrinfo->lock);
                if (model[n].binds > 0) {
                    EXPECT_EQ(r, -EPERM);
                } else {
                    // With no binding left refs can only be 1, so the request deletes the action.
                    model[n].refs--;
                    EXPECT_EQ(r, model[n].refs == 0 ? 1 : 0);
                    if (r == 1) {
                        module_put(k.ops.owner);
                        model.erase(n);
                    }
                }
                break;
            }
            case 4: {  // a request finds two actions, then fails
                tc_action* l[TCA_ACT_MAX_PRIO] = {};
                int found = 0;
                for (auto& [num, e] : model) {
                    if (found == 2)
                        break;
                    ASSERT_EQ(tcf_idr_search(tn, &l[found], num), 1);
                    found++;
                }
                // The result depends on whether a bound action was among those found, so it is not
                // checked. Either way the references from the searches must be back, leaving the
                // model as it was.
                tcf_action_destroy(l, 0);
                break;
            }
            }
            for (auto& [num, e] : model) {
                tc_action* a = at(num);
                ASSERT_NE(a, nullptr) << "seed " << seed << " step " << step;
                ASSERT_EQ(refcount_read(&a->refcnt), e.refs) << "seed " << seed << " step " << step;
                ASSERT_EQ(atomic_read(&a->bindcnt), e.binds) << "seed " << seed << " step " << step;
            }
            // The loop above finds actions that are missing from the index; the size finds those
            // the model does not know.
            ASSERT_EQ(index_size(k), int(model.size()));
            ASSERT_EQ(k.module_refs(), refs + int(model.size()));
        }
        for (tc_action* a : holdings)
            tcf_idr_release(a, true);
        mutex_lock(&tn->idrinfo->lock);
        for (auto& [num, e] : model) {
            tc_action* a = at(num);
            // The unbindings above did not update the model, so numbers whose action was created
            // by a filter may already be gone.
            if (a && tcf_idr_release_unsafe(a) == 1)
                module_put(k.ops.owner);
        }
        mutex_unlock(&tn->idrinfo->lock);
        rcu_barrier();
        ASSERT_EQ(index_size(k), 0);
        ASSERT_EQ(k.module_refs(), refs);
    }
}

}  // namespace
}  // namespace acttest
