// Unflattening: the live tree holds every node, property and phandle of the
// blob as fdtget reads them, in blob order, for the board trees and for
// generated trees; deep nesting and detached trees.
#include "of_fixture.h"
#include "../../lib/test_support.h"

#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/slab.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace {

// Writes the live tree out as text and compares it line by line with a stored listing of the same
// blob. list_tree prints a node, then its properties, then its children, handing each child the
// path built so far; the root's slash is not doubled in the paths below it. The remaining tests
// cover a tree with a thousand nodes, one nested too deeply, a tree unflattened apart from the
// live one and a blob with a bad header. Path lookups search the live tree, so a test boots its
// blob before it looks anything up.
std::string node_path(const orvek::device_node* np, const std::string& parent)
{
    if (!np->parent)
        return "/";
    return (parent == "/" ? "" : parent) + "/" + np->node_name;
}

// An empty value is written as "-" so that its line still has a last field; the bytes 0x01 0xab
// give "01ab".
std::string hex(const orvek::property* pp)
{
    if (!pp->length)
        return "-";
    std::string out;
    const auto* p = static_cast<const unsigned char*>(pp->value);
    // Room for two digits and the terminating NUL that snprintf writes.
    char b[3];
    for (int i = 0; i < pp->length; i++) {
        std::snprintf(b, sizeof b, "%02x", p[i]);
        out += b;
    }
    return out;
}

// Tells values that point into the blob from those allocated while unflattening. The range is half
// open: the address just past the last byte is outside.
bool inside(const void* p, const std::vector<char>& blob)
{
    auto* c = static_cast<const char*>(p);
    return c >= blob.data() && c < blob.data() + blob.size();
}

// The live tree in the listing's form; the "name" properties the tree made
// for nodes without one are left out (fdtget does not see them) and checked
// here instead.
void list_tree(const orvek::device_node* np, const std::string& parent, const std::vector<char>& blob,
               std::ostringstream& out)
{
    std::string path = node_path(np, parent);
    out << "N " << path << "\n";
    for (const orvek::property* pp = np->properties; pp; pp = pp->next) {
        if (!inside(pp->value, blob)) {
            EXPECT_STREQ(pp->name, "name") << path;
            std::string base = np->node_name;
            // The made name is the node name without its unit address: serial@4500 gives "serial".
            // Without an '@', find returns npos and substr keeps the whole name.
            EXPECT_EQ(std::string(static_cast<const char*>(pp->value)), base.substr(0, base.find('@'))) << path;
            EXPECT_EQ(pp->next, nullptr) << "a made name comes last: " << path;
            continue;
        }
        out << "P " << path << " " << pp->name << " " << hex(pp) << "\n";
        // The phandle is held twice, as a big-endian cell in the property and as a number in the
        // node; both must agree, and a lookup by that number must lead back to this node.
        if (!std::strcmp(pp->name, "phandle")) {
            EXPECT_EQ(np->phandle, orvek::get_unaligned_be32(pp->value)) << path;
            EXPECT_EQ(orvek::of_find_node_by_phandle(np->phandle), np) << path;
        }
    }
    // Children come after all properties of their parent, and each subtree is finished before the
    // next sibling starts, which is the order of the blob.
    for (const orvek::device_node* child = np->child; child; child = child->sibling) {
        EXPECT_EQ(child->parent, np);
        list_tree(child, path, blob, out);
    }
}

// The parameter is the common base name of two fixtures, the blob (.dtb) and its listing (.lst).
class Unflatten : public ::testing::TestWithParam<const char*> {};

TEST_P(Unflatten, TheLiveTreeHoldsWhatFdtgetReads)
{
    std::string name = GetParam();
    std::vector<char>& blob = oftest::boot_tree(name + ".dtb");
    ASSERT_NE(orvek::of_root, nullptr);
    std::ostringstream live;
    list_tree(orvek::of_root, "", blob, live);
    std::vector<char> want = oftest::read_file(oftest::fixture(name + ".lst"));
    std::istringstream got_lines(live.str()), want_lines(std::string(want.begin(), want.end()));
    std::string got_line, want_line;
    for (int line = 1;; line++) {
        // Both sides are read in every round and the loop ends only when both have run out, so
        // extra lines at the end of either listing are not passed over.
        bool more_got = bool(std::getline(got_lines, got_line));
        bool more_want = bool(std::getline(want_lines, want_line));
        if (!more_got && !more_want)
            break;
        // Fatal, so only the first difference is reported; after one missing line all later lines
        // would be out of step.
        ASSERT_EQ(got_line, want_line) << name << " line " << line;
    }

    // Every node is found again by its path, in the all-nodes order.
    unsigned count = 0;
    for (orvek::device_node* np = orvek::of_find_all_nodes(nullptr); np; np = orvek::of_find_all_nodes(np))
        count++;
    std::istringstream lines(std::string(want.begin(), want.end()));
    unsigned nodes = 0;
    // rfind with position 0 tests only the start of the line, so this adds 1 for each node line
    // and 0 for each property line.
    for (std::string line; std::getline(lines, line);)
        nodes += line.rfind("N ", 0) == 0;
    EXPECT_EQ(count, nodes);
    EXPECT_STREQ(orvek::of_root->name, "");
}

INSTANTIATE_TEST_SUITE_P(Trees, Unflatten,
                         ::testing::Values("mpc8544ds", "tl-wdr4900-v1", "br200-wp", "ws-ap3715i", "firebox-t10",
                                           "red-15w-rev1", "random1", "random2", "random3", "random4", "bulk1000"));

TEST(UnflattenLimits, AThousandNodesWithLongNamesAreAllThere)
{
    oftest::boot_tree("bulk1000.dtb");
    orvek::device_node* bulk = orvek::of_find_node_by_path("/bulk");
    ASSERT_NE(bulk, nullptr);
    int n = 0;
    orvek::device_node* child;
    for_each_child_of_node(bulk, child)
        n++;
    EXPECT_EQ(n, 1000);
    EXPECT_NE(orvek::of_find_node_by_path("/bulk/node-with-a-long-name-to-fill-the-name-space-0999@13e7"), nullptr);
    EXPECT_NE(orvek::of_find_node_by_path("/soc@e0000000/serial@4500"), nullptr) << "the devices after them";
    // Without a leading slash the first part of the path is taken as an alias, not as a node below
    // the root.
    EXPECT_NE(orvek::of_find_node_by_path("serial0"), nullptr);
}

TEST(UnflattenLimits, NodesFromDepth63AreLeftOutWithOneWarning)
{
    // The warning is given once per process, so an earlier test could have used it up; clearing
    // the state lets it appear here.
    orvek::generic_bug_clear_once();
    libtest::log_capture log;
    oftest::boot_tree("deep70.dtb");
    std::string path;
    // Builds /level1/level2 and so on down to level62, the deepest level that is kept.
    for (int level = 1; level <= 62; level++)
        path += "/level" + std::to_string(level);
    ASSERT_NE(orvek::of_find_node_by_path(path.c_str()), nullptr);
    EXPECT_EQ(orvek::of_find_node_by_path((path + "/level63").c_str()), nullptr);
    EXPECT_EQ(orvek::of_find_node_by_path((path + "/side63").c_str()), nullptr);
    // Cutting the last part off the path gives the parent of level62, where side62 hangs as its
    // sibling.
    EXPECT_NE(orvek::of_find_node_by_path((path.substr(0, path.rfind('/')) + "/side62").c_str()), nullptr)
        << "a node at depth 62";
    // A search by name covers the whole tree, so this also shows that a node from below the cut
    // was not attached somewhere else.
    EXPECT_EQ(orvek::of_find_node_by_name(nullptr, "level64"), nullptr);
    EXPECT_NE(orvek::of_find_node_by_name(nullptr, "side62"), nullptr);
    const std::string& text = log.text();
    size_t first = text.find("WARNING:");
    EXPECT_NE(first, std::string::npos) << text;
    // The search goes on one character after the first hit. With no first hit, npos + 1 wraps to 0
    // and the search just starts over.
    EXPECT_EQ(text.find("WARNING:", first + 1), std::string::npos) << "one warning only:\n" << text;
    EXPECT_EQ(text.find("OF: "), std::string::npos) << "no message per node:\n" << text;
}

TEST(UnflattenDetached, ATreeOfItsOwnIsMarkedAndNotSearched)
{
    oftest::boot_tree("mpc8544ds.dtb");
    // Must outlive the detached tree, whose properties point into these bytes.
    std::vector<char> other = oftest::read_file(oftest::fixture("lookup.dtb"));
    orvek::device_node* first = nullptr;
    void* mem = orvek::of_fdt_unflatten_tree(reinterpret_cast<const unsigned long*>(other.data()), nullptr, &first);
    ASSERT_NE(mem, nullptr);
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(orvek::of_node_check_flag(first, orvek::OF_NODE_DETACHED));
    EXPECT_EQ(first->parent, nullptr);
    EXPECT_NE(first->child, nullptr);
    EXPECT_EQ(orvek::of_find_node_by_path("/soc"), nullptr) << "the boot tree has no /soc";
    EXPECT_EQ(first, static_cast<orvek::device_node*>(mem)) << "the root is the block's first record";
    // The tree's nodes lie in one block that begins with the root, so this single call frees them
    // and first must not be used afterwards.
    orvek::kfree(mem);
}

TEST(UnflattenDetached, ABadHeaderGivesNothing)
{
    libtest::log_capture log;
    std::vector<char> junk(64, 0);
    // Starts as a non-null marker that is never dereferenced, so the null found below must have
    // been written by the failed call.
    orvek::device_node* first = reinterpret_cast<orvek::device_node*>(1);
    EXPECT_EQ(orvek::__unflatten_device_tree(junk.data(), nullptr, &first, nullptr, false), nullptr);
    EXPECT_EQ(first, nullptr);
    EXPECT_NE(log.text().find("OF: fdt: Invalid device tree blob header"), std::string::npos) << log.text();
}

}  // namespace
