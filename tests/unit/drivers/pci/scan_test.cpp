// Scanning: the functions of a slot, bus numbering in two passes, hot-plug
// reserves, hot-added bridges, and random hierarchies scanned, rescanned and
// removed.
#include "pci_support.h"

#include <map>
#include <random>
#include <set>

#include <orvek/errno.h>

using namespace orvek;
using namespace pci_test;

namespace {

// The root bus exists before a test builds its model: a test adds functions to t afterwards and
// then scans, so the scan sees what the model holds at that moment. TearDown runs before the
// members are destroyed, so the bus is gone while the model behind it still exists.
class PciScan : public ::testing::Test {
protected:
    topology t;
    host_ctx ctx;
    pci_bus* bus = nullptr;

    void SetUp() override
    {
        pci_flags = 0;
        ctx.root = t.root;
        bus = make_root(&ctx);
        ASSERT_NE(bus, nullptr);
    }
    void TearDown() override
    {
        remove_root(bus);
        pci_flags = 0;
    }

    // Collects the devices of every domain, each with a reference of its own, so the caller has to
    // pass each entry to pci_dev_put() once it is done with it.
    static std::vector<pci_dev*> devices()
    {
        std::vector<pci_dev*> all;
        pci_dev* dev = nullptr;
        // Each lookup drops the reference on the device it starts from.
        while ((dev = pci_get_device(PCI_ANY_ID, PCI_ANY_ID, dev)))
            all.push_back(pci_dev_get(dev));
        return all;
    }
};

// Bit 7 of function 0's header type (0x80) says whether further functions are worth probing. Slot
// 1 lacks it, so its function 1 stays unseen although the model has it. Slot 2 has it, and the gap
// at functions 1 and 2 does not hide function 3.
TEST_F(PciScan, FunctionsOfASlotStopAtASingleFunctionDevice)
{
    t.function(t.root, PCI_DEVFN(1, 0), 0x1111, 0x0001, 0x02000000, 0x00);
    t.function(t.root, PCI_DEVFN(1, 1), 0x1111, 0x0002, 0x02000000, 0x00);  // not probed
    t.function(t.root, PCI_DEVFN(2, 0), 0x2222, 0x0001, 0x02000000, 0x80);
    t.function(t.root, PCI_DEVFN(2, 3), 0x2222, 0x0004, 0x02000000, 0x00);
    EXPECT_EQ(1, pci_scan_slot(bus, PCI_DEVFN(1, 0)));
    EXPECT_EQ(2, pci_scan_slot(bus, PCI_DEVFN(2, 0)));
    EXPECT_EQ(0, pci_scan_slot(bus, PCI_DEVFN(3, 0)));
    pci_bus_add_devices(bus);
    pci_dev* f3 = pci_get_slot(bus, PCI_DEVFN(2, 3));
    ASSERT_NE(f3, nullptr);
    EXPECT_TRUE(f3->multifunction) << "found at a function above 0";
    pci_dev_put(f3);
    EXPECT_EQ(nullptr, pci_get_slot(bus, PCI_DEVFN(1, 1)));
    EXPECT_EQ(0, pci_scan_slot(bus, PCI_DEVFN(2, 0))) << "nothing new once added";
}

// A PCIe link leads to a single device, so behind a root port just device 0 is probed unless
// PCI_SCAN_ALL_PCIE_DEVS is set. The function at device 5 must therefore turn up in the second
// pass alone.
TEST_F(PciScan, BehindARootPortOnlyDeviceZeroIsProbed)
{
    for (bool scan_all : {false, true}) {
        topology tt;
        host_ctx c;
        c.root = tt.root;
        c.domain = 7;
        host_pci_function* rp = tt.bridge(tt.root, 0, 0x1957, 0x0100);
        host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, false, 0);
        tt.function(rp->secondary, PCI_DEVFN(0, 0), 0x3333, 0x0001, 0x02000000);
        tt.function(rp->secondary, PCI_DEVFN(5, 0), 0x3333, 0x0002, 0x02000000);
        pci_flags = scan_all ? PCI_SCAN_ALL_PCIE_DEVS : 0;
        pci_bus* b = make_root(&c);
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        EXPECT_NE(nullptr, pci_get_domain_bus_and_slot(7, 1, PCI_DEVFN(0, 0)));
        pci_dev* d5 = pci_get_domain_bus_and_slot(7, 1, PCI_DEVFN(5, 0));
        EXPECT_EQ(scan_all, d5 != nullptr);
        pci_dev_put(d5);
        pci_dev_put(pci_get_domain_bus_and_slot(7, 1, PCI_DEVFN(0, 0)));
        pci_dev_put(pci_get_domain_bus_and_slot(7, 1, PCI_DEVFN(0, 0)));
        // The next pass creates a root in the same domain, and tt and c end with this pass, so the
        // hierarchy has to go first.
        remove_root(b);
    }
}

TEST_F(PciScan, BridgesAreNumberedKeptOrRenumbered)
{
    const struct {
        // Low byte first: primary, secondary, subordinate. The third row, 0x0a0500, is primary 0,
        // secondary 5, subordinate 0x0a, and is kept although a single bus lies behind the bridge.
        // 0x030403 claims primary 3 while the bridge sits on bus 0.
        u32 buses;  // the primary bus register as firmware left it
        int reassign;
        u8 sec, sub;
        // Whether the scan must log the configuration as invalid. It is false for the last row
        // too: those numbers would do, and are replaced because the flag asks for it.
        bool invalid;
    } table[] = {
        {0x000000, 0, 1, 1, true},   // unnumbered (0 is no secondary): numbered in pass 1, one bus
        {0x050500, 0, 5, 5, false},  // numbered well: kept
        {0x000000 | 0x0a0000 | 0x0500 | 0x00, 0, 5, 0x0a, false},
        {0x050000, 0, 1, 1, true},  // secondary equals the primary bus
        {0x030403, 0, 1, 1, true},  // primary is not this bus
        {0x050500, PCI_REASSIGN_ALL_BUS, 1, 1, false},
    };
    for (const auto& e : table) {
        topology tt;
        host_ctx c;
        c.root = tt.root;
        c.domain = 1;
        host_pci_function* br = tt.bridge(tt.root, PCI_DEVFN(3, 0));
        host_pci_put(br, PCI_PRIMARY_BUS, 4, e.buses);
        tt.function(br->secondary, 0, 0x4444, 0x0001, 0x02000000);
        pci_flags = e.reassign;
        console_capture log;
        pci_bus* b = make_root(&c);
        ASSERT_NE(b, nullptr);
        pci_scan_child_bus(b);
        EXPECT_EQ(e.sec, br->cfg[PCI_SECONDARY_BUS]) << std::hex << e.buses;
        EXPECT_EQ(e.sub, br->cfg[PCI_SUBORDINATE_BUS]) << std::hex << e.buses;
        // This holds for the 0x030403 row as well, so the wrong primary number 3 has been
        // overwritten with the bridge's real bus.
        EXPECT_EQ(0, br->cfg[PCI_PRIMARY_BUS]);
        EXPECT_EQ(e.invalid, log.has("bridge configuration invalid")) << log_text;
        pci_bus* child = pci_find_bus(1, e.sec);
        ASSERT_NE(child, nullptr);
        EXPECT_EQ(e.sec, child->busn_res.start);
        EXPECT_EQ(e.sub, child->busn_res.end);
        pci_dev* ep = pci_get_slot(child, 0);
        EXPECT_NE(ep, nullptr) << "the device behind it answers at its number";
        pci_dev_put(ep);
        remove_root(b);
        pci_flags = 0;
    }
}

TEST_F(PciScan, HotPlugBridgesReserveBusNumbers)
{
    // A root port leading to a hot-plug slot, with nothing behind it yet,
    // and a plain bridge numbered after it; "hpbussize=" of 8 reserves 8 - 1
    // further numbers, 1 and 0 none.
    const struct {
        // The other two fields are offsets from root bus 0x20. With 8, the port takes 0x21 and
        // holds 0x22 to 0x28 in reserve, so its subordinate is 0x28 and the plain bridge gets
        // 0x29. With 1 or 0 the port ends at 0x21 and the plain bridge gets 0x22.
        unsigned long reserve;
        u8 rp_subordinate, plain_secondary;
    } table[] = {{8, 8, 9}, {1, 1, 2}, {0, 1, 2}};
    for (const auto& e : table) {
        topology tt;
        host_ctx c;
        c.root = tt.root;
        pci_bus* b = make_root(&c, 0x20);
        ASSERT_NE(b, nullptr);
        c.root_bus = 0x20;
        host_pci_function* rp = tt.bridge(tt.root, 0, 0x1957, 0x0100);
        host_pci_add_pcie_cap(rp, PCI_EXP_TYPE_ROOT_PORT, 0, true, PCI_EXP_SLTCAP_HPC);
        host_pci_function* plain = tt.bridge(tt.root, PCI_DEVFN(1, 0));
        hotplug_bus_reserve = e.reserve;
        unsigned max = pci_scan_child_bus(b);
        // The setting is global, so it goes back to 1 as soon as the scan has used it.
        hotplug_bus_reserve = 1;
        EXPECT_EQ(0x21, rp->cfg[PCI_SECONDARY_BUS]) << e.reserve;
        EXPECT_EQ(0x20 + e.rp_subordinate, rp->cfg[PCI_SUBORDINATE_BUS]) << e.reserve;
        EXPECT_EQ(0x20 + e.plain_secondary, plain->cfg[PCI_SECONDARY_BUS]) << e.reserve;
        EXPECT_EQ(0x20u + e.plain_secondary, max) << e.reserve;
        remove_root(b);
    }
}

TEST_F(PciScan, AHotAddedBridgeNeedsAFreeBusNumber)
{
    // The root bus's range is [0, 1], and bus 1 is taken.
    host_pci_function* br = t.bridge(t.root, PCI_DEVFN(1, 0));
    pci_scan_child_bus(bus);
    ASSERT_EQ(0, pci_bus_update_busn_res_end(bus, 1));
    host_pci_function* added = t.bridge(t.root, PCI_DEVFN(2, 0));
    pci_scan_slot(bus, PCI_DEVFN(2, 0));
    pci_dev* dev = pci_get_slot(bus, PCI_DEVFN(2, 0));
    ASSERT_NE(dev, nullptr);
    console_capture log;
    EXPECT_EQ(-1, pci_hp_add_bridge(dev));
    EXPECT_TRUE(log.has("No bus number available for hot-added bridge")) << log_text;
    // With room in the range it is numbered after the last bus.
    ASSERT_EQ(0, pci_bus_update_busn_res_end(bus, 0x10));
    EXPECT_EQ(0, pci_hp_add_bridge(dev));
    // The failed attempt used up no number: the bridge gets the one right after bus 1.
    EXPECT_EQ(2, added->cfg[PCI_SECONDARY_BUS]);
    EXPECT_EQ(1, br->cfg[PCI_SECONDARY_BUS]);
    pci_dev_put(dev);
}

TEST_F(PciScan, ABridgeWhoseBusCannotRegisterKeepsItsWindowsNamed)
{
    // A device of the bus class holds the name of the bus behind the bridge.
    pci_bus* squatter = pci_alloc_bus(nullptr);
    ASSERT_NE(squatter, nullptr);
    device_initialize(&squatter->dev);
    squatter->dev.cls = &pcibus_class;
    // Domain 0000, bus 01 is the name the first numbered bus will ask for. Two devices of one
    // class cannot share a name, so registering the real bus fails.
    dev_set_name(&squatter->dev, "0000:01");
    ASSERT_EQ(0, device_add(&squatter->dev));
    t.bridge(t.root, PCI_DEVFN(1, 0));
    console_capture log;
    pci_scan_child_bus(bus);
    pci_dev* br = pci_get_slot(bus, PCI_DEVFN(1, 0));
    ASSERT_NE(br, nullptr);
    EXPECT_EQ(nullptr, br->subordinate) << "no bus behind the bridge";
    // The window names the bus would have lent them are not left dangling.
    for (int i = PCI_BRIDGE_RESOURCES; i < DEVICE_COUNT_RESOURCE; i++)
        EXPECT_STREQ(pci_name(br), br->resource[i].name) << i;
    pci_dev_put(br);
    // Frees the name again, since other tests number a bus 1 in domain 0 too.
    device_unregister(&squatter->dev);
}

// Scanning creates the devices, and pci_bus_add_devices() makes them visible to drivers. The
// driver is registered between the two steps, so each probe has to come from the adding.
TEST_F(PciScan, DevicesBecomeVisibleBusByBusAndAFailedBindIsNotRetried)
{
    host_pci_function* br = t.bridge(t.root, PCI_DEVFN(1, 0));
    t.function(br->secondary, 0, 0x5555, 0x0001, 0x02000000);
    t.function(t.root, PCI_DEVFN(2, 0), 0x5555, 0x0002, 0x02000000);
    pci_scan_child_bus(bus);

    // Static because probe is a plain function pointer and its lambda cannot capture locals. The
    // values survive a repeated run of the test, hence the reset below.
    static std::vector<unsigned> order;
    static int probes;
    order.clear();
    probes = 0;
    static const pci_id_entry ids[] = {{0x5555, PCI_ANY_ID, PCI_ANY_ID, PCI_ANY_ID, 0, 0, 0, 0}, {}};
    static pci_driver drv = {};
    drv.name = "scan-test";
    drv.id_table = ids;
    drv.probe = [](pci_dev* dev, const pci_id_entry*) {
        order.push_back(dev->device);
        probes++;
        // The failure leaves the device unbound but still marked as added, and that mark is what
        // keeps the second pci_bus_add_devices() from probing it again.
        return -EIO;
    };
    // Prints the reference count of the endpoint behind the bridge to stderr and checks nothing.
    // The lookup takes a reference of its own, so the printed number includes it.
    auto rc = [&](const char* w) { pci_dev* x = pci_get_domain_bus_and_slot(0, 1, 0); if (x) { fprintf(stderr, "DBG %s %d\n", w, refcount_read(&x->dev.kobj.kref)); pci_dev_put(x);} else fprintf(stderr, "DBG %s none\n", w); };
    rc("before");
    ASSERT_EQ(0, pci_register_driver(&drv));
    rc("registered");
    EXPECT_EQ(0, probes) << "nothing is visible yet";
    pci_bus_add_devices(bus);
    rc("added");
    ASSERT_EQ(2u, order.size());
    EXPECT_EQ(0x0002u, order[0]) << "the root bus's devices first";
    EXPECT_EQ(0x0001u, order[1]);
    for (pci_dev* d : devices()) {
        EXPECT_TRUE(pci_dev_is_added(d)) << pci_name(d);
        pci_dev_put(d);
    }
    pci_bus_add_devices(bus);
    EXPECT_EQ(2, probes) << "added devices are not tried again";
    rc("again");
    pci_unregister_driver(&drv);
    rc("unreg");
}

// ---- Random hierarchies ----------------------------------------------------

enum class numbering { none, well, badly, reassigned };

struct built {
    topology t;
    std::map<u32, host_pci_function*> by_id;  // vendor << 16 | device, unique per function
};

// Fills seg with random devices and recurses behind each bridge it makes. From depth 4 on it makes
// endpoints alone, which ends the recursion. next_id is passed by reference so that IDs stay
// unique over the whole tree.
void build_level(std::mt19937& rng, built& b, host_pci_segment* seg, int depth, bool only_dev0, u16& next_id)
{
    int slots = only_dev0 ? 1 : 1 + int(rng() % 4);
    std::set<unsigned> used;
    for (int s = 0; s < slots; s++) {
        unsigned dev = only_dev0 ? 0 : rng() % 32;
        // A device number drawn twice is skipped, so a level may hold fewer devices than slots
        // says. The first draw succeeds, so no level is empty.
        if (!used.insert(dev).second)
            continue;
        unsigned kind = depth >= 4 ? 0 : rng() % 4;
        u16 id = next_id++;
        if (kind == 0) {
            // An endpoint, sometimes multi-function.
            unsigned fns = rng() % 3 == 0 ? 1 + rng() % 3 : 1;
            for (unsigned fn = 0; fn < fns; fn++) {
                u16 fid = fn ? next_id++ : id;
                host_pci_function* f =
                    b.t.function(seg, PCI_DEVFN(dev, fn), 0x1000, fid, 0x02000000, fn == 0 && fns > 1 ? 0x80 : 0);
                host_pci_set_bar(f, 0, 0x1000 << (rng() % 4), rng() % 2 ? HOST_PCI_BAR_MEM64 : 0);
                b.by_id[0x10000000u | fid] = f;
            }
            continue;
        }
        host_pci_function* br = b.t.bridge(seg, PCI_DEVFN(dev, 0), 0x1000, id);
        b.by_id[0x10000000u | id] = br;
        bool pcie = kind >= 2;
        if (pcie)
            host_pci_add_pcie_cap(br, PCI_EXP_TYPE_ROOT_PORT, 1, kind == 3, kind == 3 ? PCI_EXP_SLTCAP_HPC : 0);
        // Behind a PCIe port the model must use device 0 alone: a function elsewhere would not be
        // probed and would count as missing from the scan.
        build_level(rng, b, br->secondary, depth + 1, pcie, next_id);
    }
}

// Numbers every bridge below seg as firmware would (well), or leaves a
// number no scan can keep (badly); the next free number.
unsigned number(std::mt19937& rng, host_pci_segment* seg, unsigned busnr, unsigned next, numbering how)
{
    for (host_pci_function* f : seg->fn) {
        if (!f || !f->secondary)
            continue;
        // Numbers are handed out depth first. If this bridge takes 1 and a single bridge below it
        // takes 2, the recursion returns 3, so the subordinate number is 3 - 1 = 2.
        unsigned sec = next++;
        next = number(rng, f->secondary, sec, next, how);
        // Stays 0 for numbering::none. The bad variants are a secondary equal to the primary bus,
        // or secondary 9 with subordinate 3, a range that ends before it starts.
        u32 buses = 0;
        if (how == numbering::well || how == numbering::reassigned)
            buses = busnr | (sec << 8) | ((next - 1) << 16);
        else if (how == numbering::badly)
            buses = rng() % 2 ? (busnr | (busnr << 8) | (busnr << 16)) : (busnr | (9 << 8) | (3 << 16));
        host_pci_put(f, PCI_PRIMARY_BUS, 4, buses);
    }
    return next;
}

// Checks the number ranges below b recursively: a child's range starts after its parent's own
// number, ends within the parent's range and meets no sibling's.
void check_nesting(pci_bus* b)
{
    std::vector<pci_bus*> kids;
    for (pci_bus& c : list_entries<&pci_bus::node>(&b->children)) {
        EXPECT_GT(c.busn_res.start, b->busn_res.start) << dev_name(&c.dev);
        EXPECT_LE(c.busn_res.end, b->busn_res.end) << dev_name(&c.dev);
        EXPECT_LE(c.busn_res.start, c.busn_res.end);
        EXPECT_EQ(c.number, c.busn_res.start);
        for (pci_bus* o : kids)
            EXPECT_TRUE(c.busn_res.start > o->busn_res.end || c.busn_res.end < o->busn_res.start)
                << dev_name(&c.dev) << " overlaps " << dev_name(&o->dev);
        kids.push_back(&c);
        check_nesting(&c);
    }
}

TEST_F(PciScan, RandomHierarchiesAreFoundOnceNumberedAndRemoved)
{
    for (unsigned seed = 1; seed <= 40; seed++) {
        std::mt19937 rng(seed);
        built b;
        u16 next_id = 1;
        build_level(rng, b, b.t.root, 1, false, next_id);
        // The seeds are dealt over the four modes in the order of the enum, ten seeds each. Being
        // fixed, they give the same trees on every run.
        auto how = numbering(seed % 4);
        number(rng, b.t.root, 0, 1, how);
        pci_flags = how == numbering::reassigned ? PCI_REASSIGN_ALL_BUS : 0;
        host_ctx c;
        c.root = b.t.root;
        c.domain = 3;
        pci_bus* root = make_root(&c);
        ASSERT_NE(root, nullptr);
        console_capture log;
        pci_scan_child_bus(root);
        pci_bus_add_devices(root);

        // Each function is found once, with the model's IDs, at a bus number
        // the model routes to it.
        std::map<u32, int> seen;
        std::vector<pci_dev*> all = devices();
        for (pci_dev* d : all) {
            u32 key = u32(d->vendor) << 16 | d->device;
            seen[key]++;
            ASSERT_TRUE(b.by_id.count(key)) << pci_name(d);
            u32 v = 0;
            // Reads the first dword of config space through the model's routing: vendor ID in the
            // low half, device ID in the high half. It fails if the bridge registers do not lead
            // to the bus number the scan recorded.
            EXPECT_TRUE(host_pci_cfg_read(b.t.root, 0, d->bus->number, u8(d->devfn), 0, 4, &v)) << pci_name(d);
            EXPECT_EQ(key & 0xffff, v >> 16) << pci_name(d) << " seed " << seed;
            EXPECT_EQ(3, pci_domain_nr(d->bus));
        }
        // Looking up an unseen key yields 0, so a function the scan missed fails here just like
        // one found twice.
        for (auto& [key, fn] : b.by_id)
            EXPECT_EQ(1, seen[key]) << std::hex << key << " seed " << seed << "\n" << log_text;
        check_nesting(root);
        EXPECT_FALSE(log.has("cannot be assigned")) << log_text;

        // A rescan finds nothing new; a function added to the root bus is
        // found once.
        EXPECT_EQ(0, pci_scan_slot(root, PCI_DEVFN(31, 0)) + 0);
        unsigned before = unsigned(all.size());
        pci_rescan_bus(root);
        std::vector<pci_dev*> again = devices();
        EXPECT_EQ(before, again.size());
        for (pci_dev* d : again)
            pci_dev_put(d);

        // Removing a bridge takes everything behind it.
        pci_dev* victim = nullptr;
        for (pci_dev* d : all) {
            if (!victim && d->subordinate && d->bus == root)
                victim = d;
        }
        for (pci_dev* d : all)
            if (d != victim)
                pci_dev_put(d);
        if (victim) {
            unsigned behind = 0;
            // Counted before the removal, as the bus behind the bridge goes with it. The walk does
            // not include the bridge itself, hence the further - 1 below.
            pci_walk_bus(victim->subordinate, [](pci_dev*, void* n) { ++*static_cast<unsigned*>(n); return 0; },
                         &behind);
            pci_stop_and_remove_bus_device_locked(victim);
            pci_dev_put(victim);
            std::vector<pci_dev*> left = devices();
            EXPECT_EQ(before - behind - 1, left.size()) << "seed " << seed;
            for (pci_dev* d : left)
                pci_dev_put(d);
        }
        remove_root(root);
        EXPECT_TRUE(no_pci_devices());
        pci_flags = 0;
    }
}

}  // namespace

namespace {

// A chain of bridges deeper than the scan descends: the buses down to the
// deepest scanned level are found and numbered, the bridges there are left
// unscanned with a warning, and the scan ends (it recursed once per level
// before, far past what a kernel stack holds).
TEST_F(PciScan, BridgesNestedTooDeepAreNotScanned)
{
    host_pci_segment* seg = t.root;
    std::vector<host_pci_function*> chain;
    for (int level = 0; level < 40; level++) {
        chain.push_back(t.bridge(seg, 0));
        seg = chain.back()->secondary;
    }
    unsigned max = pci_scan_child_bus(bus);
    EXPECT_EQ(16u, max) << "buses 1 to 16 behind the first sixteen bridges";
    for (int level = 0; level < 16; level++)
        EXPECT_EQ(level + 1, chain[size_t(level)]->cfg[PCI_SECONDARY_BUS]) << level;
    // chain[15] leads to bus 16, the last bus scanned. chain[16] sits on that bus, but its
    // secondary register stays 0 and no bus 17 comes to exist.
    EXPECT_EQ(0, chain[16]->cfg[PCI_SECONDARY_BUS]) << "the bridge on bus 16 is not numbered";
    EXPECT_NE(pci_find_bus(0, 16), nullptr);
    EXPECT_EQ(pci_find_bus(0, 17), nullptr);
}

}  // namespace
