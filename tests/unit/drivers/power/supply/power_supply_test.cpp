// The power-supply class with test providers under root devices: a battery
// and a mains supply with writable properties and a temperature.
// Registration and its refusals, the supplier check, the tripless zone,
// change notification, property access, supply queries over random
// topologies against a model, look-ups, the property files and uevent
// variables of every property, and the LED triggers on recording LEDs.
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <algorithm>

#include <gtest/gtest.h>

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/leds.h>
#include <orvek/notifier.h>
#include <orvek/of.h>
#include <orvek/pm_wakeup.h>
#include <orvek/power_supply.h>
#include <orvek/thermal.h>
#include <orvek/workqueue.h>

#include "lib/sysfs_text.h"
#include "support/console_capture.h"
#include "support/uevent_listener.h"

namespace {

using namespace orvek;

// A root device to parent a supply, gone at the end of the test.
struct parent_dev {
    // Becomes null when a test has unregistered the device itself, which keeps the destructor from
    // doing it twice.
    device* dev;
    explicit parent_dev(const char* name, const char* node = nullptr) : dev(__root_device_register(name, nullptr))
    {
        // The node is attached after the device registers but before a supply is added below it,
        // which is when the look-ups need it.
        if (!IS_ERR_OR_NULL(dev) && node)
            dev->of_node = of_find_node_by_path(node);
    }
    ~parent_dev()
    {
        if (!IS_ERR_OR_NULL(dev))
            root_device_unregister(dev);
    }
};

// Lets the changed work and the deferred first notification run.
void settle()
{
    // Runs whatever is already queued, including change work from a power_supply_changed call just
    // before.
    flush_workqueue(system_power_efficient_wq);
    flush_workqueue(system_percpu_wq);
    // The first notification is delayed work, and a flush does not wait for a timer still running.
    // After the sleep it is queued, and the second pair of flushes runs it and then the change
    // work it queues.
    msleep(30);
    flush_workqueue(system_power_efficient_wq);
    flush_workqueue(system_percpu_wq);
}

// A provider whose property values the test sets; every property it lists
// is writable unless read_only says otherwise.
struct provider {
    // The supply points at this descriptor and the class at the strings and arrays below, so a
    // provider has to stay at one address while registered. Declared after its parent_dev, it is
    // also destroyed before it.
    power_supply_desc desc{};
    std::vector<power_supply_property> props;
    std::vector<power_supply_usb_type> usb_types;
    std::map<int, int> values;
    // Holds bare pointers, so the texts must outlive the provider; the tests use string literals.
    std::map<int, const char*> texts;
    // Error codes by property. They take precedence over texts and values, so a test can make a
    // property fail without clearing its value.
    std::map<int, int> errors;
    std::set<int> read_only;
    // Property and value of each write that reached the driver, in order, so a test can also show
    // that a refused write did not.
    std::vector<std::pair<int, int>> writes;
    int external_calls = 0;
    int charged_calls = 0;
    // May hold an error pointer after a failed reg.
    power_supply* psy = nullptr;
    std::string name;

    // The callbacks are plain function pointers without captures, so they find their provider
    // through the driver data. A test that registers without reg must set that data itself.
    static provider* of(power_supply* psy) { return static_cast<provider*>(power_supply_get_drvdata(psy)); }
    provider(std::string n, power_supply_type type, std::vector<power_supply_property> p) : props(std::move(p)), name(std::move(n))
    {
        // The pointer leads into this object's string, so moving the provider would leave it
        // dangling.
        desc.name = name.c_str();
        desc.type = type;
        desc.get_property = [](power_supply* psy, power_supply_property psp, power_supply_propval* val) {
            provider* me = of(psy);
            if (me->errors.count(psp))
                return me->errors[psp];
            if (me->texts.count(psp)) {
                val->strval = me->texts[psp];
                return 0;
            }
            // A property without a set value reads 0, which the files show as Unknown for the
            // enumerations and as 0 for numbers.
            val->intval = me->values.count(psp) ? me->values[psp] : 0;
            return 0;
        };
        desc.set_property = [](power_supply* psy, power_supply_property psp, const power_supply_propval* val) {
            provider* me = of(psy);
            // A write is recorded and also stored, so a later read returns what was written.
            me->writes.push_back({psp, val->intval});
            me->values[psp] = val->intval;
            return 0;
        };
        desc.property_is_writeable = [](power_supply* psy, power_supply_property psp) {
            return of(psy)->read_only.count(psp) ? 0 : 1;
        };
        desc.external_power_changed = [](power_supply* psy) { of(psy)->external_calls++; };
        desc.set_charged = [](power_supply* psy) { of(psy)->charged_calls++; };
    }
    ~provider() { unregister(); }
    power_supply* reg(device* parent, const char* node = nullptr, std::vector<const char*> supplied_to = {})
    {
        // The lists are handed over anew at each registration, so a test may change props or
        // usb_types between two attempts. While registered they must stay unchanged, because a
        // growing vector would move its data.
        desc.properties = props.data();
        desc.num_properties = props.size();
        desc.usb_types = usb_types.data();
        desc.num_usb_types = usb_types.size();
        power_supply_config cfg{};
        cfg.drv_data = this;
        if (node)
            cfg.of_node = of_find_node_by_path(node);
        // The array of names is moved into a member so that it lasts as long as the supply. The
        // strings it points to belong to the caller.
        supplied_to_storage = std::move(supplied_to);
        // The configuration takes char**, so constness is cast away.
        cfg.supplied_to = const_cast<char**>(supplied_to_storage.data());
        cfg.num_supplicants = supplied_to_storage.size();
        psy = power_supply_register(parent, &desc, &cfg);
        return psy;
    }
    void unregister()
    {
        // Skips null and error pointers, and psy is cleared afterwards, so it can follow a failed
        // registration or an earlier call and the destructor can call it again.
        if (!IS_ERR_OR_NULL(psy))
            power_supply_unregister(psy);
        psy = nullptr;
    }
    std::string path() const { return "/sys/class/power_supply/" + name; }
    std::vector<const char*> supplied_to_storage;
};

// TEMP is in the list, so a supply using it also gets a thermal zone, which limits how long its
// name may be.
std::vector<power_supply_property> battery_props = {
    POWER_SUPPLY_PROP_STATUS, POWER_SUPPLY_PROP_CHARGE_TYPE, POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_TEMP,
    POWER_SUPPLY_PROP_CAPACITY};
// ONLINE and SCOPE are the two values the supply queries look at, which lets the topology test use
// this list for batteries as well.
std::vector<power_supply_property> mains_props = {POWER_SUPPLY_PROP_ONLINE, POWER_SUPPLY_PROP_SCOPE};

// The power-supply change events among the messages, by their variables.
std::vector<std::vector<std::string>> change_events(const std::vector<std::string>& messages)
{
    return test_support::uevent_changes(messages, "power_supply");
}

std::vector<std::string> psy_vars(const std::vector<std::string>& event)
{
    std::vector<std::string> out;
    // Keeps the order of the event and drops the variables that belong to uevents in general, so
    // tests can compare the complete list.
    for (const std::string& s : event)
        if (s.rfind("POWER_SUPPLY_", 0) == 0)
            out.push_back(s);
    return out;
}

// Records each notification as event number and supply name, such as 0:changed-mains. It must stay
// in place while its block is on the chain, and be taken off before it goes.
struct counter {
    notifier_block nb{};
    std::vector<std::string> seen;
    counter()
    {
        nb.notifier_call = [](notifier_block* nb, unsigned long event, void* data) {
            // The chain passes just the block, so the surrounding counter is worked out from the
            // block's position within it.
            auto* c = container_of(nb, counter, nb);
            c->seen.push_back(std::to_string(event) + ":" + static_cast<power_supply*>(data)->desc->name);
            return NOTIFY_OK;
        };
    }
};

// Needs an empty class, so it relies on other tests having removed their supplies. With nothing
// registered the answer is 1, not an error.
TEST(PowerSupply, NoSupplyMeansTheSystemRunsOnMains)
{
    EXPECT_TRUE(sysfs_text::exists("/sys/class/power_supply"));
    EXPECT_EQ(sysfs_text::list("/sys/class/power_supply"), "");
    EXPECT_EQ(power_supply_is_system_supplied(), 1);
}

TEST(PowerSupply, RegistrationRefusals)
{
    parent_dev parent("psy-refusals");
    EXPECT_EQ(PTR_ERR(power_supply_register(parent.dev, nullptr, nullptr)), -EINVAL);
    provider p("refused", POWER_SUPPLY_TYPE_MAINS, {});
    EXPECT_EQ(PTR_ERR(p.reg(parent.dev)), -EINVAL) << "no properties";
    // Drops the error pointer so the provider counts as unregistered again.
    p.psy = nullptr;
    provider usb("usb-no-types", POWER_SUPPLY_TYPE_USB, {POWER_SUPPLY_PROP_USB_TYPE});
    EXPECT_EQ(PTR_ERR(usb.reg(parent.dev)), -EINVAL) << "USB_TYPE without USB types";
    usb.psy = nullptr;
    provider nameless("", POWER_SUPPLY_TYPE_MAINS, mains_props);
    // Cleared after the constructor, which had pointed it at an empty string. An absent name and
    // an empty one are different inputs.
    nameless.desc.name = nullptr;
    EXPECT_EQ(PTR_ERR(nameless.reg(parent.dev)), -EINVAL);
    nameless.psy = nullptr;

    // No parent: a warning, and the supply registers.
    test_support::console_capture log;
    // The capture above has to exist before this registration, since the warning is printed while
    // it runs.
    provider orphan("orphan", POWER_SUPPLY_TYPE_MAINS, mains_props);
    ASSERT_FALSE(IS_ERR(orphan.reg(nullptr)));
    EXPECT_TRUE(log.has("__power_supply_register: Expected proper parent device for 'orphan'"))
        << test_support::console_text;
    EXPECT_TRUE(sysfs_text::exists(orphan.path() + "/online"));
}

TEST(PowerSupply, AMissingSupplierDefersRegistration)
{
    parent_dev parent("psy-defer");
    provider a("mains-a", POWER_SUPPLY_TYPE_MAINS, mains_props);
    provider b("mains-b", POWER_SUPPLY_TYPE_MAINS, mains_props);
    provider bat("two-suppliers", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    ASSERT_FALSE(IS_ERR(a.reg(parent.dev, "/mains-a")));
    // The node names two suppliers and just mains-a is present. One absent supplier is enough to
    // put the registration off, and the check after it shows that nothing is left behind.
    EXPECT_EQ(PTR_ERR(bat.reg(parent.dev, "/two-suppliers")), -EPROBE_DEFER);
    bat.psy = nullptr;
    EXPECT_FALSE(sysfs_text::exists(bat.path()));

    ASSERT_FALSE(IS_ERR(b.reg(parent.dev, "/mains-b")));
    // The same provider is tried again once both suppliers exist, as a deferred probe would do.
    // The names are then filled in the order of the node's references.
    ASSERT_FALSE(IS_ERR(bat.reg(parent.dev, "/two-suppliers")));
    ASSERT_EQ(bat.psy->num_supplies, 2u);
    EXPECT_STREQ(bat.psy->supplied_from[0], "mains-a");
    EXPECT_STREQ(bat.psy->supplied_from[1], "mains-b");

    // Supplied from the names: online is the first non-zero ONLINE.
    EXPECT_EQ(power_supply_am_i_supplied(bat.psy), 0);
    b.values[POWER_SUPPLY_PROP_ONLINE] = 7;
    // The supplier's 7 comes back as it is, not reduced to 1, so callers should test for non-zero.
    EXPECT_EQ(power_supply_am_i_supplied(bat.psy), 7);
    EXPECT_EQ(power_supply_am_i_supplied(a.psy), -ENODEV);

    // The first supplier that answers gives the value.
    power_supply_propval v{};
    // mains-a now fails, so the query moves on and returns the 7 of mains-b. CAPACITY is listed by
    // neither supplier, which leaves no answer and gives -ENODEV.
    a.errors[POWER_SUPPLY_PROP_ONLINE] = -EIO;
    EXPECT_EQ(power_supply_get_property_from_supplier(bat.psy, POWER_SUPPLY_PROP_ONLINE, &v), 0);
    EXPECT_EQ(v.intval, 7);
    EXPECT_EQ(power_supply_get_property_from_supplier(bat.psy, POWER_SUPPLY_PROP_CAPACITY, &v), -ENODEV);
    a.errors.clear();

    // A change of a supplier tells the supplied battery.
    settle();
    // Registration and the first notifications may already have raised the counter, so it is
    // cleared after things have settled.
    bat.external_calls = 0;
    power_supply_changed(a.psy);
    settle();
    EXPECT_EQ(bat.external_calls, 1);
    // The news travels from the supplier to what it feeds. The other supplier of the same battery
    // is not told.
    EXPECT_EQ(b.external_calls, 0);
}

TEST(PowerSupply, ATemperatureGetsATriplessZone)
{
    parent_dev parent("psy-zone");
    provider bat("zone-bat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    // The property is in tenths of a degree and the zone in thousandths, so 415 becomes 415 * 100
    // = 41500.
    bat.values[POWER_SUPPLY_PROP_TEMP] = 415;
    ASSERT_FALSE(IS_ERR(bat.reg(parent.dev)));
    ASSERT_NE(bat.psy->tzd, nullptr);
    EXPECT_STREQ(bat.psy->tzd->type, "zone-bat");
    int temp = 0;
    EXPECT_EQ(thermal_zone_get_temp(bat.psy->tzd, &temp), 0);
    EXPECT_EQ(temp, 41500);
    // The path is taken while the zone exists, because tzd goes with the supply and the last check
    // needs the name afterwards.
    std::string zone = "/sys/class/thermal/" + std::string(dev_name(&bat.psy->tzd->dev));
    EXPECT_EQ(sysfs_text::read(zone + "/temp"), "41500\n");
    EXPECT_EQ(sysfs_text::read(zone + "/type"), "zone-bat\n");
    bat.errors[POWER_SUPPLY_PROP_TEMP] = -EIO;
    // The driver's error passes through the zone unchanged, with no stale temperature in its
    // place.
    EXPECT_EQ(thermal_zone_get_temp(bat.psy->tzd, &temp), -EIO);
    bat.unregister();
    EXPECT_FALSE(sysfs_text::exists(zone));

    // Without TEMP, or with the no-thermal flag, there is none.
    provider mains("zone-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    ASSERT_FALSE(IS_ERR(mains.reg(parent.dev)));
    EXPECT_EQ(mains.psy->tzd, nullptr);
    provider cold("zone-none", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    // Set before registration, which is when it is decided whether a zone is made. TEMP is still
    // listed, so the flag alone prevents it.
    cold.desc.no_thermal = true;
    ASSERT_FALSE(IS_ERR(cold.reg(parent.dev)));
    EXPECT_EQ(cold.psy->tzd, nullptr);
}

// The add uevent is sent while the supply is not yet open for property
// reads: it names the supply, and the values follow in the first change.
TEST(PowerSupply, TheAddUeventNamesTheSupply)
{
    parent_dev parent("psy-added");
    // Opened before the supply is registered, since an event sent earlier would not be received.
    test_support::uevent_listener events;
    ASSERT_TRUE(events.ok());
    provider mains("added-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    ASSERT_FALSE(IS_ERR(mains.reg(parent.dev)));
    settle();
    bool added = false;
    for (const std::string& m : events.take()) {
        std::vector<std::string> v = test_support::uevent_variables(m);
        auto has = [&](const char* x) { return std::find(v.begin(), v.end(), x) != v.end(); };
        // Other devices may send add events too, so the subsystem has to match as well as the
        // action.
        if (has("ACTION=add") && has("SUBSYSTEM=power_supply")) {
            added = true;
            EXPECT_TRUE(has("POWER_SUPPLY_NAME=added-mains"));
            EXPECT_TRUE(has("POWER_SUPPLY_TYPE=Mains"));
        }
    }
    EXPECT_TRUE(added);
}

TEST(PowerSupply, SeveralChangesGiveOneNotificationAndOneUevent)
{
    parent_dev parent("psy-changed");
    counter c;
    ASSERT_EQ(power_supply_reg_notifier(&c.nb), 0);
    test_support::uevent_listener events;
    ASSERT_TRUE(events.ok());
    provider mains("changed-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    ASSERT_FALSE(IS_ERR(mains.reg(parent.dev)));
    // Waits for the deferred first notification, so it is counted here and cannot mix with the
    // changes made below.
    settle();
    // The first notification comes from the deferred work after registration.
    EXPECT_EQ(c.seen, (std::vector<std::string>{"0:changed-mains"}));
    // Notification and uevent come from the same change, so the listener has one event to match
    // the one entry in seen.
    EXPECT_EQ(change_events(events.take()).size(), 1u);

    c.seen.clear();
    mains.values[POWER_SUPPLY_PROP_ONLINE] = 1;
    for (int i = 0; i < 5; i++)
        power_supply_changed(mains.psy);
    // A call made while a change is still pending queues no further one, so five calls come out as
    // one. The event is built when the work runs and carries the values of that moment.
    settle();
    EXPECT_EQ(c.seen, (std::vector<std::string>{"0:changed-mains"}));
    auto got = change_events(events.take());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(psy_vars(got[0]), (std::vector<std::string>{"POWER_SUPPLY_NAME=changed-mains",
                                                           "POWER_SUPPLY_TYPE=Mains", "POWER_SUPPLY_ONLINE=1",
                                                           "POWER_SUPPLY_SCOPE=Unknown"}));
    // Taken off the chain so the next change must leave seen at one entry. The block is part of c
    // and must not stay on the chain after c is gone.
    power_supply_unreg_notifier(&c.nb);
    power_supply_changed(mains.psy);
    settle();
    EXPECT_EQ(c.seen.size(), 1u);
}

TEST(PowerSupply, TheFirstNotificationWaitsForTheParentsLock)
{
    parent_dev parent("psy-deferred");
    counter c;
    ASSERT_EQ(power_supply_reg_notifier(&c.nb), 0);
    provider mains("deferred-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    // Stands in for a parent driver still in its probe, which holds this lock while it registers
    // the supply.
    device_lock(parent.dev);
    ASSERT_FALSE(IS_ERR(mains.reg(parent.dev)));
    msleep(50);
    // This queue alone is flushed. The deferred work sits on system_power_efficient_wq waiting for
    // the lock this thread holds, so flushing that queue here would not return.
    flush_workqueue(system_percpu_wq);
    EXPECT_TRUE(c.seen.empty()) << "the parent is still being set up";
    // With the lock released the waiting work can take it, and settle may flush both queues again.
    device_unlock(parent.dev);
    settle();
    EXPECT_EQ(c.seen, (std::vector<std::string>{"0:deferred-mains"}));

    // A supply removed while its parent stays locked: the waiting work
    // gives up and nothing is notified.
    c.seen.clear();
    provider gone("deferred-gone", POWER_SUPPLY_TYPE_MAINS, mains_props);
    device_lock(parent.dev);
    ASSERT_FALSE(IS_ERR(gone.reg(parent.dev)));
    msleep(30);
    // Called with the parent still locked. Unregistering waits for the deferred work, so that work
    // has to notice the removal and give up, or the two would block each other.
    gone.unregister();
    device_unlock(parent.dev);
    settle();
    EXPECT_TRUE(c.seen.empty());
    power_supply_unreg_notifier(&c.nb);
}

TEST(PowerSupply, AFailedZoneUndoesTheRegistration)
{
    parent_dev parent("psy-zone-fail");
    // A zone type holds 19 characters: this name cannot be one.
    provider bat("a-battery-named-too-long", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    test_support::console_capture log;
    // battery_props lists TEMP, so registration tries to make a zone with this 24-character name
    // and fails after the supply has already been added. The checks below look for leftovers under
    // both the path and the name.
    power_supply* psy = bat.reg(parent.dev);
    EXPECT_TRUE(IS_ERR(psy));
    bat.psy = nullptr;
    EXPECT_FALSE(sysfs_text::exists(bat.path()));
    EXPECT_EQ(power_supply_get_by_name("a-battery-named-too-long"), nullptr);
    // The same name without TEMP registers.
    bat.props = {POWER_SUPPLY_PROP_STATUS};
    // reg hands over the shortened list. Success under the same name also shows that the failed
    // attempt does not still occupy it.
    ASSERT_FALSE(IS_ERR(bat.reg(parent.dev)));
    EXPECT_TRUE(sysfs_text::exists(bat.path() + "/status"));
}

TEST(PowerSupply, UnregisteringAHeldSupplyWarnsAndGoesOn)
{
    parent_dev parent("psy-held");
    provider mains("held-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    ASSERT_FALSE(IS_ERR(mains.reg(parent.dev)));
    // A look-up adds to the use count, so it stands at 2 when the supply is unregistered.
    power_supply* held = power_supply_get_by_name("held-mains");
    ASSERT_EQ(held, mains.psy);
    test_support::console_capture log;
    // Also clears mains.psy, so the test goes on through held. The provider itself must stay
    // alive, because the read below still calls its callback.
    mains.unregister();
    EXPECT_TRUE(log.has("WARNING")) << test_support::console_text;
    EXPECT_FALSE(sysfs_text::exists("/sys/class/power_supply/held-mains"));
    // The holder's reference keeps the record until it lets go.
    power_supply_propval v{};
    // Unregistering took one from the count of 2. The remaining 1 is enough for reads to be let
    // through.
    EXPECT_EQ(power_supply_get_property(held, POWER_SUPPLY_PROP_ONLINE, &v), 0) << "still counted as used";
    power_supply_put(held);
}

TEST(PowerSupply, PropertyAccessFollowsTheUseCount)
{
    parent_dev parent("psy-access");
    provider bat("access-bat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    ASSERT_FALSE(IS_ERR(bat.reg(parent.dev)));
    power_supply_propval v{};
    bat.values[POWER_SUPPLY_PROP_CAPACITY] = 55;
    EXPECT_EQ(power_supply_get_property(bat.psy, POWER_SUPPLY_PROP_CAPACITY, &v), 0);
    EXPECT_EQ(v.intval, 55);
    // A property the driver does not list is refused before the driver is asked.
    EXPECT_EQ(power_supply_get_property(bat.psy, POWER_SUPPLY_PROP_CURRENT_NOW, &v), -EINVAL);
    v.intval = 3;
    EXPECT_EQ(power_supply_set_property(bat.psy, POWER_SUPPLY_PROP_CAPACITY, &v), 0);
    EXPECT_EQ(power_supply_property_is_writeable(bat.psy, POWER_SUPPLY_PROP_CAPACITY), 1);
    EXPECT_EQ(power_supply_set_battery_charged(bat.psy), 0);
    EXPECT_EQ(bat.charged_calls, 1);
    power_supply_external_power_changed(bat.psy);
    EXPECT_EQ(bat.external_calls, 1);

    // A use count of 0 after initialisation: -ENODEV everywhere.
    atomic_set(&bat.psy->use_cnt, 0);
    // The count is set by hand to imitate a supply already unregistered, while the object is still
    // there to be examined.
    EXPECT_EQ(power_supply_get_property(bat.psy, POWER_SUPPLY_PROP_CAPACITY, &v), -ENODEV);
    EXPECT_EQ(power_supply_set_property(bat.psy, POWER_SUPPLY_PROP_CAPACITY, &v), -ENODEV);
    EXPECT_EQ(power_supply_property_is_writeable(bat.psy, POWER_SUPPLY_PROP_CAPACITY), -ENODEV);
    power_supply_external_power_changed(bat.psy);
    // The call returns nothing, so the unchanged counter is the evidence that the driver was not
    // reached.
    EXPECT_EQ(bat.external_calls, 1);
    // A refused read shows up as text with the error number; 19 is ENODEV.
    EXPECT_EQ(sysfs_text::read(bat.path() + "/capacity"), "error -19");
    bat.psy->initialized = false;
    // The same count of 0 before initialisation means not ready yet, so the caller gets -EAGAIN
    // and may retry, whereas -ENODEV is final.
    EXPECT_EQ(power_supply_get_property(bat.psy, POWER_SUPPLY_PROP_CAPACITY, &v), -EAGAIN);
    bat.psy->initialized = true;
    // Flag and count are put back before the provider unregisters the supply, which takes one from
    // the count.
    atomic_set(&bat.psy->use_cnt, 1);

    // Not a battery, or no operation: -EINVAL.
    provider mains("access-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    // Both operations are removed before registration so that the file is created without write
    // permission, which the last check reads.
    mains.desc.set_property = nullptr;
    mains.desc.property_is_writeable = nullptr;
    ASSERT_FALSE(IS_ERR(mains.reg(parent.dev)));
    EXPECT_EQ(power_supply_set_battery_charged(mains.psy), -EINVAL);
    // An operation the driver lacks gives -ENODEV, the same code as a supply no longer in use.
    // Callers cannot tell the two apart by it.
    EXPECT_EQ(power_supply_set_property(mains.psy, POWER_SUPPLY_PROP_ONLINE, &v), -ENODEV);
    EXPECT_EQ(power_supply_property_is_writeable(mains.psy, POWER_SUPPLY_PROP_ONLINE), -ENODEV);
    EXPECT_EQ(sysfs_path_mode((mains.path() + "/online").c_str()), umode_t(0444));
}

TEST(PowerSupply, LookUpsHoldTheSupply)
{
    // The node is set on the parent, not on the supply, so the phandle look-ups below have to find
    // the supply through its parent.
    parent_dev charger("psy-charger", "/charger-parent");
    provider mains("lookup-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    ASSERT_FALSE(IS_ERR(mains.reg(charger.dev)));
    EXPECT_EQ(power_supply_get_by_name("lookup-none"), nullptr);
    power_supply* got = power_supply_get_by_name("lookup-mains");
    ASSERT_EQ(got, mains.psy);
    // One from the registration and one held by this caller, who must give it back with
    // power_supply_put.
    EXPECT_EQ(atomic_read(&got->use_cnt), 2);
    power_supply_put(got);
    EXPECT_EQ(atomic_read(&mains.psy->use_cnt), 1);

    device_node* user = of_find_node_by_path("/phandle-user");
    ASSERT_NE(user, nullptr);
    // The name is that of a property in the user's node. A property that is not there gives an
    // error pointer, whereas a failed look-up by name gives null.
    EXPECT_EQ(PTR_ERR(power_supply_get_by_phandle(user, "absent")), -ENODEV);
    got = power_supply_get_by_phandle(user, "charger");
    ASSERT_EQ(got, mains.psy);
    power_supply_put(got);

    // The managed form keeps its hold until the consumer goes.
    parent_dev consumer("psy-consumer", "/phandle-user");
    parent_dev bare("psy-bare");
    // This device has no firmware node, so there is nowhere to look for the property.
    EXPECT_EQ(PTR_ERR(devm_power_supply_get_by_phandle(bare.dev, "charger")), -ENODEV);
    EXPECT_EQ(devm_power_supply_get_by_phandle(consumer.dev, "absent-phandle-target"), ERR_PTR<power_supply>(-ENODEV));
    got = devm_power_supply_get_by_phandle(consumer.dev, "charger");
    ASSERT_EQ(got, mains.psy);
    EXPECT_EQ(atomic_read(&mains.psy->use_cnt), 2);
    // Removing the consumer runs its managed releases, which drop the hold without a
    // power_supply_put in the test.
    root_device_unregister(consumer.dev);
    // Keeps the destructor of parent_dev from unregistering the device a second time.
    consumer.dev = nullptr;
    EXPECT_EQ(atomic_read(&mains.psy->use_cnt), 1);
    // Gives back the node reference taken by of_find_node_by_path.
    of_node_put(user);
}

TEST(PowerSupply, ManagedRegistrationIsUndoneWithTheParent)
{
    // A bare pointer instead of parent_dev, since the test itself removes the parent to trigger
    // the managed release.
    device* parent = __root_device_register("psy-devm", nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    provider mains("devm-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    // reg is not used here, so the lists and the driver data are set by hand. mains.psy stays
    // null, which keeps the destructor from unregistering what the parent's removal already undid.
    mains.desc.properties = mains.props.data();
    mains.desc.num_properties = mains.props.size();
    power_supply_config cfg{};
    cfg.drv_data = &mains;
    power_supply* psy = devm_power_supply_register_no_ws(parent, &mains.desc, &cfg);
    ASSERT_FALSE(IS_ERR(psy));
    EXPECT_TRUE(sysfs_text::exists(mains.path()));
    // A refused managed registration returns the same error as the plain one, and the parent can
    // still be removed normally afterwards.
    EXPECT_EQ(PTR_ERR(devm_power_supply_register(parent, nullptr, &cfg)), -EINVAL);
    root_device_unregister(parent);
    EXPECT_FALSE(sysfs_text::exists(mains.path()));
    EXPECT_EQ(power_supply_get_by_name("devm-mains"), nullptr);
}

TEST(PowerSupply, AWakeCapableRegistrationMayWakeTheSystem)
{
    parent_dev parent("psy-wake");
    provider mains("wake-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    power_supply* psy = mains.reg(parent.dev);
    ASSERT_FALSE(IS_ERR(psy));
    // reg goes through power_supply_register, the form that makes the supply wake capable.
    EXPECT_TRUE(device_may_wakeup(&psy->dev));
    power_supply_config cfg{};
    provider quiet("quiet-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    quiet.desc.properties = quiet.props.data();
    quiet.desc.num_properties = quiet.props.size();
    cfg.drv_data = &quiet;
    // Stored in the provider so its destructor unregisters the supply, although reg was not used.
    quiet.psy = power_supply_register_no_ws(parent.dev, &quiet.desc, &cfg);
    ASSERT_FALSE(IS_ERR(quiet.psy));
    EXPECT_FALSE(device_may_wakeup(&quiet.psy->dev));
}

TEST(PowerSupply, PowersLinksTheSupplyToTheDevice)
{
    parent_dev parent("psy-powers");
    parent_dev load("psy-load");
    provider mains("powers-mains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    ASSERT_FALSE(IS_ERR(mains.reg(parent.dev)));
    ASSERT_EQ(power_supply_powers(mains.psy, load.dev), 0);
    // The link appears in the supply's directory, pointing from the supply to the device it feeds.
    EXPECT_TRUE(sysfs_text::exists(mains.path() + "/powers"));
}

// Supplied-to and supplied-from relations over random topologies against
// a model of the rules: names from the supplied one first, else the
// supplier's supplied-to names.
TEST(PowerSupply, SupplyQueriesMatchAModelOverRandomTopologies)
{
    parent_dev parent("psy-topology");
    // The fixed seed gives the same topologies on each run, so a failing round can be repeated.
    std::mt19937 rng(39116);
    for (int round = 0; round < 20; round++) {
        constexpr int n = 5;
        // Held by pointer because the supplies keep addresses inside the providers, which a
        // growing vector would otherwise move.
        std::vector<std::unique_ptr<provider>> ps;
        // to[i] lists the supplies that i feeds. The links run from supplier to supplied, so the
        // model searches these lists backwards.
        std::vector<std::vector<int>> to(n);
        std::vector<int> online(n), scope(n);
        std::vector<bool> battery(n);
        for (int i = 0; i < n; i++) {
            battery[i] = rng() % 3 == 0;
            ps.push_back(std::make_unique<provider>("topo-" + std::to_string(i),
                                                    battery[i] ? POWER_SUPPLY_TYPE_BATTERY : POWER_SUPPLY_TYPE_MAINS,
                                                    mains_props));
            // 0 is offline. Both 1 and 2 occur as online values, so an answer reduced to 1, or
            // taken from the wrong supplier, can be noticed.
            online[i] = int(rng() % 3);
            scope[i] = int(rng() % 3);
            ps[i]->values[POWER_SUPPLY_PROP_ONLINE] = online[i];
            ps[i]->values[POWER_SUPPLY_PROP_SCOPE] = scope[i];
            // A supply does not feed itself, but two may feed each other, so loops are among the
            // cases.
            for (int j = 0; j < n; j++)
                if (j != i && rng() % 3 == 0)
                    to[i].push_back(j);
        }
        // A second loop, because the names passed on belong to providers that must all have been
        // built before.
        for (int i = 0; i < n; i++) {
            std::vector<const char*> names;
            for (int j : to[i])
                names.push_back(ps[j]->name.c_str());
            ASSERT_FALSE(IS_ERR(ps[i]->reg(parent.dev, nullptr, names)));
        }
        for (int b = 0; b < n; b++) {
            int count = 0, first_online = 0;
            // Class order: registration order.
            for (int a = 0; a < n; a++) {
                bool supplies = false;
                for (int j : to[a])
                    supplies |= j == b;
                // A supplier is counted even when offline, because a count of zero is what
                // separates -ENODEV from an answer of 0.
                if (!supplies)
                    continue;
                count++;
                // Keeps the first non-zero value in class order, matching a query that stops
                // there.
                if (!first_online && online[a])
                    first_online = online[a];
            }
            EXPECT_EQ(power_supply_am_i_supplied(ps[b]->psy), count ? first_online : -ENODEV) << round << "/" << b;
            power_supply_propval v{};
            int ret = power_supply_get_property_from_supplier(ps[b]->psy, POWER_SUPPLY_PROP_SCOPE, &v);
            // Each provider lists SCOPE and sets no error, so one supplier is enough for success.
            EXPECT_EQ(ret, count ? 0 : -ENODEV);
        }
        int counted = 0, system_online = 0;
        for (int i = 0; i < n; i++) {
            // A supply that feeds just a device, such as a mouse battery, says nothing about the
            // system, so it does not count.
            if (scope[i] == POWER_SUPPLY_SCOPE_DEVICE)
                continue;
            counted++;
            // A battery is counted but its ONLINE is ignored. With batteries alone the answer is
            // therefore 0, while with nothing counted it is 1, as for an empty class.
            if (!battery[i] && !system_online && online[i])
                system_online = online[i];
        }
        EXPECT_EQ(power_supply_is_system_supplied(), counted ? system_online : 1) << round;
    }
}

// What a provider of every property reports, by identifier, with the text
// its file shows: the value names of enumerations, numbers otherwise.
struct expected_prop {
    const char* file;
    const char* upper;
    // Value names indexed by the value; empty for properties shown as numbers or text.
    std::vector<const char*> names;
};

const std::vector<expected_prop>& property_table()
{
    // Built once on first use and shared by both runs of the parameterised test.
    static const std::vector<expected_prop> t = [] {
        // Must follow the order of the property identifiers, since the result is indexed by them.
        // A name out of place would shift the entries after it; the test checks the size and one
        // entry from the middle.
        const char* names[] = {
            "STATUS", "CHARGE_TYPE", "HEALTH", "PRESENT", "ONLINE", "AUTHENTIC", "TECHNOLOGY", "CYCLE_COUNT",
            "VOLTAGE_MAX", "VOLTAGE_MIN", "VOLTAGE_MAX_DESIGN", "VOLTAGE_MIN_DESIGN", "VOLTAGE_NOW", "VOLTAGE_AVG",
            "VOLTAGE_OCV", "VOLTAGE_BOOT", "CURRENT_MAX", "CURRENT_NOW", "CURRENT_AVG", "CURRENT_BOOT", "POWER_NOW",
            "POWER_AVG", "CHARGE_FULL_DESIGN", "CHARGE_EMPTY_DESIGN", "CHARGE_FULL", "CHARGE_EMPTY", "CHARGE_NOW",
            "CHARGE_AVG", "CHARGE_COUNTER", "CONSTANT_CHARGE_CURRENT", "CONSTANT_CHARGE_CURRENT_MAX",
            "CONSTANT_CHARGE_VOLTAGE", "CONSTANT_CHARGE_VOLTAGE_MAX", "CHARGE_CONTROL_LIMIT",
            "CHARGE_CONTROL_LIMIT_MAX", "CHARGE_CONTROL_START_THRESHOLD", "CHARGE_CONTROL_END_THRESHOLD",
            "CHARGE_BEHAVIOUR", "INPUT_CURRENT_LIMIT", "INPUT_VOLTAGE_LIMIT", "INPUT_POWER_LIMIT",
            "ENERGY_FULL_DESIGN", "ENERGY_EMPTY_DESIGN", "ENERGY_FULL", "ENERGY_EMPTY", "ENERGY_NOW", "ENERGY_AVG",
            "CAPACITY", "CAPACITY_ALERT_MIN", "CAPACITY_ALERT_MAX", "CAPACITY_ERROR_MARGIN", "CAPACITY_LEVEL", "TEMP",
            "TEMP_MAX", "TEMP_MIN", "TEMP_ALERT_MIN", "TEMP_ALERT_MAX", "TEMP_AMBIENT", "TEMP_AMBIENT_ALERT_MIN",
            "TEMP_AMBIENT_ALERT_MAX", "TIME_TO_EMPTY_NOW", "TIME_TO_EMPTY_AVG", "TIME_TO_FULL_NOW",
            "TIME_TO_FULL_AVG", "TYPE", "USB_TYPE", "SCOPE", "PRECHARGE_CURRENT", "CHARGE_TERM_CURRENT", "CALIBRATE",
            "MANUFACTURE_YEAR", "MANUFACTURE_MONTH", "MANUFACTURE_DAY", "MODEL_NAME", "MANUFACTURER",
            "SERIAL_NUMBER"};
        // Static because the table keeps pointers into these strings.
        static std::vector<std::string> lower;
        // Room for all 76 names in advance. If the vector grew while being filled, short strings
        // stored inside their objects would move and the pointers already taken would dangle.
        lower.reserve(76);
        std::vector<expected_prop> out;
        for (const char* n : names) {
            std::string l = n;
            for (char& ch : l)
                ch = char(tolower(ch));
            lower.push_back(l);
            out.push_back({lower.back().c_str(), n, {}});
        }
        // The position of each name is the value it stands for, so Charging is 1 and Full is 4.
        out[POWER_SUPPLY_PROP_STATUS].names = {"Unknown", "Charging", "Discharging", "Not charging", "Full"};
        out[POWER_SUPPLY_PROP_CHARGE_TYPE].names = {"Unknown", "N/A",    "Trickle",   "Fast",  "Standard",
                                                    "Adaptive", "Custom", "Long Life", "Bypass"};
        out[POWER_SUPPLY_PROP_HEALTH].names = {"Unknown",
                                               "Good",
                                               "Overheat",
                                               "Dead",
                                               "Over voltage",
                                               "Unspecified failure",
                                               "Cold",
                                               "Watchdog timer expire",
                                               "Safety timer expire",
                                               "Over current",
                                               "Calibration required",
                                               "Warm",
                                               "Cool",
                                               "Hot",
                                               "No battery"};
        out[POWER_SUPPLY_PROP_TECHNOLOGY].names = {"Unknown", "NiMH", "Li-ion", "Li-poly", "LiFe", "NiCd", "LiMn"};
        out[POWER_SUPPLY_PROP_CHARGE_BEHAVIOUR].names = {"auto", "inhibit-charge", "force-discharge"};
        out[POWER_SUPPLY_PROP_CAPACITY_LEVEL].names = {"Unknown", "Critical", "Low", "Normal", "High", "Full"};
        out[POWER_SUPPLY_PROP_TYPE].names = {"Unknown", "Battery", "UPS",    "Mains",      "USB",     "USB_DCP", "USB_CDP",
                                             "USB_ACA", "USB_C",   "USB_PD", "USB_PD_DRP", "BrickID", "Wireless"};
        out[POWER_SUPPLY_PROP_SCOPE].names = {"Unknown", "System", "Device"};
        return out;
    }();
    return t;
}

// These three are answered through the string pointer instead of the integer, so the loop over
// number values leaves them out.
bool is_text(int psp)
{
    return psp == POWER_SUPPLY_PROP_MODEL_NAME || psp == POWER_SUPPLY_PROP_MANUFACTURER ||
           psp == POWER_SUPPLY_PROP_SERIAL_NUMBER;
}

// Two supplies sharing the 76 properties between them (a uevent holds at
// most 64 variables): every file and every uevent line, with enumerations
// in range, at their ends and out of range.
class PowerSupplyProperties : public ::testing::TestWithParam<int> {};

TEST_P(PowerSupplyProperties, EveryFileAndUeventLine)
{
    parent_dev parent("psy-all");
    std::vector<power_supply_property> all;
    // The parameter picks the even or the odd identifiers. Six more are in both runs because the
    // checks after the rounds need them. TYPE is left out because the class answers it from the
    // descriptor.
    for (int i = 0; i < POWER_SUPPLY_PROP_COUNT; i++)
        if (i != POWER_SUPPLY_PROP_TYPE && (i % 2 == GetParam() || i == POWER_SUPPLY_PROP_USB_TYPE ||
                                            i == POWER_SUPPLY_PROP_MANUFACTURER || i == POWER_SUPPLY_PROP_CAPACITY ||
                                            i == POWER_SUPPLY_PROP_MODEL_NAME || i == POWER_SUPPLY_PROP_HEALTH ||
                                            i == POWER_SUPPLY_PROP_ONLINE))
            all.push_back(power_supply_property(i));
    provider p("all-props", POWER_SUPPLY_TYPE_USB, all);
    // The types the supply claims to support. The file shows them all with the current one in
    // brackets, and CDP is kept out for the last check.
    p.usb_types = {POWER_SUPPLY_USB_TYPE_SDP, POWER_SUPPLY_USB_TYPE_DCP};
    // The one property refused for writing, so its file mode must be 0444 among the 0644 of the
    // others.
    p.read_only = {POWER_SUPPLY_PROP_CAPACITY};
    p.texts[POWER_SUPPLY_PROP_MODEL_NAME] = "Model 7";
    // Two lines, because file and uevent differ here: the file shows the whole text, the uevent
    // just Maker.
    p.texts[POWER_SUPPLY_PROP_MANUFACTURER] = "Maker\nline two";
    p.texts[POWER_SUPPLY_PROP_SERIAL_NUMBER] = "SN-1";
    p.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_DCP;
    ASSERT_FALSE(IS_ERR(p.reg(parent.dev)));
    // Lets the first notification pass, so that it is not counted among the events of the first
    // round.
    settle();
    const auto& table = property_table();
    // Asserted because the table is indexed by each identifier below.
    ASSERT_EQ(table.size(), size_t(POWER_SUPPLY_PROP_COUNT));
    EXPECT_STREQ(table[POWER_SUPPLY_PROP_CHARGE_CONTROL_START_THRESHOLD].file, "charge_control_start_threshold");

    // Values per round: 0, the last name, one past it, -1, and a number.
    for (int round = 0; round < 5; round++) {
        std::vector<std::string> expected_vars = {"POWER_SUPPLY_NAME=all-props", "POWER_SUPPLY_TYPE=USB"};
        std::string type_file = sysfs_text::read(p.path() + "/type");
        EXPECT_EQ(type_file, "USB\n");
        for (power_supply_property psp : all) {
            const expected_prop& e = table[psp];
            if (psp == POWER_SUPPLY_PROP_USB_TYPE || is_text(psp)) {
                continue;
            }
            int count = int(e.names.size());
            // STATUS has five names, so it gets 0, 4, 5, -1 and 1234. A plain number has none and
            // gets 0, -1, 0, -1 and 1234 plus its identifier, which differs per property and so
            // reveals a mix-up.
            int value = round == 0 ? 0 : round == 1 ? count - 1 : round == 2 ? count : round == 3 ? -1 : 1234 + psp;
            p.values[psp] = value;
            // A value without a name is shown as its number, not as an error: STATUS 5 reads 5 and
            // -1 reads -1.
            std::string shown = value >= 0 && value < count ? e.names[size_t(value)] : std::to_string(value);
            EXPECT_EQ(sysfs_text::read(p.path() + "/" + e.file), shown + "\n") << e.file << " " << value;
            EXPECT_EQ(sysfs_path_mode((p.path() + "/" + e.file).c_str()),
                      umode_t(psp == POWER_SUPPLY_PROP_CAPACITY ? 0444 : 0644))
                << e.file;
        }
        for (power_supply_property psp : all) {
            const expected_prop& e = table[psp];
            std::string text = sysfs_text::read(p.path() + "/" + e.file);
            // Built from the file just read, cut at its first newline, so file and uevent must
            // agree. The USB type and the texts, skipped above, are included here.
            expected_vars.push_back(std::string("POWER_SUPPLY_") + e.upper + "=" + text.substr(0, text.find('\n')));
        }
        // A new listener per round, opened after the values are set, receives the event of this
        // round alone.
        test_support::uevent_listener events;
        power_supply_changed(p.psy);
        settle();
        auto got = change_events(events.take());
        ASSERT_EQ(got.size(), 1u);
        // Compares the order too: name and type first, then the properties by rising identifier.
        EXPECT_EQ(psy_vars(got[0]), expected_vars);
    }
    EXPECT_EQ(sysfs_text::read(p.path() + "/usb_type"), "SDP [DCP]\n");
    EXPECT_EQ(sysfs_text::read(p.path() + "/model_name"), "Model 7\n");
    EXPECT_EQ(sysfs_text::read(p.path() + "/manufacturer"), "Maker\nline two\n");

    // An error other than -ENODEV and -ENODATA stops the uevent; those two
    // leave the property out.
    p.errors[POWER_SUPPLY_PROP_HEALTH] = -ENODATA;
    p.errors[POWER_SUPPLY_PROP_ONLINE] = -ENODEV;
    {
        test_support::uevent_listener events;
        power_supply_changed(p.psy);
        settle();
        auto got = change_events(events.take());
        ASSERT_EQ(got.size(), 1u);
        for (const std::string& v : psy_vars(got[0])) {
            // rfind with position 0 returns 0 just when the variable begins with this text, so
            // anything else means the property is absent.
            EXPECT_NE(v.rfind("POWER_SUPPLY_HEALTH=", 0), 0u);
            EXPECT_NE(v.rfind("POWER_SUPPLY_ONLINE=", 0), 0u);
        }
    }
    {
        test_support::console_capture log;
        p.errors[POWER_SUPPLY_PROP_MANUFACTURER] = -EIO;
        // A failing file shows the driver's error; 5 is EIO. This one is also logged with the
        // property's name.
        EXPECT_EQ(sysfs_text::read(p.path() + "/manufacturer"), "error -5");
        EXPECT_TRUE(log.has("driver failed to report `manufacturer' property: -5")) << test_support::console_text;
        // -ENODATA, which is 61, still reaches the reader but is not logged, since a driver may
        // have nothing to report in normal use.
        EXPECT_EQ(sysfs_text::read(p.path() + "/health"), "error -61");
        EXPECT_FALSE(log.has("`health'"));
    }

    // A USB type the supply does not list.
    test_support::console_capture log;
    p.values[POWER_SUPPLY_PROP_USB_TYPE] = POWER_SUPPLY_USB_TYPE_CDP;
    // The supply lists SDP and DCP, so CDP is refused with -EINVAL, which is 22. Enumerations out
    // of range are shown as numbers, but a USB type outside the list is not.
    EXPECT_EQ(sysfs_text::read(p.path() + "/usb_type"), "error -22");
    EXPECT_TRUE(log.has("driver reporting unsupported connected type"));
}

// 0 runs the even identifiers and 1 the odd ones.
INSTANTIATE_TEST_SUITE_P(Halves, PowerSupplyProperties, ::testing::Values(0, 1));

TEST(PowerSupplySysfs, WritesTakeNamesOrNumbers)
{
    parent_dev parent("psy-writes");
    provider bat("writes-bat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    ASSERT_FALSE(IS_ERR(bat.reg(parent.dev)));
    std::string file = bat.path() + "/charge_type";
    struct {
        const char* text;
        // Bytes accepted, counting the newline: Long Life with its newline gives 10. A negative
        // value is the error returned.
        ssize_t result;
        int value;
    } cases[] = {
        {"Fast", 4, 3}, {"Long Life\n", 10, 7}, {"3", 1, 3}, {"-4\n", 3, -4}, {"fast", -EINVAL, 0}, {"3x", -EINVAL, 0},
    };
    for (const auto& c : cases) {
        bat.writes.clear();
        EXPECT_EQ(sysfs_text::write(file, c.text), c.result) << c.text;
        if (c.result > 0) {
            EXPECT_EQ(bat.writes, (std::vector<std::pair<int, int>>{{POWER_SUPPLY_PROP_CHARGE_TYPE, c.value}}))
                << c.text;
        } else {
            // A text that cannot be understood is refused before the driver is called.
            EXPECT_TRUE(bat.writes.empty()) << c.text;
        }
    }
    // A driver's refusal reaches the writer.
    bat.desc.set_property = [](power_supply*, power_supply_property, const power_supply_propval*) { return -EPERM; };
    // The callback is replaced in the descriptor while the supply is registered. It takes effect
    // at once because the class calls through the descriptor instead of a copy.
    EXPECT_EQ(sysfs_text::write(file, "Fast"), -EPERM);
    // TYPE is read-only whatever the driver says.
    EXPECT_EQ(sysfs_path_mode((bat.path() + "/type").c_str()), umode_t(0444));
    // No status has been set, so the provider reports 0, which is Unknown.
    EXPECT_EQ(sysfs_text::read(bat.path() + "/status"), "Unknown\n");
    bat.values[POWER_SUPPLY_PROP_STATUS] = 2;
    EXPECT_EQ(sysfs_text::read(bat.path() + "/status"), "Discharging\n");
    bat.values[POWER_SUPPLY_PROP_STATUS] = 9;
    // 9 is past the last status name, so the number itself is shown.
    EXPECT_EQ(sysfs_text::read(bat.path() + "/status"), "9\n");
    EXPECT_FALSE(sysfs_text::exists(bat.path() + "/technology")) << "not listed, no battery information";
}

TEST(PowerSupplySysfs, ChargeBehaviourHelpers)
{
    // The helper prints as a sysfs file would, which expects a whole page aligned to its size.
    alignas(4096) static char buf[4096];
    device* dev = nullptr;
    struct {
        // Bit n stands for behaviour n, so 0b101 offers auto (0) and force-discharge (2) but not
        // inhibit-charge (1).
        unsigned available;
        int current;
        const char* text;
    } shows[] = {
        {0b101, 0, "[auto] force-discharge\n"},
        {0b111, 1, "auto [inhibit-charge] force-discharge\n"},
        {0b100, 2, "[force-discharge]\n"},
    };
    for (const auto& s : shows) {
        ssize_t n = power_supply_charge_behaviour_show(dev, s.available, s.current, buf);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, size_t(n)), s.text);
    }
    test_support::console_capture log;
    // The current behaviour 1 is not among the offered bits, which is an error and not a list
    // without brackets.
    EXPECT_EQ(power_supply_charge_behaviour_show(dev, 0b101, 1, buf), -EINVAL);
    EXPECT_TRUE(log.has("driver reporting unsupported charge behaviour"));

    struct {
        unsigned available;
        const char* text;
        int result;
    } parses[] = {
        {0b111, "auto", 0}, {0b111, "force-discharge\n", 2}, {0b101, "inhibit-charge", -EINVAL},
        {0b111, "Auto", -EINVAL}, {0b111, "", -EINVAL},
    };
    for (const auto& p : parses)
        EXPECT_EQ(power_supply_charge_behaviour_parse(p.available, p.text), p.result) << p.text;
}

// An LED whose driver records each brightness, and blinks when asked.
struct recording_led {
    // Must remain the first member, because of turns its address straight into that of the whole
    // object.
    led_classdev cdev{};
    std::vector<std::string> log;
    static recording_led* of(led_classdev* c) { return reinterpret_cast<recording_led*>(c); }
    recording_led(const char* name, const char* trigger)
    {
        cdev.name = name;
        // The trigger to attach on registration. Its name is made from the supply's name and a
        // suffix, such as ledbat-full.
        cdev.default_trigger = trigger;
        cdev.brightness_set = [](led_classdev* c, led_brightness b) { of(c)->log.push_back(std::to_string(b)); };
        cdev.blink_set = [](led_classdev* c, unsigned long* on, unsigned long* off) {
            of(c)->log.push_back("blink " + std::to_string(*on) + "/" + std::to_string(*off));
            // 0 says that the LED blinks by itself, so no on and off brightness writes from
            // software blinking get into the log.
            return 0;
        };
    }
    ~recording_led()
    {
        // Without a device the LED was not registered, for example when an assertion ended the
        // test early.
        if (cdev.dev)
            led_classdev_unregister(&cdev);
    }
};
static_assert(offsetof(recording_led, cdev) == 0);

TEST(PowerSupplyLeds, TriggersFollowTheStatus)
{
    parent_dev parent("psy-leds");
    provider bat("ledbat", POWER_SUPPLY_TYPE_BATTERY, battery_props);
    provider mains("ledmains", POWER_SUPPLY_TYPE_MAINS, mains_props);
    ASSERT_FALSE(IS_ERR(bat.reg(parent.dev)));
    ASSERT_FALSE(IS_ERR(mains.reg(parent.dev)));
    // The first notifications would also drive the triggers, so they are let through before the
    // LEDs attach.
    settle();
    recording_led or_full("test:or-full", "ledbat-charging-or-full");
    recording_led charging("test:charging", "ledbat-charging");
    recording_led full("test:full", "ledbat-full");
    recording_led blink("test:blink", "ledbat-charging-blink-full-solid");
    recording_led online("test:online", "ledmains-online");
    for (recording_led* l : {&or_full, &charging, &full, &blink, &online})
        ASSERT_EQ(led_classdev_register(parent.dev, &l->cdev), 0);
    // The file lists the available triggers and puts the active one in brackets.
    EXPECT_EQ(sysfs_text::read("/sys/class/leds/test:full/trigger").find("[ledbat-full]") != std::string::npos, true);

    struct {
        int status;
        // Expected writes for one change, joined by commas: 255 is full on and 0 is off.
        const char* or_full;
        const char* charging;
        const char* full;
        const char* blink;
    } steps[] = {
        // The default blink times (0 and 0) go to the LED, whose core or
        // hardware picks its own.
        {POWER_SUPPLY_STATUS_CHARGING, "255", "255", "0", "blink 0/0"},
        {POWER_SUPPLY_STATUS_FULL, "255", "0", "255", "0,255"},
        {POWER_SUPPLY_STATUS_DISCHARGING, "0", "0", "0", "0"},
        {POWER_SUPPLY_STATUS_FULL, "255", "0", "255", "0,255"},
        {7, "0", "0", "0", "0"},
    };
    auto joined = [](const std::vector<std::string>& v) {
        std::string s;
        for (const std::string& x : v)
            s += (s.empty() ? "" : ",") + x;
        return s;
    };
    for (const auto& s : steps) {
        // Cleared before each step so the log holds the writes of one change. The mains LED
        // follows the other supply and is checked separately below.
        for (recording_led* l : {&or_full, &charging, &full, &blink})
            l->log.clear();
        bat.values[POWER_SUPPLY_PROP_STATUS] = s.status;
        power_supply_changed(bat.psy);
        settle();
        EXPECT_EQ(joined(or_full.log), s.or_full) << s.status;
        EXPECT_EQ(joined(charging.log), s.charging) << s.status;
        EXPECT_EQ(joined(full.log), s.full) << s.status;
        EXPECT_EQ(joined(blink.log), s.blink) << s.status;
    }
    // A STATUS read error leaves the LEDs alone.
    full.log.clear();
    bat.errors[POWER_SUPPLY_PROP_STATUS] = -EIO;
    power_supply_changed(bat.psy);
    settle();
    // The discarded reading leaves the log empty: the LED is neither updated nor switched off.
    EXPECT_TRUE(full.log.empty());

    // 5 is included to show that a non-zero ONLINE other than 1 also lights the LED fully.
    for (int v : {1, 0, 5}) {
        online.log.clear();
        mains.values[POWER_SUPPLY_PROP_ONLINE] = v;
        power_supply_changed(mains.psy);
        settle();
        EXPECT_EQ(joined(online.log), v ? "255" : "0");
    }
    // The triggers go with the supply.
    mains.unregister();
    EXPECT_EQ(sysfs_text::read("/sys/class/leds/test:online/trigger").find("ledmains-online"), std::string::npos);
}

}  // namespace
