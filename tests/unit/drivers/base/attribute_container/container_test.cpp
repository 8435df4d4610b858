// Attribute containers and transport classes: class devices made for the
// devices a container matches, with the container's files; unregistering a
// busy container; the order of a transport class's callbacks; anonymous
// classes; and the undo of a failed add across two containers.
#include <gtest/gtest.h>

#include <orvek/attribute_container.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysfs.h>
#include <orvek/transport_class.h>

#include <string>
#include <vector>

#include "drivers/base/test_devices.h"
#include "lib/sysfs_text.h"

namespace {

// Serves devices whose name begins with "ac".
int match_ac(orvek::attribute_container*, orvek::device* dev) { return !strncmp(orvek::dev_name(dev), "ac", 2); }

// The text names the parent of the class device, not the class device itself, so reading "fast
// ac0" shows that the file's device really hangs below the device it was made for.
ssize_t speed_show(orvek::device* dev, orvek::device_attribute*, char* buf)
{
    return orvek::sysfs_emit(buf, "fast %s\n", orvek::dev_name(dev->parent));
}
orvek::device_attribute dev_attr_speed = {{"speed", 0444}, speed_show, nullptr};
// The null entry ends the list, as there is no count beside it.
orvek::device_attribute* speed_attrs[] = {&dev_attr_speed, nullptr};

TEST(AttributeContainer, ClassDeviceForEachMatchedDevice)
{
    orvek::device_class cls = {.name = "actest"};
    ASSERT_EQ(orvek::class_register(&cls), 0);
    orvek::attribute_container cont = {};
    cont.cls = &cls;
    cont.attrs = speed_attrs;
    cont.match = match_ac;
    ASSERT_EQ(orvek::attribute_container_register(&cont), 0);

    // Only the names differ: "ac0" passes match_ac and "zz0" does not, so the second add must
    // leave no trace in the lookups and listings below.
    orvek::device* served = test_devices::new_dev("ac0");
    orvek::device* other = test_devices::new_dev("zz0");
    orvek::attribute_container_add_device(served, nullptr);
    orvek::attribute_container_add_device(other, nullptr);

    orvek::device* cd = orvek::attribute_container_find_class_device(&cont, served);
    ASSERT_NE(cd, nullptr);
    EXPECT_EQ(cd->parent, served);
    EXPECT_EQ(orvek::attribute_container_classdev_to_container(cd), &cont);
    EXPECT_EQ(orvek::attribute_container_find_class_device(&cont, other), nullptr);
    EXPECT_EQ(sysfs_text::read("/sys/class/actest/ac0/speed"), "fast ac0\n");
    // An entry reads name@target. The class directory holds just a link, while the class device
    // lives in a directory named after the class below its parent.
    EXPECT_EQ(sysfs_text::list("/sys/class/actest"), "ac0@/sys/devices/ac0/actest/ac0\n");

    // A container that still has class devices refuses to go, and the refusal must not leave it
    // half removed; the device added next checks that.
    EXPECT_EQ(orvek::attribute_container_unregister(&cont), -EBUSY);
    // Still registered: a new device is served.
    orvek::device* late = test_devices::new_dev("ac1");
    orvek::attribute_container_add_device(late, nullptr);
    EXPECT_NE(orvek::attribute_container_find_class_device(&cont, late), nullptr);

    // Both class devices have to be gone before the second unregistration can return 0. The device
    // "zz0" needs no such step, since nothing was made for it.
    orvek::attribute_container_remove_device(served, nullptr);
    orvek::attribute_container_remove_device(late, nullptr);
    EXPECT_EQ(orvek::attribute_container_find_class_device(&cont, served), nullptr);
    EXPECT_EQ(sysfs_text::list("/sys/class/actest"), "");
    EXPECT_EQ(orvek::attribute_container_unregister(&cont), 0);

    orvek::device_unregister(served);
    orvek::device_unregister(other);
    orvek::device_unregister(late);
    orvek::class_unregister(&cls);
}

// Shared by the recording callbacks of all transports here, so each test clears it after its
// registrations and before the calls it wants to check.
std::vector<std::string> calls;

// Names the class through the container and adds "(none)" when the callback got a null class
// device, which tells an anonymous class from an ordinary one in the record.
std::string who(orvek::transport_container* tc, orvek::device* classdev)
{
    return std::string(tc->ac.cls->name) + (classdev ? "" : "(none)");
}

int rec_setup(orvek::transport_container* tc, orvek::device*, orvek::device* cd)
{
    calls.push_back("setup " + who(tc, cd));
    return 0;
}
int rec_configure(orvek::transport_container* tc, orvek::device*, orvek::device* cd)
{
    calls.push_back("configure " + who(tc, cd));
    return 0;
}
int rec_remove(orvek::transport_container* tc, orvek::device*, orvek::device* cd)
{
    calls.push_back("remove " + who(tc, cd));
    return 0;
}

ssize_t frames_show(orvek::device*, orvek::device_attribute*, char* buf) { return orvek::sysfs_emit(buf, "7\n"); }
orvek::device_attribute dev_attr_frames = {{"frames", 0444}, frames_show, nullptr};
orvek::attribute* stats_attrs[] = {&dev_attr_frames.attr, nullptr};
const orvek::attribute_group stats_group = {.name = "statistics", .attrs = stats_attrs};

// A transport class and its container tied together. The container points at the class inside the
// same object, so an object must stay where it was built and outlive its registration.
struct transport {
    orvek::transport_class tclass;
    orvek::transport_container tcont{};
    transport(const char* name, const orvek::attribute_group* stats)
        : tclass{{.name = name}, rec_setup, rec_configure, rec_remove}
    {
        tcont.ac.cls = &tclass.cls;
        tcont.ac.attrs = speed_attrs;
        tcont.ac.match = match_ac;
        tcont.statistics = stats;
    }
    // The class goes first because the container makes its devices in that class. A failed ASSERT
    // leaves only this method, not the test that called it.
    void reg()
    {
        ASSERT_EQ(orvek::transport_class_register(&tclass), 0);
        ASSERT_EQ(orvek::attribute_container_register(&tcont.ac), 0);
    }
    // Undoes reg() backwards. It expects 0, so the class devices must have been destroyed before,
    // or the container would answer -EBUSY.
    void unreg()
    {
        EXPECT_EQ(orvek::attribute_container_unregister(&tcont.ac), 0);
        orvek::transport_class_unregister(&tclass);
    }
};

TEST(TransportClass, CallbackOrderAndStatistics)
{
    transport t("ttrans", &stats_group);
    t.reg();
    orvek::device* dev = test_devices::new_dev("ac-port");
    calls.clear();

    orvek::transport_setup_device(dev);
    EXPECT_EQ(calls, std::vector<std::string>{"setup ttrans"});
    // Setup has made the class device and run the callback, but sysfs shows nothing until the add.
    EXPECT_EQ(sysfs_text::list("/sys/class/ttrans"), "") << "set up, not added yet";
    ASSERT_EQ(orvek::transport_add_device(dev), 0);
    // The named group gives a subdirectory, "statistics", while the container's own attributes
    // such as "speed" sit directly in the class device's directory.
    EXPECT_EQ(sysfs_text::read("/sys/class/ttrans/ac-port/statistics/frames"), "7\n");
    EXPECT_EQ(sysfs_text::read("/sys/class/ttrans/ac-port/speed"), "fast ac-port\n");
    orvek::transport_configure_device(dev);
    orvek::transport_remove_device(dev);
    EXPECT_EQ(sysfs_text::list("/sys/class/ttrans"), "");
    // Removal takes the class device out of sysfs and runs the remove callback; destroying adds no
    // further record, so three entries remain.
    orvek::transport_destroy_device(dev);
    EXPECT_EQ(calls, (std::vector<std::string>{"setup ttrans", "configure ttrans", "remove ttrans"}));

    t.unreg();
    orvek::device_unregister(dev);
}

TEST(TransportClass, AnonymousClassRunsCallbacksWithoutClassDevices)
{
    orvek::anon_transport_class atc = {};
    // The setup and remove callbacks stay null from the empty initializer, so configure is the one
    // call that can be recorded.
    atc.tclass.cls.name = "tanon";
    atc.tclass.configure = rec_configure;
    atc.container.match = match_ac;
    ASSERT_EQ(orvek::transport_class_register(&atc.tclass), 0);
    ASSERT_EQ(orvek::anon_transport_class_register(&atc), 0);
    orvek::device* dev = test_devices::new_dev("ac-anon");
    std::vector<std::string> got;
    calls.clear();

    orvek::transport_setup_device(dev);
    ASSERT_EQ(orvek::transport_add_device(dev), 0);
    orvek::transport_configure_device(dev);
    orvek::transport_remove_device(dev);
    orvek::transport_destroy_device(dev);
    EXPECT_EQ(calls, std::vector<std::string>{"configure tanon(none)"});
    EXPECT_EQ(orvek::attribute_container_find_class_device(&atc.container, dev), nullptr);
    EXPECT_EQ(sysfs_text::list("/sys/class/tanon"), "");

    orvek::anon_transport_class_unregister(&atc);
    orvek::transport_class_unregister(&atc.tclass);
    orvek::device_unregister(dev);
}

// A statistics group that cannot be made: its file clashes with "speed".
orvek::attribute* clash_attrs[] = {&dev_attr_speed.attr, nullptr};
// Without a name the group's files go straight into the class device's directory, where
// speed_attrs already supplies a file of the same name.
const orvek::attribute_group clash_group = {.attrs = clash_attrs};

TEST(TransportClass, FailedAddUndoesTheContainersBefore)
{
    transport good("tgood", &stats_group);
    transport bad("tbad", &clash_group);
    // The order of registration decides the order of the walk: "tgood" is complete by the time
    // "tbad" fails, so there is something to undo.
    good.reg();
    bad.reg();
    orvek::device* dev = test_devices::new_dev("ac-undo");
    calls.clear();

    orvek::transport_setup_device(dev);
    EXPECT_EQ(orvek::transport_add_device(dev), -EEXIST);
    // The failing container is cleaned up first and the earlier one after it, the reverse of
    // setup. The caller makes no remove call itself.
    EXPECT_EQ(calls, (std::vector<std::string>{"setup tgood", "setup tbad", "remove tbad", "remove tgood"}));
    EXPECT_EQ(sysfs_text::list("/sys/class/tgood"), "");
    EXPECT_EQ(sysfs_text::list("/sys/class/tbad"), "");

    // The undo removes the class devices but the set-up still has to be released, so that both
    // containers are empty when they are unregistered.
    orvek::transport_destroy_device(dev);
    EXPECT_EQ(orvek::attribute_container_find_class_device(&good.tcont.ac, dev), nullptr);
    bad.unreg();
    good.unreg();
    orvek::device_unregister(dev);
}

}  // namespace
