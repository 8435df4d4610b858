// Segmented callback lists: the edge cases of each operation, and random
// sequences of queueing, grace-period assignment, grace-period ends and
// extraction checked against a model of (callback, grace period) pairs.
#include <deque>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rcu_segcblist.h"

namespace {

using orvek::rcu_callback;
using orvek::rcu_cblist;
using orvek::rcu_segcblist;

// Takes callbacks off the front until the list gives null, so the vector has them in queue order
// and the list ends up empty.
std::vector<rcu_callback*> drain(rcu_cblist* l)
{
    std::vector<rcu_callback*> out;
    while (rcu_callback* cb = orvek::rcu_cblist_dequeue(l))
        out.push_back(cb);
    return out;
}

// Plays the part of the code that invokes callbacks: it moves the done segment to a local list,
// empties that list and only then lowers the length of l. The extraction itself leaves l->len
// alone, so without the last step the count would stay too high.
std::vector<rcu_callback*> extract(rcu_segcblist* l)
{
    rcu_cblist done;
    orvek::rcu_cblist_init(&done);
    orvek::rcu_segcblist_extract_done_cbs(l, &done);
    // An empty list has its tail pointing at its own head, and the length must agree with that in
    // both directions.
    EXPECT_EQ(done.tail == &done.head, done.len == 0);
    std::vector<rcu_callback*> out = drain(&done);
    EXPECT_EQ(done.len, 0);
    orvek::rcu_segcblist_add_len(l, -long(out.size()));
    return out;
}

TEST(Segcblist, EntrainOnAnEmptyListQueuesNothing)
{
    rcu_segcblist l;
    orvek::rcu_segcblist_init(&l);
    rcu_callback cb{};
    // With no callback to stand behind, entrain refuses and does not link the record, so cb stays
    // the caller's.
    EXPECT_FALSE(orvek::rcu_segcblist_entrain(&l, &cb));
    EXPECT_EQ(l.len, 0);
    EXPECT_TRUE(orvek::rcu_segcblist_empty(&l));
}

TEST(Segcblist, EntrainBehindOnlyDoneCallbacksIsDoneAtOnce)
{
    rcu_segcblist l;
    orvek::rcu_segcblist_init(&l);
    rcu_callback a{}, b{};
    orvek::rcu_segcblist_enqueue(&l, &a);
    // a is given sequence 4 and the advance to 4 makes it done. The entrained b joins the last
    // segment that holds anything, which is the done one, so it needs no grace period of its own.
    EXPECT_TRUE(orvek::rcu_segcblist_accelerate(&l, 4));
    orvek::rcu_segcblist_advance(&l, 4);
    ASSERT_TRUE(orvek::rcu_segcblist_ready_cbs(&l));
    EXPECT_FALSE(orvek::rcu_segcblist_pend_cbs(&l));
    EXPECT_TRUE(orvek::rcu_segcblist_entrain(&l, &b));
    EXPECT_FALSE(orvek::rcu_segcblist_pend_cbs(&l));
    EXPECT_EQ(extract(&l), (std::vector<rcu_callback*>{&a, &b}));
    EXPECT_EQ(l.len, 0);
}

TEST(Segcblist, AccelerateMovesNewCallbacksIntoTheWaitSegment)
{
    rcu_segcblist l;
    orvek::rcu_segcblist_init(&l);
    rcu_callback cbs[3]{};
    for (rcu_callback& cb : cbs)
        orvek::rcu_segcblist_enqueue(&l, &cb);
    EXPECT_TRUE(orvek::rcu_segcblist_accelerate(&l, 8));
    // Nothing was waiting before, so all three move to the earliest waiting segment and share
    // sequence 8, leaving the later segments empty.
    EXPECT_EQ(l.seglen[orvek::RCU_WAIT_TAIL], 3);
    EXPECT_EQ(l.gp_seq[orvek::RCU_WAIT_TAIL], 8u);
    EXPECT_TRUE(orvek::rcu_segcblist_segempty(&l, orvek::RCU_NEXT_READY_TAIL));
    EXPECT_TRUE(orvek::rcu_segcblist_segempty(&l, orvek::RCU_NEXT_TAIL));
    // A sequence just before the wait segment's keeps it waiting; equal ends it.
    orvek::rcu_segcblist_advance(&l, 7);
    EXPECT_FALSE(orvek::rcu_segcblist_ready_cbs(&l));
    orvek::rcu_segcblist_advance(&l, 8);
    EXPECT_EQ(l.seglen[orvek::RCU_DONE_TAIL], 3);
    EXPECT_EQ(extract(&l).size(), 3u);
}

TEST(Segcblist, ExtractedCallbacksStayCountedUntilTheLengthIsAdjusted)
{
    rcu_segcblist l;
    orvek::rcu_segcblist_init(&l);
    rcu_callback a{}, b{};
    orvek::rcu_segcblist_enqueue(&l, &a);
    orvek::rcu_segcblist_accelerate(&l, 4);
    // b arrives after the accelerate and has no sequence yet, so the advance to 4 finishes a
    // alone.
    orvek::rcu_segcblist_enqueue(&l, &b);
    orvek::rcu_segcblist_advance(&l, 4);
    rcu_cblist done;
    orvek::rcu_cblist_init(&done);
    orvek::rcu_segcblist_extract_done_cbs(&l, &done);
    EXPECT_EQ(done.len, 1);
    // The length still counts a, although only b is linked. It covers callbacks that were taken
    // out but not yet accounted for by their caller.
    EXPECT_EQ(l.len, 2);
    EXPECT_EQ(l.head, &b);
    orvek::rcu_segcblist_add_len(&l, -1);
    EXPECT_EQ(l.len, 1);
    EXPECT_EQ(drain(&done), (std::vector<rcu_callback*>{&a}));
}

// The model: every queued callback with the grace period it waits for (none
// yet, or a sequence value), in queue order.
struct model_entry {
    rcu_callback* cb;
    // Set once by an accelerate, or copied from the callback in front for an entrained one. Values
    // are compared by signed difference because the sequence can wrap.
    std::optional<orvek::u32> gp;
    bool done;
};

TEST(Segcblist, RandomOperationsNeverInvokeEarlyOrOutOfOrder)
{
    // The fixed seed gives the same operations on every run, so a failure can be repeated.
    std::mt19937 rng(20261227);
    for (int round = 0; round < 200; ++round) {
        rcu_segcblist l;
        orvek::rcu_segcblist_init(&l);
        std::deque<model_entry> model;
        // Owns the records until the round ends. Each is allocated separately, so growing the
        // vector does not move a record that the list points to.
        std::vector<std::unique_ptr<rcu_callback>> storage;
        std::vector<rcu_callback*> invoked_order, queued_order;
        // Round 0 starts at 0xfffffff0 and reaches 0 after four grace periods; round 3 starts at
        // 0xfffffffc and reaches 0 after one.
        orvek::u32 gp_seq = 0xfffffff0u + orvek::u32(round % 8) * 4;  // wraps in some rounds
        orvek::u32 completed = gp_seq;  // every grace period up to here has ended
        for (int step = 0; step < 300; ++step) {
            switch (rng() % 6) {
            case 0:
            case 1: {
                storage.push_back(std::make_unique<rcu_callback>());
                rcu_callback* cb = storage.back().get();
                orvek::rcu_segcblist_enqueue(&l, cb);
                model.push_back({cb, std::nullopt, false});
                queued_order.push_back(cb);
                break;
            }
            case 2: {
                // New callbacks wait for a grace period that starts after
                // now: the next one to end.
                orvek::u32 want = completed + 4;
                // The wanted value changes only when case 3 moves completed, and that step also
                // finishes everything waiting for the old value. Repeated accelerates in between
                // therefore ask for the same grace period.
                orvek::rcu_segcblist_accelerate(&l, want);
                for (model_entry& e : model)
                    if (!e.done && !e.gp)
                        e.gp = want;
                break;
            }
            case 3: {
                completed += 4;
                // The model below needs the signed difference: with completed at 0 and a grace
                // period of 0xfffffffc the result is 4, so it has ended, while a plain comparison
                // would call it still ahead.
                orvek::rcu_segcblist_advance(&l, completed);
                for (model_entry& e : model)
                    if (e.gp && orvek::s32(completed - *e.gp) >= 0)
                        e.done = true;
                break;
            }
            case 4: {
                std::vector<rcu_callback*> got = extract(&l);
                // Each extracted callback must match the oldest one in the model, must have been
                // given a grace period, and that period must have ended.
                for (rcu_callback* cb : got) {
                    ASSERT_FALSE(model.empty());
                    model_entry e = model.front();
                    model.pop_front();
                    ASSERT_EQ(cb, e.cb) << "out of order";
                    ASSERT_TRUE(e.gp.has_value()) << "invoked without a grace period";
                    ASSERT_GE(orvek::s32(completed - *e.gp), 0) << "invoked before its grace period ended";
                    invoked_order.push_back(cb);
                }
                break;
            }
            case 5: {
                // An empty list must refuse the callback, so a record on the stack is enough and
                // the model stays as it is.
                if (model.empty()) {
                    rcu_callback cb{};
                    ASSERT_FALSE(orvek::rcu_segcblist_entrain(&l, &cb));
                    break;
                }
                storage.push_back(std::make_unique<rcu_callback>());
                rcu_callback* cb = storage.back().get();
                ASSERT_TRUE(orvek::rcu_segcblist_entrain(&l, cb));
                // It takes the grace period of the last queued callback.
                model_entry last = model.back();
                // Copying both fields matters: behind a done callback the new one is done at once,
                // and behind one without a grace period it waits for the next accelerate.
                model.push_back({cb, last.gp, last.done});
                queued_order.push_back(cb);
                break;
            }
            }
            // The counts always agree with the model.
            long in_segments = 0;
            for (long n : l.seglen)
                in_segments += n;
            // The segment counts can match the total length here because extract lowers the length
            // before it returns.
            ASSERT_EQ(in_segments, long(model.size()));
            ASSERT_EQ(l.len, long(model.size()));
            ASSERT_EQ(orvek::rcu_segcblist_empty(&l), model.empty());
        }
        // Finish: every callback runs once all grace periods end.
        orvek::rcu_segcblist_accelerate(&l, completed + 4);
        // Goes one grace period beyond the value just assigned. With completed at 20, the
        // remaining callbacks wait for 24 and the advance goes to 28, so nothing can stay behind.
        completed += 8;
        orvek::rcu_segcblist_advance(&l, completed);
        for (rcu_callback* cb : extract(&l))
            invoked_order.push_back(cb);
        EXPECT_EQ(invoked_order, queued_order);
        EXPECT_EQ(l.len, 0);
    }
}

}  // namespace
