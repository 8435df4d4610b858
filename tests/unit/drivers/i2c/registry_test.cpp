// Adapters under bus numbers, clients created on them with their names and
// address checks, drivers bound to clients through the "i2c" bus, the SMBus
// alert client, the clients' interrupts and host notify.
#include "i2c_model.h"

#include <orvek/err.h>
#include <orvek/interrupt.h>
#include <orvek/of.h>
#include <orvek/pm_wakeup.h>
#include <orvek/of_irq.h>
#include <orvek/irqflags.h>
#include <orvek/platform_device.h>
#include <orvek/ioport.h>
#include <orvek/kernfs.h>
#include <orvek/property.h>
#include <orvek/swnode.h>

#include <string>

#include "support/board_mpic.h"
#include "support/own_process.h"

namespace i2c_test {
namespace {

// A model bus registered with the core (the plain model only runs transfers).
struct registered_bus : model_bus {
    // A negative number suits i2c_add_adapter(), which picks a free one. Tests that want a fixed
    // bus number pass it here and call i2c_add_numbered_adapter().
    explicit registered_bus(int nr = -1)
    {
        // The base constructor has already given the device the fixed name "i2c-0". It is cleared
        // so that several buses can be registered side by side, each named after its own number.
        adap.dev.initial_name = nullptr;
        adap.nr = nr;
    }
};

// snprintf() bounds the copy and ends it with a zero, so a type that is too long is cut here. A
// test that needs an unterminated type has to fill the field itself.
i2c_board_info board(const char* type, u16 addr, unsigned short flags = 0)
{
    i2c_board_info info = {};
    snprintf(info.type, sizeof(info.type), "%s", type);
    info.addr = addr;
    info.flags = flags;
    return info;
}

TEST(I2cAdapters, Numbering)
{
    // Two buses take whatever number is free, while c and d both ask for 7, so that the second of
    // them meets a number in use.
    registered_bus a, b, c(7), d(7);
    ASSERT_EQ(i2c_add_adapter(&a.adap), 0);
    ASSERT_EQ(i2c_add_adapter(&b.adap), 0);
    EXPECT_EQ(b.adap.nr, a.adap.nr + 1);
    EXPECT_STREQ(dev_name(&a.adap.dev), ("i2c-" + std::to_string(a.adap.nr)).c_str());
    EXPECT_EQ(a.adap.timeout, 100);  // one second by default
    ASSERT_EQ(i2c_add_numbered_adapter(&c.adap), 0);
    EXPECT_EQ(c.adap.nr, 7);
    EXPECT_EQ(i2c_add_numbered_adapter(&d.adap), -EBUSY);

    // The lookup takes a reference that i2c_put_adapter() gives back. It has to be returned before
    // the adapter is deleted.
    i2c_adapter* got = i2c_get_adapter(7);
    EXPECT_EQ(got, &c.adap);
    i2c_put_adapter(got);
    // Both verify functions take a plain device and tell from it what it belongs to. The same
    // device is therefore accepted as an adapter and turned down as a client.
    EXPECT_EQ(i2c_verify_adapter(&c.adap.dev), &c.adap);
    EXPECT_EQ(i2c_verify_client(&c.adap.dev), nullptr);

    // A freed number is handed out again.
    int freed = a.adap.nr;
    // Deleting the first adapter leaves a hole below b's number, and b stays registered. The next
    // dynamic adapter must fill that hole instead of counting on from b.
    i2c_del_adapter(&a.adap);
    EXPECT_EQ(i2c_get_adapter(freed), nullptr);
    registered_bus e;
    ASSERT_EQ(i2c_add_adapter(&e.adap), 0);
    EXPECT_EQ(e.adap.nr, freed);

    // An adapter without a name fails and leaves its number free.
    registered_bus nameless(9);
    nameless.adap.name[0] = 0;
    EXPECT_EQ(i2c_add_numbered_adapter(&nameless.adap), -EINVAL);
    registered_bus nine(9);
    EXPECT_EQ(i2c_add_numbered_adapter(&nine.adap), 0);
    registered_bus no_algo(10);
    no_algo.adap.algo = nullptr;
    EXPECT_EQ(i2c_add_numbered_adapter(&no_algo.adap), -EINVAL);

    // Only these four are still registered: a was deleted above, and d, nameless and no_algo were
    // never accepted. The buses live on the stack, so each must leave the core before the function
    // returns.
    for (registered_bus* r : {&b, &c, &e, &nine})
        i2c_del_adapter(&r->adap);
}

TEST(I2cClients, NamesAndAddressChecks)
{
    registered_bus bus;
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    char want[16];

    i2c_board_info info = board("24c02", 0x50);
    i2c_client* c = i2c_new_client_device(&bus.adap, &info);
    ASSERT_FALSE(IS_ERR(c));
    // A client is named by bus number and address, the address as four hex digits: on bus 5 this
    // one would be "5-0050".
    snprintf(want, sizeof(want), "%d-0050", bus.adap.nr);
    EXPECT_STREQ(dev_name(&c->dev), want);
    EXPECT_EQ(i2c_verify_client(&c->dev), c);
    EXPECT_EQ(c->dev.parent, &bus.adap.dev);

    // The same 7-bit address again; ten-bit 0x050 is another address.
    EXPECT_EQ(PTR_ERR(i2c_new_client_device(&bus.adap, &info)), -EBUSY);
    i2c_board_info ten = board("tenbit", 0x050, I2C_CLIENT_TEN);
    i2c_client* t = i2c_new_client_device(&bus.adap, &ten);
    ASSERT_FALSE(IS_ERR(t));
    // Ten-bit addresses are shown with 0xa000 added, so 0x050 becomes a050. This keeps the name
    // apart from that of the 7-bit client at 0x50, which exists at the same time.
    snprintf(want, sizeof(want), "%d-a050", bus.adap.nr);
    EXPECT_STREQ(dev_name(&t->dev), want);
    EXPECT_EQ(PTR_ERR(i2c_new_client_device(&bus.adap, &ten)), -EBUSY);

    // The values sit at the edges of the ranges: 0x00 is the general call address, 0x80 is one
    // above the largest 7-bit address 0x7f, and 0x400 is one above the largest ten-bit address
    // 0x3ff.
    struct {
        u16 addr;
        unsigned short flags;
    } bad[] = {{0x00, 0}, {0x80, 0}, {0x400, I2C_CLIENT_TEN}};
    for (auto& b : bad) {
        i2c_board_info i = board("bad", b.addr, b.flags);
        EXPECT_EQ(PTR_ERR(i2c_new_client_device(&bus.adap, &i)), -EINVAL) << b.addr;
    }

    // The type is cut to 19 characters.
    i2c_board_info longname = board("", 0x51);
    // The whole field is filled, leaving no terminating zero, which board() cannot produce. The
    // client's name must be terminated all the same, at the cost of the last character.
    memset(longname.type, 'x', sizeof(longname.type));
    i2c_client* l = i2c_new_client_device(&bus.adap, &longname);
    ASSERT_FALSE(IS_ERR(l));
    EXPECT_EQ(strlen(l->name), 19u);

    i2c_board_info named = board("abc", 0x52);
    // A name given by the board replaces the bus number and address, and only the "i2c-" prefix is
    // put in front of it.
    named.dev_name = "fixed";
    i2c_client* n = i2c_new_client_device(&bus.adap, &named);
    ASSERT_FALSE(IS_ERR(n));
    EXPECT_STREQ(dev_name(&n->dev), "i2c-fixed");

    // Freed addresses can be used again.
    i2c_unregister_device(c);
    // The old pointer is dead once the client is unregistered, so the variable takes the new
    // client. The same info can be used again because the address is free.
    c = i2c_new_client_device(&bus.adap, &info);
    EXPECT_FALSE(IS_ERR(c));
    // A null pointer and an error pointer must both be accepted without effect, so a caller may
    // pass on the result of a failed creation unchecked.
    i2c_unregister_device(nullptr);
    i2c_unregister_device(static_cast<i2c_client*>(ERR_PTR(-EINVAL)));
    i2c_del_adapter(&bus.adap);
}

TEST(I2cClients, SoftwareNodeAndInterruptResource)
{
    registered_bus bus;
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    // The property entry holds a pointer to this value and not the value itself (is_inline is
    // false), so the number must live as long as the node. Static storage sees to that.
    static const u32 sixteen = 16;
    static const property_entry props[] = {
        {.name = "pagesize", .length = 4, .is_inline = false, .type = DEV_PROP_U32, .pointer = &sixteen}, {}};
    static const software_node node = {"eeprom-node", nullptr, props};
    // The first interrupt resource gives the interrupt; others are skipped.
    resource res[2] = {};
    // The memory resource stands first on purpose: code that took the first entry without looking
    // at its flags would report interrupt 0x1000 and not 44.
    res[0].start = res[0].end = 0x1000;
    res[0].flags = IORESOURCE_MEM;
    res[1].start = res[1].end = 44;
    res[1].flags = IORESOURCE_IRQ;
    i2c_board_info info = board("24c02", 0x50);
    info.swnode = &node;
    info.resources = res;
    info.num_resources = 2;
    i2c_client* c = i2c_new_client_device(&bus.adap, &info);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(c->init_irq, 44);
    u32 pagesize = 0;
    EXPECT_EQ(device_property_read_u32_array(&c->dev, "pagesize", &pagesize, 1), 0);
    EXPECT_EQ(pagesize, 16u);
    // The node leaves with the client and can describe the next one.
    i2c_unregister_device(c);
    // The same node and the same address are used a second time. This works only if unregistering
    // the first client released both.
    c = i2c_new_client_device(&bus.adap, &info);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(device_property_read_u32_array(&c->dev, "pagesize", &pagesize, 1), 0);
    i2c_del_adapter(&bus.adap);
    // The adapter goes first and takes the client that uses the node with it. Then the node is
    // unregistered, so that a repeated run of the test starts without it.
    software_node_unregister(&node);
}

// Driver callbacks are plain function pointers without a context argument of the test's own, so
// what they observe is kept in static members. These survive from one run to the next, and a test
// must reset them before it counts.
struct counting_driver {
    static inline int probes, removes;
    static inline std::vector<std::string> order;
    static int probe(i2c_client* c)
    {
        // The call is counted before the outcome is chosen, so a refused probe counts as well.
        probes++;
        return strcmp(c->name, "refuse") == 0 ? -EIO : 0;
    }
    static inline bool delete_file_seen;
    static void remove(i2c_client* c)
    {
        removes++;
        order.push_back(c->name);
        // While the adapter goes, user space can no longer delete clients.
        if (kernfs_node* kn = kernfs_find_and_get_ns(c->adapter->dev.kobj.dir_node, "delete_device", nullptr)) {
            // The flag is only ever set here, so the test clears it before each removal it wants
            // to observe. It then tells whether the file was present during at least one remove
            // call since.
            delete_file_seen = true;
            // The lookup returned the node with a reference, which has to be dropped or the node
            // would never be freed.
            kernfs_put(kn);
        }
    }
};

TEST(I2cDrivers, BindByNameProbeAndRemove)
{
    counting_driver::probes = counting_driver::removes = 0;
    counting_driver::order.clear();
    // An entry with an empty name ends the table. "refuse" is listed so that the client matches
    // and reaches probe, which then turns it down.
    static const i2c_device_id ids[] = {{"modelchip", 0}, {"refuse", 0}, {"", 0}};
    static const of_device_id of_ids[] = {{.compatible = "acme,ofchip"}, {}};
    i2c_driver drv = {};
    drv.probe = counting_driver::probe;
    drv.remove = counting_driver::remove;
    drv.driver.name = "modelchip";
    drv.driver.of_match_table = of_ids;
    drv.id_table = ids;

    registered_bus bus;
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    i2c_board_info before = board("modelchip", 0x20);
    // No driver is registered yet, so the client is created unbound. It shows that registering a
    // driver also looks at the clients that already exist.
    i2c_client* early = i2c_new_client_device(&bus.adap, &before);
    ASSERT_FALSE(IS_ERR(early));
    EXPECT_EQ(early->dev.driver, nullptr);

    ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
    EXPECT_EQ(early->dev.driver, &drv.driver);  // bound when the driver came
    i2c_board_info after = board("modelchip", 0x21);
    i2c_client* late = i2c_new_client_device(&bus.adap, &after);
    EXPECT_EQ(late->dev.driver, &drv.driver);
    // A compatible string matches the name after its vendor prefix.
    i2c_board_info of_named = board("ofchip", 0x22);
    i2c_client* ofc = i2c_new_client_device(&bus.adap, &of_named);
    EXPECT_EQ(ofc->dev.driver, &drv.driver);
    EXPECT_EQ(i2c_of_match_device(of_ids, ofc), &of_ids[0]) << "drivers may ask which entry matched";
    EXPECT_EQ(i2c_of_match_device(of_ids, early), nullptr);
    EXPECT_EQ(i2c_of_match_device(nullptr, ofc), nullptr);
    i2c_board_info refused = board("refuse", 0x23);
    // Creating a client and binding it are separate steps: the failed probe leaves a valid client
    // without a driver, not an error pointer.
    i2c_client* r = i2c_new_client_device(&bus.adap, &refused);
    ASSERT_FALSE(IS_ERR(r));
    EXPECT_EQ(r->dev.driver, nullptr);
    i2c_board_info other = board("otherchip", 0x24);
    i2c_client* o = i2c_new_client_device(&bus.adap, &other);
    EXPECT_EQ(o->dev.driver, nullptr);
    // The four calls are for early, late, ofchip and refuse. The client "otherchip" matches
    // neither table and never reaches probe.
    EXPECT_EQ(counting_driver::probes, 4);

    // Dummy clients are bound by the core's own driver.
    i2c_client* dummy = i2c_new_dummy_device(&bus.adap, 0x30);
    ASSERT_FALSE(IS_ERR(dummy));
    EXPECT_STREQ(dummy->name, "dummy");
    ASSERT_NE(dummy->dev.driver, nullptr);
    EXPECT_STREQ(dummy->dev.driver->name, "dummy");

    counting_driver::delete_file_seen = false;
    // Here a single client goes while its adapter stays, so remove must still find the
    // delete_device file. This is the counterpart to the check after i2c_del_adapter(), where the
    // file must be gone.
    i2c_unregister_device(late);
    EXPECT_EQ(counting_driver::removes, 1);
    EXPECT_TRUE(counting_driver::delete_file_seen);
    // Deleting the adapter removes the remaining clients, after the file
    // through which user space deletes them.
    counting_driver::delete_file_seen = false;
    i2c_del_adapter(&bus.adap);
    // One removal came from late; early and ofchip add two. The refused and the unmatched client
    // were never bound, and the dummy belongs to another driver, so none of them counts.
    EXPECT_EQ(counting_driver::removes, 3);
    EXPECT_FALSE(counting_driver::delete_file_seen);
    // The driver record is on this function's stack and must be unregistered before the function
    // returns.
    i2c_del_driver(&drv);
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

// Finds a client by its device name, such as "3-0050", and returns null if there is no such child
// or if it is not a client. The pointer is borrowed: it carries no reference and is good only
// until the client is unregistered.
i2c_client* child_client(i2c_adapter* adap, const char* name)
{
    device* dev = device_find_child_by_name(&adap->dev, name);
    if (!dev)
        return nullptr;
    // The reference from the lookup is dropped at once. The device stays alive because it is still
    // registered below the adapter.
    put_device(dev);
    return i2c_verify_client(dev);
}

TEST(I2cDeviceTree, ClientsFromTheAdaptersNode)
{
    registered_bus bus;
    // The node must be set before the adapter is added, because registration reads the bus number
    // and the children from it.
    bus.adap.dev.of_node = of_find_node_by_path("/i2c-test-a");
    ASSERT_NE(bus.adap.dev.of_node, nullptr);
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    EXPECT_EQ(bus.adap.nr, 3);  // the "i2c" alias

    i2c_client* rom = child_client(&bus.adap, "3-0050");
    ASSERT_NE(rom, nullptr);
    EXPECT_STREQ(rom->name, "24c02");
    EXPECT_EQ(rom->flags, 0);
    i2c_client* ten = child_client(&bus.adap, "3-a050");
    ASSERT_NE(ten, nullptr);
    // The address is stored without the ten-bit marking. That is carried by the flag, and a050
    // appears in the device name only.
    EXPECT_EQ(ten->addr, 0x050);
    EXPECT_EQ(ten->flags, I2C_CLIENT_TEN);
    i2c_client* rtc = child_client(&bus.adap, "3-0068");
    ASSERT_NE(rtc, nullptr);
    EXPECT_STREQ(rtc->name, "ds1338");
    EXPECT_EQ(rtc->flags, I2C_CLIENT_WAKE);
    EXPECT_EQ(rtc->dev.of_node, of_find_node_by_path("/i2c-test-a/rtc@68"));
    // The flag marks a node that already has its client. It is set when the client is made and
    // must be cleared with it, or a later scan would pass over the node.
    EXPECT_TRUE(of_node_check_flag(rtc->dev.of_node, OF_NODE_POPULATED));

    // Disabled, invalid and reg-less children make no client and stay free.
    EXPECT_EQ(child_client(&bus.adap, "3-0051"), nullptr);
    EXPECT_EQ(child_client(&bus.adap, "3-0000"), nullptr);
    EXPECT_FALSE(of_node_check_flag(of_find_node_by_path("/i2c-test-a/general-call@0"), OF_NODE_POPULATED));
    EXPECT_FALSE(of_node_check_flag(of_find_node_by_path("/i2c-test-a/noreg"), OF_NODE_POPULATED));

    // Deleting the adapter frees the nodes: adding it again finds them all.
    i2c_del_adapter(&bus.adap);
    EXPECT_FALSE(of_node_check_flag(of_find_node_by_path("/i2c-test-a/rtc@68"), OF_NODE_POPULATED));
    // The second adapter can take number 3 again, since the first has given it up. The lookup of
    // "3-0068" depends on that as well as on the freed node.
    registered_bus again;
    again.adap.dev.of_node = of_find_node_by_path("/i2c-test-a");
    ASSERT_EQ(i2c_add_adapter(&again.adap), 0);
    EXPECT_NE(child_client(&again.adap, "3-0068"), nullptr);
    i2c_del_adapter(&again.adap);
}

TEST(I2cDeviceTree, BusChildAndCompatibleMatch)
{
    // A lambda without captures converts to the plain function pointer that probe needs, and it
    // can use a static local but not an ordinary one. The counter is set to zero on each run
    // because it keeps its value.
    static int probes;
    probes = 0;
    static const of_device_id of_ids[] = {{.compatible = "acme,ofchip"}, {}};
    i2c_driver drv = {};
    drv.probe = [](i2c_client*) {
        probes++;
        return 0;
    };
    // The driver has no id table, so both clients below can match through the compatible string
    // only: the first by its node, the second by its name.
    drv.driver.name = "ofchip";
    drv.driver.of_match_table = of_ids;
    // With the driver registered first, the client from the tree is bound while i2c_add_adapter()
    // runs, and probe has been called once by the time that returns.
    ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);

    registered_bus bus;
    bus.adap.dev.of_node = of_find_node_by_path("/i2c-test-b");
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    char name[16];
    snprintf(name, sizeof(name), "%d-0040", bus.adap.nr);
    i2c_client* chip = child_client(&bus.adap, name);
    ASSERT_NE(chip, nullptr);
    EXPECT_EQ(chip->dev.driver, &drv.driver);
    EXPECT_EQ(probes, 1);

    // A client without a node matches the compatible after its vendor prefix.
    i2c_board_info info = board("ofchip", 0x41);
    i2c_client* by_name = i2c_new_client_device(&bus.adap, &info);
    ASSERT_FALSE(IS_ERR(by_name));
    EXPECT_EQ(by_name->dev.driver, &drv.driver);
    i2c_del_adapter(&bus.adap);
    i2c_del_driver(&drv);
}

TEST(I2cDeviceTree, AWakeupSourceClientMayWakeTheSystemWhileBound)
{
    // The probe lambda cannot capture, so the value it returns and the mark it sees pass through
    // these two statics. The loop sets both before it registers the driver.
    static int result;
    static bool marked_in_probe;
    static const of_device_id of_ids[] = {{.compatible = "dallas,ds1338"}, {}};
    i2c_driver drv = {};
    drv.probe = [](i2c_client* c) {
        marked_in_probe = device_may_wakeup(&c->dev);
        return result;
    };
    drv.driver.name = "wakechip";
    drv.driver.of_match_table = of_ids;
    // The first round has the probe fail and the second has it succeed. Each round uses a new
    // adapter, so no mark from the first can reach the second.
    for (int r : {-EIO, 0}) {
        SCOPED_TRACE(r);
        result = r;
        marked_in_probe = false;
        ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
        registered_bus bus;
        bus.adap.dev.of_node = of_find_node_by_path("/i2c-test-a");
        ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
        i2c_client* rtc = child_client(&bus.adap, "3-0068");
        ASSERT_NE(rtc, nullptr);
        EXPECT_TRUE(marked_in_probe) << "capable and enabled before the driver's probe";
        // A failed probe clears the marks; a bound client keeps them until
        // its driver goes.
        EXPECT_EQ(device_may_wakeup(&rtc->dev), r == 0);
        EXPECT_EQ(device_can_wakeup(&rtc->dev), r == 0);
        // The driver goes while the adapter and the client remain, so the next check sees the
        // effect of unbinding and not that of a deleted client.
        i2c_del_driver(&drv);
        EXPECT_FALSE(device_may_wakeup(&rtc->dev));
        // The client without the property is never marked.
        i2c_client* rom = child_client(&bus.adap, "3-0050");
        ASSERT_NE(rom, nullptr);
        EXPECT_FALSE(device_can_wakeup(&rom->dev));
        i2c_del_adapter(&bus.adap);
    }
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

// Walks the adapter's attribute groups, two lists that each end with a null pointer, and returns
// the attribute of that name or null. container_of() steps from the generic attribute to the
// device_attribute around it, which holds the show and store functions.
const device_attribute* adapter_attr(const char* name)
{
    for (const attribute_group** g = i2c_adapter_groups; *g; g++)
        for (attribute** a = (*g)->attrs; *a; a++)
            if (strcmp((*a)->name, name) == 0)
                return container_of(*a, device_attribute, attr);
    return nullptr;
}

TEST(I2cSysfs, NewAndDeleteDevice)
{
    const device_attribute* new_device = adapter_attr("new_device");
    const device_attribute* delete_device = adapter_attr("delete_device");
    const device_attribute* name = adapter_attr("name");
    ASSERT_TRUE(new_device && delete_device && name);
    registered_bus bus;
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    device* dev = &bus.adap.dev;
    // Calls the store function directly, as a write of the text to the file would. The length
    // leaves out the terminating zero, and the result is the number of bytes taken or a negative
    // error.
    auto store = [&](const device_attribute* a, const char* text) {
        return a->store(dev, const_cast<device_attribute*>(a), text, strlen(text));
    };
    alignas(4096) static char out[4096];  // sysfs hands out whole pages
    // The result is the length of the text: 13 characters of name and a newline make 14.
    EXPECT_EQ(name->show(dev, const_cast<device_attribute*>(name), out), 14);
    EXPECT_STREQ(out, "model adapter\n");

    struct {
        const char* text;
        ssize_t result;
    } bad[] = {
        {"24c02", -EINVAL},                           // no blank
        {"abcdefghijklmnopqrst 0x50\n", -EINVAL},     // name of 20
        {"24c02 zz\n", -EINVAL},                      // no number
        {"24c02 0x50 x\n", -EINVAL},                  // more behind it
        {"24c02 0x80\n", -EINVAL},                    // not a 7-bit address
    };
    for (auto& b : bad)
        EXPECT_EQ(store(new_device, b.text), b.result) << b.text;

    char want[16];
    // A successful write takes the whole text: 5 characters of name, a blank, 4 of address and the
    // newline make 11.
    EXPECT_EQ(store(new_device, "24c02 0x50\n"), 11);
    snprintf(want, sizeof(want), "%d-0050", bus.adap.nr);
    i2c_client* c = child_client(&bus.adap, want);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "24c02");
    // In 0xa051 the part 0xa000 asks for a ten-bit client, and 0x051 is left as its address. The
    // 26 bytes are 19 of name, a blank and 6 of number.
    EXPECT_EQ(store(new_device, "abcdefghijklmnopqrs 0xa051"), 26);  // 19 characters, ten-bit
    snprintf(want, sizeof(want), "%d-a051", bus.adap.nr);
    ASSERT_NE(child_client(&bus.adap, want), nullptr);
    // The number's base follows its prefix. A leading zero means octal, so 0120 is 64 + 16 = 80,
    // which is 0x50 and already in use.
    EXPECT_EQ(store(new_device, "octal 0120\n"), -EBUSY);  // 0x50 again

    // Clients from elsewhere cannot be deleted through the file.
    i2c_board_info info = board("other", 0x60);
    i2c_client* other = i2c_new_client_device(&bus.adap, &info);
    ASSERT_FALSE(IS_ERR(other));
    // The client exists, but it was made through the kernel interface. The file looks only among
    // the clients that new_device created, so it reports that nothing was found.
    EXPECT_EQ(store(delete_device, "0x60\n"), -ENOENT);

    EXPECT_EQ(store(delete_device, "0x50\n"), 5);
    snprintf(want, sizeof(want), "%d-0050", bus.adap.nr);
    EXPECT_EQ(child_client(&bus.adap, want), nullptr);
    EXPECT_EQ(store(delete_device, "0x50\n"), -ENOENT);
    // Decimal 80 is 0x50; a ten-bit client is named by its encoded address.
    EXPECT_EQ(store(new_device, "24c02 80"), 8);
    // Anything after the address is refused and the client is left alone, which is why the next
    // line can still delete it.
    EXPECT_EQ(store(delete_device, "0x50 1"), -EINVAL);
    EXPECT_EQ(store(delete_device, "80"), 2);
    // The client at ten-bit address 0x051 does not answer to this number; deleting it would take
    // 0xa051.
    EXPECT_EQ(store(delete_device, "0x51\n"), -ENOENT);
    EXPECT_EQ(store(new_device, "24c02 0x52\n"), 11);
    // The adapter goes with its user-space clients still listed.
    i2c_del_adapter(&bus.adap);
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

// Stands in for a driver that recognises its chips. Each address that reaches detect is recorded,
// whether it is accepted or not, so the test can tell an address that was never asked about from
// one that was turned down.
struct detecting {
    static inline std::vector<u16> asked;
    static int detect(i2c_client* temp, i2c_board_info* info)
    {
        asked.push_back(temp->addr);
        if (temp->addr != 0x2a && temp->addr != 0x50)
            return -ENODEV;
        // Filling in the type is what names the new client: address 0x2a gives "found2a".
        snprintf(info->type, sizeof(info->type), "found%02x", temp->addr);
        return 0;
    }
};

TEST(I2cDetection, ProbesTheListUntilAnInvalidAddress)
{
    // Each entry has its part: 0x2a and 0x50 are recognised, 0x20 has no device, 0x2c has one that
    // detect turns down, and 0x05 is below the valid range. A device waits at 0x2b to show that
    // the list is not followed past the invalid entry.
    static const unsigned short addresses[] = {0x2a, 0x50, 0x20, 0x2c, 0x05, 0x2b, I2C_CLIENT_END};
    // Detection needs a class bit that adapter and driver share. The deprecated bit does not count
    // as one even if both have it, and it does not stop detection when another bit matches.
    struct {
        unsigned adapter_class;
        unsigned driver_class;
        bool detects;
    } cases[] = {{1, 1, true}, {1, 2, false}, {I2C_CLASS_DEPRECATED, I2C_CLASS_DEPRECATED, false},
                 {I2C_CLASS_DEPRECATED | 1, 1, true}};
    for (auto& c : cases) {
        detecting::asked.clear();
        registered_bus bus;
        reg_device a, b, d;
        eeprom rom;
        bus.devices[0x2a] = &a;
        bus.devices[0x2b] = &b;
        bus.devices[0x2c] = &d;
        bus.devices[0x50] = &rom;
        bus.adap.class_ = c.adapter_class;
        ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);

        i2c_driver drv = {};
        drv.class_ = c.driver_class;
        drv.driver.name = "detecting";
        drv.detect = detecting::detect;
        drv.address_list = addresses;
        // No name that detect writes is in this table, so the detected clients stay unbound and
        // the driver needs no probe function.
        static const i2c_device_id ids[] = {{"nothing", 0}, {"", 0}};
        drv.id_table = ids;
        // The adapter is already there, so registering the driver runs the detection at once, and
        // the log and the list of addresses are complete when the call returns.
        ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);

        char name[16];
        // The name is built before the branch because it is also looked up after the driver has
        // gone, in every case.
        snprintf(name, sizeof(name), "%d-002a", bus.adap.nr);
        if (!c.detects) {
            EXPECT_TRUE(detecting::asked.empty());
            EXPECT_TRUE(bus.log.empty());
        } else {
            // 0x20 does not answer; 0x05 ends the list before 0x2b.
            EXPECT_EQ(detecting::asked, (std::vector<u16>{0x2a, 0x50, 0x2c}));
            i2c_client* found = child_client(&bus.adap, name);
            ASSERT_NE(found, nullptr);
            EXPECT_STREQ(found->name, "found2a");
            // A quick write at 0x2a; a receive byte in the EEPROM range.
            ASSERT_GE(bus.log.size(), 2u);
            EXPECT_EQ(bus.log[0][0].flags, 0);
            EXPECT_TRUE(bus.log[0][0].bytes.empty());
            EXPECT_EQ(bus.log[1][0].addr, 0x50);
            EXPECT_EQ(bus.log[1][0].flags, I2C_M_RD);
            EXPECT_EQ(bus.log[1][0].bytes.size(), 1u);
        }
        // Removing the driver removes what it detected.
        i2c_del_driver(&drv);
        EXPECT_EQ(child_client(&bus.adap, name), nullptr);
        i2c_del_adapter(&bus.adap);
    }
}

TEST(I2cDetection, ScannedDevice)
{
    registered_bus bus;
    reg_device a;
    eeprom rom;
    bus.devices[0x2a] = &a;
    bus.devices[0x50] = &rom;
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    // The address is left at 0 because the scan fills in the one that answered.
    i2c_board_info info = board("scanned", 0);
    i2c_board_info taken = board("taken", 0x50);
    ASSERT_FALSE(IS_ERR(i2c_new_client_device(&bus.adap, &taken)));

    // Invalid addresses are skipped, busy ones are not probed.
    static const unsigned short list[] = {0x03, 0x50, 0x51, 0x2a, I2C_CLIENT_END};
    // The scan passes 0x03 as invalid and 0x50 as taken, gets no answer at 0x51 and stops at 0x2a.
    // The null argument leaves the choice of probe to the core.
    i2c_client* c = i2c_new_scanned_device(&bus.adap, &info, list, nullptr);
    ASSERT_FALSE(IS_ERR(c));
    EXPECT_EQ(c->addr, 0x2a);
    EXPECT_STREQ(c->name, "scanned");
    // Now 0x2a is in use by the client just made and 0x51 has no device, so the list holds no
    // candidate. The result must be the same with the default probe and with the quick read.
    static const unsigned short none[] = {0x51, 0x2a, I2C_CLIENT_END};
    EXPECT_EQ(PTR_ERR(i2c_new_scanned_device(&bus.adap, &info, none, nullptr)), -ENODEV);
    EXPECT_EQ(PTR_ERR(i2c_new_scanned_device(&bus.adap, &info, none, i2c_probe_func_quick_read)), -ENODEV);
    i2c_del_adapter(&bus.adap);
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

TEST(I2cCore, FirmwareTimings)
{
    // This bus is never registered: the parser needs only a device with a firmware node, so both
    // node pointers are set by hand.
    registered_bus bus;
    device_node* np = of_find_node_by_path("/i2c-test-b");
    ASSERT_NE(np, nullptr);
    bus.adap.dev.of_node = np;
    bus.adap.dev.fwnode = of_fwnode_handle(np);
    i2c_timings t;
    // Every byte gets a value that no timing has, so a field the parser leaves untouched reads
    // 0xeeeeeeee and stands out from one that was set, even to 0.
    memset(&t, 0xee, sizeof(t));
    i2c_parse_fw_timings(&bus.adap.dev, &t, true);
    EXPECT_EQ(t.bus_freq_hz, 400000u);
    // The 300 ns are a default that goes with 400 kHz and not a value from the node: the call
    // without defaults below leaves the same field untouched.
    EXPECT_EQ(t.scl_rise_ns, 300u);
    EXPECT_EQ(t.scl_fall_ns, 300u);
    EXPECT_EQ(t.sda_fall_ns, 300u);
    EXPECT_EQ(t.sda_hold_ns, 250u);
    EXPECT_EQ(t.digital_filter_width_ns, 0u);

    // Without defaults, missing properties keep what the record held.
    memset(&t, 0xee, sizeof(t));
    i2c_parse_fw_timings(&bus.adap.dev, &t, false);
    EXPECT_EQ(t.bus_freq_hz, 400000u);
    EXPECT_EQ(t.scl_rise_ns, 0xeeeeeeeeu);

    // A node without any: 100 kHz and the standard-mode rise and fall times.
    device_node* none = of_find_node_by_path("/i2c-test-a");
    bus.adap.dev.of_node = none;
    bus.adap.dev.fwnode = of_fwnode_handle(none);
    memset(&t, 0xee, sizeof(t));
    i2c_parse_fw_timings(&bus.adap.dev, &t, true);
    EXPECT_EQ(t.bus_freq_hz, 100000u);
    EXPECT_EQ(t.scl_rise_ns, 1000u);
    EXPECT_EQ(t.scl_fall_ns, 300u);
    EXPECT_EQ(t.sda_fall_ns, 300u);
    EXPECT_EQ(t.analog_filter_cutoff_freq_hz, 0u);
}

TEST(I2cCore, BoardInfoMakesClientsOfLowBuses)
{
    static const i2c_board_info infos[] = {board("boardchip", 0x44), board("bad", 0x00)};
    // Registering the records checks no address. The entry with address 0 fails only when bus 12
    // appears, and neither the adapter nor the good entry may suffer from it.
    ASSERT_EQ(i2c_register_board_info(12, infos, 2), 0);
    // Dynamic numbers now start above 12.
    registered_bus dynamic;
    ASSERT_EQ(i2c_add_adapter(&dynamic.adap), 0);
    EXPECT_GT(dynamic.adap.nr, 12);
    EXPECT_EQ(child_client(&dynamic.adap, "13-0044"), nullptr);

    // Number 12 is now kept out of the dynamic range, so only an adapter that asks for it by
    // number can get it and the clients recorded for it.
    registered_bus twelve(12);
    ASSERT_EQ(i2c_add_numbered_adapter(&twelve.adap), 0);
    i2c_client* c = child_client(&twelve.adap, "12-0044");
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(c->name, "boardchip");
    i2c_del_adapter(&twelve.adap);
    i2c_del_adapter(&dynamic.adap);
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

TEST(I2cDrivers, CommandsMatchDataAndLookups)
{
    // The command callback is a lambda without captures, so it records into a static list, which
    // is emptied at the start of each run.
    static std::vector<std::pair<std::string, unsigned>> commands;
    commands.clear();
    // The client is named after the second entry, so the checks on 0x22 would fail if the first
    // entry were returned regardless of the name.
    static const i2c_device_id ids[] = {{"cmdchip", 0x11}, {"cmdchip2", 0x22}, {"", 0}};
    i2c_driver drv = {};
    drv.probe = [](i2c_client*) { return 0; };
    drv.command = [](i2c_client* c, unsigned cmd, void*) {
        commands.push_back({c->name, cmd});
        return 0;
    };
    drv.driver.name = "cmdchip";
    drv.id_table = ids;
    ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);

    registered_bus bus;
    bus.adap.dev.of_node = of_find_node_by_path("/i2c-test-b");
    bus.adap.dev.fwnode = of_fwnode_handle(bus.adap.dev.of_node);
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    i2c_board_info one = board("cmdchip2", 0x60), other = board("unbound", 0x61);
    i2c_client* c = i2c_new_client_device(&bus.adap, &one);
    i2c_client* u = i2c_new_client_device(&bus.adap, &other);
    ASSERT_FALSE(IS_ERR(c));
    ASSERT_FALSE(IS_ERR(u));

    // The command goes to the clients that have a driver. The unbound one and the tree's chip@40
    // have none here, so exactly one call is recorded.
    i2c_clients_command(&bus.adap, 7, nullptr);
    EXPECT_EQ(commands, (std::vector<std::pair<std::string, unsigned>>{{"cmdchip2", 7}}));
    ASSERT_NE(i2c_client_get_device_id(c), nullptr);
    EXPECT_EQ(i2c_client_get_device_id(c)->driver_data, 0x22u);
    // The match data comes back as a pointer although the id table stores an integer, hence the
    // cast. The driver has no table of compatible strings, so the id table is the only source.
    EXPECT_EQ(reinterpret_cast<unsigned long>(i2c_get_match_data(c)), 0x22u);
    EXPECT_EQ(i2c_client_get_device_id(u), nullptr);
    EXPECT_EQ(i2c_get_match_data(u), nullptr);

    // This lookup returns the adapter with a reference, so it is paired with i2c_put_adapter().
    // The one below finds nothing and has nothing to give back.
    i2c_adapter* found = i2c_get_adapter_by_fwnode(bus.adap.dev.fwnode);
    EXPECT_EQ(found, &bus.adap);
    i2c_put_adapter(found);
    EXPECT_EQ(i2c_find_adapter_by_fwnode(of_fwnode_handle(of_find_node_by_path("/i2c-test-a"))), nullptr);

    int seen = 0;
    // The bus holds adapters as well as clients, so each device is checked before it is counted.
    // Returning 0 keeps the walk going.
    i2c_for_each_dev(&seen, [](device* dev, void* data) {
        if (i2c_verify_client(dev))
            ++*static_cast<int*>(data);
        return 0;
    });
    EXPECT_GE(seen, 3);  // the two above and the tree's chip@40
    i2c_del_adapter(&bus.adap);
    i2c_del_driver(&drv);
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

// The recovery record a driver brings is checked at registration: the
// generic recovery needs both SCL accessors and at least one SDA accessor.
TEST(I2cRecovery, RecordCheckedAtRegistration)
{
    // The first four flags say which line accessors the record brings, generic selects the core's
    // own recovery, and kept is the expected result. The last row has no accessors at all and is
    // kept, because a driver's own recovery function is not held to these rules.
    struct {
        bool get_scl, set_scl, get_sda, set_sda;
        bool generic;
        bool kept;
    } cases[] = {
        {true, true, true, false, true, true},   {true, true, false, true, true, true},
        {true, true, false, false, true, false}, {false, true, true, true, true, false},
        {true, false, true, true, true, false},  {false, false, false, false, false, true},
    };
    static int custom_calls;
    for (auto& c : cases) {
        registered_bus bus;
        i2c_bus_recovery_info bri = {};
        bri.recover_bus = c.generic ? i2c_generic_scl_recovery : [](i2c_adapter*) {
            custom_calls++;
            return 0;
        };
        if (c.get_scl)
            bri.get_scl = stuck_bus::get_scl;
        if (c.set_scl)
            bri.set_scl = stuck_bus::set_scl;
        if (c.get_sda)
            bri.get_sda = stuck_bus::get_sda;
        if (c.set_sda)
            bri.set_sda = stuck_bus::set_sda;
        // The adapter only points to the record, so it must live until the adapter is deleted at
        // the end of the same round.
        bus.adap.bus_recovery_info = &bri;
        ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);  // a dropped record never fails it
        // A record that fails the check is dropped by clearing the adapter's pointer, which is all
        // the test needs to look at.
        EXPECT_EQ(bus.adap.bus_recovery_info != nullptr, c.kept);
        i2c_del_adapter(&bus.adap);
    }

    // A record without any recover function is dropped.
    registered_bus bus;
    i2c_bus_recovery_info empty = {};
    bus.adap.bus_recovery_info = &empty;
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    EXPECT_EQ(bus.adap.bus_recovery_info, nullptr);
    // Without a record there is nothing to recover the bus with, and the caller must get an error
    // and not a false success.
    EXPECT_EQ(i2c_recover_bus(&bus.adap), -EBUSY);
    i2c_del_adapter(&bus.adap);
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

TEST(I2cClients, AncillaryAlertAndManagedDummies)
{
    registered_bus bus;
    bus.adap.dev.of_node = of_find_node_by_path("/i2c-test-a");
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    i2c_client* multi = child_client(&bus.adap, "3-0048");
    ASSERT_NE(multi, nullptr);

    // The second address by its name; a name the node lacks takes the default.
    i2c_client* aux = i2c_new_ancillary_device(multi, "aux", 0x70);
    ASSERT_FALSE(IS_ERR(aux));
    EXPECT_EQ(aux->addr, 0x49);
    EXPECT_STREQ(aux->name, "dummy");
    i2c_client* other = i2c_new_ancillary_device(multi, "other", 0x70);
    ASSERT_FALSE(IS_ERR(other));
    EXPECT_EQ(other->addr, 0x70);

    // The value does not matter. The test only checks that the same pointer arrives as the
    // client's platform data.
    int setup = 0;
    i2c_client* alert = i2c_new_smbus_alert_device(&bus.adap, &setup);
    ASSERT_FALSE(IS_ERR(alert));
    // 0x0c is the alert response address fixed by the SMBus standard, so the caller does not
    // supply one.
    EXPECT_EQ(alert->addr, 0x0c);
    EXPECT_STREQ(alert->name, "smbus_alert");
    EXPECT_EQ(alert->dev.platform_data, &setup);

    // A driver's managed dummy goes when the driver unbinds.
    static i2c_adapter* adapter;
    adapter = &bus.adap;
    static const i2c_device_id ids[] = {{"withdummy", 0}, {"", 0}};
    i2c_driver drv = {};
    drv.probe = [](i2c_client* c) {
        // The dummy is tied to the device being probed and not to the adapter, so it goes when
        // that device is unbound. The macro turns the returned pointer into the 0 or negative
        // error that probe must return.
        return PTR_ERR_OR_ZERO(devm_i2c_new_dummy_device(&c->dev, adapter, 0x71));
    };
    drv.driver.name = "withdummy";
    drv.id_table = ids;
    ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);
    i2c_board_info info = board("withdummy", 0x72);
    // The driver is already registered, so creating this client at 0x72 runs its probe, and the
    // dummy at 0x71 exists before the call returns.
    i2c_client* owner = i2c_new_client_device(&bus.adap, &info);
    ASSERT_FALSE(IS_ERR(owner));
    EXPECT_NE(child_client(&bus.adap, "3-0071"), nullptr);
    i2c_unregister_device(owner);
    EXPECT_EQ(child_client(&bus.adap, "3-0071"), nullptr);
    i2c_del_driver(&drv);
    i2c_del_adapter(&bus.adap);
}

}  // namespace
}  // namespace i2c_test

namespace i2c_test {
namespace {

// A controller below a device with the bus node, as a bus driver registers
// it.
struct parented_bus : registered_bus {
    // The object owns this platform device. The adapter refers to it as its parent, so a test must
    // delete the adapter before the object is destroyed.
    platform_device* parent = nullptr;
    explicit parented_bus(const char* node)
    {
        // The automatic id allows several parents of the same name at once. The alert test needs
        // this: its second bus is built while the first one's parent still exists.
        parent = platform_device_register_simple("i2c-parent", PLATFORM_ID_AUTO, nullptr, 0);
        parent->dev.of_node = of_find_node_by_path(node);
        adap.dev.parent = &parent->dev;
        adap.dev.of_node = parent->dev.of_node;
    }
    ~parented_bus() { platform_device_unregister(parent); }
};

// Filled by the probe below with the interrupt each client had when it was bound, keyed by client
// name. It has to lie outside the test because the probe lambda captures nothing.
std::map<std::string, int> probed_irqs;

// The next two cases run in processes of their own: each adapter added and
// deleted in this program keeps some kernel memory, and the whole program
// run twice leaves too little for them.
TEST(I2cCore, AlertClientAndInterruptsFromTheTree)
{
    // A true result means that the body has run in a process of its own, and there is nothing left
    // to do in this one.
    if (test_support::ran_in_own_process())
        return;
    // The board's interrupt controller resolves the clients' interrupts.
    ASSERT_TRUE(test_support::board_mpic::start({44, 45, 46, 47, 48}));
    probed_irqs.clear();
    static const i2c_device_id ids[] = {{"named", 0}, {"first", 0}, {"", 0}};
    i2c_driver drv = {};
    drv.probe = [](i2c_client* c) {
        probed_irqs[c->name] = c->irq;
        return 0;
    };
    drv.driver.name = "irqchips";
    drv.id_table = ids;
    ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);

    parented_bus bus("/i2c-test-c");
    ASSERT_NE(bus.adap.dev.of_node, nullptr);
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    // With two more hex digits appended this gives a full client name: on bus 4, "4-00" and "0c"
    // make "4-000c".
    std::string prefix = std::to_string(bus.adap.nr) + "-00";
    // The controller names an SMBus alert interrupt: the alert client.
    i2c_client* alert = child_client(&bus.adap, (prefix + "0c").c_str());
    ASSERT_NE(alert, nullptr);
    EXPECT_STREQ(alert->name, "smbus_alert");
    // The interrupt named "irq", else the first.
    device_node* named = of_find_node_by_path("/i2c-test-c/named@20");
    device_node* first = of_find_node_by_path("/i2c-test-c/first@21");
    // The entries are counted first because operator[] would quietly add a missing client with
    // interrupt 0.
    ASSERT_EQ(probed_irqs.count("named"), 1u);
    ASSERT_EQ(probed_irqs.count("first"), 1u);
    EXPECT_GT(probed_irqs["named"], 0);
    // The interrupt called "irq" is the second in this node, at index 1. A core that ignored the
    // names would have taken index 0.
    EXPECT_EQ(probed_irqs["named"], of_irq_get(named, 1));
    EXPECT_EQ(probed_irqs["first"], of_irq_get(first, 0));
    EXPECT_NE(probed_irqs["named"], probed_irqs["first"]);
    // The adapter's debugfs directory lives as long as the adapter.
    EXPECT_NE(bus.adap.debugfs, nullptr);
    i2c_del_adapter(&bus.adap);
    // The adapter structure belongs to the test's bus object, so it may still be read after
    // i2c_del_adapter().
    EXPECT_EQ(bus.adap.debugfs, nullptr);
    i2c_del_driver(&drv);

    // A controller whose node names no alert gets no alert client.
    parented_bus plain("/i2c-test-b");
    ASSERT_EQ(i2c_add_adapter(&plain.adap), 0);
    EXPECT_EQ(child_client(&plain.adap, (std::to_string(plain.adap.nr) + "-000c").c_str()), nullptr);
    i2c_del_adapter(&plain.adap);
    test_support::board_mpic::stop({44, 45, 46, 47, 48});
}

// Counts the handler's calls. The handler does not use its cookie, so the count is kept outside
// it.
int notified;
irqreturn_t count_notify(int, void*)
{
    notified++;
    return IRQ_RET_HANDLED;
}

TEST(I2cCore, HostNotifyInterruptsByAddress)
{
    if (test_support::ran_in_own_process())
        return;
    static const i2c_device_id ids[] = {{"notifier", 0}, {"", 0}};
    i2c_driver drv = {};
    drv.probe = [](i2c_client* c) {
        // A client without an interrupt is refused, so whether the driver is bound shows whether
        // the core found one.
        if (c->irq <= 0)
            return -ENXIO;
        return request_irq(unsigned(c->irq), count_notify, 0, "notifier", c);
    };
    // The cookie must be the client pointer given to request_irq(), since free_irq() uses it to
    // find the handler to remove.
    drv.remove = [](i2c_client* c) { free_irq(unsigned(c->irq), c); };
    drv.driver.name = "notifier";
    drv.id_table = ids;
    ASSERT_EQ(i2c_register_driver(nullptr, &drv), 0);

    // Without the functionality there is no domain and no interrupt.
    registered_bus plain;
    ASSERT_EQ(i2c_add_adapter(&plain.adap), 0);
    EXPECT_EQ(plain.adap.host_notify_domain, nullptr);
    i2c_board_info info = board("notifier", 0x2a, I2C_CLIENT_HOST_NOTIFY);
    i2c_client* none = i2c_new_client_device(&plain.adap, &info);
    ASSERT_FALSE(IS_ERR(none));
    EXPECT_EQ(none->dev.driver, nullptr) << "no interrupt: the probe refused";
    // The adapter has no host notify domain, so there is no interrupt to raise, even though a
    // client sits at this address.
    EXPECT_EQ(i2c_handle_smbus_host_notify(&plain.adap, 0x2a), -ENXIO);
    i2c_del_adapter(&plain.adap);

    registered_bus bus;
    // The bit must be set before the adapter is added, because registration decides from the
    // functionality whether to create the domain.
    bus.funcs |= I2C_FUNC_SMBUS_HOST_NOTIFY;
    ASSERT_EQ(i2c_add_adapter(&bus.adap), 0);
    ASSERT_NE(bus.adap.host_notify_domain, nullptr);
    // The same address is free here although the info was used before, since addresses are kept
    // apart by adapter.
    i2c_client* c = i2c_new_client_device(&bus.adap, &info);
    ASSERT_FALSE(IS_ERR(c));
    ASSERT_EQ(c->dev.driver, &drv.driver);
    EXPECT_GT(c->irq, 0);
    notified = 0;
    // The address of the notifying device selects the interrupt. The handler runs within this
    // call, so the count can be checked straight after it.
    EXPECT_EQ(i2c_handle_smbus_host_notify(&bus.adap, 0x2a), 0);
    EXPECT_EQ(notified, 1);
    EXPECT_EQ(i2c_handle_smbus_host_notify(&bus.adap, 0x2b), -ENXIO) << "no client there";
    EXPECT_EQ(i2c_handle_smbus_host_notify(nullptr, 0x2a), -EINVAL);
    // Deleting the adapter unbinds the client, and its remove callback frees the interrupt. The
    // driver must therefore still be registered at this point.
    i2c_del_adapter(&bus.adap);
    EXPECT_EQ(bus.adap.host_notify_domain, nullptr);
    i2c_del_driver(&drv);
}

}  // namespace
}  // namespace i2c_test
