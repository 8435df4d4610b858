// The group queue: merge, the bound with one overflow event, shutdown, and
// what destroying a group releases.
#include "notify_support.h"

namespace {

using namespace orvek;
using namespace notifytest;

// Exercises the event queue of a single group, created in SetUp, with events the tests build
// themselves. offer puts events in, drain takes them out and bound sets the limit. Ownership
// follows the result: a queued event passes to the group and is released through its free_event,
// while a merged or dropped one stays with the caller.
class Queue : public NotifyTest {
protected:
    tgroup* t = nullptr;
    void SetUp() override
    {
        NotifyTest::SetUp();
        t = group();
    }
    tevent* event(int id)
    {
        auto* e = new tevent{};
        fsnotify_init_event(&e->fse);
        e->id = id;
        return e;
    }
    // Offers a new event; frees it unless it was queued.
    int offer(int id, int (*merge)(fsnotify_group*, fsnotify_event*) = nullptr)
    {
        tevent* e = event(id);
        int ret = fsnotify_add_event(t->g, &e->fse, merge);
        // Relies on FSNOTIFY_EVENT_QUEUED being zero; deleting a queued event would leave the
        // group a dangling pointer.
        if (ret)
            delete e;
        return ret;
    }
    // Gives the group its overflow event (id 99) and a bound.
    void bound(unsigned max_events)
    {
        // The group owns this event from here on and releases it when destroyed.
        t->g->overflow_event = &event(99)->fse;
        t->g->max_events = max_events;
    }
    std::vector<int> drain()
    {
        std::vector<int> ids;
        while (fsnotify_event* e = fsnotify_remove_first_event(t->g)) {
            // The id is read first, since destroying an ordinary event deletes it.
            ids.push_back(reinterpret_cast<tevent*>(e)->id);
            fsnotify_destroy_event(t->g, e);
        }
        return ids;
    }
};

TEST_F(Queue, EventsComeOutOldestFirst)
{
    EXPECT_EQ(fsnotify_peek_first_event(t->g), nullptr);
    for (int id : {1, 2, 3})
        EXPECT_EQ(offer(id), FSNOTIFY_EVENT_QUEUED);
    EXPECT_EQ(t->g->q_len, 3u);
    EXPECT_EQ(reinterpret_cast<tevent*>(fsnotify_peek_first_event(t->g))->id, 1);
    EXPECT_EQ(drain(), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(t->g->q_len, 0u);
    EXPECT_EQ(t->lg.events_freed, 3);
}

// A non-zero return reports the new event as absorbed, so it is not queued.
int merge_all(fsnotify_group*, fsnotify_event*) { return 1; }
int merge_calls = 0;
int merge_never(fsnotify_group*, fsnotify_event*)
{
    merge_calls++;
    return 0;
}

TEST_F(Queue, MergeHookRunsOnlyOnANonEmptyQueue)
{
    merge_calls = 0;
    EXPECT_EQ(offer(1, merge_never), FSNOTIFY_EVENT_QUEUED);
    // The first event meets an empty queue, with nothing to merge into.
    EXPECT_EQ(merge_calls, 0);
    EXPECT_EQ(offer(2, merge_never), FSNOTIFY_EVENT_QUEUED);
    EXPECT_EQ(merge_calls, 1);
    EXPECT_EQ(offer(3, merge_all), FSNOTIFY_EVENT_MERGED);
    EXPECT_EQ(drain(), (std::vector<int>{1, 2}));
}

TEST_F(Queue, FullQueueTakesTheOverflowEventOnceUntilItIsRead)
{
    bound(2);
    EXPECT_EQ(offer(1), FSNOTIFY_EVENT_QUEUED);
    EXPECT_EQ(offer(2), FSNOTIFY_EVENT_QUEUED);
    // Event 3 is lost and the overflow event is queued in its place. Event 4 is lost too, but adds
    // nothing, so the length stays at 3.
    EXPECT_EQ(offer(3), FSNOTIFY_EVENT_DROPPED);
    EXPECT_EQ(offer(4, merge_all), FSNOTIFY_EVENT_DROPPED) << "no merge once the queue is full";
    EXPECT_EQ(t->g->q_len, 3u) << "max_events plus the overflow event";
    EXPECT_EQ(drain(), (std::vector<int>{1, 2, 99}));
    EXPECT_EQ(t->lg.events_freed, 2) << "the overflow event stays with the group";

    // Read, the overflow event can be queued again by the next loss.
    EXPECT_EQ(offer(5), FSNOTIFY_EVENT_QUEUED);
    EXPECT_EQ(offer(6), FSNOTIFY_EVENT_QUEUED);
    EXPECT_EQ(offer(7), FSNOTIFY_EVENT_DROPPED);
    EXPECT_EQ(drain(), (std::vector<int>{5, 6, 99}));
}

TEST_F(Queue, OfferingTheOverflowEventItselfQueuesItOnce)
{
    // With the largest bound the queue cannot be full, so the results below come from the event
    // being the overflow event.
    bound(0xFFFFFFFFu);
    fsnotify_event* overflow = t->g->overflow_event;
    // Reported as dropped even on the first call, which does queue it.
    EXPECT_EQ(fsnotify_add_event(t->g, overflow, nullptr), FSNOTIFY_EVENT_DROPPED);
    EXPECT_EQ(fsnotify_add_event(t->g, overflow, nullptr), FSNOTIFY_EVENT_DROPPED);
    EXPECT_EQ(t->g->q_len, 1u);
    EXPECT_EQ(drain(), (std::vector<int>{99}));
}

TEST_F(Queue, DestroyFlushesQueueAndFreesOverflowMarksAndGroup)
{
    bound(1);
    EXPECT_EQ(offer(1), FSNOTIFY_EVENT_QUEUED);
    EXPECT_EQ(offer(2), FSNOTIFY_EVENT_DROPPED);
    ASSERT_EQ(creat("/f"), 0);
    tmark* m = watch(t, "/f", FS_MODIFY);
    int id = m->id;

    fsnotify_group* g = t->g;
    fsnotify_get_group(g);  // keeps the record readable after the destruction
    fsnotify_destroy_group(g);
    // Keeps TearDown from destroying the group again.
    t->g = nullptr;
    EXPECT_FALSE(t->lg.priv_freed);
    // Event 2 is not counted: it was never queued, so offer deleted it.
    EXPECT_EQ(t->lg.events_freed, 2) << "the queued event and the overflow event";
    EXPECT_EQ(t->lg.freeing, std::vector<int>{id});
    EXPECT_EQ(t->lg.freed, std::vector<int>{id}) << "marks are released before destruction returns";
    EXPECT_TRUE(g->shutdown);
    // Nothing enters the queue of a group being destroyed.
    tevent* late = event(3);
    EXPECT_EQ(fsnotify_add_event(g, &late->fse, nullptr), FSNOTIFY_EVENT_DROPPED);
    delete late;
    EXPECT_EQ(g->q_len, 0u);
    // Drops the last reference, so g must not be used afterwards. The log belongs to the fixture
    // and can still be read.
    fsnotify_put_group(g);
    EXPECT_TRUE(t->lg.priv_freed);
}

}  // namespace
