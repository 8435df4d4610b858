// A model check of the device core: random registrations (templates too),
// renames, alternative names, aliases, opens, closes and batched
// unregistrations, with failures injected at allocations, in the driver's
// hooks and as refused events. After every step the lookups must agree with
// a dictionary model, every subscriber's event log (a replay included) must
// be the model's, and a refused registration must leave nothing behind.
#include <cerrno>
#include <map>
#include <random>
#include <set>

#include "dev_support.h"

#include <orvek/slab.h>
#include <orvek/string.h>

namespace model_test {

using namespace orvek;
using devtest::rtnl;
using test_nic::op;

namespace {

// A subscriber that records the events of one namespace's devices and can
// refuse the next event of one kind.
struct subscriber {
    notifier_block nb{};
    struct net* net = nullptr;
    std::vector<std::string> events;
    unsigned long refuse_event = 0;
    int refuse_err = 0;

    // The model registers &nb with the notifier chains, and call() steps back from nb to its
    // enclosing subscriber with offsetof, so a subscriber must stay at one address while it is
    // registered.
    subscriber() { nb.notifier_call = &subscriber::call; }
    static int call(notifier_block* nb, unsigned long ev, void* ptr)
    {
        subscriber* s = reinterpret_cast<subscriber*>(reinterpret_cast<char*>(nb) - offsetof(subscriber, nb));
        net_device* dev = netdev_notifier_info_to_dev(ptr);
        // The late subscriber is registered without a namespace, so devices of other namespaces
        // can reach it. Dropping them here keeps its log comparable with the model's.
        if (dev_net(dev) != s->net)
            return NOTIFY_DONE;
        s->events.push_back(devtest::event_text(ev, dev));
        // The event is already in the log at this point, so a refused event still counts as seen.
        // The refusal is disarmed before returning, which lets a rollback event of the same kind,
        // such as the second NETDEV_CHANGENAME, pass.
        if (s->refuse_event == ev) {
            s->refuse_event = 0;
            return notifier_from_errno(s->refuse_err);
        }
        return NOTIFY_DONE;
    }
};

// What the model believes about one registered device. The strings are its own copies, compared
// with the kernel's answers in check().
struct mdev {
    net_device* dev;
    std::string name;
    std::set<std::string> alts;
    bool up = false;
};

// Each operation runs one call on the real device core, works out the result from devs_ alone
// where it can, and appends the events it expects to want_first_ and want_late_. check() then
// compares both sides after every step.
class model {
public:
    // How often each outcome happened, so that a seed that exercises
    // nothing is noticed.
    std::map<std::string, int> stats;

    explicit model(unsigned seed) : rng_(seed)
    {
        net_ = devtest::new_net();
        first_.net = net_;
        late_.net = net_;
        EXPECT_EQ(register_netdevice_notifier_net(net_, &first_.nb), 0);
        // The replay of the namespace's loopback device.
        EXPECT_EQ(first_.events, std::vector<std::string>{"NETDEV_REGISTER lo"});
        // The replayed loopback event is dropped so that first_.events and want_first_ both start
        // empty.
        first_.events.clear();
    }
    ~model()
    {
        // Devices go first, while the subscribers and the namespace still exist. Asking for
        // devs_.size() devices puts all the remaining ones into a single batch.
        while (!devs_.empty())
            unregister_some(devs_.size());
        unregister_netdevice_notifier_net(net_, &first_.nb);
        if (late_registered_)
            unregister_netdevice_notifier(&late_.nb);
        put_net(net_);
        devtest::settle_namespaces();
    }

    void step(int i)
    {
        if (i == 60)
            add_late_subscriber();
        // With no device left pick(1) can give just 0, so add() runs and random_dev() is not
        // called on an empty vector. Otherwise add() has two of the nine cases, against one for
        // unregister_some(), which takes up to three devices.
        switch (pick(devs_.empty() ? 1 : 9)) {
        case 0: add(); break;
        case 1: rename(); break;
        case 2: alt_add(); break;
        case 3: alt_del(); break;
        case 4: alias(); break;
        case 5: open(); break;
        case 6: close(); break;
        case 7: unregister_some(1 + pick(3)); break;
        case 8: add(); break;
        }
        check();
    }

private:
    // Gives 0 to n - 1 and needs n of at least 1, because n - 1 would wrap for 0. The standard
    // leaves the distribution's algorithm to the library, so one seed can give different sequences
    // with different standard libraries.
    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

    // The events every subscriber sees, and those only the first sees
    // (refused by it, so the stop bit keeps the global chain from them).
    void expect(const std::string& ev, bool refused_by_first = false)
    {
        // The order of calls to expect() is the order of events demanded by check(), so callers
        // must list events exactly as the core sends them.
        want_first_.push_back(ev);
        if (late_registered_ && !refused_by_first)
            want_late_.push_back(ev);
    }

    // Primary and alternative names share one name space, so both are searched, for every device
    // including the one being changed.
    bool in_use(const std::string& name) const
    {
        for (const mdev& d : devs_) {
            if (d.name == name || d.alts.count(name))
                return true;
        }
        return false;
    }

    // Cuts the last two characters, so the template must end in "%d". With m0 and m1 in use, "m%d"
    // tries 0 and 1 and returns "m2". The loop ends because finitely many names are taken.
    std::string expand(const std::string& tmpl) const
    {
        std::string prefix = tmpl.substr(0, tmpl.size() - 2);
        for (int n = 0;; n++) {
            std::string name = prefix + std::to_string(n);
            if (!in_use(name))
                return name;
        }
    }

    std::string random_name()
    {
        // The fixed names overlap with what "m%d" expands to and with "m1" and "beta" in the pool
        // of alt_add(), so collisions between all three kinds of name come up.
        static const char* const pool[] = {"m0", "m1", "m2", "m3", "alpha", "beta", "gamma", "m%d", "r%d", "x%d"};
        return pool[pick(sizeof(pool) / sizeof(pool[0]))];
    }

    // The reference points into devs_ and is invalid once a device is added or removed. devs_ must
    // not be empty.
    mdev& random_dev() { return devs_[pick(unsigned(devs_.size()))]; }

    void add()
    {
        std::string tmpl = random_name();
        // One fault at most is armed per registration, each of the five values being equally
        // likely.
        enum { none, alloc_fail, init_fail, post_init_refused, register_refused } fault =
            static_cast<decltype(none)>(pick(5));
        test_nic::options o;
        o.name = tmpl.c_str();
        o.txqs = 1 + pick(4);
        o.rxqs = 1 + pick(4);
        net_device* dev;
        int err;
        // Kept to tell afterwards whether a failed registration had already drawn an interface
        // index.
        u32 cursor = net_->dev_index_cursor;
        {
            // The block spans both the creation of the device and its registration, so a refused
            // allocation can show up as a null device or as -ENOMEM from register_netdev().
            devtest::alloc_failures refuse(fault == alloc_fail ? int(pick(10)) : -1, 1);
            dev = test_nic::alloc(o);
            if (!dev) {
                stats["allocation refused"]++;
                return;  // nothing was made, nothing to see
            }
            // This has to come before registration: the subscribers filter by namespace and the
            // name is looked up in net_.
            dev_net_set(dev, net_);
            if (fault == init_fail)
                test_nic::state(dev).fail[op::init] = -EIO;
            if (fault == post_init_refused) {
                first_.refuse_event = NETDEV_POST_INIT;
                first_.refuse_err = -EPERM;
            }
            if (fault == register_refused) {
                first_.refuse_event = NETDEV_REGISTER;
                first_.refuse_err = -EBUSY;
            }
            err = register_netdev(dev);
        }
        // A taken name fails before any event is sent and leaves the refusal armed. Without this
        // reset it would strike an event of a later step.
        first_.refuse_event = 0;
        bool has_percent = tmpl.find('%') != std::string::npos;
        std::string name = has_percent ? expand(tmpl) : tmpl;
        // Tested ahead of the injected faults, because a taken name is refused before the init
        // hook runs or NETDEV_POST_INIT goes out. A template expands to a free name, so just fixed
        // names can collide.
        if (!has_percent && in_use(name)) {
            EXPECT_EQ(err, -EEXIST) << tmpl;
        } else if (fault == init_fail) {
            EXPECT_EQ(err, -EIO);
        } else if (fault == post_init_refused) {
            EXPECT_EQ(err, -EPERM);
            expect("NETDEV_POST_INIT " + name, true);
        } else if (fault == register_refused) {
            EXPECT_EQ(err, -EBUSY);
            expect("NETDEV_POST_INIT " + name);
            // The first subscriber refuses NETDEV_REGISTER, so the late one misses that event but
            // still gets the NETDEV_UNREGISTER and NETDEV_PRE_UNINIT of the rollback. Its log for
            // this device is therefore POST_INIT, UNREGISTER, PRE_UNINIT.
            expect("NETDEV_REGISTER " + name, true);
            expect("NETDEV_UNREGISTER " + name);
            expect("NETDEV_PRE_UNINIT " + name);
        } else if (err == -ENOMEM) {
            // Where the allocation failed decides whether POST_INIT was
            // sent (and PRE_UNINIT with it, when the device object failed).
            if (!first_.events.empty() && first_.events.back() == "NETDEV_PRE_UNINIT " + name) {
                expect("NETDEV_POST_INIT " + name);
                expect("NETDEV_PRE_UNINIT " + name);
            }
        } else {
            // An armed allocation failure also ends here when registration succeeds without
            // hitting it, and the device then counts as an ordinary registration.
            EXPECT_EQ(err, 0) << tmpl;
            if (!err) {
                expect("NETDEV_POST_INIT " + name);
                expect("NETDEV_REGISTER " + name);
            }
        }
        if (err) {
            stats[err == -ENOMEM ? "allocation refused" : "registration refused"]++;
            // Nothing left: no name, no name node, no index, no counter.
            EXPECT_EQ(dev->name_node, nullptr);
            EXPECT_EQ(dev->pcpu_stats, nullptr);
            // After a collision the name rightly belongs to another device, so the lookup has to
            // come back empty just when the model has no holder for it.
            if (!in_use(name)) {
                EXPECT_EQ(__dev_get_by_name(net_, name.c_str()), nullptr);
            }
            // A moved cursor means an index was drawn before the failure. The cursor is not wound
            // back, but the index it stands on must be free again.
            if (net_->dev_index_cursor != cursor) {
                EXPECT_TRUE(devtest::index_free(net_, int(net_->dev_index_cursor)));
            }
            free_netdev(dev);
            return;
        }
        EXPECT_EQ(dev->name, name);
        devs_.push_back({dev, name, {}, false});
        stats["registered"]++;
    }

    void rename()
    {
        mdev& d = random_dev();
        std::string want = random_name();
        bool refuse = pick(4) == 0;
        bool has_percent = want.find('%') != std::string::npos;
        // Expanded before the call, while the device still holds its old name. That name counts as
        // taken, so a lone "m0" renamed to "m%d" becomes "m1" and does not stay "m0".
        std::string result = has_percent ? expand(want) : want;
        if (refuse) {
            first_.refuse_event = NETDEV_CHANGENAME;
            first_.refuse_err = -EBUSY;
        }
        int err;
        {
            rtnl lock;
            err = dev_change_name(d.dev, want.c_str());
        }
        first_.refuse_event = 0;
        // Must precede the in_use() test, which is also true for the device's own name. Renaming
        // to the current name succeeds and sends no event.
        if (!has_percent && want == d.name) {
            EXPECT_EQ(err, 0);
            return;
        }
        // The device's own alternative names count as taken too.
        if (!has_percent && in_use(want)) {
            EXPECT_EQ(err, -EEXIST);
            return;
        }
        if (refuse) {
            EXPECT_EQ(err, -EBUSY);
            stats["rename refused"]++;
            // The first subscriber sees the new name and then the old one again. The late
            // subscriber gets just the second event, which carries a name it already knew.
            expect("NETDEV_CHANGENAME " + result, true);
            expect("NETDEV_CHANGENAME " + d.name);
            return;
        }
        EXPECT_EQ(err, 0);
        stats["renamed"]++;
        expect("NETDEV_CHANGENAME " + result);
        retired_.insert(d.name);
        d.name = result;
        // The new name may have been retired earlier by this or another device.
        retired_.erase(result);
    }

    void alt_add()
    {
        mdev& d = random_dev();
        static const char* const pool[] = {"a0", "a1", "a2", "m1", "beta"};
        std::string name = pool[pick(5)];
        // On success the name node keeps this copy; on failure it stays with the caller, which
        // frees it below.
        char* copy = kstrdup(name.c_str(), GFP_KERNEL);
        int err;
        {
            rtnl lock;
            err = netdev_name_node_alt_create(d.dev, copy);
        }
        if (in_use(name)) {
            EXPECT_EQ(err, -EEXIST);
            kfree(copy);
            return;
        }
        EXPECT_EQ(err, 0);
        d.alts.insert(name);
        retired_.erase(name);
    }

    void alt_del()
    {
        mdev& d = random_dev();
        int err;
        // Also taken one time in three when there are alternative names, to try removing the
        // primary name, which must be refused with -EINVAL.
        if (d.alts.empty() || pick(3) == 0) {
            rtnl lock;
            err = netdev_name_node_alt_destroy(d.dev, d.name.c_str());
            EXPECT_EQ(err, -EINVAL);
            return;
        }
        std::string name = *d.alts.begin();
        {
            rtnl lock;
            err = netdev_name_node_alt_destroy(d.dev, name.c_str());
        }
        EXPECT_EQ(err, 0);
        d.alts.erase(name);
        retired_.insert(name);
    }

    void alias()
    {
        mdev& d = random_dev();
        // The length runs from 0 to 19. A length of 0 removes the alias, and then just the
        // returned length is compared, not the buffer.
        std::string text(pick(20), 'q');
        EXPECT_EQ(dev_set_alias(d.dev, text.c_str(), text.size()), int(text.size()));
        char buf[64];
        EXPECT_EQ(dev_get_alias(d.dev, buf, sizeof(buf)), int(text.size()));
        if (!text.empty()) {
            EXPECT_EQ(std::string(buf), text);
        }
    }

    void open()
    {
        mdev& d = random_dev();
        unsigned fault = pick(4);  // 0 refused PRE_UP, 1 driver fails, else fine
        // Faults are armed just for a device that is down, because opening one that is up returns
        // 0 without an event or a driver call.
        if (!d.up && fault == 0) {
            first_.refuse_event = NETDEV_PRE_UP;
            first_.refuse_err = -EPERM;
        }
        if (!d.up && fault == 1)
            test_nic::state(d.dev).fail[op::open] = -EIO;
        int err;
        {
            rtnl lock;
            err = dev_open(d.dev, nullptr);
        }
        // Both faults are disarmed whatever happened, so that neither reaches a later open.
        first_.refuse_event = 0;
        test_nic::state(d.dev).fail.erase(op::open);
        if (d.up) {
            EXPECT_EQ(err, 0);
            return;
        }
        if (fault == 0) {
            EXPECT_EQ(err, -EPERM);
            expect("NETDEV_PRE_UP " + d.name, true);
        } else if (fault == 1) {
            EXPECT_EQ(err, -EIO);
            // The driver's open hook runs after NETDEV_PRE_UP has been accepted, so both
            // subscribers see that event but no NETDEV_UP.
            expect("NETDEV_PRE_UP " + d.name);
        } else {
            EXPECT_EQ(err, 0);
            expect("NETDEV_PRE_UP " + d.name);
            expect("NETDEV_UP " + d.name);
            d.up = true;
            stats["opened"]++;
        }
        EXPECT_EQ(bool(d.dev->flags & IFF_UP), d.up);
    }

    void close()
    {
        mdev& d = random_dev();
        {
            rtnl lock;
            dev_close(d.dev);
        }
        // Closing a device that is already down sends nothing.
        if (d.up) {
            expect("NETDEV_GOING_DOWN " + d.name);
            expect("NETDEV_DOWN " + d.name);
        }
        d.up = false;
    }

    void unregister_some(size_t n)
    {
        std::vector<mdev> batch;
        while (n-- && !devs_.empty()) {
            size_t at = pick(unsigned(devs_.size()));
            // Copied, since the erase below destroys the entry and the names are still needed for
            // the expected events.
            batch.push_back(devs_[at]);
            devs_.erase(devs_.begin() + long(at));
        }
        rtnl_lock();
        LIST_HEAD(head);
        for (mdev& d : batch)
            unregister_netdevice_queue(d.dev, &head);
        unregister_netdevice_many(&head);
        rtnl_unlock();
        // A batch goes through the core in phases, which the three loops mirror. With x0 and x1
        // up, both GOING_DOWN events come first, then both DOWN events, then UNREGISTER and
        // PRE_UNINIT for x0, then the same pair for x1.
        for (mdev& d : batch) {
            if (d.up)
                expect("NETDEV_GOING_DOWN " + d.name);
        }
        for (mdev& d : batch) {
            if (d.up)
                expect("NETDEV_DOWN " + d.name);
        }
        for (mdev& d : batch) {
            expect("NETDEV_UNREGISTER " + d.name);
            expect("NETDEV_PRE_UNINIT " + d.name);
            EXPECT_EQ(d.dev->reg_state, NETREG_UNREGISTERED);
            free_netdev(d.dev);
            retired_.insert(d.name);
            retired_.insert(d.alts.begin(), d.alts.end());
        }
    }

    void add_late_subscriber()
    {
        ASSERT_EQ(register_netdevice_notifier(&late_.nb), 0);
        // Set after the assertion, so the destructor does not unregister a notifier whose
        // registration failed.
        late_registered_ = true;
        want_late_.push_back("NETDEV_REGISTER lo");
        // The replay follows registration order, the order of devs_, and a device that is up gets
        // its NETDEV_UP straight after its own NETDEV_REGISTER.
        for (const mdev& d : devs_) {
            want_late_.push_back("NETDEV_REGISTER " + d.name);
            if (d.up)
                want_late_.push_back("NETDEV_UP " + d.name);
        }
    }

    void check()
    {
        // The logs are compared whole, from the first step on, and a mismatch is fatal because
        // every later comparison would fail as well.
        ASSERT_EQ(first_.events, want_first_);
        ASSERT_EQ(late_.events, want_late_);
        std::vector<std::string> order;
        for (const mdev& d : devs_) {
            EXPECT_EQ(__dev_get_by_name(net_, d.name.c_str()), d.dev) << d.name;
            EXPECT_EQ(__dev_get_by_index(net_, d.dev->ifindex), d.dev);
            EXPECT_EQ(d.dev->name, d.name);
            for (const std::string& a : d.alts)
                EXPECT_EQ(__dev_get_by_name(net_, a.c_str()), d.dev) << a;
            EXPECT_EQ(bool(d.dev->flags & IFF_UP), d.up);
        }
        for (const std::string& r : retired_) {
            // A retired name may have been taken again since, as add() does not remove it from
            // retired_.
            if (!in_use(r)) {
                EXPECT_EQ(__dev_get_by_name(net_, r.c_str()), nullptr) << r;
            }
        }
        // The namespace's list is its loopback device, then the model's.
        std::set<net_device*> model_devs;
        for (const mdev& d : devs_)
            model_devs.insert(d.dev);
        size_t listed = 0;
        for_each_netdev(net_, d) {
            if (listed == 0)
                EXPECT_EQ(d, net_->loopback_dev);
            else
                EXPECT_TRUE(model_devs.count(d));
            listed++;
        }
        // Membership alone would not notice a device missing from the list; the count does. The
        // extra one is the loopback device.
        EXPECT_EQ(listed, devs_.size() + 1);
    }

    std::mt19937 rng_;
    struct net* net_;
    subscriber first_, late_;
    bool late_registered_ = false;
    std::vector<std::string> want_first_, want_late_;
    std::vector<mdev> devs_;
    // Names that a device once held and gave up by rename, removal or unregistration. check()
    // demands that they resolve to nothing unless they are in use again.
    std::set<std::string> retired_;
};

TEST(device_core_model, random_operations_agree_with_the_model)
{
    for (unsigned seed : {1u, 2u, 3u, 17u}) {
        SCOPED_TRACE(seed);
        // Each seed gets a fresh model with its own namespace, so no names or indexes carry over
        // between seeds.
        model m(seed);
        for (int i = 0; i < 150; i++) {
            SCOPED_TRACE(i);
            m.step(i);
            // A fatal assertion in check() returns from check() alone, so the loop has to ask for
            // it and stop.
            if (HasFatalFailure())
                return;
        }
        // The counters belong to one model, so each seed by itself must have reached all six
        // outcomes.
        for (const char* what : {"registered", "allocation refused", "registration refused", "renamed",
                                 "rename refused", "opened"})
            EXPECT_GT(m.stats[what], 0) << what;
    }
}

}  // namespace

}  // namespace model_test
