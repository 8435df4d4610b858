// Typed property readers, graph walks and supplier bindings over a tree
// compiled by dtc.
#include <gtest/gtest.h>

#include <unistd.h>

#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/fwnode.h>
#include <orvek/of.h>
#include <orvek/of_fdt.h>
#include <orvek/of_graph.h>
#include <orvek/property.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "drivers/of/node_path.h"
#include "lib/test_support.h"

namespace {

// Checks typed property reads, string lists, graph walks, supplier links and the firmware-node
// view of a tree compiled by dtc. SetUp loads the blob, verifies it and unflattens it into the
// live tree, then keeps /values at hand for the property tests. The supplier tests call add_links
// on a node's fwnode and read the resulting links back as a set of paths. The live tree and the
// fw_devlink settings are globals, so SetUp puts them in a known state before every test.
class OfProperty : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps the test body from running, so a blob that cannot be
        // opened never leads to a walk over a null root.
        std::ifstream in(ORVEK_OF_PROPERTY_DTB, std::ios::binary);
        ASSERT_TRUE(in) << ORVEK_OF_PROPERTY_DTB;
        blob.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        // unflatten_device_tree takes no argument: it works on the blob that the verify call has
        // just accepted, so the order of the two matters.
        ASSERT_TRUE(orvek::early_init_dt_verify(blob.data(), 0));
        orvek::unflatten_device_tree();
        ASSERT_NE(nullptr, orvek::of_root);
        values = node("/values");
        // The strict test changes both globals and does not put them back; setting them here keeps
        // that change out of the next test.
        orvek::fw_devlink_strict = false;
        orvek::fw_devlink_mode_flags = 0x180;
    }

    static orvek::device_node* node(const char* path)
    {
        // The check is not fatal: a path that the blob lacks is reported by name, and the caller
        // still gets null.
        orvek::device_node* np = orvek::of_find_node_by_path(path);
        EXPECT_NE(nullptr, np) << path;
        return np;
    }

    // The names of the suppliers linked to a consumer.
    static std::set<std::string> suppliers_of(orvek::device_node* np)
    {
        // A set lets the tests compare suppliers without depending on the order in which the links
        // were made.
        std::set<std::string> names;
        orvek::list_head* head = &np->fwnode.suppliers;
        // A list head that was never initialised has a null next pointer; walking it would
        // dereference null, so it counts as no suppliers.
        if (!head->next)
            return names;
        // Links hang on the consumer's list by consumer_hook, while the supplier field leads to
        // the node at the other end.
        for (orvek::fwnode_link& link : orvek::list_entries<&orvek::fwnode_link::consumer_hook>(head))
            names.insert(oftest::node_path(orvek::to_of_node(link.supplier)));
        return names;
    }

    // A member and not a local of SetUp, because the live tree points into these bytes for as long
    // as the test uses it.
    std::vector<char> blob;
    orvek::device_node* values = nullptr;
    // Built with the fixture, so it is in place before SetUp and the test body run.
    libtest::log_capture log;
};

TEST_F(OfProperty, VariableArraysCheckTheirBounds)
{
    // The nines are a marker: a slot that still holds 9 was not written.
    orvek::u32 out[4] = {9, 9, 9, 9};
    // The last two arguments are the least and the most elements allowed, and the result is the
    // number read. "eight" holds 8 bytes, which makes two big-endian u32 values.
    EXPECT_EQ(2, orvek::of_property_read_variable_u32_array(values, "eight", out, 1, 4));
    EXPECT_EQ(0x11223344u, out[0]);
    EXPECT_EQ(0x55667788u, out[1]);
    out[0] = 9;
    // Three elements need 12 bytes and only 8 are there; on the next line the most allowed is one
    // element, 4 bytes, and 8 are too many.
    EXPECT_EQ(-EOVERFLOW, orvek::of_property_read_variable_u32_array(values, "eight", out, 3, 4));
    EXPECT_EQ(-EOVERFLOW, orvek::of_property_read_variable_u32_array(values, "eight", out, 1, 1));
    EXPECT_EQ(9u, out[0]);  // untouched on failure
    // A maximum of 0 sets no upper bound, and the minimum, here 2, is the number read.
    EXPECT_EQ(2, orvek::of_property_read_variable_u32_array(values, "eight", out, 2, 0));
    // A property that does not exist gives -EINVAL, while one that exists without a value gives
    // -ENODATA.
    EXPECT_EQ(-EINVAL, orvek::of_property_read_variable_u32_array(values, "missing", out, 1, 0));
    EXPECT_EQ(-ENODATA, orvek::of_property_read_variable_u32_array(values, "empty", out, 1, 0));

    orvek::u8 bytes[3];
    EXPECT_EQ(0, orvek::of_property_read_u8_array(values, "bytes", bytes, 3));
    EXPECT_EQ(3, bytes[2]);
    orvek::u16 shorts[2];
    EXPECT_EQ(0, orvek::of_property_read_u16_array(values, "shorts", shorts, 2));
    EXPECT_EQ(0x5678, shorts[1]);
    orvek::u64 wide = 0;
    // The same 8 bytes read as one u64 have the first cell as the high half.
    EXPECT_EQ(0, orvek::of_property_read_u64(values, "eight", &wide));
    EXPECT_EQ(0x1122334455667788ull, wide);
    // Element 1 of a u64 array would take bytes 8 to 15, past the end of the 8-byte value.
    EXPECT_EQ(-EOVERFLOW, orvek::of_property_read_u64_index(values, "eight", 1, &wide));
}

TEST_F(OfProperty, IndexedReadsNeedTheWholeElement)
{
    orvek::u32 v = 7;
    // Index 1 takes bytes 4 to 7, the last whole u32 of the value.
    EXPECT_EQ(0, orvek::of_property_read_u32_index(values, "eight", 1, &v));
    EXPECT_EQ(0x55667788u, v);
    v = 7;
    EXPECT_EQ(-EOVERFLOW, orvek::of_property_read_u32_index(values, "eight", 2, &v));
    // For the largest index, (index + 1) * 4 cut to 32 bits is 0, which would pass a plain length
    // check; the reader must still refuse it.
    EXPECT_EQ(-EOVERFLOW, orvek::of_property_read_u32_index(values, "eight", 0xffffffffu, &v));
    EXPECT_EQ(7u, v);
}

TEST_F(OfProperty, CountsElementsOfASize)
{
    EXPECT_EQ(2, orvek::of_property_count_u32_elems(values, "eight"));
    EXPECT_EQ(-EINVAL, orvek::of_property_count_u32_elems(values, "missing"));
    EXPECT_EQ(-ENODATA, orvek::of_property_count_u32_elems(values, "empty"));
    // The length must divide evenly by the element size; a remainder is an error and is logged
    // with the node's path, not rounded down.
    EXPECT_EQ(-EINVAL, orvek::of_property_count_u32_elems(values, "odd"));
    EXPECT_NE(std::string::npos, log.text().find("OF: size of odd in node /values is not a multiple of 4"))
        << log.text();
}

TEST_F(OfProperty, StringListsAreCheckedBeforeUse)
{
    const char* out[5] = {};
    // The last argument skips strings: of "a" and "bc" the first is passed over, so one string
    // lands in out[0] and the rest of the array stays null.
    EXPECT_EQ(1, orvek::of_property_read_string_helper(values, "strings", out, 5, 1));
    EXPECT_STREQ("bc", out[0]);
    EXPECT_EQ(nullptr, out[1]);
    EXPECT_EQ(2, orvek::of_property_count_strings(values, "strings"));
    // Skipping both strings leaves nothing to return, which is an error and not a count of 0.
    EXPECT_EQ(-ENODATA, orvek::of_property_read_string_helper(values, "strings", out, 5, 2));
    const char* s = nullptr;
    EXPECT_EQ(0, orvek::of_property_read_string_index(values, "strings", 1, &s));
    EXPECT_STREQ("bc", s);

    // A value without a terminating NUL inside its length is refused, as reading it as a string
    // would run past the property.
    EXPECT_EQ(-EILSEQ, orvek::of_property_read_string(values, "unterminated", &s));
    EXPECT_EQ(-EILSEQ, orvek::of_property_count_strings(values, "unterminated"));
    EXPECT_EQ(-ENODATA, orvek::of_property_read_string(values, "empty", &s));
    EXPECT_EQ(-EINVAL, orvek::of_property_read_string(values, "missing", &s));

    EXPECT_EQ(1, orvek::of_property_match_string(values, "strings", "bc"));
    // The whole string must match: "b" is only the start of "bc".
    EXPECT_EQ(-ENODATA, orvek::of_property_match_string(values, "strings", "b"));
    EXPECT_EQ(-EILSEQ, orvek::of_property_match_string(values, "unterminated", "abc"));
    EXPECT_EQ(-EINVAL, orvek::of_property_match_string(values, "missing", "a"));
}

TEST_F(OfProperty, PropertyCursorsStopAtTheEnd)
{
    orvek::property* prop = orvek::of_find_property(values, "eight", nullptr);
    ASSERT_NE(nullptr, prop);
    std::vector<orvek::u32> cells;
    orvek::u32 v;
    // A null cursor starts the walk and a null result ends it; v holds the cell that the returned
    // cursor stands for.
    for (const orvek::be32* p = orvek::of_prop_next_u32(prop, nullptr, &v); p; p = orvek::of_prop_next_u32(prop, p, &v))
        cells.push_back(v);
    EXPECT_EQ((std::vector<orvek::u32>{0x11223344, 0x55667788}), cells);

    prop = orvek::of_find_property(values, "strings", nullptr);
    std::vector<std::string> strings;
    for (const char* p = orvek::of_prop_next_string(prop, nullptr); p; p = orvek::of_prop_next_string(prop, p))
        strings.push_back(p);
    EXPECT_EQ((std::vector<std::string>{"a", "bc"}), strings);
    // A null property ends the walk at once, so a failed lookup can be passed straight in.
    EXPECT_EQ(nullptr, orvek::of_prop_next_u32(nullptr, nullptr, &v));
}

TEST_F(OfProperty, GraphWalksPortsAndEndpoints)
{
    auto* camera = node("/camera");
    auto* ep1 = node("/camera/ports/port@1/endpoint@2");
    // The climb from the endpoint passes both the port and the "ports" node around it and ends at
    // the device.
    EXPECT_EQ(camera, orvek::of_graph_get_port_parent(ep1));
    orvek::of_endpoint parsed;
    // The numbers are those of the nodes: port@1/endpoint@2 gives port 1 and id 2.
    EXPECT_EQ(0, orvek::of_graph_parse_endpoint(ep1, &parsed));
    EXPECT_EQ(1u, parsed.port);
    EXPECT_EQ(2u, parsed.id);
    EXPECT_EQ(ep1, parsed.local_node);

    EXPECT_EQ(2u, orvek::of_graph_get_port_count(camera));
    EXPECT_EQ(node("/camera/ports/port@1"), orvek::of_graph_get_port_by_id(camera, 1));
    EXPECT_EQ(ep1, orvek::of_graph_get_endpoint_by_regs(camera, 1, 2));
    // A register of -1 matches any endpoint of the port; the port number 2 on the next check
    // matches nothing and gives null.
    EXPECT_EQ(node("/camera/ports/port@0/endpoint"), orvek::of_graph_get_endpoint_by_regs(camera, 0, -1));
    EXPECT_EQ(nullptr, orvek::of_graph_get_endpoint_by_regs(camera, 2, -1));
    // From port 0, endpoint 0 the walk crosses to the other side and climbs to the device there;
    // the remote port below is one level short of that.
    EXPECT_EQ(node("/display"), orvek::of_graph_get_remote_node(camera, 0, 0));
    EXPECT_EQ(node("/display/port"), orvek::of_graph_get_remote_port(node("/camera/ports/port@0/endpoint")));
    EXPECT_TRUE(orvek::of_graph_is_present(node("/display")));
    EXPECT_FALSE(orvek::of_graph_is_present(values));

    // A port's walk passes over children that are no endpoints, saying so.
    auto* port1 = node("/camera/ports/port@1");
    std::vector<std::string> seen;
    for (auto* ep = orvek::of_graph_get_next_port_endpoint(port1, nullptr); ep;
         ep = orvek::of_graph_get_next_port_endpoint(port1, ep))
        seen.push_back(oftest::node_path(ep));
    EXPECT_EQ((std::vector<std::string>{"/camera/ports/port@1/endpoint@0", "/camera/ports/port@1/endpoint@2"}), seen);
    EXPECT_NE(std::string::npos,
              log.text().find("non endpoint node is used (/camera/ports/port@1/not-an-endpoint)"))
        << log.text();
}

TEST_F(OfProperty, SupplierBindingsLinkConsumersToAvailableSuppliers)
{
    auto* consumer = node("/consumer");
    // The operation is called straight from the table, so the links seen afterwards come from this
    // call.
    EXPECT_EQ(0, orvek::of_fwnode_ops.add_links(&consumer->fwnode));
    // Clocks twice to one controller make one link; ",nr-gpios" and unknown
    // properties make none; "dmas" is optional while fw_devlink is not strict.
    EXPECT_EQ((std::set<std::string>{"/clock-controller", "/regulator", "/gpio-controller"}), suppliers_of(consumer));

    // The hog sits below the GPIO controller; the call succeeds but links it to no supplier.
    auto* hog = node("/gpio-controller/hog");
    EXPECT_EQ(0, orvek::of_fwnode_ops.add_links(&hog->fwnode));
    EXPECT_TRUE(suppliers_of(hog).empty());

    // A supplier that is not available is no error: the call returns 0 and makes no link.
    auto* disabled_user = node("/consumer-of-disabled");
    EXPECT_EQ(0, orvek::of_fwnode_ops.add_links(&disabled_user->fwnode));
    EXPECT_TRUE(suppliers_of(disabled_user).empty());

    // Endpoints link the devices that own them.
    auto* ep = node("/camera/ports/port@0/endpoint");
    // The call is made on the endpoint, but the link is looked up on /camera, the device above it.
    EXPECT_EQ(0, orvek::of_fwnode_ops.add_links(&ep->fwnode));
    EXPECT_EQ((std::set<std::string>{"/display"}), suppliers_of(node("/camera")));

    EXPECT_EQ(-EINVAL, orvek::of_fwnode_ops.add_links(nullptr));
}

TEST_F(OfProperty, AbsurdCellCountsMakeNoLinks)
{
    // A hang here trips the alarm, whose default action ends the process.
    alarm(20);
    auto* consumer = node("/consumer-of-bad");
    EXPECT_EQ(0, orvek::of_fwnode_ops.add_links(&consumer->fwnode));
    // The clock entry is short of its cell: neither entry names a supplier.
    EXPECT_TRUE(suppliers_of(consumer).empty());
    // Cancels the pending alarm, which would otherwise end the process during a later test.
    alarm(0);
}

TEST_F(OfProperty, StrictFwDevlinkFollowsOptionalBindings)
{
    orvek::fw_devlink_strict = true;
    orvek::fw_devlink_mode_flags = 0x120;  // "on"
    auto* consumer = node("/consumer");
    EXPECT_EQ(0, orvek::of_fwnode_ops.add_links(&consumer->fwnode));
    // The same consumer gets no link to this supplier under the settings of SetUp.
    EXPECT_EQ(1u, suppliers_of(consumer).count("/dma-controller"));
}

TEST_F(OfProperty, SupplierWithADeviceIsLinkedWhateverItsBus)
{
    auto* bus = node("/disabled-bus/supplier");
    orvek::device dev = {};
    // The node now has a device, which is enough for the link, although the same consumer gets
    // none when the supplier has no device.
    bus->fwnode.dev = &dev;
    auto* user = node("/consumer-of-disabled");
    EXPECT_EQ(0, orvek::of_fwnode_ops.add_links(&user->fwnode));
    EXPECT_EQ((std::set<std::string>{"/disabled-bus/supplier"}), suppliers_of(user));
    // dev lives on this function's stack, so the node must not keep pointing at it after the test.
    bus->fwnode.dev = nullptr;
}

TEST_F(OfProperty, DeviceTreeNodesReadThroughTheFirmwareNodeInterface)
{
    orvek::fwnode_handle* fw = orvek::of_fwnode_handle(values);
    // A null buffer with a length of 0 asks for the number of elements instead of reading them.
    EXPECT_EQ(2, orvek::fwnode_property_read_u32_array(fw, "eight", nullptr, 0));
    orvek::u32 v[2];
    EXPECT_EQ(0, orvek::fwnode_property_read_u32_array(fw, "eight", v, 2));
    EXPECT_EQ(-EOVERFLOW, orvek::fwnode_property_read_u32_array(fw, "eight", v, 3));
    // There is no integer type of 3 bytes, so the element size itself is refused.
    EXPECT_EQ(-ENXIO, orvek::fwnode_property_read_int_array(fw, "eight", 3, v, 1));
    EXPECT_EQ(1, orvek::fwnode_property_match_string(fw, "strings", "bc"));
    EXPECT_STREQ("values", orvek::fwnode_get_name(fw));
    // The prefix is what stands before the name in a printed path: a slash for a child of the
    // root, nothing for the root itself.
    EXPECT_STREQ("/", orvek::fwnode_get_name_prefix(fw));
    EXPECT_STREQ("", orvek::fwnode_get_name_prefix(orvek::of_fwnode_handle(orvek::of_root)));
    EXPECT_EQ(1u, orvek::fwnode_count_parents(fw));

    orvek::fwnode_reference_args args;
    orvek::fwnode_handle* consumer = orvek::of_fwnode_handle(node("/consumer"));
    // The provider's "#clock-cells" decides how many arguments follow the reference: one here,
    // with value 2, and the slot after it reads 0. The check is fatal because args is read next.
    ASSERT_EQ(0, orvek::fwnode_property_get_reference_args(consumer, "clocks", "#clock-cells", 0, 1, &args));
    EXPECT_EQ(orvek::of_fwnode_handle(node("/clock-controller")), args.fwnode);
    EXPECT_EQ(1u, args.nargs);
    EXPECT_EQ(2u, args.args[0]);
    EXPECT_EQ(0u, args.args[1]);
    EXPECT_EQ(orvek::of_fwnode_handle(node("/regulator")), orvek::fwnode_find_reference(consumer, "vcc-supply", 0));
    EXPECT_TRUE(orvek::IS_ERR(orvek::fwnode_find_reference(consumer, "vcc-supply", 1)));

    // Endpoint by id: the closest higher id, ties to the later one.
    orvek::fwnode_handle* camera = orvek::of_fwnode_handle(node("/camera"));
    // Port 1 has endpoints 0 and 2. Asking for 1 with the next-id flag takes 2, since 0 is lower;
    // without the flag only an exact id counts and the result is null.
    EXPECT_EQ(orvek::of_fwnode_handle(node("/camera/ports/port@1/endpoint@2")),
              orvek::fwnode_graph_get_endpoint_by_id(camera, 1, 1,
                                                     orvek::FWNODE_GRAPH_NEXT_ID | orvek::FWNODE_GRAPH_INCLUDE_DISABLED));
    EXPECT_EQ(nullptr, orvek::fwnode_graph_get_endpoint_by_id(camera, 1, 1, orvek::FWNODE_GRAPH_INCLUDE_DISABLED));
    EXPECT_EQ(1u, orvek::fwnode_graph_get_endpoint_count(camera, 0));  // only port 0 has a remote device
    EXPECT_EQ(orvek::of_fwnode_handle(node("/display")),
              orvek::fwnode_graph_get_remote_port_parent(orvek::of_fwnode_handle(node("/camera/ports/port@0/endpoint"))));
}

}  // namespace
