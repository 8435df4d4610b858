// Shared helpers of the network device tests: an event recorder on the
// notifier chains, allocation failures and the RTNL around test steps.
#pragma once

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/test_support.h"
#include "net_namespace_internal.h"
#include "test_nic.h"

#include <orvek/err.h>
#include <orvek/net_namespace.h>
#include <orvek/sched/task.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>
#include <orvek/netdevice.h>
#include <orvek/rtnetlink.h>

namespace devtest {

// Refused XDP receive-queue registrations: the index that fails, or -1.
inline int xdp_fail_index = -1;

// Allocation failures (wraps.cpp): let `pass` allocations through, then
// refuse `fails` of them (all when negative); the number refused so far.
void fail_allocs_after(int pass, int fails = -1);
void stop_failing_allocs();
int allocs_refused();

// Refuses allocations while in scope.
struct alloc_failures {
    explicit alloc_failures(int pass, int fails = -1) { fail_allocs_after(pass, fails); }
    ~alloc_failures() { stop_failing_allocs(); }
};

// One event as a subscriber saw it: "NETDEV_UP tnic0".
inline std::string event_text(unsigned long ev, const orvek::net_device* dev)
{
    return std::string(orvek::netdev_cmd_to_name(ev)) + " " + dev->name;
}

// A subscriber that records every event and refuses the ones it is told to
// (by event, optionally only for one device name, optionally only the n-th
// time).
struct recorder {
    orvek::notifier_block nb{};
    std::vector<std::string> events;
    struct refusal {
        unsigned long event;
        std::string name;  // empty: any device
        int err;
        int skip = 0;      // let this many through first
    };
    std::vector<refusal> refusals;
    // Extra data the MTU events carry: the MTU before.
    std::vector<unsigned> mtu_before;

    recorder() { nb.notifier_call = &recorder::call; }

    static int call(orvek::notifier_block* nb, unsigned long ev, void* ptr)
    {
        recorder* r = reinterpret_cast<recorder*>(reinterpret_cast<char*>(nb) - offsetof(recorder, nb));
        orvek::net_device* dev = orvek::netdev_notifier_info_to_dev(ptr);
        r->events.push_back(event_text(ev, dev));
        if (ev == orvek::NETDEV_CHANGEMTU)
            r->mtu_before.push_back(static_cast<orvek::netdev_notifier_info_ext*>(ptr)->ext.mtu);
        for (refusal& f : r->refusals) {
            if (f.event != ev || (!f.name.empty() && f.name != dev->name))
                continue;
            if (f.skip > 0) {
                f.skip--;
                continue;
            }
            return orvek::notifier_from_errno(f.err);
        }
        return orvek::NOTIFY_DONE;
    }
    std::vector<std::string> take()
    {
        std::vector<std::string> e;
        e.swap(events);
        return e;
    }
};

// Registers a recorder on the global chain for the life of the object.
struct global_recorder : recorder {
    // The replay of the devices that exist already (every namespace's
    // loopback device among them) is not recorded.
    global_recorder()
    {
        EXPECT_EQ(orvek::register_netdevice_notifier(&nb), 0);
        take();
    }
    ~global_recorder() { orvek::unregister_netdevice_notifier(&nb); take(); }
};

// The RTNL held for a scope; its release runs the unregistration run.
struct rtnl {
    rtnl() { orvek::rtnl_lock(); }
    ~rtnl() { orvek::rtnl_unlock(); }
};

// A registered test NIC in the initial namespace, unregistered and freed at
// the end of the scope unless the test did so itself.
struct registered_nic {
    orvek::net_device* dev = nullptr;
    explicit registered_nic(const test_nic::options& o = {})
    {
        dev = test_nic::alloc(o);
        EXPECT_NE(dev, nullptr);
        if (dev) {
            EXPECT_EQ(orvek::register_netdev(dev), 0);
        }
    }
    registered_nic(const registered_nic&) = delete;
    ~registered_nic() { release(); }
    void release()
    {
        if (!dev)
            return;
        orvek::unregister_netdev(dev);
        orvek::free_netdev(dev);
        dev = nullptr;
    }
    orvek::net_device* operator->() const { return dev; }
};

// Names of the devices of a namespace in list order.
inline std::vector<std::string> device_names(orvek::net* net)
{
    std::vector<std::string> names;
    for_each_netdev(net, d) {
        names.emplace_back(d->name);
    }
    return names;
}

}  // namespace devtest

namespace devtest {

// A fresh network namespace; put_net hands it to the teardown workqueue.
inline orvek::net* new_net()
{
    using namespace orvek;
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    EXPECT_FALSE(orvek::IS_ERR(net));
    return net;
}

// Whether an interface index is free in the namespace's index map (no
// device and no reservation).
inline bool index_free(orvek::net* net, int ifindex)
{
    int err = orvek::xa_insert(&net->dev_by_index, unsigned(ifindex), nullptr, orvek::GFP_KERNEL);
    if (err)
        return false;
    orvek::xa_erase(&net->dev_by_index, unsigned(ifindex));
    return true;
}

// Lets the queued namespace teardowns run to their end.
inline void settle_namespaces() { orvek::flush_workqueue(orvek::netns_workqueue); }

// One-shot refusal of the name template's bitmap allocation (wraps.cpp).
inline bool fail_next_bitmap = false;

// Options of a test NIC of the given name.
inline test_nic::options named(const char* name)
{
    test_nic::options o;
    o.name = name;
    return o;
}

}  // namespace devtest
