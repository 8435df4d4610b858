// Finding and requesting a consumer's lines: lookup tables by chip label
// and by line name, software nodes, secondary nodes, non-exclusive lines,
// the configuration from the lookup and request flags, own lines, machine
// hogs, and the managed and number-based interfaces on top.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "gpio_support.h"

#include <orvek/swnode.h>

using namespace orvek;
using namespace gpio_test;

namespace {

// A lookup table added for the scope of a test.
template <size_t N>
struct table {
    // Owned by this object: allocated in the constructor and freed in the destructor, so a table
    // lasts exactly as long as the test's scope.
    gpio_lookup_table* t;
    table(const char* dev_id, std::initializer_list<gpio_lookup_entry> list)
    {
        // Room for N + 1 entries, zeroed by calloc: the entry after the last one copied stays all
        // zero and ends the table. The list must not hold more than N entries, since the copy
        // below checks no bound.
        t = static_cast<gpio_lookup_table*>(calloc(1, sizeof(gpio_lookup_table) + (N + 1) * sizeof(gpio_lookup_entry)));
        // The pointer is kept, not the text, so the caller's string has to outlive the table; the
        // tests pass literals, or null for a table without a device.
        t->dev_id = dev_id;
        size_t i = 0;
        for (const gpio_lookup_entry& e : list)
            t->table[i++] = e;
        gpiod_add_lookup_table(t);
    }
    ~table()
    {
        // Taken out before the memory goes, so that no later lookup walks into a freed table.
        gpiod_remove_lookup_table(t);
        free(t);
    }
};

// Gives each test a freshly registered chip of 16 lines, offsets 0 to 15, under the label the
// tables refer to.
struct Lookup : ::testing::Test {
    gpio_test_chip chip;
    void SetUp() override { ASSERT_EQ(chip.add("board-chip", 16), 0); }
};

TEST_F(Lookup, ATableEntryServesItsFunctionAndIndex)
{
    table<3> t("dev-a", {{"board-chip", 3, "reset", 0, 0}, {"board-chip", 4, "reset", 1, LOOKUP_ACTIVE_LOW},
                         {"board-chip", 5, nullptr, 0, 0}});
    consumer dev("dev-a");
    gpio_desc* d = gpiod_get(dev, "reset", GPIOD_IN);
    ASSERT_EQ(d, chip.desc(3)) << err_of(d);
    EXPECT_STREQ(d->label, "reset");
    // The whole call log is compared: getting the line as an input reaches the chip as a single
    // "in 3" and nothing else.
    EXPECT_EQ(chip.calls, std::vector<std::string>{"in 3"});
    gpio_desc* d1 = gpiod_get_index(dev, "reset", 1, GPIOD_OUT_HIGH);
    ASSERT_EQ(d1, chip.desc(4));
    EXPECT_TRUE(flag(d1, DESC_ACTIVE_LOW));
    EXPECT_EQ(chip.level[4], 0) << "logical high of an active-low line";
    // The entry without a function serves every function at its index.
    gpio_desc* e = gpiod_get(dev, "enable", GPIOD_ASIS);
    EXPECT_EQ(e, chip.desc(5));
    gpiod_put(e);
    e = gpiod_get(dev, nullptr, GPIOD_ASIS);
    EXPECT_EQ(e, chip.desc(5)) << "a look-up without a function";
    EXPECT_STREQ(e->label, "dev-a") << "labelled with the device's name";
    gpiod_put(e);
    // The entry without a function matches at its own index 0, and index 1 belongs to "reset"
    // alone, so "enable" 1 finds nothing. The optional variant turns that same -ENOENT into null.
    EXPECT_EQ(err_of(gpiod_get_index(dev, "enable", 1, GPIOD_ASIS)), -ENOENT);
    EXPECT_EQ(gpiod_get_index_optional(dev, "enable", 1, GPIOD_ASIS), nullptr);
    // Counting compares functions strictly, unlike getting: "reset" is 2 and not 3, a null
    // function counts just the entry without one, and "enable" is -ENOENT although gpiod_get()
    // served it from that entry a moment ago.
    EXPECT_EQ(gpiod_count(dev, "reset"), 2);
    EXPECT_EQ(gpiod_count(dev, nullptr), 1);
    EXPECT_EQ(gpiod_count(dev, "enable"), -ENOENT);
    gpiod_put(d);
    gpiod_put(d1);
    // The tables are chosen by device name, so a device that no table names finds nothing, not
    // even the entry without a function in the table of "dev-a".
    consumer other("dev-b");
    EXPECT_EQ(err_of(gpiod_get(other, "reset", GPIOD_ASIS)), -ENOENT) << "no table";
    EXPECT_EQ(gpiod_count(other, "reset"), -ENOENT);
}

TEST_F(Lookup, ATableWithoutADeviceServesLookupsWithoutOne)
{
    // A null dev_id pairs the table with lookups that pass no device.
    table<1> t(nullptr, {{"board-chip", 6, "lonely", 0, 0}});
    gpio_desc* d = gpiod_get(nullptr, "lonely", GPIOD_ASIS);
    ASSERT_EQ(d, chip.desc(6)) << err_of(d);
    gpiod_put(d);
    // The table is found, but its one entry names a function, and a lookup without a function does
    // not match it.
    d = gpiod_get(nullptr, nullptr, GPIOD_ASIS);
    EXPECT_EQ(err_of(d), -ENOENT);
}

TEST_F(Lookup, EntriesByLineNameAndChipsNotThereYet)
{
    // Four ways to miss: a line name no chip has yet, a chip label not registered yet, offset 16
    // on a chip that ends at 15, and two bias flags that exclude each other.
    table<4> t("dev-n", {{"named-line", GPIO_LOOKUP_BY_NAME, "led", 0, 0}, {"late-chip", 1, "late", 0, 0},
                         {"board-chip", 16, "far", 0, 0}, {"board-chip", 0, "pull", 0, LOOKUP_PULL_UP | LOOKUP_PULL_DOWN}});
    consumer dev("dev-n");
    console_capture log;
    // A name or a chip that is not there may still appear, so the result is -EPROBE_DEFER and the
    // consumer can try again later. An offset beyond a registered chip cannot mend itself and
    // gives -EINVAL.
    EXPECT_EQ(err_of(gpiod_get(dev, "led", GPIOD_ASIS)), -EPROBE_DEFER);
    EXPECT_TRUE(log.has("cannot find GPIO line named-line, deferring")) << log_text;
    EXPECT_EQ(err_of(gpiod_get(dev, "late", GPIOD_ASIS)), -EPROBE_DEFER);
    EXPECT_TRUE(log.has("cannot find GPIO chip late-chip, deferring")) << log_text;
    EXPECT_EQ(err_of(gpiod_get(dev, "far", GPIOD_ASIS)), -EINVAL);
    EXPECT_TRUE(log.has("requested GPIO 0 (16) is out of range [0..15] for chip board-chip")) << log_text;
    EXPECT_EQ(err_of(gpiod_get_optional(dev, "far", GPIOD_ASIS)), -EINVAL) << "only -ENOENT becomes null";

    static const char* const names[] = {"named-line", "other"};
    gpio_test_chip named, late;
    // Set up and registered in two steps, because the line names have to be in the chip before it
    // is added.
    named.setup("named", 2);
    named.gc.names = names;
    ASSERT_EQ(named.add(), 0);
    ASSERT_EQ(late.add("late-chip", 4), 0);
    gpio_desc* d = gpiod_get(dev, "led", GPIOD_ASIS);
    EXPECT_EQ(d, named.desc(0));
    gpio_desc* l = gpiod_get(dev, "late", GPIOD_ASIS);
    EXPECT_EQ(l, late.desc(1));
    gpiod_put(d);
    gpiod_put(l);

    // Conflicting bias flags fail and leave the line free.
    log_text.clear();
    EXPECT_EQ(err_of(gpiod_get(dev, "pull", GPIOD_ASIS)), -EINVAL);
    EXPECT_TRUE(log.has("multiple pull-up, pull-down or pull-disable enabled, invalid configuration")) << log_text;
    EXPECT_FALSE(flag(chip.desc(0), DESC_REQUESTED));
}

TEST_F(Lookup, NonExclusiveLinesAreSharedAndConfiguredOnce)
{
    table<1> ta("share-a", {{"board-chip", 7, "shared", 0, LOOKUP_ACTIVE_LOW}});
    table<1> tb("share-b", {{"board-chip", 7, "shared", 0, 0}});
    consumer a("share-a"), b("share-b");
    gpio_desc* first = gpiod_get(a, "shared", GPIOD_OUT_LOW | REQ_NONEXCLUSIVE);
    ASSERT_EQ(first, chip.desc(7)) << err_of(first);
    // Forgets the calls of the first request, so that what the log holds afterwards can only come
    // from the second.
    chip.calls.clear();
    console_capture log;
    // Asks for the opposite level. As the line is already in use, the second consumer receives the
    // descriptor as it stands: no call reaches the chip, and the line stays active low although
    // the entry of "share-b" has no such flag.
    gpio_desc* second = gpiod_get(b, "shared", GPIOD_OUT_HIGH | REQ_NONEXCLUSIVE);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(log.has("nonexclusive access to GPIO for shared")) << log_text;
    EXPECT_TRUE(chip.calls.empty()) << "configured once";
    EXPECT_TRUE(flag(first, DESC_ACTIVE_LOW));
    // Sharing has to be asked for by the request at hand; that earlier holders passed
    // REQ_NONEXCLUSIVE does not help one that leaves it out.
    EXPECT_EQ(err_of(gpiod_get(b, "shared", GPIOD_ASIS)), -EBUSY) << "an exclusive request";
    // One put for two successful gets, as both returned the same descriptor.
    gpiod_put(first);
}

TEST_F(Lookup, RequestAndLookupFlagsConfigureTheLine)
{
    // The entry for "od" carries no flags, so open drain can come just from the request; "tr" and
    // "os" take their settings from the table.
    table<3> t("flagged", {{"board-chip", 8, "od", 0, 0}, {"board-chip", 9, "tr", 0, LOOKUP_TRANSITORY | LOOKUP_PULL_DISABLE},
                           {"board-chip", 10, "os", 0, LOOKUP_OPEN_SOURCE | LOOKUP_PULL_DOWN}});
    consumer dev("flagged");
    console_capture log;
    gpio_desc* od = gpiod_get(dev, "od", GPIOD_OUT_HIGH_OPEN_DRAIN);
    ASSERT_FALSE(IS_ERR(od));
    EXPECT_TRUE(flag(od, DESC_OPEN_DRAIN));
    EXPECT_TRUE(log.has("(od): enforced open drain please flag it properly in DT/ACPI DSDT/board file")) << log_text;
    // An open-drain output may pull low but not drive high, so a high level is reached by leaving
    // the line undriven, which the chip sees as not being an output.
    EXPECT_FALSE(chip.out[8]) << "open drain high: released";
    gpio_desc* tr = gpiod_get(dev, "tr", GPIOD_IN);
    ASSERT_FALSE(IS_ERR(tr));
    EXPECT_TRUE(flag(tr, DESC_TRANSITORY));
    EXPECT_TRUE(flag(tr, DESC_BIAS_DISABLED));
    // GPIOD_ASIS leaves direction and value alone, yet the flags of the table entry still reach
    // the descriptor.
    gpio_desc* os = gpiod_get(dev, "os", GPIOD_ASIS);
    ASSERT_FALSE(IS_ERR(os));
    EXPECT_TRUE(flag(os, DESC_OPEN_SOURCE));
    EXPECT_TRUE(flag(os, DESC_PULL_DOWN));
    EXPECT_TRUE(chip.calls.size() >= 2u);
    gpiod_put(od);
    gpiod_put(tr);
    gpiod_put(os);
}

TEST_F(Lookup, ArraysFromTables)
{
    table<4> t("arrays", {{"board-chip", 0, "bus", 0, 0}, {"board-chip", 1, "bus", 1, LOOKUP_ACTIVE_LOW},
                          {"board-chip", 0, "gap", 0, 0}, {"board-chip", 5, "gap", 1, 0}});
    consumer dev("arrays");
    gpio_desc_list* bus = gpiod_get_array(dev, "bus", GPIOD_OUT_LOW);
    ASSERT_FALSE(IS_ERR_OR_NULL(bus));
    ASSERT_EQ(bus->ndescs, 2u);
    ASSERT_NE(bus->info, nullptr);
    // Element 1 is active low, so its bit is in the mask of values to invert when the array is
    // handled as one word.
    EXPECT_TRUE(test_bit(1, bus->info->invert_mask));
    gpiod_put_array(bus);
    // Element 1 is line 5: no fast path, and the reads go line by line.
    gpio_desc_list* gap = gpiod_get_array(dev, "gap", GPIOD_IN);
    ASSERT_FALSE(IS_ERR_OR_NULL(gap));
    EXPECT_EQ(gap->info, nullptr);
    chip.level[0] = 1;
    chip.level[5] = 1;
    unsigned long bits[1] = {0};
    EXPECT_EQ(gpiod_get_array_value(gap->ndescs, gap->desc, gap->info, bits), 0);
    EXPECT_EQ(bits[0], 3ul);
    gpiod_put_array(gap);
    EXPECT_EQ(gpiod_get_array_optional(dev, "none", GPIOD_ASIS), nullptr);
    // A failure part way gives every line back.
    table<2> half("half", {{"board-chip", 11, "h", 0, 0}, {"missing-chip", 0, "h", 1, 0}});
    consumer hd("half");
    console_capture quiet;
    EXPECT_EQ(err_of(gpiod_get_array(hd, "h", GPIOD_ASIS)), -EPROBE_DEFER);
    EXPECT_FALSE(flag(chip.desc(11), DESC_REQUESTED));
}

// ---- Software nodes ----

template <size_t N>
property_entry refs(const char* name, const swnode_ref_args (&v)[N])
{
    // Builds a reference property over an array. Taking the array by reference keeps its size in
    // the type, so that sizeof below covers all N elements.
    property_entry e{};
    e.name = name;
    e.type = DEV_PROP_REF;
    // The length is in bytes, not in elements: two references give twice sizeof(swnode_ref_args).
    e.length = u32(sizeof v);
    // The entry points at the caller's array and copies nothing, so the array must live as long as
    // the property; the callers use static ones.
    e.pointer = v;
    return e;
}

TEST(SoftwareNodes, ReferencesNameTheChipByItsNodesName)
{
    // The name is what ties things together: a chip is found when its label equals the name of the
    // node referred to, here "swchip".
    static const software_node chip_node = {"swchip", nullptr, nullptr};
    static const swnode_ref_args link_refs[] = {{&chip_node, 2, {2, LOOKUP_ACTIVE_LOW}},
                                                {&chip_node, 2, {3, 0}}};
    static const swnode_ref_args plain_refs[] = {{&chip_node, 2, {5, 0}}};
    // Function "link" is served by "link-gpios" and a lookup without a function by "gpios". The
    // empty entry at the end closes the list.
    static const property_entry props[] = {refs("link-gpios", link_refs), refs("gpios", plain_refs), {}};
    static const software_node consumer_node = {"swconsumer", nullptr, props};
    ASSERT_EQ(software_node_register(&chip_node), 0);
    ASSERT_EQ(software_node_register(&consumer_node), 0);
    consumer dev("swdev");
    // From here on the device's lookups go through the software node; no lookup table names
    // "swdev".
    device_set_node(&dev.dev, software_node_fwnode(&consumer_node));

    EXPECT_EQ(err_of(gpiod_get(dev, "link", GPIOD_ASIS)), -EPROBE_DEFER) << "the chip is not there yet";
    gpio_test_chip chip;
    // Registered under the node's name, after which the lookup that has just deferred succeeds.
    ASSERT_EQ(chip.add("swchip", 8), 0);
    gpio_desc* d = gpiod_get_index(dev, "link", 0, GPIOD_ASIS);
    ASSERT_EQ(d, chip.desc(2)) << err_of(d);
    EXPECT_TRUE(flag(d, DESC_ACTIVE_LOW));
    gpio_desc* p = gpiod_get(dev, nullptr, GPIOD_ASIS);
    EXPECT_EQ(p, chip.desc(5));
    EXPECT_EQ(gpiod_count(dev, "link"), 2);
    EXPECT_EQ(gpiod_count(dev, "other"), -ENOENT);
    // The property holds two references, indexes 0 and 1, so index 2 is past its end and counts as
    // not found.
    EXPECT_EQ(err_of(gpiod_get_index(dev, "link", 2, GPIOD_ASIS)), -ENOENT);
    gpiod_put(d);
    gpiod_put(p);

    // A node's secondary node is searched when the node has no such line.
    consumer dt("dtdev", node("/gpio-tests/old-spi"));
    of_fwnode_handle(node("/gpio-tests/old-spi"))->secondary = software_node_fwnode(&consumer_node);
    gpio_desc* s = gpiod_get_index(dt, "link", 1, GPIOD_ASIS);
    EXPECT_EQ(s, chip.desc(3)) << err_of(s);
    gpiod_put(s);
    // The tree's nodes outlive this test, so the link is cut before the software node is
    // unregistered; left in place, later tests on the same node would follow it.
    of_fwnode_handle(node("/gpio-tests/old-spi"))->secondary = nullptr;
    fwnode_handle* fw = software_node_fwnode(&consumer_node);
    // Starts from a node instead of a device, so there is no device name to fall back on and the
    // caller supplies the label.
    gpio_desc* f = fwnode_gpiod_get_index(fw, "link", 1, GPIOD_IN, "by-node");
    EXPECT_EQ(f, chip.desc(3));
    EXPECT_STREQ(f->label, "by-node");
    gpiod_put(f);
    software_node_unregister(&consumer_node);
    software_node_unregister(&chip_node);
}

// The node look-up never reads lookup tables.
TEST_F(Lookup, NodeLookUpsUseNoTables)
{
    // A table without a device would serve gpiod_get(nullptr, "link"), which makes it the one most
    // likely to be picked up by mistake when no node is given.
    table<1> t(nullptr, {{"board-chip", 1, "link", 0, 0}});
    EXPECT_EQ(err_of(fwnode_gpiod_get_index(nullptr, "link", 0, GPIOD_IN, "x")), -ENOENT);
    // The index is judged before the node: a negative one is -EINVAL even though the node is null,
    // where index 0 gave -ENOENT.
    EXPECT_EQ(err_of(fwnode_gpiod_get_index(nullptr, "link", -1, GPIOD_IN, "x")), -EINVAL);
}

// ---- Own lines and hogs ----

TEST_F(Lookup, OwnLines)
{
    console_capture log;
    // Offsets run from 0 to 15, so 16 is the first one refused.
    EXPECT_EQ(err_of(gpiochip_request_own_desc(&chip.gc, 16, "own", 0, GPIOD_ASIS)), -EINVAL);
    EXPECT_TRUE(log.has("(board-chip): failed to get GPIO descriptor")) << log_text;
    // The flags are applied before the initial value: logical high on an active-low line becomes
    // level 0.
    gpio_desc* d = gpiochip_request_own_desc(&chip.gc, 2, "own", LOOKUP_ACTIVE_LOW, GPIOD_OUT_HIGH);
    ASSERT_EQ(d, chip.desc(2));
    EXPECT_EQ(chip.level[2], 0);
    EXPECT_EQ(err_of(gpiochip_request_own_desc(&chip.gc, 2, "again", 0, GPIOD_ASIS)), -EBUSY);
    gpiochip_free_own_desc(d);
    EXPECT_FALSE(flag(d, DESC_REQUESTED));
    // Pull-up and no bias at once is a conflict found after the line was requested, so the line
    // has to be released on the way out.
    EXPECT_EQ(err_of(gpiochip_request_own_desc(&chip.gc, 3, "bad", LOOKUP_PULL_UP | LOOKUP_PULL_DISABLE, GPIOD_ASIS)),
              -EINVAL);
    EXPECT_TRUE(log.has("(board-chip): setup of own GPIO bad failed")) << log_text;
    EXPECT_FALSE(flag(chip.desc(3), DESC_REQUESTED));
}

TEST(MachineHogs, HogsOfLaterChipsAreAppliedAtRegistration)
{
    // The entry with a null chip label ends the array. The other three cover a chip that comes
    // later, an offset that chip does not have, and a chip that is already there.
    gpio_machine_hog hogs[] = {
        {{}, "hogged-later", 1, "hog-one", LOOKUP_ACTIVE_LOW, GPIOD_OUT_HIGH},
        {{}, "hogged-later", 9, "hog-far", 0, GPIOD_IN},
        {{}, "hogged-now", 0, "hog-now", 0, GPIOD_IN},
        {{}, nullptr, 0, nullptr, 0, GPIOD_ASIS},
    };
    gpio_test_chip now;
    ASSERT_EQ(now.add("hogged-now", 2), 0);
    gpiod_add_hogs(hogs);
    EXPECT_TRUE(flag(now.desc(0), DESC_HOGGED)) << "a registered chip is hogged at once";
    EXPECT_STREQ(now.desc(0)->label, "hog-now");

    gpio_test_chip later;
    console_capture log;
    // Registration succeeds although one of the two hogs for this chip fails: offset 9 is beyond
    // its 4 lines, which is logged as -22 (-EINVAL) and does no further harm.
    ASSERT_EQ(later.add("hogged-later", 4), 0);
    EXPECT_TRUE(flag(later.desc(1), DESC_HOGGED));
    EXPECT_TRUE(flag(later.desc(1), DESC_ACTIVE_LOW));
    // Logical high on an active-low line, so the physical level is 0.
    EXPECT_EQ(later.level[1], 0);
    EXPECT_TRUE(log.has("(hogged-later): gpiochip_machine_hog: unable to get GPIO desc: -22")) << log_text;
    // The array is local to the test, so its entries have to be withdrawn before it goes out of
    // scope.
    gpiod_remove_hogs(hogs);
    EXPECT_TRUE(flag(later.desc(1), DESC_HOGGED)) << "removing the entries releases nothing";
    EXPECT_EQ(gpiod_request(later.desc(1), "x"), -EBUSY);
    // Registering the chip anew shows what removing the entries does change: a hogged line stays
    // hogged while its chip lives, but the next registration finds no entry to apply.
    later.remove();
    ASSERT_EQ(later.add("hogged-later", 4), 0);
    EXPECT_FALSE(flag(later.desc(1), DESC_HOGGED)) << "forgotten entries";
}

// ---- Managed and number-based interfaces ----

TEST_F(Lookup, ManagedLinesAreReleasedAtUnbind)
{
    table<2> t("managed", {{"board-chip", 12, "m", 0, 0}, {"board-chip", 13, "m", 1, 0}});
    consumer dev("managed");
    gpio_desc* a = devm_gpiod_get(dev, "m", GPIOD_ASIS | REQ_NONEXCLUSIVE);
    gpio_desc* b = devm_gpiod_get(dev, "m", GPIOD_ASIS | REQ_NONEXCLUSIVE);
    ASSERT_EQ(a, chip.desc(12));
    EXPECT_EQ(a, b);
    gpio_desc* c = devm_gpiod_get_index(dev, "m", 1, GPIOD_ASIS);
    ASSERT_EQ(c, chip.desc(13));
    EXPECT_EQ(devm_gpiod_get_optional(dev, "none", GPIOD_ASIS), nullptr);
    // The table has indexes 0 and 1 for "m"; a missing index is null for the optional variant,
    // just as a missing function is.
    EXPECT_EQ(devm_gpiod_get_index_optional(dev, "m", 5, GPIOD_ASIS), nullptr);
    console_capture log;
    // Plays the part of the unbind: what the devm_ calls recorded for the device is released here.
    dev.release_all();
    EXPECT_FALSE(flag(chip.desc(12), DESC_REQUESTED)) << "put once";
    EXPECT_FALSE(flag(chip.desc(13), DESC_REQUESTED));
    EXPECT_EQ(log.warnings(), 0u) << log_text;
}

TEST_F(Lookup, EarlyReleaseAndUnhinging)
{
    table<2> t("early", {{"board-chip", 12, "e", 0, 0}, {"board-chip", 13, "e", 1, 0}});
    consumer dev("early");
    gpio_desc* a = devm_gpiod_get(dev, "e", GPIOD_ASIS);
    ASSERT_FALSE(IS_ERR(a));
    console_capture log;
    devm_gpiod_put(dev, chip.desc(5));
    EXPECT_EQ(log.warnings(), 1u) << "not managed";
    // Drops the record together with the line; the release at unbind has nothing left to do for
    // it.
    devm_gpiod_put(dev, a);
    EXPECT_FALSE(flag(a, DESC_REQUESTED));
    gpio_desc* b = devm_gpiod_get_index(dev, "e", 1, GPIOD_ASIS);
    devm_gpiod_unhinge(dev, b);
    // The first call already dropped the record. Neither repeating it nor passing null adds to the
    // warnings.
    devm_gpiod_unhinge(dev, b);
    devm_gpiod_unhinge(dev, nullptr);
    EXPECT_EQ(log.warnings(), 1u) << "a second unhinge is accepted";
    dev.release_all();
    EXPECT_TRUE(flag(b, DESC_REQUESTED)) << "the caller owns it now";
    gpiod_put(b);

    gpio_desc_list* list = devm_gpiod_get_array(dev, "e", GPIOD_ASIS);
    ASSERT_FALSE(IS_ERR_OR_NULL(list));
    devm_gpiod_put_array(dev, list);
    EXPECT_FALSE(flag(chip.desc(12), DESC_REQUESTED));
    EXPECT_EQ(devm_gpiod_get_array_optional(dev, "none", GPIOD_ASIS), nullptr);
    list = devm_gpiod_get_array(dev, "e", GPIOD_ASIS);
    dev.release_all();
    EXPECT_FALSE(flag(chip.desc(13), DESC_REQUESTED));
}

TEST_F(Lookup, ManagedChipsAreRemovedAtUnbind)
{
    consumer parent("chip-parent");
    gpio_test_chip t;
    t.setup("managed-chip", 4);
    ASSERT_EQ(devm_gpiochip_add_data(parent, &t.gc, &t), 0);
    // Read while the chip is registered, as the number is needed after the chip has gone to show
    // that it no longer leads to a descriptor.
    int base = t.base();
    EXPECT_NE(gpio_to_desc(base), nullptr);
    parent.release_all();
    EXPECT_EQ(gpio_to_desc(base), nullptr);
}

TEST_F(Lookup, NumberBasedRequests)
{
    console_capture log;
    // A negative number is logged but reported as success, while a number beyond the registered
    // chips defers, since a chip covering it may still arrive.
    EXPECT_EQ(gpio_request(-1, "neg"), 0);
    EXPECT_TRUE(log.has("invalid GPIO -1")) << log_text;
    EXPECT_EQ(gpio_request(9000, "none"), -EPROBE_DEFER);
    // Numbers are global: line k of this chip is n + k, and n is chosen at registration.
    int n = chip.base();
    EXPECT_EQ(gpio_request(n + 1, "num"), 0);
    EXPECT_EQ(gpio_request(n + 1, "num"), -EBUSY);
    gpio_free(n + 1);
    // Here the initial level is physical, unlike GPIOD_OUT_HIGH: an active-low line started with
    // NUM_INIT_HIGH carries level 1, where the descriptor interface would drive 0.
    EXPECT_EQ(gpio_request_one(n + 2, NUM_ACTIVE_LOW | NUM_INIT_HIGH, "one"), 0);
    EXPECT_TRUE(flag(chip.desc(2), DESC_ACTIVE_LOW));
    EXPECT_EQ(chip.level[2], 1) << "the initial level is physical";
    EXPECT_TRUE(chip.out[2]);
    EXPECT_EQ(gpio_request_one(n + 3, NUM_DIR_IN, "in"), 0);
    EXPECT_FALSE(chip.out[3]);
    gpio_free(n + 2);
    gpio_free(n + 3);
    // Makes the chip refuse to turn a line into an input, so that a request fails after the line
    // itself was obtained.
    chip.gc.direction_input = [](gpio_chip*, unsigned) { return -EIO; };
    EXPECT_EQ(gpio_request_one(n + 3, NUM_DIR_IN, "in"), -EIO);
    EXPECT_FALSE(flag(chip.desc(3), DESC_REQUESTED)) << "freed again";

    // The third fails: the second, then the first are freed.
    const gpio_request_entry entries[] = {{u32(n + 4), 0, "a"}, {u32(n + 5), 0, "b"}, {u32(n + 3), NUM_DIR_IN, "c"}};
    chip.calls.clear();
    EXPECT_EQ(gpio_request_array(entries, 3), -EIO);
    EXPECT_FALSE(flag(chip.desc(4), DESC_REQUESTED));
    EXPECT_FALSE(flag(chip.desc(5), DESC_REQUESTED));
    // Puts the working callback back; the same three entries then succeed, which also proves that
    // the failed attempt left none of them busy.
    chip.gc.direction_input = gpio_test_chip::direction_input;
    ASSERT_EQ(gpio_request_array(entries, 3), 0);
    gpio_free_array(entries, 3);
    EXPECT_FALSE(flag(chip.desc(3), DESC_REQUESTED));
    gpio_free(9000);

    consumer dev("num-dev");
    EXPECT_EQ(devm_gpio_request(dev, n + 6, "dm"), 0);
    EXPECT_EQ(devm_gpio_request_one(dev, n + 7, NUM_INIT_HIGH, "dm1"), 0);
    // A managed request holds the line like a plain one, even against the same device.
    EXPECT_EQ(devm_gpio_request(dev, n + 6, "dm"), -EBUSY);
    dev.release_all();
    EXPECT_FALSE(flag(chip.desc(6), DESC_REQUESTED));
    EXPECT_FALSE(flag(chip.desc(7), DESC_REQUESTED));
}

}  // namespace
