// Software nodes: property tables read through the firmware-node calls,
// copies of tables, registration and naming in /sys/kernel/software_nodes,
// references, child walks, graphs, and nodes carried by devices.
#include <gtest/gtest.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/platform_device.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/swnode.h>
#include <orvek/sysfs.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drivers/base/test_devices.h"
#include "lib/sysfs_text.h"

namespace {

using orvek::property_entry;
using orvek::software_node;
using orvek::swnode_ref_args;

// Entries as a driver's table spells them: values of up to 8 bytes inline,
// longer ones out of line.
property_entry entry(const char* name, orvek::dev_prop_type type, const void* data, size_t len)
{
    // Starts zeroed, so the value bytes that a short payload leaves unfilled read as zero, and an
    // entry given no data still has defined contents.
    property_entry e{};
    e.name = name;
    e.type = type;
    e.length = orvek::u32(len);
    // References go out of line whatever their size, because a table copy refuses an inline one
    // with -EINVAL. By length alone, three u8 (3 bytes) or two u16 (4 bytes) are stored in the
    // entry, while three u32 (12 bytes) are pointed to.
    if (len <= sizeof e.value && type != orvek::DEV_PROP_REF) {
        e.is_inline = true;
        // A boolean arrives with a null pointer and length 0, and memcpy must not be given a null
        // pointer even for zero bytes.
        if (len)
            std::memcpy(&e.value, data, len);
    } else {
        // Borrows the caller's array rather than copying it, so the array must outlive the entry
        // and any table holding it.
        e.pointer = data;
    }
    return e;
}

// Taking the array by reference deduces N and keeps sizeof v the size of the whole array in bytes,
// where a decayed pointer would give the size of a pointer. The type follows the element width
// alone; any width other than 1, 2 or 4 is labelled DEV_PROP_U64.
template <typename T, size_t N>
property_entry ints(const char* name, const T (&v)[N])
{
    constexpr orvek::dev_prop_type type = sizeof(T) == 1   ? orvek::DEV_PROP_U8
                                          : sizeof(T) == 2 ? orvek::DEV_PROP_U16
                                          : sizeof(T) == 4 ? orvek::DEV_PROP_U32
                                                           : orvek::DEV_PROP_U64;
    return entry(name, type, v, sizeof v);
}

// The length counts the bytes of the pointer array, not characters. With 8-byte pointers a single
// string fits inline, so the entry holds the string's pointer itself; three strings take 24 bytes
// and are reached through the caller's array.
template <size_t N>
property_entry strs(const char* name, const char* const (&v)[N])
{
    return entry(name, orvek::DEV_PROP_STRING, v, sizeof v);
}

// The length is the byte size of the argument structures, and entry() keeps a pointer to them. The
// array therefore has to stay alive as long as a node reads the table.
template <size_t N>
property_entry refs(const char* name, const swnode_ref_args (&v)[N])
{
    return entry(name, orvek::DEV_PROP_REF, v, sizeof v);
}

// A boolean is true by being present: it has zero length and no data. Since 0 bytes fit in the
// value, entry() marks it inline.
property_entry boolean(const char* name) { return entry(name, orvek::DEV_PROP_U8, nullptr, 0); }

// These arrays are at file scope because entries longer than the inline value point straight at
// them after table() has returned. They fall on both sides of the limit: k_u8 and k_u16 take 3 and
// 4 bytes, k_u32 and k_u64 take 12 and 16.
const orvek::u8 k_u8[] = {1, 2, 3};
const orvek::u16 k_u16[] = {0x1234, 0x5678};
const orvek::u32 k_u32[] = {10, 20, 30};
const orvek::u64 k_u64[] = {0x1122334455667788ull, 42};
const char* const k_one[] = {"alpha"};
const char* const k_three[] = {"a", "bb", "ccc"};

// The last, zeroed entry ends the table through its null name; it must stay last, as nodes and
// copies get just a pointer and no count. Each call returns a fresh vector, so a test can wipe its
// own entries without touching another's.
std::vector<property_entry> table()
{
    return {ints("u8", k_u8),     ints("u16", k_u16),    ints("u32", k_u32), ints("u64", k_u64),
            strs("one", k_one),   strs("three", k_three), boolean("flag"),   property_entry{}};
}

// Each test gets one registered root node named "widget" that carries the whole of table(), with
// fw as its handle for the firmware-node calls.
class Swnode : public ::testing::Test {
protected:
    // Must be declared before node: members are initialised in declaration order, and node takes
    // props.data(). Growing the vector later could move its storage and leave the node with a
    // dangling table.
    std::vector<property_entry> props = table();
    software_node node{"widget", nullptr, props.data()};
    orvek::fwnode_handle* fw = nullptr;
    // Registration comes first because a node has no handle until then; software_node_fwnode()
    // gives null for an unregistered one. The fatal assertions keep a test body from running with
    // a null fw.
    void SetUp() override
    {
        ASSERT_EQ(orvek::software_node_register(&node), 0);
        fw = orvek::software_node_fwnode(&node);
        ASSERT_NE(fw, nullptr);
    }
    // An empty directory after unregistering shows that the test body dropped each reference it
    // took; a node still referenced would keep its entry here.
    void TearDown() override
    {
        orvek::software_node_unregister(&node);
        EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");
    }
};

// One read request and its expected result: elem is the element width in bytes, count the number
// of elements, and ret is 0 or a negative errno.
struct int_case {
    const char* name;
    unsigned elem;
    size_t count;
    int ret;
};

TEST_F(Swnode, IntegerReadsOfEachWidthAndTheirErrors)
{
    // The overflow rows ask for exactly one element more than is stored, such as 4 from the 3 in
    // "u8". "flag" exists but has no data, hence -ENODATA rather than the -EINVAL of a missing
    // name, and a width of 3 bytes is no integer size, hence -ENXIO.
    const int_case cases[] = {
        {"u8", 1, 3, 0},           {"u16", 2, 2, 0},       {"u32", 4, 3, 0},         {"u64", 8, 2, 0},
        {"u8", 1, 4, -EOVERFLOW},  {"u32", 4, 4, -EOVERFLOW}, {"u64", 8, 3, -EOVERFLOW},
        {"missing", 4, 1, -EINVAL}, {"flag", 1, 1, -ENODATA}, {"u32", 3, 1, -ENXIO},
        // The type is not checked: two 16-bit cells read as one 32-bit value.
        {"u16", 4, 1, 0},
    };
    // Holds just the names that appear in successful rows. The lookup with at() happens when ret
    // is 0, so a new success row needs its source array added here or at() throws.
    const std::map<std::string, const void*> src = {{"u8", k_u8}, {"u16", k_u16}, {"u32", k_u32}, {"u64", k_u64}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " x" + std::to_string(c.elem) + " n" + std::to_string(c.count));
        // The largest successful request is 16 bytes (two u64), so the byte after the data is
        // always inside the buffer and still holds the 0xee fill. A longer success row must leave
        // room for that extra byte.
        unsigned char buf[64];
        std::memset(buf, 0xee, sizeof buf);
        EXPECT_EQ(orvek::fwnode_property_read_int_array(fw, c.name, c.elem, buf, c.count), c.ret);
        if (c.ret == 0) {
            EXPECT_EQ(std::memcmp(buf, src.at(c.name), c.elem * c.count), 0);
            EXPECT_EQ(buf[c.elem * c.count], 0xee) << "no byte past the request is written";
        }
    }
    // Counting: the length over the element size.
    EXPECT_EQ(orvek::fwnode_property_read_u8_array(fw, "u8", nullptr, 0), 3);
    // The width asked for decides the count, not the type of the entry: the two u64 values are 16
    // bytes, which makes 8 elements of 2 bytes.
    EXPECT_EQ(orvek::fwnode_property_read_u16_array(fw, "u64", nullptr, 0), 8);
    EXPECT_EQ(orvek::fwnode_property_read_u32_array(fw, "missing", nullptr, 0), -EINVAL);
    // Counting an empty property succeeds with 0, although reading one element from it gives
    // -ENODATA in the case table above.
    EXPECT_EQ(orvek::fwnode_property_read_u8_array(fw, "flag", nullptr, 0), 0);
    // A zero element size is turned down as an invalid width, before it could become the divisor
    // of the count.
    EXPECT_EQ(orvek::fwnode_property_read_int_array(fw, "u32", 0, nullptr, 0), -ENXIO);
}

TEST_F(Swnode, PresenceAndStrings)
{
    // Presence depends on the name alone, so the zero-length boolean counts as present just like
    // the string array.
    EXPECT_TRUE(orvek::fwnode_property_present(fw, "flag"));
    EXPECT_TRUE(orvek::fwnode_property_present(fw, "three"));
    EXPECT_FALSE(orvek::fwnode_property_present(fw, "missing"));

    const char* out[4] = {};
    // As with integers, a null buffer asks for the number of elements.
    EXPECT_EQ(orvek::fwnode_property_read_string_array(fw, "three", nullptr, 0), 3);
    // The result is the number of strings stored, limited by the room given: 2 of the 3 here.
    EXPECT_EQ(orvek::fwnode_property_read_string_array(fw, "three", out, 2), 2);
    EXPECT_STREQ(out[0], "a");
    EXPECT_STREQ(out[1], "bb");
    // Asking for more strings than exist is no error: 4 slots yield 3. Integer array reads differ,
    // returning -EOVERFLOW in the same situation.
    EXPECT_EQ(orvek::fwnode_property_read_string_array(fw, "three", out, 4), 3);
    EXPECT_STREQ(out[2], "ccc");
    const char* s = nullptr;
    // The single-string call returns 0 on success and not the count of 1 that the array call would
    // report.
    EXPECT_EQ(orvek::fwnode_property_read_string(fw, "one", &s), 0);
    EXPECT_STREQ(s, "alpha");
    // A match returns the zero-based position in the array, so "ccc" as the third string gives 2.
    EXPECT_EQ(orvek::fwnode_property_match_string(fw, "three", "ccc"), 2);
    EXPECT_EQ(orvek::fwnode_property_read_string_array(fw, "missing", out, 1), -EINVAL);
    // Integers are no string pointers.
    EXPECT_EQ(orvek::fwnode_property_read_string(fw, "u32", &s), -EINVAL);
}

TEST_F(Swnode, NameAndSysfsDirectory)
{
    EXPECT_STREQ(orvek::fwnode_get_name(fw), "widget");
    EXPECT_STREQ(orvek::fwnode_get_name_prefix(fw), "");
    // In these listings a directory ends in "/", and a link is written as its name, "@" and its
    // target.
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "widget/\n");
    EXPECT_TRUE(orvek::is_software_node(fw));
    EXPECT_EQ(orvek::to_software_node(fw), &node);
    // The refused second registration leaves the first in place, so TearDown still has exactly one
    // registration to undo.
    EXPECT_EQ(orvek::software_node_register(&node), -EEXIST);

    // The lookup takes a reference on the node it returns, which the put below drops. Without that
    // put the node would outlive the unregistering in TearDown and its directory would remain.
    const software_node* found = orvek::software_node_find_by_name(nullptr, "widget");
    EXPECT_EQ(found, &node);
    orvek::fwnode_handle_put(orvek::software_node_fwnode(found));
    EXPECT_EQ(orvek::software_node_find_by_name(nullptr, "nothing"), nullptr);
    EXPECT_EQ(orvek::software_node_find_by_name(nullptr, nullptr), nullptr);
}

TEST(SwnodeRegistration, ChildBeforeParentAndNamelessNumbering)
{
    software_node parent{"parent", nullptr, nullptr};
    software_node a{nullptr, &parent, nullptr}, b{nullptr, &parent, nullptr}, c{nullptr, &parent, nullptr};
    software_node top{nullptr, nullptr, nullptr};
    // The parent is not registered yet, so the child is refused. The failure leaves nothing behind
    // in a, which registers normally once its parent is there.
    EXPECT_EQ(orvek::software_node_register(&a), -EINVAL);
    ASSERT_EQ(orvek::software_node_register(&parent), 0);
    ASSERT_EQ(orvek::software_node_register(&a), 0);
    ASSERT_EQ(orvek::software_node_register(&b), 0);
    // Numbered per parent: the root's first nameless node is node1 here,
    // as "parent" holds id 0 among the nodes without parent.
    ASSERT_EQ(orvek::software_node_register(&top), 0);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "node1/\nparent/\n");
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes/parent"), "node0/\nnode1/\n");
    EXPECT_STREQ(orvek::fwnode_get_name(orvek::software_node_fwnode(&b)), "node1");
    // The prefix is what stands before the name in a full path: "/" for a node below another one,
    // and empty for a root node such as "widget".
    EXPECT_STREQ(orvek::fwnode_get_name_prefix(orvek::software_node_fwnode(&b)), "/");

    // A freed id is handed out again.
    orvek::software_node_unregister(&a);
    // Node b still holds id 1, so c gets the freed 0 rather than continuing with 2.
    ASSERT_EQ(orvek::software_node_register(&c), 0);
    EXPECT_STREQ(orvek::fwnode_get_name(orvek::software_node_fwnode(&c)), "node0");

    // Children are unregistered before their parent, the reverse of the order in which they had to
    // be registered.
    orvek::software_node_unregister(&c);
    orvek::software_node_unregister(&b);
    orvek::software_node_unregister(&top);
    orvek::software_node_unregister(&parent);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");
}

TEST(SwnodeRegistration, FailedGroupLeavesNoneRegistered)
{
    software_node first{"first", nullptr, nullptr};
    software_node second{"second", &first, nullptr};
    software_node orphan_parent{"orphan-parent", nullptr, nullptr};
    software_node third{"third", &orphan_parent, nullptr};
    // A group is a null-terminated array that lists parents before their children. Here the first
    // two nodes register and the third fails, its parent being in no group, so the call has to
    // undo two registrations.
    const software_node* group[] = {&first, &second, &third, nullptr};
    EXPECT_EQ(orvek::software_node_register_node_group(group), -EINVAL);
    EXPECT_EQ(orvek::software_node_fwnode(&first), nullptr);
    EXPECT_EQ(orvek::software_node_fwnode(&second), nullptr);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");

    // Registering the same two nodes again succeeds, which also shows that the failed attempt left
    // no state in them.
    const software_node* good[] = {&first, &second, nullptr};
    ASSERT_EQ(orvek::software_node_register_node_group(good), 0);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes/first"), "second/\n");
    orvek::software_node_unregister_node_group(good);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");
    // A null group counts as an empty one and succeeds.
    EXPECT_EQ(orvek::software_node_register_node_group(nullptr), 0);
}

TEST(SwnodeTables, CopiesPlaceShortValuesInlineAndDuplicateStrings)
{
    const orvek::u32 one[] = {7};
    const orvek::u32 three[] = {1, 2, 3};
    std::vector<property_entry> src = {ints("four", one),   ints("twelve", three), strs("s1", k_one),
                                       strs("s3", k_three), boolean("flag"),       property_entry{}};
    // The copy keeps the order of the source, so copy[i] corresponds to src[i] in the checks
    // below, up to the terminator at index 5.
    property_entry* copy = orvek::property_entries_dup(src.data());
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(copy));
    EXPECT_TRUE(copy[0].is_inline);
    EXPECT_EQ(copy[0].value.u32_data[0], 7u);
    EXPECT_FALSE(copy[1].is_inline);
    // Differing addresses with equal bytes prove a deep copy; sharing the source pointer would
    // pass the comparison of contents alone.
    EXPECT_NE(copy[1].pointer, src[1].pointer);
    EXPECT_EQ(std::memcmp(copy[1].pointer, three, sizeof three), 0);
    EXPECT_TRUE(copy[2].is_inline);
    EXPECT_STREQ(copy[2].value.str[0], "alpha");
    // Being inline covers the pointer, not the characters: the text behind it is duplicated too,
    // so the copy does not rely on the caller's string.
    EXPECT_NE(copy[2].value.str[0], k_one[0]);
    EXPECT_FALSE(copy[3].is_inline);
    auto* s3 = static_cast<const char* const*>(copy[3].pointer);
    EXPECT_STREQ(s3[2], "ccc");
    EXPECT_NE(s3[2], k_three[2]);
    EXPECT_TRUE(copy[4].is_inline);
    EXPECT_EQ(copy[4].length, 0u);
    // Property names are duplicated as well, even for an entry without data.
    EXPECT_NE(copy[4].name, src[4].name);
    EXPECT_EQ(copy[5].name, nullptr);
    orvek::property_entries_free(copy);

    EXPECT_EQ(orvek::property_entries_dup(nullptr), nullptr);

    // Zeroed apart from its name, this entry has length 0 and is not inline, so it claims
    // out-of-line data that does not exist. A valid entry precedes it in the table, so the copy
    // fails after work has already been done.
    property_entry empty_out_of_line{};
    empty_out_of_line.name = "empty";
    std::vector<property_entry> bad = {ints("ok", one), empty_out_of_line, property_entry{}};
    EXPECT_EQ(orvek::PTR_ERR(orvek::property_entries_dup(bad.data())), -ENODATA);

    // An inline reference is invalid whatever its length; entry() never builds one, so it is put
    // together by hand here.
    property_entry inline_ref{};
    inline_ref.name = "ref";
    inline_ref.type = orvek::DEV_PROP_REF;
    inline_ref.is_inline = true;
    std::vector<property_entry> bad2 = {inline_ref, property_entry{}};
    EXPECT_EQ(orvek::PTR_ERR(orvek::property_entries_dup(bad2.data())), -EINVAL);
}

TEST(SwnodeTables, CreatedNodeOwnsItsCopy)
{
    std::vector<property_entry> src = table();
    orvek::fwnode_handle* fw = orvek::fwnode_create_software_node(src.data(), nullptr);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(fw));
    // The caller's table may go; the node reads its own copy.
    src.assign(src.size(), property_entry{});
    // The source entries are blank by now, so these values can come just from the node's own
    // table.
    orvek::u64 v[2];
    EXPECT_EQ(orvek::fwnode_property_read_u64_array(fw, "u64", v, 2), 0);
    EXPECT_EQ(v[0], 0x1122334455667788ull);
    EXPECT_STREQ(orvek::fwnode_get_name(fw), "node0");

    std::vector<property_entry> child_props = {ints("u32", k_u32), property_entry{}};
    // The second argument is the parent handle. It must belong to a software node, and the new
    // node ends up as its child.
    orvek::fwnode_handle* child = orvek::fwnode_create_software_node(child_props.data(), fw);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(child));
    EXPECT_EQ(orvek::to_software_node(child)->parent, orvek::to_software_node(fw));

    // Parents of another kind, and error parents.
    orvek::fwnode_handle other{};
    // A handle without operations belongs to no software node, so it cannot serve as a parent.
    EXPECT_EQ(orvek::PTR_ERR(orvek::fwnode_create_software_node(nullptr, &other)), -EINVAL);
    // An error pointer passed as parent comes back unchanged, so a caller can chain creations and
    // check the last result alone.
    auto* err = orvek::ERR_PTR<orvek::fwnode_handle>(-ENOMEM);
    EXPECT_EQ(orvek::fwnode_create_software_node(nullptr, err), err);

    orvek::fwnode_remove_software_node(child);
    orvek::fwnode_remove_software_node(fw);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");
}

TEST(SwnodeReferences, ArgumentsCountsAndErrors)
{
    const orvek::u32 cells2[] = {2};
    const orvek::u32 cells17[] = {17};
    std::vector<property_entry> prov_props = {ints("#cells", cells2), property_entry{}};
    std::vector<property_entry> big_props = {ints("#cells", cells17), property_entry{}};
    software_node provider{"provider", nullptr, prov_props.data()};
    software_node big{"big", nullptr, big_props.data()};
    software_node unregistered{"unregistered", nullptr, nullptr};
    // The index used in the calls below is the position in this array. Entry 0 resolves fully,
    // entry 1 points to a node asking for 17 cells, and entries 2 and 3 have no registered target.
    const swnode_ref_args r[] = {
        {&provider, 2, {5, 6}},
        {&big, 0, {}},
        {&unregistered, 0, {}},
        {nullptr, 0, {}},
    };
    std::vector<property_entry> cons_props = {refs("clocks", r), ints("u32", k_u32), property_entry{}};
    software_node consumer{"consumer", nullptr, cons_props.data()};
    // The node named "unregistered" is left out, so the reference to it exists in the table but
    // finds no handle.
    const software_node* group[] = {&provider, &big, &consumer, nullptr};
    ASSERT_EQ(orvek::software_node_register_node_group(group), 0);
    orvek::fwnode_handle* fw = orvek::software_node_fwnode(&consumer);

    orvek::fwnode_reference_args args{};
    // With a count property named, the number of arguments is read from the target node, not the
    // consumer: "#cells" on the provider is 2, which yields the arguments 5 and 6.
    ASSERT_EQ(orvek::fwnode_property_get_reference_args(fw, "clocks", "#cells", 0, 0, &args), 0);
    EXPECT_EQ(args.fwnode, orvek::software_node_fwnode(&provider));
    EXPECT_EQ(args.nargs, 2u);
    EXPECT_EQ(args.args[0], 5u);
    EXPECT_EQ(args.args[1], 6u);
    // A successful lookup returns the target with a reference held, and each one has to be put
    // before the group is unregistered.
    orvek::fwnode_handle_put(args.fwnode);

    // A fixed count instead of the property.
    ASSERT_EQ(orvek::fwnode_property_get_reference_args(fw, "clocks", nullptr, 1, 0, &args), 0);
    EXPECT_EQ(args.nargs, 1u);
    orvek::fwnode_handle_put(args.fwnode);

    // With a null nargs_prop the nargs field is the argument count; otherwise the property
    // supplies it. Every row fails, so the loop below has no reference to put.
    struct {
        const char* prop;
        const char* nargs_prop;
        unsigned nargs, index;
        int ret;
    } cases[] = {
        {"clocks", "#cells", 0, 1, -EINVAL},   // 17 cells
        {"clocks", nullptr, 17, 0, -EINVAL},   // a fixed count past 16
        {"clocks", "#none", 0, 0, -EINVAL},    // the count property's read error
        {"clocks", nullptr, 0, 2, -ENOENT},    // node not registered
        {"clocks", nullptr, 0, 3, -ENOENT},    // null node
        {"clocks", nullptr, 0, 4, -ENOENT},    // past the last
        {"missing", nullptr, 0, 0, -ENOENT},
        {"u32", nullptr, 0, 0, -EINVAL},       // not a reference
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.prop) + " index " + std::to_string(c.index));
        EXPECT_EQ(orvek::fwnode_property_get_reference_args(fw, c.prop, c.nargs_prop, c.nargs, c.index, &args),
                  c.ret);
    }
    // Finding the target alone does not read "#cells", so index 1 resolves here although the same
    // entry fails above with its 17 cells.
    orvek::fwnode_handle* target = orvek::fwnode_find_reference(fw, "clocks", 1);
    EXPECT_EQ(target, orvek::software_node_fwnode(&big));
    orvek::fwnode_handle_put(target);

    orvek::software_node_unregister_node_group(group);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");
}

TEST(SwnodeTree, ChildWalkAndNamedChild)
{
    software_node root{"root", nullptr, nullptr};
    // The ids of named children count too: c1 and c2 take 0 and 1, so the nameless c3 becomes
    // node2.
    software_node c1{"c1", &root, nullptr}, c2{"c2", &root, nullptr}, c3{nullptr, &root, nullptr};
    const software_node* group[] = {&root, &c1, &c2, &c3, nullptr};
    ASSERT_EQ(orvek::software_node_register_node_group(group), 0);
    orvek::fwnode_handle* fw = orvek::software_node_fwnode(&root);

    std::vector<std::string> names;
    // Each step hands in the previous child, whose reference the call drops while taking one on
    // the next. Running until null leaves nothing to put; leaving the loop early would require a
    // put of the current child.
    for (orvek::fwnode_handle* c = orvek::fwnode_get_next_child_node(fw, nullptr); c;
         c = orvek::fwnode_get_next_child_node(fw, c))
        names.push_back(orvek::fwnode_get_name(c));
    EXPECT_EQ(names, (std::vector<std::string>{"c1", "c2", "node2"}));

    orvek::fwnode_handle* c2fw = orvek::fwnode_get_named_child_node(fw, "c2");
    EXPECT_EQ(c2fw, orvek::software_node_fwnode(&c2));
    // The parent comes back with its own reference, so it is put separately from the child.
    orvek::fwnode_handle* parent = orvek::fwnode_get_parent(c2fw);
    EXPECT_EQ(parent, fw);
    orvek::fwnode_handle_put(parent);
    orvek::fwnode_handle_put(c2fw);
    EXPECT_EQ(orvek::fwnode_get_named_child_node(fw, "c4"), nullptr);
    EXPECT_EQ(orvek::fwnode_get_parent(fw), nullptr);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes/root"), "c1/\nc2/\nnode2/\n");

    // References taken by the walks were all dropped: unregistering frees.
    orvek::software_node_unregister_node_group(group);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");
}

TEST(SwnodeTree, GraphEndpoints)
{
    software_node dev_a{"dev-a", nullptr, nullptr};
    software_node ports{"ports", &dev_a, nullptr};
    software_node port0{"port@0", &ports, nullptr};
    software_node port3{"port@3", &ports, nullptr};
    software_node other{"other", &ports, nullptr};
    software_node dev_b{"dev-b", nullptr, nullptr};
    software_node bport{"port@1", &dev_b, nullptr};
    software_node bep{"endpoint", &bport, nullptr};
    // The link goes one way: "endpoint@0" under "port@0" points to bep, while bep has no
    // properties and hence no link back.
    const swnode_ref_args to_b[] = {{&bep, 0, {}}};
    std::vector<property_entry> ep_props = {refs("remote-endpoint", to_b), property_entry{}};
    software_node ep0{"endpoint@0", &port0, ep_props.data()};
    software_node ep3a{"endpoint@0", &port3, nullptr};
    software_node ep3b{"endpoint@1", &port3, nullptr};
    // Each node stands after its parent, as group registration requires. "other" sits between the
    // two ports so that the walk has to pass a child of "ports" that is not a port.
    const software_node* group[] = {&dev_a, &ports, &port0, &other, &port3, &ep0,  &ep3a,
                                    &ep3b,  &dev_b, &bport, &bep,   nullptr};
    ASSERT_EQ(orvek::software_node_register_node_group(group), 0);
    orvek::fwnode_handle* a = orvek::software_node_fwnode(&dev_a);

    std::vector<std::pair<unsigned, unsigned>> seen;
    orvek::fwnode_handle* ep = nullptr;
    // Like the child walk, each call consumes the reference of the endpoint passed in, so a walk
    // run to its end needs no put. It crosses from one port to the next by itself.
    while ((ep = orvek::fwnode_graph_get_next_endpoint(a, ep))) {
        orvek::fwnode_endpoint e;
        ASSERT_EQ(orvek::fwnode_graph_parse_endpoint(ep, &e), 0);
        EXPECT_EQ(e.local_fwnode, ep);
        seen.emplace_back(e.port, e.id);
    }
    // The numbers come from the part of the names after "@": "port@3" with "endpoint@1" gives {3,
    // 1}. "other" adds no pair.
    EXPECT_EQ(seen, (std::vector<std::pair<unsigned, unsigned>>{{0, 0}, {3, 0}, {3, 1}}));

    orvek::fwnode_handle* ep0fw = orvek::software_node_fwnode(&ep0);
    orvek::fwnode_handle* remote = orvek::fwnode_graph_get_remote_endpoint(ep0fw);
    EXPECT_EQ(remote, orvek::software_node_fwnode(&bep));
    orvek::fwnode_handle_put(remote);
    // Follows the link to bep, then climbs past its port "port@1" to the device node dev-b.
    orvek::fwnode_handle* rpp = orvek::fwnode_graph_get_remote_port_parent(ep0fw);
    EXPECT_EQ(rpp, orvek::software_node_fwnode(&dev_b));
    orvek::fwnode_handle_put(rpp);
    // "ports" is skipped on the way up.
    orvek::fwnode_handle* pp = orvek::fwnode_graph_get_port_parent(ep0fw);
    EXPECT_EQ(pp, a);
    orvek::fwnode_handle_put(pp);
    // An endpoint without a "remote-endpoint" property has no remote, which is reported as null.
    EXPECT_EQ(orvek::fwnode_graph_get_remote_endpoint(orvek::software_node_fwnode(&ep3a)), nullptr);
    orvek::fwnode_endpoint e;
    // A port is not an endpoint, so parsing it is refused.
    EXPECT_EQ(orvek::fwnode_graph_parse_endpoint(orvek::software_node_fwnode(&port0), &e), -EINVAL);

    orvek::software_node_unregister_node_group(group);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");
}

// Counts release calls across the whole process and is never reset, so a test has to compare it
// with a value saved beforehand.
int released;
void release_dev(orvek::device* dev)
{
    ++released;
    orvek::kfree(dev);
}

// Replaces the release callback so that freeing a device is counted. This must happen before the
// last reference can go.
orvek::device* new_dev(const char* name)
{
    orvek::device* dev = test_devices::new_dev(name, false);
    dev->release = release_dev;
    return dev;
}

TEST(SwnodeDevices, DeviceSeesItsNodesPropertiesAndLinks)
{
    std::vector<property_entry> props = table();
    software_node node{"board-widget", nullptr, props.data()};
    orvek::device* dev = new_dev("widget0");
    // The node was not registered beforehand, so this call registers it. The links in sysfs are
    // checked after device_add(), when the device has a directory to link to. A device takes one
    // software node, so the second call fails with -EBUSY.
    ASSERT_EQ(orvek::device_add_software_node(dev, &node), 0);
    EXPECT_EQ(orvek::device_add_software_node(dev, &node), -EBUSY);
    ASSERT_EQ(orvek::device_add(dev), 0);

    orvek::u32 v[3];
    EXPECT_EQ(orvek::device_property_read_u32_array(dev, "u32", v, 3), 0);
    EXPECT_EQ(v[2], 30u);
    EXPECT_TRUE(orvek::device_property_present(dev, "flag"));
    // Searches for the link instead of comparing the full listing, since the device directory
    // holds other entries as well.
    EXPECT_NE(sysfs_text::list("/sys/devices/widget0").find("software_node@/sys/kernel/software_nodes/board-widget\n"),
              std::string::npos)
        << sysfs_text::list("/sys/devices/widget0");
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes/board-widget"), "widget0@/sys/devices/widget0\n");

    // Takes the node off while the device is still registered: the link goes and the properties
    // are no longer seen, but the device itself lives until it is unregistered.
    orvek::device_remove_software_node(dev);
    EXPECT_EQ(sysfs_text::list("/sys/devices/widget0").find("software_node"), std::string::npos);
    EXPECT_EQ(orvek::software_node_fwnode(&node), nullptr) << "the last reference went with the device";
    EXPECT_FALSE(orvek::device_property_present(dev, "flag"));
    orvek::device_unregister(dev);
}

TEST(SwnodeDevices, ExistingNodeSharedByTwoDevices)
{
    std::vector<property_entry> props = table();
    software_node node{"shared", nullptr, props.data()};
    ASSERT_EQ(orvek::software_node_register(&node), 0);
    orvek::device* d1 = new_dev("shared1");
    orvek::device* d2 = new_dev("shared2");
    // The first device gets its node before device_add() and the second after it. Both orders must
    // end with the same pair of links.
    ASSERT_EQ(orvek::device_add_software_node(d1, &node), 0);
    ASSERT_EQ(orvek::device_add(d1), 0);
    ASSERT_EQ(orvek::device_add(d2), 0);
    ASSERT_EQ(orvek::device_add_software_node(d2, &node), 0);  // registered already: links at once
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes/shared"),
              "shared1@/sys/devices/shared1\nshared2@/sys/devices/shared2\n");
    // A node a device was given stays until it is taken away again.
    orvek::device_remove_software_node(d1);
    orvek::device_unregister(d1);
    orvek::device_remove_software_node(d2);
    orvek::device_unregister(d2);
    // Unlike a node registered through device_add_software_node(), this one was registered by the
    // test itself, so it outlasts both devices until the explicit unregister.
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "shared/\n");
    orvek::software_node_unregister(&node);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");
}

TEST(SwnodeDevices, ManagedNodeGoesWithItsDevice)
{
    // Through the platform bus, which attaches a request's properties as a
    // managed node.
    std::vector<property_entry> props = table();
    orvek::platform_device_info info{};
    info.name = "swnode-plat";
    info.id = -1;
    info.properties = props.data();
    orvek::platform_device* pdev = orvek::platform_device_register_full(&info);
    ASSERT_FALSE(orvek::IS_ERR_OR_NULL(pdev));
    // Blanks the request's table after registration, so the string read below must come from the
    // copy made for the device.
    props.assign(props.size(), property_entry{});
    const char* s = nullptr;
    EXPECT_EQ(orvek::device_property_read_string(&pdev->dev, "one", &s), 0);
    EXPECT_STREQ(s, "alpha");
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "node0/\n");
    // Unregistering the device is enough to remove node0; the test holds no handle to it and makes
    // no separate removal.
    orvek::platform_device_unregister(pdev);
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");

    // Removed explicitly from a registered device: freed once.
    orvek::device* dev = new_dev("managed0");
    ASSERT_EQ(orvek::device_add(dev), 0);
    std::vector<property_entry> p2 = table();
    EXPECT_EQ(orvek::device_create_managed_software_node(dev, p2.data(), nullptr), 0);
    EXPECT_TRUE(orvek::device_property_present(dev, "flag"));
    orvek::device_remove_software_node(dev);
    EXPECT_FALSE(orvek::device_property_present(dev, "flag"));
    EXPECT_EQ(sysfs_text::list("/sys/kernel/software_nodes"), "");
    software_node unregistered{"x", nullptr, nullptr};
    // The last argument is the parent node, which must already be registered. The device has no
    // node at this point, so the parent is what causes the refusal.
    EXPECT_EQ(orvek::device_create_managed_software_node(dev, p2.data(), &unregistered), -EINVAL);
    // Earlier tests in the same process may have released devices too, so the check is for an
    // increase of exactly one.
    int before = released;
    orvek::device_unregister(dev);
    EXPECT_EQ(released, before + 1);
}

}  // namespace
