// NAPI in virtual time: the missed bit, deferred interrupts with their
// timer, completion of a context being disabled, the softirq's budgets and
// repoll order, threaded polling, busy polling, the id registry, and rings
// whose interrupts arrive while the softirq polls and while the context is
// disabled.
#include "datapath_support.h"

#include <functional>
#include <random>
#include <set>

#include <orvek/delay.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/timekeeping.h>

#include "support/own_process.h"

namespace napi_test {
namespace {

using namespace orvek;
using namespace dptest;

// A context whose poll the test scripts: each poll calls `script` with the
// poll number (from 1) and returns what it returns.
struct scripted {
    // Must stay the first member: poll() gets only the napi_struct pointer and casts it straight
    // back to the enclosing scripted.
    napi_struct napi{};
    int polls = 0;
    std::vector<int> budgets;
    std::vector<std::string>* order = nullptr;
    std::string name;
    // Must be set before the context can be polled, since calling an empty std::function throws. A
    // test that never schedules its context still gives it a plain one.
    std::function<int(scripted*, int)> script;

    // Counts the poll and records its budget before running the script, so the script already sees
    // its own poll number and a test can check both afterwards.
    static int poll(napi_struct* n, int budget)
    {
        auto* s = reinterpret_cast<scripted*>(n);
        s->polls++;
        s->budgets.push_back(budget);
        if (s->order)
            s->order->push_back(s->name);
        return s->script(s, s->polls);
    }
    void add(net_device* dev, int weight = 64)
    {
        netif_napi_add_weight(dev, &napi, poll, weight);
        napi_enable(&napi);
    }
    // Disabling comes before deletion so that no poll is running on the context when it is
    // removed. A script that left the context scheduled would keep napi_disable() waiting, so each
    // test completes its context first.
    void del()
    {
        napi_disable(&napi);
        netif_napi_del(&napi);
    }
};

// Poll 1 finds the context already scheduled, so its prep fails and leaves the missed bit. The
// completion sees that bit, returns false and requeues the context. Poll 2 has no missed schedule
// and completes, giving {false, true}.
TEST(napi, a_schedule_while_polling_sets_missed_and_polls_again)
{
    up_nic nic;
    scripted s;
    std::vector<bool> prep, completed;
    s.script = [&](scripted* c, int n) {
        if (n == 1) {
            // The device interrupts again while the poll runs.
            prep.push_back(napi_schedule_prep(&c->napi));
            EXPECT_TRUE(test_bit(NAPI_STATE_MISSED, &c->napi.state));
        }
        completed.push_back(napi_complete_done(&c->napi, 1));
        if (n == 1) {
            EXPECT_TRUE(test_bit(NAPI_STATE_SCHED, &c->napi.state)) << "stays scheduled";
            EXPECT_FALSE(list_empty(&c->napi.poll_list)) << "back on the poll list";
        }
        return 1;
    };
    s.add(nic.dev);
    // With bottom halves off the softirq cannot run between the schedule and the checks, so the
    // context is certain to be still scheduled when the second prep is tried.
    local_bh_disable();
    EXPECT_TRUE(napi_schedule(&s.napi));
    EXPECT_FALSE(napi_schedule_prep(&s.napi)) << "already scheduled";
    // The refused prep above set the missed bit too. Clearing it means that the bit seen inside
    // poll 1 comes from the script's own call.
    clear_bit(NAPI_STATE_MISSED, &s.napi.state);
    local_bh_enable();
    drain();
    EXPECT_EQ(s.polls, 2);
    EXPECT_EQ(prep, std::vector<bool>{false});
    EXPECT_EQ(completed, (std::vector<bool>{false, true}));
    EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &s.napi.state));
    s.del();
}

// Work reloads the deferral count from the device; an empty completion only uses it up. Completing
// 5 packets sets 2 and takes one, leaving 1. Timer poll 1 does no work and takes the last. Timer
// poll 2 finds 0, so its completion returns true and no timer is armed.
TEST(napi, deferred_interrupts_and_the_flush_timer)
{
    up_nic nic;
    nic->napi_defer_hard_irqs = 2;
    nic->gro_flush_timeout = 20000;
    scripted s;
    std::vector<bool> completed;
    // Reports zero work, so the polls started by the timer do not reload the deferral count and
    // the sequence comes to an end.
    s.script = [&](scripted* c, int) {
        completed.push_back(napi_complete_done(&c->napi, 0));
        return 0;
    };
    s.add(nic.dev);
    // Advances virtual time until the context has been polled `polls`
    // times; the nanoseconds that took.
    auto wait_for_poll = [&](int polls) {
        u64 waited = 0;
        // The 50 ms cap is 2500 times the 20 us flush timeout. It ends the wait when no poll
        // comes, which the last call below relies on.
        while (s.polls < polls && waited < 50'000'000) {
            host_time_advance_ns(1000);
            waited += 1000;
            drain();
        }
        return waited;
    };
    // The driver's first completion, with work: two deferrals, one used.
    ASSERT_TRUE(napi_schedule_prep(&s.napi));
    EXPECT_FALSE(napi_complete_done(&s.napi, 5));
    EXPECT_EQ(s.napi.defer_hard_irqs_count, 1);
    EXPECT_TRUE(hrtimer_active(&s.napi.timer));
    // Exact equality is possible because virtual time does not move between arming the timer and
    // reading the clock.
    EXPECT_EQ(s64(s.napi.timer.node.expires) - s64(ktime_get()), 20000);
    EXPECT_GE(wait_for_poll(1), 20000u) << "the timer scheduled the context";
    ASSERT_EQ(s.polls, 1);
    EXPECT_EQ(completed, std::vector<bool>{false});
    EXPECT_EQ(s.napi.defer_hard_irqs_count, 0);
    EXPECT_TRUE(hrtimer_active(&s.napi.timer));
    EXPECT_EQ(s64(s.napi.timer.node.expires) - s64(ktime_get()), 20000);
    EXPECT_GE(wait_for_poll(2), 20000u);
    ASSERT_EQ(s.polls, 2);
    EXPECT_EQ(completed, (std::vector<bool>{false, true}));
    EXPECT_FALSE(hrtimer_active(&s.napi.timer));
    // No third poll is due, so this runs to the 50 ms cap and shows that the context stays idle
    // once really completed.
    wait_for_poll(3);
    EXPECT_EQ(s.polls, 2);
    s.del();
}

TEST(napi, a_full_poll_of_a_context_being_disabled_is_completed_by_the_softirq)
{
    up_nic nic;
    scripted s;
    s.script = [&](scripted* c, int) {
        // The bit is set by hand because napi_disable() waits for the running poll to end and so
        // cannot be called from inside it.
        set_bit(NAPI_STATE_DISABLE, &c->napi.state);
        // A full weight tells the softirq that the driver has not completed the context. It would
        // normally be polled again; with the disable bit set, the softirq completes it instead,
        // hence one poll.
        return c->napi.weight;
    };
    s.add(nic.dev);
    local_bh_disable();
    napi_schedule(&s.napi);
    local_bh_enable();
    drain();
    EXPECT_EQ(s.polls, 1);
    EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &s.napi.state));
    // Takes back the bit that the script set, so that del() starts from an ordinary enabled
    // context.
    clear_bit(NAPI_STATE_DISABLE, &s.napi.state);
    s.del();
}

TEST(napi, the_softirq_stops_at_its_packet_budget)
{
    up_nic nic;
    scripted s[6];
    std::vector<unsigned> squeeze_seen;
    for (scripted& c : s) {
        c.script = [&](scripted* x, int n) {
            // Sampled at the start of each poll, so the position at which the counter steps up
            // shows between which two polls the softirq gave up.
            squeeze_seen.push_back(this_softnet()->time_squeeze);
            if (n == 1)
                return x->napi.weight;
            napi_complete_done(&x->napi, 0);
            return 0;
        };
        c.add(nic.dev);
    }
    // The counter belongs to the CPU and outlives a test, so the checks compare against this
    // starting value and not against zero.
    unsigned squeeze = this_softnet()->time_squeeze;
    local_bh_disable();
    for (scripted& c : s)
        napi_schedule(&c.napi);
    local_bh_enable();
    drain();
    // Five full polls of 64 used the 300 of the first run, which raised
    // itself again for the rest.
    ASSERT_EQ(squeeze_seen.size(), 12u);
    // The budget goes 300, 236, 172, 108, 44, -20. At 44 there is still some left, so the fifth
    // context gets its full poll before the run stops.
    for (size_t i = 0; i < 5; i++)
        EXPECT_EQ(squeeze_seen[i], squeeze) << i;
    EXPECT_EQ(squeeze_seen[5], squeeze + 1);
    for (scripted& c : s) {
        EXPECT_EQ(c.polls, 2);
        c.del();
    }
}

// After a's full poll the run stops with b and c unpolled, d newly scheduled and a waiting for
// another turn. The next run takes them in that order, so a busy context cannot hold back the
// others.
TEST(napi, left_over_work_polls_unpolled_then_new_then_repolled_contexts)
{
    up_nic nic;
    std::vector<std::string> order;
    scripted a, b, c, d;
    a.name = "a", b.name = "b", c.name = "c", d.name = "d";
    for (scripted* s : {&a, &b, &c, &d}) {
        s->order = &order;
        s->script = [](scripted* x, int) {
            napi_complete_done(&x->napi, 1);
            return 1;
        };
        s->add(nic.dev);
    }
    // Replaces the script that the loop gave to a. Only a fills its weight, and only on its first
    // poll.
    a.script = [&](scripted* x, int n) {
        if (n == 1) {
            napi_schedule(&d.napi);  // newly scheduled while the softirq runs
            return x->napi.weight;
        }
        napi_complete_done(&x->napi, 1);
        return 1;
    };
    int budget = netdev_core.netdev_budget;
    // One full poll of weight 64 uses up this budget, which forces the softirq to stop right after
    // a. The setting is global, so the old value is put back once the polls are done.
    netdev_core.netdev_budget = 64;
    local_bh_disable();
    napi_schedule(&a.napi);
    napi_schedule(&b.napi);
    napi_schedule(&c.napi);
    local_bh_enable();
    drain();
    netdev_core.netdev_budget = budget;
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d", "a"}));
    for (scripted* s : {&a, &b, &c, &d})
        s->del();
}

TEST(napi, ids_start_at_two_skip_ids_in_use_and_find_their_device)
{
    up_nic nic;
    scripted s[5];
    std::set<unsigned> ids;
    for (int i = 0; i < 4; i++) {
        s[i].script = [](scripted*, int) { return 0; };
        s[i].add(nic.dev);
        EXPECT_GE(s[i].napi.napi_id, 2u);
        ids.insert(s[i].napi.napi_id);
        EXPECT_EQ(dev_get_by_napi_id(s[i].napi.napi_id), nic.dev);
    }
    EXPECT_EQ(ids.size(), 4u);
    // Set before the context is added, because adding is when an id is given out. A context that
    // refuses busy polling gets none and keeps id 0.
    set_bit(NAPI_STATE_NO_BUSY_POLL, &s[4].napi.state);
    s[4].script = [](scripted*, int) { return 0; };
    s[4].add(nic.dev);
    EXPECT_EQ(s[4].napi.napi_id, 0u);
    EXPECT_EQ(dev_get_by_napi_id(0), nullptr);
    EXPECT_EQ(dev_get_by_napi_id(1), nullptr);
    // Kept aside before deletion so that the lookup can show that the id no longer leads to the
    // device.
    unsigned gone = s[1].napi.napi_id;
    s[1].del();
    EXPECT_EQ(dev_get_by_napi_id(gone), nullptr);
    for (int i : {0, 2, 3, 4})
        s[i].del();
}

// Calls the handler directly, with interrupts off as in interrupt context. Bottom halves stay off
// around it, so the raised softirq remains pending long enough to be seen; enabling them runs it.
TEST(napi, another_cpus_request_to_drain_raises_the_receive_softirq)
{
    softnet_data* sd = this_softnet();
    local_bh_disable();
    sd->defer_ipi_scheduled = 1;
    {
        unsigned long flags = local_irq_save();
        trigger_rx_softirq(sd);
        EXPECT_TRUE(local_softirq_pending() & (1u << NET_RX_SOFTIRQ));
        local_irq_restore(flags);
    }
    // The flag marks a request on its way. The handler must clear it, or a later request would
    // look as if it were already sent.
    EXPECT_EQ(sd->defer_ipi_scheduled, 0);
    local_bh_enable();
    EXPECT_FALSE(local_softirq_pending() & (1u << NET_RX_SOFTIRQ));
}

// Adding a context tries its fragment-GRO frame once and frees it: no spare
// frame is left behind, and the first request then gets a fresh one for
// the context's device.
TEST(napi, adding_a_context_leaves_no_spare_fragments_frame)
{
    up_nic nic;
    scripted s;
    s.script = [](scripted*, int) { return 0; };
    s.add(nic.dev);
    EXPECT_EQ(s.napi.skb, nullptr);
    local_bh_disable();
    sk_buff* skb = napi_get_frags(&s.napi);
    local_bh_enable();
    ASSERT_NE(skb, nullptr);
    EXPECT_EQ(skb->dev, nic.dev);
    // The context keeps the frame for the driver to fill, so the test does not free it. Deleting
    // the context drops it, as the last check shows.
    EXPECT_EQ(s.napi.skb, skb);
    s.del();
    EXPECT_EQ(s.napi.skb, nullptr);
}

// The report is given once in a boot: the case has a process of its own.
TEST(napi, weights_above_64_are_reported_once_and_kept)
{
    if (test_support::ran_in_own_process())
        return;
    up_nic nic;
    // Starts before the context is added, since the message is logged during the add.
    libtest::log_capture cap;
    scripted s;
    s.script = [](scripted*, int) { return 0; };
    s.add(nic.dev, 128);
    EXPECT_EQ(s.napi.weight, 128);
    EXPECT_NE(cap.text().find("netif_napi_add_weight() called with weight 128"), std::string::npos);
    s.del();
}

TEST(napi, threaded_contexts_are_run_by_their_thread)
{
    up_nic nic;
    scripted s;
    s.script = [](scripted* c, int) {
        napi_complete_done(&c->napi, 1);
        return 1;
    };
    s.add(nic.dev);
    {
        // Changing the threaded mode is done under the RTNL. The inner scope releases it before
        // the test sleeps and waits for the polling thread.
        rtnl lock;
        EXPECT_EQ(dev_set_threaded(nic.dev, false), 0) << "already off";
        ASSERT_EQ(dev_set_threaded(nic.dev, true), 0);
        EXPECT_EQ(dev_set_threaded(nic.dev, true), 0);
    }
    ASSERT_NE(s.napi.thread, nullptr);
    EXPECT_EQ(std::string(s.napi.thread->comm), "napi/" + std::string(nic->name) + "-" + std::to_string(s.napi.napi_id));
    EXPECT_TRUE(test_bit(NAPI_STATE_THREADED, &s.napi.state));
    local_bh_disable();
    napi_schedule(&s.napi);
    EXPECT_TRUE(list_empty(&s.napi.poll_list)) << "not on the poll list";
    EXPECT_TRUE(test_bit(NAPI_STATE_SCHED_THREADED, &s.napi.state));
    local_bh_enable();
    // Sleeping gives the CPU to the context's thread. Draining the softirq would not do here,
    // because the context is not on its poll list.
    msleep(1);
    EXPECT_EQ(s.polls, 1);
    EXPECT_FALSE(test_bit(NAPI_STATE_SCHED, &s.napi.state));
    {
        rtnl lock;
        EXPECT_EQ(dev_set_threaded(nic.dev, false), 0);
    }
    EXPECT_FALSE(test_bit(NAPI_STATE_THREADED, &s.napi.state));
    local_bh_disable();
    // With threading off again, the same call puts the context back on the softirq's poll list.
    napi_schedule(&s.napi);
    EXPECT_FALSE(list_empty(&s.napi.poll_list));
    local_bh_enable();
    drain();
    EXPECT_EQ(s.polls, 2);
    s.del();
}

TEST(napi, busy_polling_owns_an_idle_context_and_leaves_a_scheduled_one)
{
    up_nic nic;
    scripted s;
    std::vector<unsigned long> states;
    std::vector<bool> completed;
    s.script = [&](scripted* c, int) {
        // The state is copied during the poll because the busy-poll bit is gone by the time
        // napi_busy_loop() returns.
        states.push_back(c->napi.state);
        completed.push_back(napi_complete_done(&c->napi, 0));
        return 0;
    };
    s.add(nic.dev);
    // Without a loop-end callback the busy loop makes a single pass before it stops.
    napi_busy_loop(s.napi.napi_id, nullptr, nullptr, false, 8);
    // One pass, then the final poll of the stop.
    ASSERT_EQ(s.polls, 2);
    EXPECT_EQ(s.budgets, (std::vector<int>{8, 8}));
    EXPECT_TRUE(states[0] & NAPIF_STATE_IN_BUSY_POLL);
    // While the busy poller owns it the driver cannot complete it; the
    // stop hands it back and the last poll completes it.
    EXPECT_EQ(completed, (std::vector<bool>{false, true}));
    EXPECT_FALSE(s.napi.state & (NAPIF_STATE_IN_BUSY_POLL | NAPIF_STATE_MISSED | NAPIF_STATE_SCHED));
    // A context already scheduled belongs to the softirq: no poll here.
    ASSERT_TRUE(napi_schedule_prep(&s.napi));
    napi_busy_loop(s.napi.napi_id, nullptr, nullptr, true, 8);
    EXPECT_EQ(s.polls, 2);
    EXPECT_TRUE(test_bit(NAPI_STATE_PREFER_BUSY_POLL, &s.napi.state));
    napi_complete_done(&s.napi, 0);
    EXPECT_FALSE(test_bit(NAPI_STATE_PREFER_BUSY_POLL, &s.napi.state));
    // An unknown id does nothing.
    napi_busy_loop(0x7fffffff, nullptr, nullptr, false, 8);
    s.del();
}

// ---- Rings behind the interrupt -------------------------------------------------------------------

constexpr uint16_t ETH_P_SEQ = 0x88b5;

// The sequence number goes big-endian into the first four payload bytes: 0x01020304 becomes 01 02
// 03 04. The 46 bytes are the smallest Ethernet payload, so the frame needs no padding.
bytes seq_frame(uint32_t seq)
{
    bytes p = payload_of(46, uint8_t(seq));
    p[0] = uint8_t(seq >> 24);
    p[1] = uint8_t(seq >> 16);
    p[2] = uint8_t(seq >> 8);
    p[3] = uint8_t(seq);
    return eth_frame(mac(1), mac(2), ETH_P_SEQ, p);
}

// Reverses seq_frame() on the recorded data, which starts at the payload. The first byte is
// widened to unsigned before the shift by 24, since a value of 128 or more would not fit a signed
// int.
uint32_t seq_of(const bytes& data) { return uint32_t(data[0]) << 24 | data[1] << 16 | data[2] << 8 | data[3]; }

// What the injection hook needs from the test. next_seq points at the test's own counter, so
// frames sent by the hook and by the test share one unbroken numbering.
struct chaos {
    std::mt19937* rng;
    net_device* dev;
    uint32_t* next_seq;
    int spurious = 0;
};

// Of ten equally likely draws, 0 to 2 add a frame, 3 schedules the context and the rest do
// nothing. That is 0.3 new frames per call on average; below one, the ring can run empty instead
// of feeding itself.
void inject_at_random(test_nic::rx_ring* r, int, void* arg)
{
    auto* c = static_cast<chaos*>(arg);
    std::uniform_int_distribution<int> pick(0, 9);
    int what = pick(*c->rng);
    if (what < 3) {
        // A frame arrives while the softirq polls: the NIC's interrupt is
        // masked, the frame waits in the ring.
        test_nic::receive(c->dev, r->index, seq_frame((*c->next_seq)++));
    } else if (what == 3) {
        // A stray schedule from another path: the missed bit's case.
        c->spurious++;
        napi_schedule(&r->napi);
    }
}

TEST(napi_rings, interrupts_at_random_points_lose_and_double_no_frame)
{
    // The ring is far larger than a burst of 40, so no frame is refused for lack of room. Weight
    // 16 spreads a large burst over several polls, and without GRO each frame reaches the log on
    // its own.
    up_nic nic({.data = true, .data_opts = {.rx_ring_size = 4096, .weight = 16, .use_gro = false}});
    std::vector<recorder::call> log;
    recorder rx(&log, "rx", ETH_P_SEQ);
    rx.add();
    auto& d = test_nic::data(nic.dev);
    test_nic::rx_ring* r = d.rx[0].get();
    // The fixed seed makes a failing run repeatable.
    std::mt19937 rng(4711);
    uint32_t next = 0;
    chaos c{&rng, nic.dev, &next};
    r->after_frame = inject_at_random;
    r->after_frame_arg = &c;
    std::uniform_int_distribution<int> burst(1, 40);
    for (int round = 0; round < 60; round++) {
        int n = burst(rng);
        for (int i = 0; i < n; i++)
            ASSERT_TRUE(test_nic::receive(nic.dev, 0, seq_frame(next++)));
        drain();
        // True for rounds 3, 10, 17 and so on up to 59, nine resets in all.
        if (round % 7 == 3) {
            // The device closes its context with frames arriving meanwhile,
            // then opens it again as a driver's reset would.
            napi_disable(&r->napi);
            test_nic::receive(nic.dev, 0, seq_frame(next++));
            // A frame that came while the context was disabled can leave the interrupt masked with
            // no poll to unmask it. Unmasking here lets the next frame raise an interrupt, whose
            // poll then also collects the one left waiting.
            r->irq_masked = false;
            napi_enable(&r->napi);
            test_nic::receive(nic.dev, 0, seq_frame(next++));
            drain();
        }
    }
    drain();
    EXPECT_GT(r->interrupts, 60);
    EXPECT_GT(c.spurious, 0);
    EXPECT_TRUE(r->frames.empty());
    // The counter equals the number of frames sent, so an equal log size rules out a net loss or
    // surplus. The loop below then checks that each number appears once and in order.
    ASSERT_EQ(log.size(), size_t(next));
    for (size_t i = 0; i < log.size(); i++)
        ASSERT_EQ(seq_of(log[i].data), uint32_t(i)) << i;
    // The hook's state is declared after nic and so is destroyed before it. Detaching the hook
    // keeps the ring from holding a usable pointer to it during teardown.
    r->after_frame = nullptr;
}

TEST(napi_rings, a_poll_takes_at_most_its_weight_and_the_interrupt_returns_after_completion)
{
    up_nic nic({.data = true, .data_opts = {.weight = 16, .use_gro = false}});
    std::vector<recorder::call> log;
    recorder rx(&log, "rx", ETH_P_SEQ);
    rx.add();
    auto& d = test_nic::data(nic.dev);
    test_nic::rx_ring* r = d.rx[0].get();
    // All 40 frames arrive before the softirq can poll. The first one raises the interrupt and
    // masks it, so the other 39 only wait in the ring.
    local_bh_disable();
    for (uint32_t i = 0; i < 40; i++)
        test_nic::receive(nic.dev, 0, seq_frame(i));
    local_bh_enable();
    drain();
    EXPECT_EQ(r->interrupts, 1);
    // 40 frames split as 16 + 16 + 8. The two full polls keep the context scheduled with the
    // interrupt masked; the last falls short of the weight, completes and unmasks it.
    EXPECT_EQ(r->poll_work, (std::vector<int>{16, 16, 8}));
    EXPECT_FALSE(r->irq_masked);
    EXPECT_EQ(log.size(), 40u);
    test_nic::receive(nic.dev, 0, seq_frame(40));
    drain();
    EXPECT_EQ(r->interrupts, 2);
    EXPECT_EQ(log.size(), 41u);
}

}  // namespace
}  // namespace napi_test
