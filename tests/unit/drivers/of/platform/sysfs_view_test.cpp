// The live tree in sysfs: each board tree shown under
// /sys/firmware/devicetree/base, copied to a host directory and rebuilt
// with dtc, equals the blob it was unflattened from.
#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/sysfs.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/test_support.h"
#include "tree_fixture.h"

namespace {

namespace fs = std::filesystem;

// Board trees make a round trip: the sysfs view is listed and copied recursively to a host
// directory, dtc turns that copy and the original blob into sorted source, and the two texts must
// be equal. An unreadable directory lists as empty, so its loss shows up in that comparison. The
// remaining tests look at single property files and change the live tree, checking modes, sizes,
// and how added, replaced or equally named entries appear.
std::string list(const std::string& path)
{
    static char buf[65536];
    ssize_t n = orvek::sysfs_list_dir(path.c_str(), buf, sizeof buf);
    return n < 0 ? "" : std::string(buf, size_t(n));
}

// Copies the sysfs directory to a host directory: subdirectories as
// directories, files with their bytes.
void copy_tree(const std::string& sys, const fs::path& host)
{
    fs::create_directories(host);
    std::istringstream entries(list(sys));
    for (std::string e; std::getline(entries, e);) {
        // The listing marks a subdirectory with a trailing '/', which is cut off before
        // descending.
        if (e.back() == '/') {
            std::string name = e.substr(0, e.size() - 1);
            copy_tree(sys + "/" + name, host / name);
            continue;
        }
        // One buffer serves every level of the recursion: it is filled and written out with no
        // nested call in between. A property must fit in 4096 bytes to be copied whole.
        static char buf[4096];
        ssize_t n = orvek::sysfs_read_file((sys + "/" + e).c_str(), buf, sizeof buf);
        // A fatal failure returns from this level only; the callers go on with their remaining
        // entries.
        ASSERT_GE(n, 0) << sys << "/" << e;
        std::ofstream(host / e, std::ios::binary).write(buf, n);
    }
}

std::string run(const std::string& cmd)
{
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    EXPECT_NE(p, nullptr) << cmd;
    char buf[4096];
    // Reads until the end of the output before pclose, so the command is not cut off while still
    // writing. A null stream skips the loop and gives an empty text.
    for (size_t n; p && (n = fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    if (p) {
        EXPECT_EQ(pclose(p), 0) << cmd;
    }
    return out;
}

// The sorted source form, without the "name" properties unflattening adds.
std::string source_form(const std::string& input_format, const std::string& input)
{
    // Sorting (-s) makes the order of directory entries irrelevant, as the host file system and
    // the blob need not agree on it.
    std::string text = run(std::string(ORVEK_DTC_PATH) + " -q -s -I " + input_format + " -O dts " + input);
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);)
        if (line.find("\tname = \"") == std::string::npos)
            out += line + "\n";
    return out;
}

TEST(DevicetreeSysfs, EachBoardTreeRebuildsFromItsSysfsView)
{
    for (const char* board : {"mpc8544ds", "tl-wdr4900-v1", "br200-wp", "ws-ap3715i", "firebox-t10", "red-15w-rev1"}) {
        SCOPED_TRACE(board);
        ofptest::load_tree(std::string(board) + ".dtb");
        fs::path dir = fs::temp_directory_path() / ("orvek-dt-" + std::to_string(getpid()) + "-" + board);
        // Files left from an earlier run would be taken for properties of this tree.
        fs::remove_all(dir);
        copy_tree("/sys/firmware/devicetree/base", dir);
        EXPECT_EQ(source_form("fs", dir.string()), source_form("dtb", ofptest::fixture(std::string(board) + ".dtb")));
        fs::remove_all(dir);
    }
}

class DevicetreeFiles : public ::testing::Test {
protected:
    void SetUp() override { ofptest::load_tree("platform.dtb"); }
};

TEST_F(DevicetreeFiles, SecurityPropertiesAreOwnerOnlyAndUnsized)
{
    const std::string dir = "/sys/firmware/devicetree/base/bus@ffe00000/serial@4500/";
    // The mask drops the file-type bits and leaves the permissions.
    EXPECT_EQ(orvek::sysfs_path_mode((dir + "security-key").c_str()) & 0777, 0400);
    EXPECT_EQ(orvek::sysfs_path_mode((dir + "reg").c_str()) & 0777, 0444);
    orvek::device_node* np = orvek::of_find_node_by_path("/bus@ffe00000/serial@4500");
    orvek::property* key = orvek::of_find_property(np, "security-key", nullptr);
    ASSERT_NE(key, nullptr);
    // The attribute gives size 0 and so does not reveal the key's length, yet reading the file
    // below returns all 3 bytes.
    EXPECT_EQ(key->attr.size, 0u);
    EXPECT_EQ(orvek::of_find_property(np, "reg", nullptr)->attr.size, 8u);
    char buf[16];
    ASSERT_EQ(orvek::sysfs_read_file((dir + "security-key").c_str(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), std::string("\x01\x02\x03", 3));
    // Reads at or past the end give nothing.
    EXPECT_EQ(key->attr.read(nullptr, &np->kobj, &key->attr, buf, 3, sizeof buf), 0);
    // The offset is 1, so 2 of the 3 bytes remain.
    EXPECT_EQ(key->attr.read(nullptr, &np->kobj, &key->attr, buf, 1, sizeof buf), 2);
}

TEST_F(DevicetreeFiles, PropertyChangesFollowInSysfsOnceTheTreeIsShown)
{
    orvek::device_node* np = orvek::of_find_node_by_path("/top@f0000000");
    const std::string dir = "/sys/firmware/devicetree/base/top@f0000000/";
    static const char v1[] = "one", v2[] = "two!";
    // Static, because the tree links in the property object itself and may still point to it after
    // the test returns. The lengths count the terminating zero: 4 for "one", 5 for "two!".
    static orvek::property added = {.name = "orvek,added", .length = 4, .value = v1, .next = nullptr};
    static orvek::property replaced = {.name = "orvek,added", .length = 5, .value = v2, .next = nullptr};
    ASSERT_EQ(orvek::of_add_property(np, &added), 0);
    char buf[16];
    EXPECT_EQ(orvek::sysfs_read_file((dir + "orvek,added").c_str(), buf, sizeof buf), 4);
    ASSERT_EQ(orvek::of_update_property(np, &replaced), 0);
    EXPECT_EQ(orvek::sysfs_read_file((dir + "orvek,added").c_str(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "two!");
    // After the update the node holds the second object, so that is the one to remove.
    ASSERT_EQ(orvek::of_remove_property(np, &replaced), 0);
    EXPECT_EQ(orvek::sysfs_read_file((dir + "orvek,added").c_str(), buf, sizeof buf), -ENOENT);

    // Before the tree is shown nothing reaches sysfs, and the change succeeds.
    orvek::kset* shown = orvek::devicetree_kset;
    // With no kset the property code acts as it does before the tree is shown. The pointer must be
    // put back, since later sysfs work depends on it.
    orvek::devicetree_kset = nullptr;
    static orvek::property hidden = {.name = "orvek,hidden", .length = 4, .value = v1, .next = nullptr};
    EXPECT_EQ(orvek::of_add_property(np, &hidden), 0);
    orvek::devicetree_kset = shown;
    // Mode 0 means that no such file exists.
    EXPECT_EQ(orvek::sysfs_path_mode((dir + "orvek,hidden").c_str()), 0);
}

TEST_F(DevicetreeFiles, EqualNamesInOneDirectoryAreNumbered)
{
    orvek::device_node* a = orvek::of_find_node_by_path("/bus@ffe00000/ethernet@24000");
    orvek::device_node* b = orvek::of_find_node_by_path("/bus@ffe00000/serial@4500");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const char* names[] = {a->node_name, b->node_name};
    // Both nodes leave sysfs before the renaming, because their directories were made under the
    // old names.
    orvek::__of_detach_node_sysfs(a);
    orvek::__of_detach_node_sysfs(b);
    a->node_name = b->node_name = "twin";
    {
        libtest::log_capture log;
        EXPECT_EQ(orvek::__of_attach_node_sysfs(a), 0);
        EXPECT_EQ(orvek::__of_attach_node_sysfs(b), 0);
        EXPECT_NE(log.text().find("Duplicate name in bus@ffe00000, renamed to \"twin#1\""), std::string::npos)
            << log.text();
    }
    const std::string dir = "/sys/firmware/devicetree/base/bus@ffe00000/";
    char buf[16];
    // The sizes tell the nodes apart: the ethernet node has a 16-byte reg and the serial node one
    // of 8, so the first attached is "twin" and the second "twin#1".
    EXPECT_EQ(orvek::sysfs_read_file((dir + "twin/reg").c_str(), buf, sizeof buf), 16) << "the first keeps the name";
    EXPECT_EQ(orvek::sysfs_read_file((dir + "twin#1/reg").c_str(), buf, sizeof buf), 8);
    orvek::__of_detach_node_sysfs(b);
    orvek::__of_detach_node_sysfs(a);
    // The tree outlives this function, so the original names and directories are restored after
    // the twins are detached.
    a->node_name = names[0];
    b->node_name = names[1];
    EXPECT_EQ(orvek::__of_attach_node_sysfs(a), 0);
    EXPECT_EQ(orvek::__of_attach_node_sysfs(b), 0);
}

}  // namespace
