// Look-ups over the live tree: compatible scores and match tables, status,
// paths, aliases and the console, phandle lists with their messages, "-map"
// nexus nodes, id maps, property changes, cell counts, CPU nodes.
#include "of_fixture.h"
#include "../../lib/test_support.h"

#include <orvek/bug.h>
#include <orvek/console.h>
#include <orvek/errno.h>

#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using orvek::device_node;

// Boots the look-up tree anew before each test, so changes to a node's properties start from a
// fresh tree.
class Lookup : public ::testing::Test {
protected:
    void SetUp() override { oftest::boot_tree("lookup.dtb"); }
    // A path that is not found marks the test as failed but does not stop it; the caller then
    // carries on with null.
    static device_node* node(const char* path)
    {
        device_node* np = orvek::of_find_node_by_path(path);
        EXPECT_NE(np, nullptr) << path;
        return np;
    }
};

// The entry starts out all zero and each copy stops one byte short of its field, so the strings
// are terminated even when cut. An empty string means that the field is not compared. A table ends
// with an entry left empty, {}.
orvek::of_device_id entry(const char* name, const char* type, const char* compatible)
{
    orvek::of_device_id id{};
    std::strncpy(id.name, name, sizeof id.name - 1);
    std::strncpy(id.type, type, sizeof id.type - 1);
    std::strncpy(id.compatible, compatible, sizeof id.compatible - 1);
    return id;
}

TEST_F(Lookup, EarlierCompatibleStringsScoreHigherAndLetterCaseIsIgnored)
{
    device_node* multi = node("/soc/multi@1");
    // The first string of the node scores 0x3FFFFFFF and each later one 4 less, so the second
    // gives 0x3FFFFFFB. Zero means no match, and "b," shows that a prefix is not enough.
    EXPECT_EQ(orvek::of_device_is_compatible(multi, "A,X"), 0x3FFFFFFF);
    EXPECT_EQ(orvek::of_device_is_compatible(multi, "b,y"), 0x3FFFFFFB);
    EXPECT_EQ(orvek::of_device_is_compatible(multi, "b,"), 0);
    // The list is in the opposite order to the node's own strings. The best score is returned, not
    // that of the first list entry to match.
    const char* const list[] = {"b,y", "a,x", nullptr};
    EXPECT_EQ(orvek::of_device_compatible_match(multi, list), 0x3FFFFFFF);
    EXPECT_EQ(orvek::of_machine_is_compatible("orvek,lookup"), 0x3FFFFFFF);

    orvek::of_device_id table[] = {entry("", "", "b,y"), entry("", "", "a,x"), {}};
    EXPECT_EQ(orvek::of_match_node(table, multi), &table[1]) << "the earlier string wins over the earlier entry";
}

TEST_F(Lookup, TypeAndNameBreakTiesAndEqualScoresKeepTheFirstEntry)
{
    device_node* serial = node("/soc/serial@4500");
    // Both entries match the same compatible string, but the matching type adds 2 to the second
    // one's score, which beats its later place in the table.
    orvek::of_device_id typed[] = {entry("", "", "ns16550"), entry("", "serial", "ns16550"), {}};
    EXPECT_EQ(orvek::of_match_node(typed, serial), &typed[1]);
    // Type adds 2 and name adds 1, together 3, which is less than the step of 4 between strings.
    // Even with both, a second string reaches only 0x3FFFFFFE and stays below a bare match on the
    // first.
    EXPECT_EQ(orvek::__of_device_is_compatible(serial, "ns16550", "serial", "serial"), 0x3FFFFFFF + 3);
    orvek::of_device_id same[] = {entry("", "", "ns16550"), entry("", "", "ns16550"), {}};
    EXPECT_EQ(orvek::of_match_node(same, serial), &same[0]);

    // With no compatible string or type to compare, the name alone gives a score of 1. It has to
    // match in full, up to the unit address: "uart" fits uart@4600 but not uart0@4700.
    orvek::of_device_id by_name[] = {entry("uart", "", ""), {}};
    EXPECT_EQ(orvek::__of_device_is_compatible(node("/soc/uart@4600"), "", "", "uart"), 1);
    EXPECT_EQ(orvek::of_match_node(by_name, node("/soc/uart@4600")), &by_name[0]);
    EXPECT_EQ(orvek::of_match_node(by_name, node("/soc/uart0@4700")), nullptr);
    EXPECT_EQ(orvek::of_match_node(nullptr, serial), nullptr);

    const orvek::of_device_id* match = nullptr;
    // A null start searches from the top of the tree. The winning entry comes back through the
    // last argument, chosen by the same scores as in of_match_node.
    EXPECT_EQ(orvek::of_find_matching_node_and_match(nullptr, typed, &match), serial);
    EXPECT_EQ(match, &typed[1]);
}

TEST_F(Lookup, StatusValues)
{
    // Just three of these nodes count as available. An empty status is not the same as no status,
    // and "failed" is as unavailable as "disabled".
    struct {
        const char* path;
        bool available;
    } cases[] = {
        {"/soc/ok@1", true},        {"/soc/okay@2", true},  {"/soc/spaced@3", false}, {"/soc/disabled@4", false},
        {"/soc/empty@5", false},    {"/soc/none@6", true},  {"/soc/failed@7", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(orvek::of_device_is_available(node(c.path)), c.available) << c.path;
    EXPECT_FALSE(orvek::of_device_is_available(nullptr));
    // Walks the children of /soc twice, with and without the filter. The difference of 4 is the
    // four unavailable rows above, so the filtered loop leaves out those and no other child.
    device_node* soc = node("/soc");
    int available = 0;
    device_node* child;
    for_each_available_child_of_node(soc, child)
        available++;
    int all = 0;
    for_each_child_of_node(soc, child)
        all++;
    EXPECT_EQ(all - available, 4);
}

TEST_F(Lookup, PathsAliasesAndOptions)
{
    device_node* serial = node("/soc/serial@4500");
    const char* opts = nullptr;
    // The part before the colon is looked up as an alias, and the part after it is handed back as
    // the options.
    EXPECT_EQ(orvek::of_find_node_opts_by_path("serial0:115200n8", &opts), serial);
    EXPECT_STREQ(opts, "115200n8");
    // opts still holds the earlier string here. A path without a colon must set it to null, or a
    // caller would go on with stale options.
    EXPECT_EQ(orvek::of_find_node_opts_by_path("/soc/serial@4500", &opts), serial);
    EXPECT_EQ(opts, nullptr);
    EXPECT_EQ(orvek::of_find_node_opts_by_path("/soc/serial@4500:9600", &opts), serial);
    EXPECT_STREQ(opts, "9600");
    EXPECT_EQ(orvek::of_find_node_by_path("/soc/serial"), nullptr) << "the unit address is part of the name";
    // An empty path component matches no node; doubled slashes are not folded into one.
    EXPECT_EQ(orvek::of_find_node_by_path("/soc//serial@4500"), nullptr);
    EXPECT_EQ(orvek::of_find_node_by_path("chain"), serial) << "an alias naming an alias";
    EXPECT_EQ(orvek::of_find_node_by_path("nosuch"), nullptr);
    EXPECT_EQ(orvek::of_find_node_by_path("/"), orvek::of_root);

    // These were set while the fixture booted the tree; no look-up in this test sets them.
    EXPECT_EQ(orvek::of_console_node, serial);
    EXPECT_STREQ(orvek::of_console_options, "115200n8");
    EXPECT_TRUE(serial->fwnode.flags & orvek::FWNODE_BEST_EFFORT);
    EXPECT_EQ(orvek::of_chosen, node("/chosen"));
}

TEST_F(Lookup, AliasStemsAndIds)
{
    // An id is the number at the end of the alias name, after the stem that is asked for. The ids
    // 2 and 10 are compared as numbers, so the highest is 10, although "2" would sort after "10"
    // as text.
    EXPECT_EQ(orvek::of_alias_get_id(node("/soc/i2c@3100"), "i2c"), 10);
    EXPECT_EQ(orvek::of_alias_get_id(node("/soc/i2c@3000"), "i2c"), 2);
    EXPECT_EQ(orvek::of_alias_get_highest_id("i2c"), 10);
    EXPECT_EQ(orvek::of_alias_get_id(node("/soc/serial@4500"), "serial"), 0);
    EXPECT_EQ(orvek::of_alias_get_id(node("/soc/ethernet@24000"), "ethernet"), -ENODEV) << "no digits";
    EXPECT_EQ(orvek::of_alias_get_highest_id("gone"), -ENODEV) << "names no node";
    // The name works as a path in of_find_node_by_path, yet it provides no id for its stem.
    EXPECT_EQ(orvek::of_alias_get_highest_id("chain"), -ENODEV);
}

// The check must say no while the command line has set a console, no for a node other than the
// chosen one, and yes for the chosen one once the flag is cleared. The child folds the three
// answers into its exit status, the one thing the parent sees.
TEST_F(Lookup, ConsoleCheckOffersTheChosenConsole)
{
    // In a child: a preferred console stays for the life of the process.
    EXPECT_EXIT(
        {
            orvek::console_set_on_cmdline = 1;
            bool on_cmdline = orvek::of_console_check(node("/soc/serial@4500"), "ttyS", 0);
            orvek::console_set_on_cmdline = 0;
            bool other = orvek::of_console_check(node("/soc/uart@4600"), "ttyS", 1);
            bool chosen = orvek::of_console_check(node("/soc/serial@4500"), "ttyS", 0);
            _exit(!on_cmdline && !other && chosen ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Lookup, PhandleListsAndTheirMessages)
{
    libtest::log_capture log;
    device_node* consumer = node("/consumer");
    device_node* gpio = node("/controller");
    orvek::of_phandle_args args{};
    // The list holds three entries in seven cells: a phandle with two arguments, a single zero
    // cell, and again a phandle with two arguments. The index counts entries, and the zero cell
    // takes index 1.
    ASSERT_EQ(orvek::of_parse_phandle_with_args(consumer, "gpios", "#gpio-cells", 0, &args), 0);
    EXPECT_EQ(args.node, gpio);
    EXPECT_EQ(args.args_count, 2);
    EXPECT_EQ(args.args[1], 2u);
    EXPECT_EQ(orvek::of_parse_phandle_with_args(consumer, "gpios", "#gpio-cells", 1, &args), -ENOENT) << "empty";
    ASSERT_EQ(orvek::of_parse_phandle_with_args(consumer, "gpios", "#gpio-cells", 2, &args), 0);
    EXPECT_EQ(args.args[0], 3u);
    // An index past the end gives the same -ENOENT as an empty entry; a negative index is the
    // caller's mistake and gives -EINVAL.
    EXPECT_EQ(orvek::of_parse_phandle_with_args(consumer, "gpios", "#gpio-cells", 3, &args), -ENOENT);
    EXPECT_EQ(orvek::of_parse_phandle_with_args(consumer, "gpios", "#gpio-cells", -1, &args), -EINVAL);
    EXPECT_EQ(orvek::of_count_phandle_with_args(consumer, "gpios", "#gpio-cells"), 3) << "the empty entry counts";
    // Without a cells property name, each cell counts as an entry of its own: 3 + 1 + 3 = 7.
    EXPECT_EQ(orvek::of_count_phandle_with_args(consumer, "gpios", nullptr), 7);
    EXPECT_EQ(orvek::of_count_phandle_with_args(consumer, "nothing", "#gpio-cells"), -ENOENT);

    // The log is cleared before each failing call, so a message left by an earlier one cannot
    // satisfy the next check.
    log.clear();
    EXPECT_EQ(orvek::of_parse_phandle_with_args(consumer, "short-gpios", "#gpio-cells", 0, &args), -EINVAL);
    EXPECT_NE(log.text().find("OF: /consumer: #gpio-cells = 2 found 1"), std::string::npos) << log.text();
    log.clear();
    EXPECT_EQ(orvek::of_parse_phandle_with_args(consumer, "missing-gpios", "#gpio-cells", 0, &args), -EINVAL);
    // The number is in decimal: 30583 is 0x7777, a phandle that no node in the tree has.
    EXPECT_NE(log.text().find("OF: /consumer: could not find phandle 30583"), std::string::npos) << log.text();
    log.clear();
    EXPECT_EQ(orvek::of_parse_phandle_with_args(consumer, "nocells-gpios", "#gpio-cells", 0, &args), -EINVAL);
    EXPECT_NE(log.text().find("OF: /consumer: could not get #gpio-cells for /nocells"), std::string::npos)
        << log.text();
    log.clear();
    // A count near 2^32 is compared with the cells left, never added to a
    // pointer.
    EXPECT_EQ(orvek::of_parse_phandle_with_args(consumer, "huge-list", "#huge-cells", 0, &args), -EINVAL);
    // The count is printed as a signed number, so a cell of 0xffffffff shows as -1.
    EXPECT_NE(log.text().find("OF: /consumer: #huge-cells = -1 found 1"), std::string::npos) << log.text();
    // A broken entry makes the whole count fail; the entries before it are not reported as a
    // partial result.
    EXPECT_EQ(orvek::of_count_phandle_with_args(consumer, "huge-list", "#huge-cells"), -EINVAL);
    log.clear();
    // Here the argument count is given as a fixed 2 instead of being read from the controller, and
    // the message has a different wording to match.
    EXPECT_EQ(orvek::__of_parse_phandle_with_args(consumer, "short-gpios", nullptr, 2, 0, &args), -EINVAL);
    EXPECT_NE(log.text().find("OF: /consumer: phandle /controller needs 2, found 1"), std::string::npos)
        << log.text();
    // Indexes single cells, unlike the calls with arguments: index 3 is the fourth cell, the zero
    // that those calls see as entry 1.
    EXPECT_EQ(orvek::of_parse_phandle(consumer, "gpios", 0), gpio);
    EXPECT_EQ(orvek::of_parse_phandle(consumer, "gpios", 3), nullptr) << "a zero cell is an empty entry";
}

TEST_F(Lookup, TwentyArgumentCellsAreCutToSixteenWithAWarning)
{
    libtest::log_capture log;
    orvek::of_phandle_args args{};
    // The call succeeds in spite of the cut, and args_count is lowered to 16 as well, so a caller
    // looping up to it stays within the cells that were stored. The first 16 cells are the ones
    // kept.
    ASSERT_EQ(orvek::of_parse_phandle_with_args(node("/consumer"), "foos", "#foo-cells", 0, &args), 0);
    EXPECT_EQ(args.node, node("/wide"));
    EXPECT_EQ(args.args_count, 16);
    EXPECT_EQ(args.args[15], 16u);
    EXPECT_NE(log.text().find("WARNING:"), std::string::npos) << log.text();
}

TEST_F(Lookup, PhandlesAndTheirCache)
{
    EXPECT_EQ(node("/first-phandle")->phandle, 0x100u) << "the first phandle met";
    EXPECT_EQ(node("/ibm-phandle")->phandle, 0x201u) << "ibm,phandle wins";
    device_node* gpio = node("/controller");
    // Asked twice on purpose: the first call may have to search the tree, the second can be
    // answered from the cache, and both must agree.
    EXPECT_EQ(orvek::of_find_node_by_phandle(gpio->phandle), gpio);
    EXPECT_EQ(orvek::of_find_node_by_phandle(gpio->phandle), gpio) << "again, from the cache";
    // Zero marks an empty entry in a phandle list, so it must not find a node, not even one
    // without a phandle.
    EXPECT_EQ(orvek::of_find_node_by_phandle(0), nullptr);
    EXPECT_EQ(orvek::of_find_node_by_phandle(0x7777), nullptr);
    EXPECT_STREQ(node("/soc/ethernet@24000")->name, "ethernet") << "a made name property";
}

TEST_F(Lookup, NexusMapsTranslateWithMaskAndPassThrough)
{
    device_node* user = node("/intr-user");
    orvek::of_phandle_args args{};
    // The specifier is looked up in the nexus node's map, and the result names the controller
    // behind it, not the nexus. The first cell is replaced by the one from the map, while the
    // second keeps the user's bits where the pass-through mask allows.
    ASSERT_EQ(orvek::of_parse_phandle_with_args_map(user, "intrs", "intr", 0, &args), 0);
    EXPECT_EQ(args.node, node("/pic"));
    ASSERT_EQ(args.args_count, 2);
    EXPECT_EQ(args.args[0], 11u) << "0x101 masked by 0xff matches the entry for 1";
    EXPECT_EQ(args.args[1], 3u) << "the pass-through bits of the second cell";
    EXPECT_EQ(orvek::of_parse_phandle_with_args_map(user, "intrs", "intr", 1, &args), -ENOENT)
        << "the only entry for 2 leads to a disabled node";
    EXPECT_EQ(orvek::of_parse_phandle_with_args_map(user, "intrs", "intr", 2, &args), -ENOENT);
    EXPECT_EQ(orvek::of_parse_phandle_with_args_map(user, "intrs", "intr", -1, &args), -EINVAL);
}

// A walk through maps that point at each other ends, with an error.
TEST_F(Lookup, NexusMapCyclesEnd)
{
    // Runs in a child under an alarm. If the walk never ended, the signal would kill the child,
    // and the missing exit status of 0 would fail the test instead of hanging the whole run.
    EXPECT_EXIT(
        {
            alarm(10);
            orvek::of_phandle_args args{};
            int rc = orvek::of_parse_phandle_with_args_map(node("/loop-user"), "intrs", "intr", 0, &args);
            _exit(rc == -EINVAL ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(Lookup, IdMaps)
{
    libtest::log_capture log;
    device_node* pci = node("/pci");
    device_node* iommu = node("/iommu");
    device_node* msi = node("/msi");
    device_node* target = nullptr;
    orvek::u32 out = 0;
    // A null target on entry accepts any node and is filled in with the one found. The mask is
    // applied to the id before the map is searched.
    ASSERT_EQ(orvek::of_map_id(pci, 0x105, "iommu-map", "iommu-map-mask", &target, &out), 0);
    EXPECT_EQ(target, iommu);
    EXPECT_EQ(out, 0x105u) << "0x105 masked to 5, plus 0x100";
    // A target set beforehand acts as a filter: only map entries leading to that node count. The
    // same id 0x21 therefore translates for /msi but finds nothing for /iommu.
    target = msi;
    ASSERT_EQ(orvek::of_map_id(pci, 0x21, "iommu-map", "iommu-map-mask", &target, &out), 0);
    EXPECT_EQ(out, 0x201u);
    target = iommu;
    // Having no translation is not an error: the call returns 0 and passes on the id as given,
    // leaving a message in the log.
    ASSERT_EQ(orvek::of_map_id(pci, 0x21, "iommu-map", "iommu-map-mask", &target, &out), 0);
    EXPECT_EQ(out, 0x21u) << "no entry for that target: the id unchanged";
    EXPECT_NE(log.text().find("OF: /pci: no iommu-map translation for id 0x21 on /iommu"), std::string::npos)
        << log.text();
    // An entry reaching the top of the id space does not wrap.
    ASSERT_EQ(orvek::of_map_id(pci, 0xfffffff5, "top-map", nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, 5u);
    target = nullptr;
    // Id 5 lies outside the entry, so it passes through unchanged and no target is filled in. The
    // output alone could not tell this from the translation above; the null target does.
    ASSERT_EQ(orvek::of_map_id(pci, 0x5, "top-map", nullptr, &target, &out), 0);
    EXPECT_EQ(target, nullptr);
    EXPECT_EQ(out, 5u);
    // Without a mask the id is used whole: 3 plus 0x100 gives 0x103. Both the mask name and the
    // target may be null.
    ASSERT_EQ(orvek::of_map_id(pci, 0x3, "iommu-map", nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, 0x103u);

    log.clear();
    // A map entry is four cells, 16 bytes, and 20 bytes do not divide into such entries. The map
    // is refused before any id is translated.
    EXPECT_EQ(orvek::of_map_id(pci, 1, "bad-map", nullptr, nullptr, &out), -EINVAL);
    EXPECT_NE(log.text().find("OF: /pci: Error: Bad bad-map length: 20"), std::string::npos) << log.text();
    EXPECT_EQ(orvek::of_map_id(pci, 1, "masked-map", "iommu-map-mask", nullptr, &out), -EFAULT);
    // Without a map, a caller that wants only the id gets it back unchanged. One that also asks
    // for a target gets -ENODEV, as there is no node to name. Asking for neither result is
    // -EINVAL.
    EXPECT_EQ(orvek::of_map_id(pci, 7, "no-map", nullptr, nullptr, &out), 0);
    EXPECT_EQ(out, 7u);
    EXPECT_EQ(orvek::of_map_id(pci, 7, "no-map", nullptr, &target, &out), -ENODEV);
    EXPECT_EQ(orvek::of_map_id(pci, 7, "iommu-map", nullptr, nullptr, nullptr), -EINVAL);
}

TEST_F(Lookup, PropertyChanges)
{
    device_node* np = node("/soc/none@6");
    static const char mac[] = "\x00\x11\x22\x33\x44\x55";
    // The node links in this very struct, not a copy, as the next look-up returns its address. The
    // length is 6 because the literal's own zero is not part of the value.
    orvek::property added{"mac-address", 6, mac, nullptr};
    ASSERT_EQ(orvek::of_add_property(np, &added), 0);
    EXPECT_EQ(orvek::of_find_property(np, "mac-address", nullptr), &added);
    // A second struct with the same name: adding goes by name, so it is refused and the first one
    // stays in place.
    orvek::property again{"mac-address", 6, mac, nullptr};
    EXPECT_EQ(orvek::of_add_property(np, &again), -EEXIST);
    EXPECT_EQ(orvek::of_find_property(np, "mac-address", nullptr), &added);

    orvek::property replacement{"mac-address", 6, mac, nullptr};
    // An update swaps the structs, and the old one moves to the head of the removed list, where
    // its memory is still referenced.
    ASSERT_EQ(orvek::of_update_property(np, &replacement), 0);
    EXPECT_EQ(orvek::of_find_property(np, "mac-address", nullptr), &replacement);
    EXPECT_EQ(np->removed_properties, &added) << "kept for readers";

    // Removal goes by the struct's address and not by its name: "again" has the right name but was
    // never linked in.
    EXPECT_EQ(orvek::of_remove_property(np, &again), -ENODEV);
    EXPECT_EQ(orvek::of_remove_property(np, nullptr), -ENODEV);
    ASSERT_EQ(orvek::of_remove_property(np, &replacement), 0);
    EXPECT_EQ(orvek::of_find_property(np, "mac-address", nullptr), nullptr);
    // After the removal both structs are on the removed list. Adding the first takes it off that
    // list again, which leaves the replacement at the head.
    ASSERT_EQ(orvek::of_add_property(np, &added), 0) << "a removed property comes back";
    EXPECT_EQ(np->removed_properties, &replacement);
    orvek::property nameless{nullptr, 0, nullptr, nullptr};
    EXPECT_EQ(orvek::of_update_property(np, &nameless), -EINVAL);

    // Adding a property that is already there is refused and loses none of
    // the properties behind it.
    static const char one[] = "1";
    orvek::property later{"later-one", 2, one, nullptr};
    ASSERT_EQ(orvek::of_add_property(np, &later), 0);
    EXPECT_EQ(orvek::of_add_property(np, &added), -EEXIST);
    EXPECT_EQ(orvek::of_find_property(np, "later-one", nullptr), &later);
    // A removed property whose name came back stays on the removed list.
    EXPECT_EQ(orvek::of_add_property(np, &replacement), -EEXIST);
    EXPECT_EQ(np->removed_properties, &replacement);
}

TEST_F(Lookup, CellCountsAndSearches)
{
    EXPECT_EQ(orvek::of_n_addr_cells(node("/nocellsroot/child")), 1) << "none up to the root";
    // The of_n_ calls answer for the bus a node sits on, starting from its parent; the of_bus_
    // calls below read the given node's own counts. That is why /cpus itself has 0 size cells, as
    // a CPU's address has no size.
    EXPECT_EQ(orvek::of_n_size_cells(node("/soc/serial@4500")), 1);
    EXPECT_EQ(orvek::of_n_addr_cells(node("/soc/serial@4500")), 1);
    EXPECT_EQ(orvek::of_bus_n_addr_cells(node("/cpus")), 1);
    EXPECT_EQ(orvek::of_bus_n_size_cells(node("/cpus")), 0);

    EXPECT_EQ(orvek::of_find_node_by_type(nullptr, "serial"), node("/soc/serial@4500"));
    EXPECT_EQ(orvek::of_find_compatible_node(nullptr, "serial", "ns16550"), node("/soc/serial@4500"));
    // Type and compatible string must both fit; the right compatible string does not make up for a
    // wrong type.
    EXPECT_EQ(orvek::of_find_compatible_node(nullptr, "memory", "ns16550"), nullptr);
    EXPECT_EQ(orvek::of_find_node_with_property(nullptr, "intr-map-pass-thru"), node("/nexus"));
    device_node* first = orvek::of_find_node_by_name(nullptr, "uart");
    EXPECT_EQ(first, node("/soc/uart@4600"));
    // The search goes on after the given node, which is not returned again. Null here also shows
    // that uart0@4700 does not pass for "uart".
    EXPECT_EQ(orvek::of_find_node_by_name(first, "uart"), nullptr);
    EXPECT_EQ(orvek::of_get_child_by_name(node("/soc"), "okay"), node("/soc/okay@2"));
    EXPECT_EQ(orvek::of_get_compatible_child(node("/soc"), "B,Y"), node("/soc/multi@1"));
    // The prefix is compared with the full node name, unit address included, so the "@" can be
    // part of it.
    EXPECT_TRUE(orvek::of_node_name_prefix(node("/soc/uart0@4700"), "uart0@"));

    char alias[8];
    // The alias is the first compatible string without its vendor part: "a,x" becomes "x". A node
    // with no usable compatible string gives -ENODEV.
    EXPECT_EQ(orvek::of_alias_from_compatible(node("/soc/multi@1"), alias, sizeof alias), 0);
    EXPECT_STREQ(alias, "x");
    EXPECT_EQ(orvek::of_alias_from_compatible(node("/soc/none@6"), alias, sizeof alias), -ENODEV);
}

TEST_F(Lookup, CpuAndCacheNodes)
{
    device_node* cpu0 = node("/cpus/cpu@0");
    EXPECT_EQ(orvek::of_get_next_cpu_node(nullptr), cpu0);
    EXPECT_EQ(orvek::of_get_next_cpu_node(cpu0), nullptr) << "a failed CPU is skipped";
    // Starts at 7 so that the 0 expected below can only have been written by the call.
    unsigned thread = 7;
    EXPECT_EQ(orvek::of_get_cpu_node(0, &thread), cpu0);
    EXPECT_EQ(thread, 0u);
    EXPECT_EQ(orvek::of_cpu_node_to_id(cpu0), 0);
    // Follows the link from the CPU to its cache, a node that lies outside /cpus.
    EXPECT_EQ(orvek::of_find_next_cache_node(cpu0), node("/l2-cache"));
}

}  // namespace
