// The extcon core with test providers under root devices: registration and
// its refusals, the sysfs files with the cable groups and exclusive sets,
// states against exclusive sets, properties with their capabilities, the
// notifier order and the change uevent, look-ups by phandle and by name,
// and the managed forms undone when the parent goes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/extcon.h>
#include <orvek/notifier.h>
#include <orvek/of.h>

#include "lib/sysfs_text.h"
#include "support/console_capture.h"
#include "support/uevent_listener.h"

namespace {

using namespace orvek;

// A root device to parent a connector, gone at the end of the test.
struct parent_dev {
    // Holds an error pointer or null when registration failed. The destructor and ok() both test
    // for that, so a test asserts ok() before it hands dev to a provider.
    device* dev;
    explicit parent_dev(const char* name, const char* node = nullptr) : dev(__root_device_register(name, nullptr))
    {
        // The node hangs on the parent, not on the connector's own device, and has to be in place
        // before a provider is built on it. The look-up test finds a provider by phandle through
        // this node.
        if (!IS_ERR_OR_NULL(dev) && node)
            dev->of_node = of_find_node_by_path(node);
    }
    ~parent_dev()
    {
        // Locals are destroyed in reverse order of declaration. A provider declared after its
        // parent_dev is therefore unregistered and freed before its parent goes here; declaring
        // them the other way round would leave it with a dead parent.
        if (!IS_ERR_OR_NULL(dev))
            root_device_unregister(dev);
    }
    bool ok() const { return !IS_ERR_OR_NULL(dev); }
};

// A provider with its record: allocated, parented and registered.
struct provider {
    // After a failed allocation this holds an error pointer rather than null, which is why the
    // destructor checks for both.
    extcon_dev* edev = nullptr;
    // The result of extcon_dev_register. It stays at -1 when allocation failed, so 0 alone means
    // there is something to unregister.
    int registered = -1;
    provider(device* parent, const unsigned int* cables, const u32* exclusive = nullptr)
    {
        edev = extcon_dev_allocate(cables);
        if (IS_ERR(edev))
            return;
        // Parent and exclusive sets go in before registration. The connector takes its name from
        // the parent, and a null parent makes the registration fail with -EINVAL.
        edev->dev.parent = parent;
        edev->mutually_exclusive = exclusive;
        registered = extcon_dev_register(edev);
    }
    ~provider()
    {
        if (IS_ERR_OR_NULL(edev))
            return;
        // Unregister only what was registered, but free whatever was allocated. The provider with
        // 33 cables is refused and still owns a record that must be freed.
        if (registered == 0)
            extcon_dev_unregister(edev);
        extcon_dev_free(edev);
    }
    // Useful once registration has succeeded, since the directory is there only from then until
    // the unregistration.
    std::string path() const { return std::string("/sys/class/extcon/") + dev_name(&edev->dev); }
};

// EXTCON_NONE ends the list. A cable's place in it is also its bit in the state word and the
// number of its directory: EXTCON_USB is bit 0 and cable.0, EXTCON_USB_HOST is bit 1 and cable.1.
constexpr unsigned int usb_cables[] = {EXTCON_USB, EXTCON_USB_HOST, EXTCON_NONE};
// Each entry is a mask of cables that may not be attached together, and 0 ends the list. 0x3
// covers bits 0 and 1, so states 0x1 and 0x2 are allowed and 0x3 is refused.
constexpr u32 usb_exclusive[] = {0x3, 0};

// The variables of one uevent message, split at its NULs.
std::vector<std::string> variables(const std::string& message)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < message.size()) {
        // A last piece without a closing NUL is still kept, as the end is then taken to be the end
        // of the message.
        size_t end = message.find('\0', at);
        if (end == std::string::npos)
            end = message.size();
        out.push_back(message.substr(at, end - at));
        // Steps over the NUL. For the four bytes "a", NUL, "b", NUL the pieces start at 0 and 2,
        // then at becomes 4 and the loop ends, so a closing NUL adds no empty entry.
        at = end + 1;
    }
    return out;
}

// The change events of extcon devices among the messages.
std::vector<std::vector<std::string>> change_events(const std::vector<std::string>& messages)
{
    std::vector<std::vector<std::string>> out;
    for (const std::string& m : messages) {
        std::vector<std::string> v = variables(m);
        // Both variables must be present as whole strings in the same message, in either order.
        // Messages with another action or from another subsystem are dropped.
        bool change = false, extcon = false;
        for (const std::string& s : v) {
            change |= s == "ACTION=change";
            extcon |= s == "SUBSYSTEM=extcon";
        }
        if (change && extcon)
            out.push_back(v);
    }
    return out;
}

std::string variable(const std::vector<std::string>& event, const std::string& key)
{
    // Searching backwards from position 0 can match only at the start of the string, and the
    // equals sign belongs to the match. The key "NAME" thus finds "NAME=x" but neither "DEVNAME=x"
    // nor "NAMES=x". The first match wins.
    for (const std::string& s : event)
        if (s.rfind(key + "=", 0) == 0)
            return s.substr(key.size() + 1);
    // A marker instead of an empty string, so that a missing variable differs from one with an
    // empty value.
    return "(none)";
}

// The state word is followed step by step: 0x1 after the first attach, unchanged by the refused
// and the repeated one, then 0, then 0x2.
TEST(Extcon, ExclusiveSetRefusesASecondCableAndTheFilesShowIt)
{
    parent_dev parent("ext-usb");
    ASSERT_TRUE(parent.ok());
    provider p(parent.dev, usb_cables, usb_exclusive);
    ASSERT_EQ(p.registered, 0);
    // The name is that of the parent device; the class device has its own, which path() uses.
    EXPECT_STREQ(extcon_get_edev_name(p.edev), "ext-usb");
    EXPECT_EQ(extcon_get_edev_name(nullptr), nullptr);

    EXPECT_EQ(extcon_set_state(p.edev, EXTCON_USB, true), 0);
    // Attaching this cable would turn 0x1 into 0x3, which holds both bits of the exclusive mask.
    // The next check shows that the refusal stored nothing.
    EXPECT_EQ(extcon_set_state(p.edev, EXTCON_USB_HOST, true), -EPERM);
    EXPECT_EQ(p.edev->state, 0x1u);
    EXPECT_EQ(extcon_set_state(p.edev, EXTCON_USB, true), 0) << "setting an attached cable again changes nothing";
    EXPECT_EQ(p.edev->state, 0x1u);
    EXPECT_EQ(extcon_get_state(p.edev, EXTCON_USB), 1);
    EXPECT_EQ(extcon_get_state(p.edev, EXTCON_USB_HOST), 0);
    // A cable the provider did not list gives -EINVAL, so callers can tell it from a listed but
    // detached one, which gives 0.
    EXPECT_EQ(extcon_get_state(p.edev, EXTCON_DISP_HDMI), -EINVAL);
    EXPECT_EQ(extcon_set_state(p.edev, EXTCON_JIG, true), -EINVAL);

    // One line for each cable, in the order of the provider's list.
    EXPECT_EQ(sysfs_text::read(p.path() + "/state"), "USB=1\nUSB-HOST=0\n");
    EXPECT_EQ(sysfs_text::read(p.path() + "/name"), "ext-usb\n");
    EXPECT_EQ(sysfs_text::read(p.path() + "/cable.0/name"), "USB\n");
    EXPECT_EQ(sysfs_text::read(p.path() + "/cable.0/state"), "1\n");
    EXPECT_EQ(sysfs_text::read(p.path() + "/cable.1/name"), "USB-HOST\n");
    EXPECT_EQ(sysfs_text::read(p.path() + "/cable.1/state"), "0\n");
    // The exclusive sets are files without access: the names show them.
    EXPECT_EQ(sysfs_text::list(p.path() + "/mutually_exclusive"), "0x3\n");

    // Detaching frees the other cable of the set.
    EXPECT_EQ(extcon_set_state(p.edev, EXTCON_USB, false), 0);
    EXPECT_EQ(extcon_set_state(p.edev, EXTCON_USB_HOST, true), 0);
    EXPECT_EQ(p.edev->state, 0x2u);
}

TEST(Extcon, RegistrationRefusals)
{
    parent_dev parent("ext-refusals");
    ASSERT_TRUE(parent.ok());
    // The refusal comes back as an error pointer, not as null, so a plain null check would miss
    // it.
    EXPECT_EQ(PTR_ERR(extcon_dev_allocate(nullptr)), -EINVAL);
    EXPECT_EQ(extcon_dev_register(nullptr), -EINVAL);

    // 33 cables: one more than the state word holds.
    unsigned int many[34];
    // Indexes 0 to 32 hold cables and index 33 the end mark. The same cable is repeated on
    // purpose: duplicates are accepted, so only the count can cause the refusal.
    for (int i = 0; i < 33; i++)
        many[i] = EXTCON_USB;
    many[33] = EXTCON_NONE;
    {
        // The capture starts before the provider is built, because the message is logged inside
        // its constructor.
        test_support::console_capture log;
        provider p(parent.dev, many);
        EXPECT_EQ(p.registered, -EINVAL);
        EXPECT_TRUE(log.has("exceed the maximum number of supported cables")) << test_support::console_text;
    }
    // 32 register.
    many[32] = EXTCON_NONE;
    {
        // The end mark now sits at index 32, which leaves the cables 0 to 31. The last directory
        // is therefore cable.31.
        provider p(parent.dev, many);
        EXPECT_EQ(p.registered, 0);
        EXPECT_TRUE(sysfs_text::exists(p.path() + "/cable.31/state"));
    }
    // No parent, no name.
    {
        test_support::console_capture log;
        provider p(nullptr, usb_cables);
        EXPECT_EQ(p.registered, -EINVAL);
        EXPECT_TRUE(log.has("extcon device name is null"));
    }
    // No cables at all: the state file shows the state word.
    constexpr unsigned int none[] = {EXTCON_NONE};
    provider empty(parent.dev, none);
    ASSERT_EQ(empty.registered, 0);
    EXPECT_EQ(sysfs_text::read(empty.path() + "/state"), "0\n");
}

TEST(Extcon, PropertiesNeedTheirTypeAndCapability)
{
    parent_dev parent("ext-props");
    ASSERT_TRUE(parent.ok());
    constexpr unsigned int cables[] = {EXTCON_USB, EXTCON_CHG_WPT, EXTCON_DISP_DP, EXTCON_NONE};
    provider p(parent.dev, cables);
    ASSERT_EQ(p.registered, 0);

    // Starts at a value other than 0, so that the clearing by a refused read can be seen.
    extcon_property_value v = {7};
    // The USB property of a charger-only cable, numbers outside the ranges,
    // ids outside the table.
    EXPECT_EQ(extcon_get_property(p.edev, EXTCON_CHG_WPT, EXTCON_PROP_USB_VBUS, &v), -EINVAL);
    EXPECT_EQ(v.intval, 0) << "the output is cleared first";
    EXPECT_EQ(extcon_get_property(p.edev, EXTCON_USB, 3, &v), -EINVAL);
    EXPECT_EQ(extcon_get_property(p.edev, 63, EXTCON_PROP_USB_VBUS, &v), -EINVAL);
    EXPECT_EQ(extcon_set_property_capability(p.edev, EXTCON_USB, 49), -EINVAL);
    EXPECT_EQ(extcon_get_property_capability(p.edev, EXTCON_JIG, EXTCON_PROP_USB_VBUS), -EINVAL);

    // Without the capability: not permitted.
    EXPECT_EQ(extcon_get_property_capability(p.edev, EXTCON_USB, EXTCON_PROP_USB_VBUS), 0);
    EXPECT_EQ(extcon_set_property(p.edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, {1}), -EPERM);
    EXPECT_EQ(extcon_get_property(p.edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), -EPERM);

    // A capability is granted for one property of one cable: after this, EXTCON_PROP_USB_SS of the
    // same cable still reports 0.
    ASSERT_EQ(extcon_set_property_capability(p.edev, EXTCON_USB, EXTCON_PROP_USB_VBUS), 0);
    EXPECT_EQ(extcon_get_property_capability(p.edev, EXTCON_USB, EXTCON_PROP_USB_VBUS), 1);
    EXPECT_EQ(extcon_get_property_capability(p.edev, EXTCON_USB, EXTCON_PROP_USB_SS), 0);

    // A detached cable stores the value but reports 0.
    EXPECT_EQ(extcon_set_property(p.edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, {5}), 0);
    // Preset to 9 so that the 0 found afterwards must have been written by the call.
    v.intval = 9;
    EXPECT_EQ(extcon_get_property(p.edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), 0);
    EXPECT_EQ(v.intval, 0);
    ASSERT_EQ(extcon_set_state(p.edev, EXTCON_USB, true), 0);
    EXPECT_EQ(extcon_get_property(p.edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), 0);
    // The 5 stored while the cable was detached shows up as soon as it is attached.
    EXPECT_EQ(v.intval, 5);

    // Detaching resets the values.
    ASSERT_EQ(extcon_set_state(p.edev, EXTCON_USB, false), 0);
    // Attached again before reading, since a detached cable reads as 0 anyway. Only an attached
    // one can show that the stored 5 is really gone.
    ASSERT_EQ(extcon_set_state(p.edev, EXTCON_USB, true), 0);
    EXPECT_EQ(extcon_get_property(p.edev, EXTCON_USB, EXTCON_PROP_USB_VBUS, &v), 0);
    EXPECT_EQ(v.intval, 0);

    // A display cable that is also USB takes both kinds.
    ASSERT_EQ(extcon_set_property_capability(p.edev, EXTCON_DISP_DP, EXTCON_PROP_DISP_HPD), 0);
    ASSERT_EQ(extcon_set_property_capability(p.edev, EXTCON_DISP_DP, EXTCON_PROP_USB_SS), 0);
    ASSERT_EQ(extcon_set_state(p.edev, EXTCON_DISP_DP, true), 0);
    // The two properties get different values, 1 and 2, so that storing one in the other's place
    // would be noticed.
    EXPECT_EQ(extcon_set_property(p.edev, EXTCON_DISP_DP, EXTCON_PROP_DISP_HPD, {1}), 0);
    EXPECT_EQ(extcon_set_property(p.edev, EXTCON_DISP_DP, EXTCON_PROP_USB_SS, {2}), 0);
    EXPECT_EQ(extcon_get_property(p.edev, EXTCON_DISP_DP, EXTCON_PROP_DISP_HPD, &v), 0);
    EXPECT_EQ(v.intval, 1);
    EXPECT_EQ(extcon_get_property(p.edev, EXTCON_DISP_DP, EXTCON_PROP_USB_SS, &v), 0);
    EXPECT_EQ(v.intval, 2);
    // A charger property does not fit this cable's types, so the answer is -EINVAL. The -EPERM
    // seen earlier is for a fitting property without its capability.
    EXPECT_EQ(extcon_get_property(p.edev, EXTCON_DISP_DP, EXTCON_PROP_CHG_MIN, &v), -EINVAL);
}

// A listener that appends "name=value" to a list shared by several recorders, so that one list
// shows the order across different chains. A chain links to nb in place: a recorder must neither
// move nor die while it is registered, and the list must outlive it.
struct recorder {
    notifier_block nb{};
    std::vector<std::string>* order;
    std::string name;
    // -1 until the first call. Afterwards it is the state of EXTCON_USB, whichever cable's chain
    // made the call.
    int seen_state = -1;
    extcon_dev* edev = nullptr;
    static int call(notifier_block* nb, unsigned long value, void* data)
    {
        // The chain knows only the embedded block, and call() is static, so the recorder is found
        // by stepping back from nb to the object around it.
        recorder* r = container_of(nb, recorder, nb);
        auto* edev = static_cast<extcon_dev*>(data);
        // A listener reads the state it is told about.
        r->seen_state = extcon_get_state(edev, EXTCON_USB);
        // The value is 1 for an attached and 0 for a detached cable, which gives entries such as
        // "usb=1".
        r->order->push_back(r->name + "=" + std::to_string(value));
        return NOTIFY_OK;
    }
    recorder(std::vector<std::string>* o, std::string n) : order(o), name(std::move(n)) { nb.notifier_call = call; }
};

TEST(Extcon, SyncCallsTheCableChainThenAllAndSendsTheUevent)
{
    parent_dev parent("ext-sync");
    ASSERT_TRUE(parent.ok());
    provider p(parent.dev, usb_cables, usb_exclusive);
    ASSERT_EQ(p.registered, 0);

    std::vector<std::string> order;
    recorder all(&order, "all"), usb(&order, "usb"), host(&order, "host");
    // Registered first and yet called last: the order comes from the core, which runs the cable's
    // own chain before the chain for all cables.
    ASSERT_EQ(extcon_register_notifier_all(p.edev, &all.nb), 0);
    ASSERT_EQ(extcon_register_notifier(p.edev, EXTCON_USB, &usb.nb), 0);
    ASSERT_EQ(extcon_register_notifier(p.edev, EXTCON_USB_HOST, &host.nb), 0);
    EXPECT_EQ(extcon_register_notifier(p.edev, EXTCON_JIG, &host.nb), -EINVAL);
    EXPECT_EQ(extcon_register_notifier(p.edev, EXTCON_USB, nullptr), -EINVAL);
    EXPECT_EQ(extcon_register_notifier_all(nullptr, &all.nb), -EINVAL);

    // Listening has to begin before the state change, or its uevent would be missed.
    test_support::uevent_listener events;
    ASSERT_TRUE(events.ok());
    ASSERT_EQ(extcon_set_state_sync(p.edev, EXTCON_USB, true), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"usb=1", "all=1"}));
    EXPECT_EQ(usb.seen_state, 1);
    // Each take() hands over only what arrived since the previous one; the counts further down
    // depend on that.
    auto got = change_events(events.take());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(variable(got[0], "NAME"), "ext-sync");
    // The same text as the state file, without its last newline.
    EXPECT_EQ(variable(got[0], "STATE"), "USB=1\nUSB-HOST=0");

    // A refused state change reports the refusal and sends nothing.
    order.clear();
    EXPECT_EQ(extcon_set_state_sync(p.edev, EXTCON_USB_HOST, true), -EPERM);
    EXPECT_TRUE(order.empty());
    EXPECT_TRUE(change_events(events.take()).empty());

    EXPECT_EQ(extcon_unregister_notifier(p.edev, EXTCON_USB, &usb.nb), 0);
    ASSERT_EQ(extcon_set_state_sync(p.edev, EXTCON_USB, false), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"all=0"}));
    // A sync without any state change still announces the cable with its current state, here 0, on
    // both chains and by uevent.
    EXPECT_EQ(extcon_sync(p.edev, EXTCON_USB_HOST), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"all=0", "host=0", "all=0"}));
    // One event from the detach and one from the plain sync.
    EXPECT_EQ(change_events(events.take()).size(), 2u);
    EXPECT_EQ(extcon_sync(p.edev, EXTCON_JIG), -EINVAL);
    EXPECT_EQ(extcon_sync(nullptr, EXTCON_USB), -EINVAL);
    // The recorders were declared after the provider and are destroyed before it, so they must
    // leave its chains here.
    EXPECT_EQ(extcon_unregister_notifier_all(p.edev, &all.nb), 0);
    EXPECT_EQ(extcon_unregister_notifier(p.edev, EXTCON_USB_HOST, &host.nb), 0);
}

TEST(Extcon, UeventVariablesAreCutTo119Characters)
{
    // A parent name longer than a variable holds.
    std::string long_name(150, 'n');
    // "NAME=" and 150 characters make 155, so the cut leaves the key with 114 characters of the
    // name.
    parent_dev parent(long_name.c_str());
    ASSERT_TRUE(parent.ok());
    // Ten cables give a state text longer than the 113 characters that fit behind "STATE=".
    constexpr unsigned int cables[] = {EXTCON_CHG_USB_FAST, EXTCON_CHG_USB_SLOW, EXTCON_JACK_MICROPHONE,
                                       EXTCON_JACK_HEADPHONE, EXTCON_JACK_LINE_IN, EXTCON_JACK_LINE_OUT,
                                       EXTCON_JACK_VIDEO_IN, EXTCON_JACK_VIDEO_OUT, EXTCON_JACK_SPDIF_IN,
                                       EXTCON_JACK_SPDIF_OUT, EXTCON_NONE};
    provider p(parent.dev, cables);
    ASSERT_EQ(p.registered, 0);
    test_support::uevent_listener events;
    ASSERT_EQ(extcon_set_state_sync(p.edev, EXTCON_JACK_SPDIF_OUT, true), 0);
    auto got = change_events(events.take());
    ASSERT_EQ(got.size(), 1u);
    std::string name_var = "NAME=" + variable(got[0], "NAME");
    std::string state_var = "STATE=" + variable(got[0], "STATE");
    EXPECT_EQ(name_var.size(), 119u);
    // The limit of 119 covers the key, the equals sign and the value together.
    EXPECT_EQ(name_var, ("NAME=" + long_name).substr(0, 119));
    EXPECT_EQ(state_var.size(), 119u);
    // Read after the event, but the state has not changed since, so the file holds the text the
    // event was cut from.
    std::string full = sysfs_text::read(p.path() + "/state");
    EXPECT_EQ(state_var, ("STATE=" + full).substr(0, 119));
}

TEST(Extcon, LookUpsByPhandleAndByName)
{
    device consumer{};
    device_initialize(&consumer);
    // The device lives on the stack, so its release has nothing to free when put_device() drops
    // the last reference.
    consumer.release = [](device*) {};
    consumer.of_node = of_find_node_by_path("/extcon-consumer");
    ASSERT_NE(consumer.of_node, nullptr);

    EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(nullptr, 0)), -EINVAL);
    device bare{};
    device_initialize(&bare);
    bare.release = [](device*) {};
    // The refusals differ by cause: a device without a node gives -EINVAL, an index past the
    // consumer's list -ENODEV, and a connector that exists in the tree but has no provider yet
    // -EPROBE_DEFER, which tells a driver to try again later.
    EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(&bare, 0)), -EINVAL);
    EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(&consumer, 1)), -ENODEV);
    EXPECT_EQ(PTR_ERR(extcon_get_edev_by_phandle(&consumer, 0)), -EPROBE_DEFER) << "provider not registered yet";
    EXPECT_EQ(PTR_ERR(extcon_get_extcon_dev("ext-node")), -EPROBE_DEFER);
    EXPECT_EQ(PTR_ERR(extcon_get_extcon_dev(nullptr)), -EINVAL);

    parent_dev other("ext-other", "/other-connector");
    parent_dev parent("ext-node", "/usb-connector");
    ASSERT_TRUE(parent.ok() && other.ok());
    // Two providers are registered, the unwanted one first, so a look-up that returned just any
    // entry would fail the checks below.
    provider q(other.dev, usb_cables);
    provider p(parent.dev, usb_cables);
    ASSERT_EQ(p.registered, 0);
    ASSERT_EQ(q.registered, 0);
    EXPECT_EQ(extcon_get_edev_by_phandle(&consumer, 0), p.edev);
    EXPECT_EQ(extcon_find_edev_by_node(of_find_node_by_path("/other-connector")), q.edev);
    EXPECT_EQ(extcon_get_extcon_dev("ext-node"), p.edev);
    EXPECT_EQ(extcon_get_extcon_dev("ext-other"), q.edev);
    // Drops the references that device_initialize() gave.
    put_device(&bare);
    put_device(&consumer);
}

TEST(Extcon, ManagedFormsAreUndoneWhenTheParentGoes)
{
    std::vector<std::string> order;
    recorder all(&order, "all"), usb(&order, "usb");
    // A plain pointer instead of parent_dev, because the test removes the parent itself and that
    // destructor would unregister it a second time.
    device* parent = __root_device_register("ext-devm", nullptr);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    extcon_dev* edev = devm_extcon_dev_allocate(parent, usb_cables);
    ASSERT_FALSE(IS_ERR(edev));
    // The managed allocation sets the parent already, a step that provider does by hand.
    EXPECT_EQ(edev->dev.parent, parent);
    ASSERT_EQ(devm_extcon_dev_register(parent, edev), 0);
    // Copied into a string now, since edev is freed along with the parent and its name cannot be
    // read afterwards.
    std::string path = std::string("/sys/class/extcon/") + dev_name(&edev->dev);
    EXPECT_TRUE(sysfs_text::exists(path + "/state"));
    ASSERT_EQ(devm_extcon_register_notifier(parent, edev, EXTCON_USB, &usb.nb), 0);
    ASSERT_EQ(devm_extcon_register_notifier_all(parent, edev, &all.nb), 0);
    EXPECT_EQ(devm_extcon_register_notifier(parent, edev, EXTCON_JIG, &usb.nb), -EINVAL);
    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_USB, true), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"usb=1", "all=1"}));

    // An explicit managed undo takes its record away.
    devm_extcon_unregister_notifier(parent, edev, EXTCON_USB, &usb.nb);
    order.clear();
    ASSERT_EQ(extcon_set_state_sync(edev, EXTCON_USB, false), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"all=0"}));

    // The parent's removal unregisters the rest and frees the device.
    root_device_unregister(parent);
    EXPECT_FALSE(sysfs_text::exists(path));
    // A removed connector gets the same answer as one that never registered.
    EXPECT_EQ(PTR_ERR(extcon_get_extcon_dev("ext-devm")), -EPROBE_DEFER);
}

TEST(Extcon, TheClassIsThereAtBoot)
{
    // No provider is registered in this test, so the directory must come from the class itself.
    EXPECT_TRUE(sysfs_text::exists("/sys/class/extcon"));
}

}  // namespace
