// Allocation, registration and its unwinding, the two halves of
// unregistration and the todo run, namespace moves and the return of
// devices when their namespace dies, on the test NIC.
#include <cerrno>
#include <cstdint>
#include <csignal>

#include "dev_support.h"
#include "lib/workqueue_boot.h"

#include <orvek/delay.h>
#include <orvek/ethtool.h>
#include <orvek/jiffies.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace register_test {

using namespace orvek;
using devtest::global_recorder;
using devtest::registered_nic;
using devtest::rtnl;
using test_nic::op;

namespace {

using devtest::named;

// ---- Allocation ---------------------------------------------------------------------------

TEST(alloc_netdev_mqs, lays_out_the_record_and_its_defaults)
{
    net_device* dev = test_nic::alloc();
    ASSERT_NE(dev, nullptr);
    // The record and the private area both start on a 32-byte boundary. The record may be shifted
    // from the start of its allocation to get there, and padded keeps that shift, which is
    // therefore below 32.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(dev) % 32, 0u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(netdev_priv(dev)) % 32, 0u);
    // dev + 1 is the first byte after the record, so the private area may not overlap it.
    EXPECT_GE(reinterpret_cast<char*>(netdev_priv(dev)), reinterpret_cast<char*>(dev + 1));
    EXPECT_LT(dev->padded, 32);
    EXPECT_EQ(dev->reg_state, NETREG_UNINITIALIZED);
    EXPECT_EQ(dev_net(dev), &init_net);
    EXPECT_EQ(netdev_refcnt_read(dev), 1);
    // IFF_NO_QUEUE is masked out because it depends on the queue length the setup function chose,
    // which the next test covers.
    EXPECT_EQ(dev->priv_flags & ~IFF_NO_QUEUE, IFF_XMIT_DST_RELEASE | IFF_XMIT_DST_RELEASE_PERM);
    EXPECT_EQ(dev->gso_max_size, 65536u);
    EXPECT_EQ(dev->gso_max_segs, 65535);
    EXPECT_EQ(dev->tso_max_segs, 65535);
    EXPECT_EQ(dev->gro_max_size, 65536u);
    EXPECT_EQ(dev->xdp_zc_max_segs, 1u);
    EXPECT_EQ(dev->upper_level, 1);
    EXPECT_NE(dev->ethtool_ops, nullptr);
    EXPECT_EQ(dev->dev_addr_list.count, 1);
    // Still the template. The number is filled in at registration.
    EXPECT_STREQ(dev->name, "tnic%d");
    EXPECT_EQ(dev->name_assign_type, NET_NAME_ENUM);
    free_netdev(dev);
}

// A setup function that leaves the length at 0 asks for a device without a queue. The flag
// remembers that, and the length becomes 1000 so that a discipline attached later has a usable
// limit.
TEST(alloc_netdev_mqs, a_zero_queue_length_gives_1000_and_no_queue)
{
    const struct {
        unsigned int set, expect;
        bool no_queue;
    } cases[] = {{0, 1000, true}, {500, 500, false}};
    for (const auto& c : cases) {
        test_nic::options o;
        o.tx_queue_len = c.set;
        net_device* dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        EXPECT_EQ(dev->tx_queue_len, c.expect);
        EXPECT_EQ(bool(dev->priv_flags & IFF_NO_QUEUE), c.no_queue);
        free_netdev(dev);
    }
}

TEST(alloc_netdev_mqs, queue_counts_out_of_range_are_refused)
{
    libtest::log_capture log;
    const struct {
        unsigned tx, rx;
        const char* message;
    } cases[] = {
        {0, 1, "alloc_netdev: Unable to allocate device with zero queues"},
        {1, 0, "alloc_netdev: Unable to allocate device with zero RX queues"},
        {65536, 1, nullptr},
    };
    for (const auto& c : cases) {
        test_nic::options o;
        o.txqs = c.tx;
        o.rxqs = c.rx;
        // Keeps the message of an earlier row from satisfying a later one.
        log.clear();
        EXPECT_EQ(test_nic::alloc(o), nullptr) << c.tx << " " << c.rx;
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos);
        }
    }
    // 65535 is the largest accepted count, one below the refused 65536. The last entries of both
    // arrays are inspected to show that initialization reaches the end.
    test_nic::options most;
    most.txqs = 65535;
    most.rxqs = 8;
    net_device* dev = test_nic::alloc(most);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->num_tx_queues, 65535u);
    EXPECT_EQ(netdev_get_tx_queue(dev, 65534)->dev, dev);
    EXPECT_EQ(netdev_get_tx_queue(dev, 65534)->xmit_lock_owner, -1);
    EXPECT_EQ(dev->rx_queues[7].xdp_rxq.queue_index, 7u);
    free_netdev(dev);
}

TEST(alloc_netdev_mqs, a_refused_receive_queue_registration_unwinds_the_ones_before)
{
    test_nic::options o;
    o.rxqs = 4;
    // Queues 0 and 1 register and queue 2 is refused, so there are two registrations to unwind.
    // The index goes back to -1 afterwards, as the setting is shared with other tests.
    devtest::xdp_fail_index = 2;
    EXPECT_EQ(test_nic::alloc(o), nullptr);
    devtest::xdp_fail_index = -1;
}

// Moves a single refused allocation one step further on each pass. The loop ends at the first pass
// where the allocation gets through, and the number of that pass tells how many steps were tried.
TEST(alloc_netdev_mqs, every_allocation_failure_returns_none)
{
    test_nic::options o;
    o.txqs = 2;
    o.rxqs = 2;
    for (int pass = 0;; pass++) {
        net_device* dev;
        {
            // Scoped tightly, so that only the allocation under test runs with failures armed.
            devtest::alloc_failures refuse(pass, 1);
            dev = test_nic::alloc(o);
        }
        if (dev) {
            free_netdev(dev);
            EXPECT_GE(pass, 3);  // the record, its address, both queue arrays
            break;
        }
    }
}

// The dummy is never registered. It must look running and present at once, and it is freed without
// an unregistration.
TEST(alloc_netdev_dummy, is_a_present_running_napi_host)
{
    net_device* dev = alloc_netdev_dummy(64);
    ASSERT_NE(dev, nullptr);
    EXPECT_EQ(dev->reg_state, NETREG_DUMMY);
    EXPECT_TRUE(netif_running(dev));
    EXPECT_TRUE(netif_device_present(dev));
    EXPECT_STREQ(dev->name, "dummy#");
    EXPECT_EQ(dev->num_tx_queues, 1u);
    free_netdev(dev);
}

TEST(netdev_set_default_ethtool_ops, only_replaces_the_empty_default)
{
    // Two separate empty tables, so that the pointer tells which one was kept. They are static
    // because the device stores the address and not a copy.
    static const ethtool_ops mine = {};
    static const ethtool_ops other = {};
    net_device* dev = test_nic::alloc();
    netdev_set_default_ethtool_ops(dev, &mine);
    EXPECT_EQ(dev->ethtool_ops, &mine);
    netdev_set_default_ethtool_ops(dev, &other);
    EXPECT_EQ(dev->ethtool_ops, &mine);
    free_netdev(dev);
}

// The second call must return the queue the first one made. free_netdev takes it along, so there
// is no separate release.
TEST(dev_ingress_queue_create, makes_one_queue_on_first_use)
{
    net_device* dev = test_nic::alloc();
    netdev_queue* q = dev_ingress_queue_create(dev);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(dev_ingress_queue_create(dev), q);
    EXPECT_EQ(q->dev, dev);
    EXPECT_EQ(q->xmit_lock_owner, -1);
    free_netdev(dev);
}

// ---- Registration -------------------------------------------------------------------------

TEST(register_netdevice, registers_with_the_expanded_template_a_fresh_index_and_the_events)
{
    // Subscribed before the NIC exists, so it hears the registration itself and not a replay.
    global_recorder rec;
    registered_nic nic;
    ASSERT_NE(nic.dev, nullptr);
    EXPECT_EQ(nic->reg_state, NETREG_REGISTERED);
    EXPECT_STREQ(nic->name, "tnic0");
    EXPECT_GT(nic->ifindex, 0);
    EXPECT_EQ(__dev_get_by_name(&init_net, "tnic0"), nic.dev);
    EXPECT_EQ(__dev_get_by_index(&init_net, nic->ifindex), nic.dev);
    // The registration's two references, one held by the directory of its
    // transmit queue, one by its IPv4 state and one by its ARP parameters.
    EXPECT_EQ(netdev_refcnt_read(nic.dev), 5);
    EXPECT_TRUE(netif_device_present(nic.dev));
    // Software segmentation needs scatter-gather, which the test NIC lacks.
    EXPECT_EQ(nic->features & (NETIF_F_GSO | NETIF_F_GRO), NETIF_F_GRO);
    EXPECT_TRUE(nic->hw_features & NETIF_F_NOCACHE_COPY);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_POST_INIT tnic0", "NETDEV_REGISTER tnic0"}));
    EXPECT_EQ(test_nic::take_calls(nic.dev), (std::vector<std::string>{"init"}));
    // Saved because the record can no longer be read through nic after release().
    int index = nic->ifindex;
    nic.release();
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_UNREGISTER tnic0", "NETDEV_PRE_UNINIT tnic0"}));
    EXPECT_EQ(__dev_get_by_index(&init_net, index), nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, "tnic0"), nullptr);
    EXPECT_TRUE(devtest::index_free(&init_net, index));
}

// An index set before registration is a request. It is honoured or refused with -EBUSY, and never
// silently replaced by another number. The template gives the second device a name of its own, so
// the clash is in the index alone.
TEST(register_netdevice, a_requested_index_is_kept_and_a_taken_one_refused)
{
    net_device* dev = test_nic::alloc();
    dev->ifindex = 4242;
    ASSERT_EQ(register_netdev(dev), 0);
    EXPECT_EQ(dev->ifindex, 4242);
    net_device* again = test_nic::alloc();
    again->ifindex = 4242;
    EXPECT_EQ(register_netdev(again), -EBUSY);
    // A refused device was never listed, so free_netdev is enough without an unregistration.
    free_netdev(again);
    unregister_netdev(dev);
    free_netdev(dev);
}

// What a refused registration must leave behind: nothing.
void expect_nothing_left(net_device* dev, const char* name, int reserved_index)
{
    EXPECT_EQ(dev->name_node, nullptr);
    EXPECT_EQ(dev->pcpu_stats, nullptr);
    EXPECT_EQ(__dev_get_by_name(&init_net, name), nullptr);
    // Zero means that the caller saw no index being drawn, and there is nothing to look up.
    if (reserved_index > 0) {
        EXPECT_TRUE(devtest::index_free(&init_net, reserved_index));
    }
    EXPECT_NE(dev->reg_state, NETREG_REGISTERED);
}

// The rows differ in how far the registration gets. When the driver's init fails, uninit must not
// run; when a later step fails, it must. A positive result from init counts as a failure too and
// is turned into -EIO.
TEST(register_netdevice, each_refusal_before_the_register_event_unwinds_exactly)
{
    libtest::log_capture log;
    struct row {
        const char* what;
        std::function<void(net_device*, devtest::recorder&)> arrange;
        int err;
        std::vector<std::string> calls;
        std::vector<std::string> events;
    };
    const row rows[] = {
        {"driver init fails", [](net_device* d, devtest::recorder&) { test_nic::state(d).fail[op::init] = -EIO; },
         -EIO, {"init"}, {}},
        {"driver init returns a positive value",
         [](net_device* d, devtest::recorder&) { test_nic::state(d).fail[op::init] = 3; }, -EIO, {"init"}, {}},
        {"VLAN filtering without its operations",
         [](net_device* d, devtest::recorder&) { d->features |= NETIF_F_HW_VLAN_CTAG_FILTER; }, -EINVAL,
         {"init", "uninit"}, {}},
        {"unknown counter kind", [](net_device* d, devtest::recorder&) { d->pcpu_stat_type = 4; }, -EINVAL,
         {"init", "uninit"}, {}},
        {"refused POST_INIT",
         [](net_device*, devtest::recorder& r) { r.refusals.push_back({NETDEV_POST_INIT, "", -EPERM}); }, -EPERM,
         {"init", "uninit"}, {"NETDEV_POST_INIT reg0"}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        global_recorder rec;
        test_nic::options o = named("reg%d");
        o.with_destructor = true;
        net_device* dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        r.arrange(dev, rec);
        // Compared after the call. An unchanged cursor means no index was drawn; otherwise the
        // cursor holds the index that was handed out, and that one has to be free again.
        u32 cursor = init_net.dev_index_cursor;
        EXPECT_EQ(register_netdev(dev), r.err);
        EXPECT_EQ(test_nic::take_calls(dev), r.calls);
        EXPECT_EQ(rec.take(), r.events);
        // The destructor follows a successful init. The calls then hold two entries, init and
        // uninit, and exactly one destruction is expected. With init alone it is zero.
        EXPECT_EQ(test_nic::state(dev).destructed, r.calls.size() > 1 ? 1 : 0);
        expect_nothing_left(dev, "reg0", int(init_net.dev_index_cursor == cursor ? 0 : init_net.dev_index_cursor));
        free_netdev(dev);
    }
    EXPECT_NE(log.text().find("netdevice: reg0 (uninitialized): Buggy VLAN acceleration in driver!"),
              std::string::npos);
}

TEST(register_netdevice, a_refused_post_init_frees_the_reserved_index_for_reuse)
{
    global_recorder rec;
    net_device* dev = test_nic::alloc();
    // Asked for by number, so that the second device can request the very same index. Its success
    // proves that the reservation is gone, because a taken index would give -EBUSY.
    dev->ifindex = 777;
    rec.refusals.push_back({NETDEV_POST_INIT, "", -EPERM});
    EXPECT_EQ(register_netdev(dev), -EPERM);
    // Lets the registrations that follow pass the same event.
    rec.refusals.clear();
    free_netdev(dev);
    registered_nic again;
    net_device* d = test_nic::alloc();
    d->ifindex = 777;
    EXPECT_EQ(register_netdev(d), 0);
    unregister_netdev(d);
    free_netdev(d);
}

// By the time NETDEV_REGISTER is sent the device is already listed. A refusal is therefore
// answered with a complete unregistration and its events, and the state ends as
// NETREG_UNREGISTERED and not as uninitialized.
TEST(register_netdevice, a_refused_register_event_is_undone_by_a_whole_unregistration)
{
    global_recorder rec;
    net_device* dev = test_nic::alloc(named("refused0"));
    rec.refusals.push_back({NETDEV_REGISTER, "refused0", -EBUSY});
    EXPECT_EQ(register_netdev(dev), -EBUSY);
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_POST_INIT refused0", "NETDEV_REGISTER refused0",
                                                    "NETDEV_UNREGISTER refused0", "NETDEV_PRE_UNINIT refused0"}));
    EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
    EXPECT_FALSE(dev->needs_free_netdev);
    EXPECT_EQ(__dev_get_by_name(&init_net, "refused0"), nullptr);
    EXPECT_EQ(test_nic::take_calls(dev), (std::vector<std::string>{"init", "uninit"}));
    free_netdev(dev);
}

// Refuses one allocation per pass, each time a later one, until the registration succeeds. After
// each failure the device must be as unlisted as before, and its index free.
TEST(register_netdevice, an_allocation_failure_at_any_step_leaves_no_index_name_or_counter)
{
    for (int pass = 0;; pass++) {
        SCOPED_TRACE(pass);
        test_nic::options o = named("leak%d");
        net_device* dev = test_nic::alloc(o);
        ASSERT_NE(dev, nullptr);
        // Makes the core allocate the per-CPU counters itself, which adds one more step that can
        // fail.
        dev->pcpu_stat_type = NETDEV_PCPU_STAT_TSTATS;
        u32 cursor = init_net.dev_index_cursor;
        int err;
        {
            devtest::alloc_failures refuse(pass, 1);
            err = register_netdev(dev);
        }
        if (!err) {
            unregister_netdev(dev);
            free_netdev(dev);
            EXPECT_GE(pass, 3);  // the name bitmap, the name node, the counters at least
            break;
        }
        EXPECT_EQ(err, -ENOMEM);
        expect_nothing_left(dev, "leak0", init_net.dev_index_cursor == cursor ? 0 : int(init_net.dev_index_cursor));
        free_netdev(dev);
        // Stops the loop should the registration never succeed.
        ASSERT_LT(pass, 100);
    }
}

TEST(register_netdev, gives_eintr_when_killed_waiting_for_the_rtnl)
{
    net_device* dev = test_nic::alloc();
    // Neither success nor an errno, so an untouched result cannot pass for either.
    int result = 1;
    bool done = false;
    // Held by the test itself, so that register_netdev in the other thread has to wait for it.
    rtnl_lock();
    wq_boot::spawn([&] {
        // Plants a pending SIGKILL in the thread by hand. The killable wait for the lock looks at
        // both the signal set and the flag, and both are cleared again once the call has returned.
        sigaddset(&current->pending.signal, SIGKILL);
        fetch_or(&current->ti.flags, TIF_SIGPENDING);
        result = register_netdev(dev);
        sigemptyset(&current->pending.signal);
        fetch_andnot(&current->ti.flags, TIF_SIGPENDING);
        done = true;
    });
    // Waits with the RTNL still held, so the thread can finish only by giving up and not by
    // getting the lock.
    for (int i = 0; i < 100 && !done; i++)
        msleep(1);
    rtnl_unlock();
    ASSERT_TRUE(done);
    EXPECT_EQ(result, -EINTR);
    EXPECT_EQ(dev->reg_state, NETREG_UNINITIALIZED);
    free_netdev(dev);
}

// ---- Unregistration ------------------------------------------------------------------------

TEST(unregister_netdevice_many, one_close_batch_then_each_device_in_turn)
{
    global_recorder rec;
    net_device* a = test_nic::alloc(named("ba0"));
    net_device* b = test_nic::alloc(named("bb0"));
    ASSERT_EQ(register_netdev(a), 0);
    ASSERT_EQ(register_netdev(b), 0);
    {
        rtnl lock;
        ASSERT_EQ(dev_open(a, nullptr), 0);
        ASSERT_EQ(dev_open(b, nullptr), 0);
    }
    rec.take();
    rtnl_lock();
    LIST_HEAD(batch);
    unregister_netdevice_queue(a, &batch);
    unregister_netdevice_queue(b, &batch);
    unregister_netdevice_many(&batch);
    EXPECT_TRUE(list_empty(&batch));
    EXPECT_EQ(a->reg_state, NETREG_UNREGISTERING);
    EXPECT_EQ(atomic_read(&init_net.dev_unreg_count), 2);
    rtnl_unlock();
    EXPECT_EQ(a->reg_state, NETREG_UNREGISTERED);
    EXPECT_EQ(atomic_read(&init_net.dev_unreg_count), 0);
    // Closing is done for the batch as a whole: both going-down events come first, then both down
    // events. The unregister and pre-uninit events then follow as a pair for each device.
    EXPECT_EQ(rec.take(), (std::vector<std::string>{
                              "NETDEV_GOING_DOWN ba0", "NETDEV_GOING_DOWN bb0", "NETDEV_DOWN ba0", "NETDEV_DOWN bb0",
                              "NETDEV_UNREGISTER ba0", "NETDEV_PRE_UNINIT ba0", "NETDEV_UNREGISTER bb0",
                              "NETDEV_PRE_UNINIT bb0"}));
    // The second receive-mode update is the all-hosts group IPv4 joins when
    // the device comes up.
    EXPECT_EQ(test_nic::take_calls(a), (std::vector<std::string>{"init", "validate_addr", "open", "set_rx_mode",
                                                                 "set_rx_mode", "stop", "uninit"}));
    free_netdev(a);
    free_netdev(b);
}

TEST(unregister_netdevice_many, flushes_the_address_lists_and_alternative_names)
{
    registered_nic nic(named("flush0"));
    const unsigned char m[6] = {0x01, 0, 0x5e, 0, 0, 9};
    ASSERT_EQ(dev_mc_add(nic.dev, m), 0);
    ASSERT_EQ(dev_uc_add(nic.dev, m), 0);
    {
        rtnl lock;
        // The name is duplicated on the heap because the name node takes ownership of the string
        // and frees it with itself.
        ASSERT_EQ(netdev_name_node_alt_create(nic.dev, kstrdup("flush-alt", GFP_KERNEL)), 0);
    }
    net_device* dev = nic.dev;
    // Takes the device away from the guard, which would otherwise unregister it again. The record
    // can then still be read after the unregistration.
    nic.dev = nullptr;
    unregister_netdev(dev);
    EXPECT_EQ(dev->mc_list.count, 0);
    EXPECT_EQ(dev->uc_list.count, 0);
    EXPECT_EQ(__dev_get_by_name(&init_net, "flush-alt"), nullptr);
    free_netdev(dev);
}

TEST(free_netdev, during_the_unregistration_run_only_marks_the_record)
{
    test_nic::options o;
    o.with_destructor = true;
    net_device* dev = test_nic::alloc(o);
    ASSERT_EQ(register_netdev(dev), 0);
    test_nic::nic& state = test_nic::state(dev);
    rtnl_lock();
    // With no list given, the device is unregistered at once and not collected for a batch.
    unregister_netdevice_queue(dev, nullptr);
    free_netdev(dev);
    EXPECT_TRUE(dev->needs_free_netdev);
    EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERING);
    rtnl_unlock();  // the run frees it (ASan reports any later use)
    EXPECT_EQ(state.destructed, 1);
}

TEST(netdev_run_todo, a_leaked_reference_resends_unregister_each_second_and_warns_at_10_s)
{
    global_recorder rec;
    net_device* dev = test_nic::alloc(named("leaky0"));
    ASSERT_EQ(register_netdev(dev), 0);
    dev_hold(dev);  // the leak
    rec.take();
    libtest::log_capture log;
    bool done = false;
    unsigned long start = jiffies;
    // Runs in its own thread because unregister_netdev does not return until the extra reference
    // is dropped.
    wq_boot::spawn([&] {
        unregister_netdev(dev);
        done = true;
    });
    // Stops half a second before the 10 s mark, and the next sleep ends half a second after it.
    // One warning must then be present, and it is too early for a second.
    msleep(9500);
    EXPECT_FALSE(done);
    // A usage count of 2 is the device's own last reference plus the held one. The wait ends when
    // the count is down to 1.
    const std::string line = "unregister_netdevice: waiting for leaky0 to become free. Usage count = 2\n";
    EXPECT_EQ(log.text().find(line), std::string::npos);
    msleep(1000);
    size_t at = log.text().find(line);
    EXPECT_NE(at, std::string::npos) << log.text();
    EXPECT_EQ(log.text().find(line, at + 1), std::string::npos);
    std::vector<std::string> ev = rec.take();
    size_t unregisters = 0;
    for (const std::string& e : ev)
        unregisters += e == "NETDEV_UNREGISTER leaky0";
    // The first half's event, then one each second: about ten in 10.5 s.
    EXPECT_GE(unregisters, 10u);
    EXPECT_LE(unregisters, 12u);
    // 10.5 s at 100 jiffies a second are 1050, so the sleeps really lasted that long.
    EXPECT_GE(jiffies - start, 1050u);
    // Dropping the extra reference lets the waiting thread finish. The loop below allows it
    // another second.
    dev_put(dev);
    for (int i = 0; i < 100 && !done; i++)
        msleep(10);
    ASSERT_TRUE(done);
    EXPECT_EQ(dev->reg_state, NETREG_UNREGISTERED);
    free_netdev(dev);
}

// ---- Namespaces ----------------------------------------------------------------------------

TEST(dev_change_net_namespace, keeps_a_free_index_and_refuses_a_taken_requested_one)
{
    struct net* net = devtest::new_net();
    registered_nic nic(named("mv0"));
    int old_index = nic->ifindex;
    // The target holds another index than mv0's: the one after it (mv0's
    // own depends on how far earlier cases moved the index cursor).
    net_device* there = test_nic::alloc(named("there0"));
    dev_net_set(there, net);
    there->ifindex = old_index + 1;
    ASSERT_EQ(register_netdev(there), 0);
    ASSERT_EQ(there->ifindex, old_index + 1);
    {
        rtnl lock;
        // Index 1 belongs to the loopback device of the target, so asking for it gives -EBUSY, and
        // a negative index gives -EINVAL. Both are refused before the device is taken out of its
        // namespace, as the next two checks show.
        EXPECT_EQ(__dev_change_net_namespace(nic.dev, net, nullptr, 1), -EBUSY);
        EXPECT_EQ(__dev_change_net_namespace(nic.dev, net, nullptr, -1), -EINVAL);
        EXPECT_EQ(dev_net(nic.dev), &init_net);
        EXPECT_EQ(__dev_get_by_index(&init_net, old_index), nic.dev);
        ASSERT_EQ(dev_change_net_namespace(nic.dev, net, nullptr), 0);
    }
    EXPECT_EQ(dev_net(nic.dev), net);
    EXPECT_EQ(nic->ifindex, old_index);
    EXPECT_EQ(__dev_get_by_name(net, "mv0"), nic.dev);
    EXPECT_EQ(__dev_get_by_index(net, old_index), nic.dev);
    EXPECT_EQ(__dev_get_by_name(&init_net, "mv0"), nullptr);
    EXPECT_TRUE(devtest::index_free(&init_net, old_index));
    {
        rtnl lock;
        // An explicitly requested free index replaces the current one, even though the old number
        // would also have been available.
        ASSERT_EQ(__dev_change_net_namespace(nic.dev, &init_net, nullptr, 5000), 0);
    }
    EXPECT_EQ(nic->ifindex, 5000);
    unregister_netdev(there);
    free_netdev(there);
    put_net(net);
    // put_net only gives up the reference. The teardown it sets off is completed here, before the
    // next test starts.
    devtest::settle_namespaces();
}

// A clash is an error only for an index the caller asked for. When the device merely brings its
// current index along, the move picks a new one and succeeds.
TEST(dev_change_net_namespace, a_taken_current_index_gets_a_fresh_one)
{
    struct net* net = devtest::new_net();
    registered_nic here(named("idx0"));
    // A device of the new namespace holds idx0's index (asked for by
    // number: idx0's own may be far up, as far as earlier cases moved the
    // index cursor).
    std::vector<net_device*> there;
    net_device* d = test_nic::alloc(named("fill%d"));
    dev_net_set(d, net);
    d->ifindex = here->ifindex;
    ASSERT_EQ(register_netdev(d), 0);
    there.push_back(d);
    ASSERT_EQ(d->ifindex, here->ifindex);
    int before = here->ifindex;
    {
        rtnl lock;
        ASSERT_EQ(dev_change_net_namespace(here.dev, net, nullptr), 0);
    }
    EXPECT_NE(here->ifindex, before);
    EXPECT_EQ(__dev_get_by_index(net, here->ifindex), here.dev);
    {
        rtnl lock;
        ASSERT_EQ(dev_change_net_namespace(here.dev, &init_net, nullptr), 0);
    }
    for (net_device* d : there) {
        unregister_netdev(d);
        free_netdev(d);
    }
    put_net(net);
    devtest::settle_namespaces();
}

TEST(dev_change_net_namespace, names_in_use_in_the_target)
{
    global_recorder rec;
    struct net* net = devtest::new_net();
    net_device* there = test_nic::alloc(named("same0"));
    dev_net_set(there, net);
    ASSERT_EQ(register_netdev(there), 0);
    ASSERT_EQ(dev_set_alias(there, "x", 1), 1);
    {
        rtnl lock;
        ASSERT_EQ(netdev_name_node_alt_create(there, kstrdup("altthere", GFP_KERNEL)), 0);
    }
    registered_nic here(named("same0"));
    registered_nic alt(named("alt0"));
    rtnl lock;
    // Without a template to fall back on, a name taken in the target refuses the move, and the
    // device stays where it is.
    EXPECT_EQ(dev_change_net_namespace(here.dev, net, nullptr), -EEXIST);
    EXPECT_EQ(dev_net(here.dev), &init_net);
    // Alternative names count as well. alt0 itself is free in the target, but the alternative name
    // it carries is not.
    ASSERT_EQ(netdev_name_node_alt_create(alt.dev, kstrdup("altthere", GFP_KERNEL)), 0);
    EXPECT_EQ(dev_change_net_namespace(alt.dev, net, nullptr), -EEXIST);
    rec.take();
    // The template resolves the clash: same0 is taken there, so the device becomes same1. The
    // unregister event still carries the old name and the register event the new one, with no
    // rename event between them.
    ASSERT_EQ(dev_change_net_namespace(here.dev, net, "same%d"), 0);
    EXPECT_STREQ(here->name, "same1");
    EXPECT_EQ(rec.take(), (std::vector<std::string>{"NETDEV_UNREGISTER same0", "NETDEV_REGISTER same1"}));
    // This feature ties a device to its namespace, and the move is refused while it is set.
    here->features |= NETIF_F_NETNS_LOCAL;
    EXPECT_EQ(dev_change_net_namespace(here.dev, &init_net, nullptr), -EINVAL);
    here->features &= ~NETIF_F_NETNS_LOCAL;
    EXPECT_EQ(dev_change_net_namespace(here.dev, net, nullptr), 0);  // already there
    ASSERT_EQ(dev_change_net_namespace(here.dev, &init_net, "same%d"), 0);
    // unregister_netdev takes the RTNL itself, so the lock is dropped for the cleanup. It is taken
    // again at the end because the guard's destructor will release it.
    rtnl_unlock();
    unregister_netdev(there);
    free_netdev(there);
    put_net(net);
    devtest::settle_namespaces();
    rtnl_lock();
}

TEST(default_device_exit_batch, devices_return_as_devN_or_by_the_template)
{
    struct net* net = devtest::new_net();
    // Both names are taken in the initial namespace, so both devices need
    // another; dev9 is taken too, so the second falls back to "dev%d". A
    // device whose name is free there keeps it.
    registered_nic seven_here(named("seven")), nine_here(named("nine"));
    net_device* d7 = test_nic::alloc(named("seven"));
    dev_net_set(d7, net);
    // The index decides the fallback name: 7 leads to dev7, which is free. Index 9 below leads to
    // dev9, which is taken.
    d7->ifindex = 7;
    ASSERT_EQ(register_netdev(d7), 0);
    net_device* d9 = test_nic::alloc(named("nine"));
    dev_net_set(d9, net);
    d9->ifindex = 9;
    ASSERT_EQ(register_netdev(d9), 0);
    net_device* local = test_nic::alloc(named("local"));
    dev_net_set(local, net);
    local->features |= NETIF_F_NETNS_LOCAL;
    ASSERT_EQ(register_netdev(local), 0);
    registered_nic taken(named("dev9"));
    net_device* keeps = test_nic::alloc(named("keeps"));
    dev_net_set(keeps, net);
    ASSERT_EQ(register_netdev(keeps), 0);
    {
        rtnl lock;
        // Brought up so that the test can see the move home leaves the device down.
        ASSERT_EQ(dev_open(d7, nullptr), 0);
    }
    // Drops the test's reference, which sets off the return of the devices. Their new places can
    // be checked once the teardown has settled.
    put_net(net);
    devtest::settle_namespaces();
    EXPECT_EQ(dev_net(d7), &init_net);
    EXPECT_STREQ(d7->name, "dev7");
    EXPECT_FALSE(d7->flags & IFF_UP);
    EXPECT_EQ(dev_net(d9), &init_net);
    EXPECT_EQ(std::string(d9->name).substr(0, 3), "dev");
    EXPECT_STRNE(d9->name, "dev9");
    EXPECT_EQ(__dev_get_by_name(&init_net, d9->name), d9);
    // The namespace-local device stayed and was unregistered with it.
    EXPECT_EQ(local->reg_state, NETREG_UNREGISTERED);
    // Already unregistered along with the namespace, so only the record is left to free. The other
    // three are registered in init_net and need the full unregistration below.
    free_netdev(local);
    EXPECT_EQ(dev_net(keeps), &init_net);
    EXPECT_STREQ(keeps->name, "keeps");
    for (net_device* d : {d7, d9, keeps}) {
        unregister_netdev(d);
        free_netdev(d);
    }
}

TEST(default_device_exit_batch, a_device_that_cannot_return_is_unregistered_with_the_rest)
{
    libtest::log_capture log;
    struct net* net = devtest::new_net();
    // Both the device's own name and the dev3 derived from its index are taken in the initial
    // namespace, which leaves the numbered template as the last resort.
    registered_nic taken(named("dev3")), same(named("stuck"));
    net_device* d = test_nic::alloc(named("stuck"));
    dev_net_set(d, net);
    d->ifindex = 3;
    ASSERT_EQ(register_netdev(d), 0);
    devtest::fail_next_bitmap = true;  // the template's bitmap
    put_net(net);
    devtest::settle_namespaces();
    // Disarmed again so that later name allocations are not refused.
    devtest::fail_next_bitmap = false;
    EXPECT_NE(log.text().find("default_device_exit_net: failed to move stuck to init_net: -12"), std::string::npos)
        << log.text();
    // A failed return, logged with -12 for ENOMEM, must not leave the device in a dead namespace.
    // It is unregistered there, while the namesake in init_net keeps its entry.
    EXPECT_EQ(d->reg_state, NETREG_UNREGISTERED);
    EXPECT_EQ(__dev_get_by_name(&init_net, "stuck"), same.dev);
    free_netdev(d);
}

}  // namespace

}  // namespace register_test
