// Asynchronous calls: cookies in scheduling order, waiting by cookie within
// a domain or across the registered ones, the synchronous fall-back past
// 32768 queued calls, and current_is_async.
#include <vector>

#include <orvek/async.h>
#include <orvek/preempt.h>

#include "wq_support.h"

namespace {

using wq_test::WqTest;

// A call with no gate finishes at once; one with a gate stays running until the test opens it. The
// structure must outlive its call, so the tests wait for completion before returning.
struct call {
    wq_test::gate* hold = nullptr;
    bool done = false;
    bool was_async = false;
    orvek::async_cookie_t cookie = 0;
};

void call_fn(void* data, orvek::async_cookie_t cookie)
{
    auto* c = static_cast<call*>(data);
    // Recorded before the gate, so both values are set while the call is held; done is set only
    // after it.
    c->was_async = orvek::current_is_async();
    c->cookie = cookie;
    if (c->hold)
        c->hold->wait();
    c->done = true;
}

TEST_F(WqTest, AsyncCookiesFollowSchedulingOrder)
{
    call a, b;
    orvek::async_cookie_t ca = orvek::async_schedule(call_fn, &a);
    orvek::async_cookie_t cb = orvek::async_schedule(call_fn, &b);
    // Holds because nothing else schedules a call between the two.
    EXPECT_EQ(cb, ca + 1);
    orvek::async_synchronize_full();
    EXPECT_TRUE(a.done);
    EXPECT_TRUE(b.done);
    EXPECT_EQ(a.cookie, ca);
    EXPECT_EQ(b.cookie, cb);
    orvek::async_synchronize_full();  // nothing pending: at once
}

TEST_F(WqTest, AsyncWaitForACookieIgnoresLaterCalls)
{
    // A domain of its own keeps calls made elsewhere out of the waits below.
    ASYNC_DOMAIN(domain);
    wq_test::gate first, later;
    call c1{&first}, c2, c3{&later};
    orvek::async_cookie_t k1 = orvek::async_schedule_node_domain(call_fn, &c1, -1, &domain);
    orvek::async_cookie_t k2 = orvek::async_schedule_node_domain(call_fn, &c2, -1, &domain);
    orvek::async_cookie_t k3 = orvek::async_schedule_node_domain(call_fn, &c3, -1, &domain);
    // Lets the three calls start: the first and third stop at their gates and the second finishes.
    wq_test::run_tasks();
    EXPECT_TRUE(c2.done) << "completion order is free";
    bool returned = false;
    // The wait blocks, so it runs in a task of its own while the test goes on to open the gates.
    wq_boot::spawn([&] {
        // Waits for cookies below k3 only, so the call that carries k3 does not hold it up.
        orvek::async_synchronize_cookie_domain(k3, &domain);
        returned = true;
    });
    wq_test::run_tasks();
    EXPECT_FALSE(returned) << "the call with cookie " << k1 << " still runs";
    first.open();
    wq_test::run_tasks();
    EXPECT_TRUE(returned) << "done although " << k3 << " still runs";
    EXPECT_FALSE(c3.done);
    // Must come before the wait for the whole domain, which would otherwise never end.
    later.open();
    orvek::async_synchronize_full_domain(&domain);
    EXPECT_TRUE(c3.done);
    (void)k2;
}

TEST_F(WqTest, AsyncCallsOfAnUnregisteredDomainAreNotWaitedForByFull)
{
    ASYNC_DOMAIN_EXCLUSIVE(exclusive);
    wq_test::gate hold;
    call c{&hold};
    orvek::async_schedule_node_domain(call_fn, &c, -1, &exclusive);
    wq_test::run_tasks();
    // Passes over the exclusive domain. If it did wait for that call, the test would hang here, as
    // the gate is still shut.
    orvek::async_synchronize_full();
    EXPECT_FALSE(c.done) << "returned at once";
    hold.open();
    orvek::async_synchronize_full_domain(&exclusive);
    EXPECT_TRUE(c.done);
}

TEST_F(WqTest, CurrentIsAsyncOnlyInsideAnAsynchronousCall)
{
    EXPECT_FALSE(orvek::current_is_async()) << "PID 1";
    call c;
    orvek::async_schedule(call_fn, &c);
    orvek::async_synchronize_full();
    EXPECT_TRUE(c.was_async);
    // Static so that the lambda needs no capture and converts to a plain function pointer. It
    // starts as true, so false below also proves that the item ran.
    static bool in_work = true;
    orvek::work_struct w;
    orvek::INIT_WORK(&w, [](orvek::work_struct*) { in_work = orvek::current_is_async(); });
    orvek::queue_work(orvek::system_unbound_wq, &w);
    orvek::flush_work(&w);
    EXPECT_FALSE(in_work) << "an ordinary work item";
    // Makes the preempt count look like hard interrupt context; the matching subtraction must
    // follow before anything sleeps.
    orvek::preempt_count_add(orvek::HARDIRQ_OFFSET);
    EXPECT_FALSE(orvek::current_is_async()) << "interrupt context";
    orvek::preempt_count_sub(orvek::HARDIRQ_OFFSET);
}

TEST_F(WqTest, PastTheQueueLimitACallRunsInTheCaller)
{
    // No new worker can be made, so the queued calls stay queued behind the
    // few that wait at the gate.
    wq_test::fail_worker_creation = true;
    wq_test::gate hold;
    // One more than 32768: the call that finds exactly 32768 pending is still queued, and the next
    // one is not. Had one of these run in the caller, it would have stopped the loop at the closed
    // gate.
    constexpr int QUEUED = 32769;
    std::vector<call> calls(QUEUED);
    orvek::async_cookie_t last = 0;
    for (call& c : calls) {
        c.hold = &hold;
        last = orvek::async_schedule(call_fn, &c);
    }
    // Without a gate, since it runs in the test's own task, which has yet to open it.
    call sync;
    orvek::async_cookie_t k = orvek::async_schedule(call_fn, &sync);
    EXPECT_TRUE(sync.done) << "run before async_schedule returned";
    EXPECT_FALSE(sync.was_async) << "in the caller";
    EXPECT_EQ(k, last + 1) << "a synchronous call still takes a cookie";
    // The gate opens and worker creation is allowed again before the wait, so that the whole queue
    // can drain.
    hold.open();
    wq_test::fail_worker_creation = false;
    orvek::async_synchronize_full();
    int done = 0;
    for (const call& c : calls)
        done += c.done;
    EXPECT_EQ(done, QUEUED);
    call after;
    orvek::async_schedule(call_fn, &after);
    orvek::async_synchronize_full();
    EXPECT_TRUE(after.was_async) << "queued again once the count fell";
}

}  // namespace
