// sysfs attribute groups: visibility, permitted modes, update, rollback of
// arrays, removal, merging, links in groups and owner changes.
#include <gtest/gtest.h>

#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/sysfs.h>

#include "lib/test_support.h"

#include <string>

namespace sysfs_groups_test {
namespace {

using orvek::attribute;
using orvek::attribute_group;
using orvek::kobject;

// Emits two bytes, "v" and a newline, which is the length the read checks on the linked files
// expect.
ssize_t show(kobject*, attribute*, char* buf) { return orvek::sysfs_emit(buf, "v\n"); }
ssize_t store(kobject*, attribute*, const char*, size_t count) { return ssize_t(count); }
const orvek::sysfs_ops ops = {.show = show, .store = store};
// The kobject is a member of test_obj, so the last put has no memory of its own to free.
void no_release(kobject*) {}
const orvek::kobj_type type = {.release = no_release, .sysfs_ops = &ops};

// Ties a directory under /sys to a scope: the constructor adds the embedded kobject and the
// destructor drops that reference. Tests declare it before their local attributes and groups and
// reach its files through mode().
struct test_obj {
    kobject kobj = {};
    // With a null parent the directory lands directly below /sys. The name goes through "%s", so a
    // percent sign in it is not taken as a format. EXPECT records a failure here but does not stop
    // the test.
    explicit test_obj(const char* name) { EXPECT_EQ(orvek::kobject_init_and_add(&kobj, &type, nullptr, "%s", name), 0); }
    ~test_obj() { orvek::kobject_put(&kobj); }
    // Takes a path relative to the object: "named/one" on vis_obj asks for /sys/vis_obj/named/one.
    // The tests read a result of 0 as "no such entry", so one check covers both presence and mode.
    orvek::umode_t mode(const std::string& rel) const
    {
        return orvek::sysfs_path_mode(("/sys/" + std::string(kobj.name) + "/" + rel).c_str());
    }
};

attribute one = {"one", 0644}, two = {"two", 0444}, three = {"three", 0444};
// The position in this list is the index a visibility callback receives: one is 0, two is 1, three
// is 2. The null entry ends the list.
attribute* attrs[] = {&one, &two, &three, nullptr};

// Visibility switched by the tests: the mode returned per index.
orvek::umode_t visible_modes[3] = {0644, 0444, 0444};
// Ignores the attribute and trusts n, so it fits only lists of at most three entries. The table
// outlives each test, so a test that uses it has to set all three modes before creating its group.
orvek::umode_t by_table(kobject*, attribute*, int n) { return visible_modes[n]; }

TEST(SysfsGroups, InvisibleAttributesAreLeftOut)
{
    test_obj obj("vis_obj");
    visible_modes[0] = visible_modes[1] = visible_modes[2] = 0;
    const attribute_group named = {.name = "named", .is_visible = by_table, .attrs = attrs};
    const attribute_group unnamed = {.name = nullptr, .is_visible = by_table, .attrs = attrs};
    ASSERT_EQ(orvek::sysfs_create_group(&obj.kobj, &named), 0);
    ASSERT_EQ(orvek::sysfs_create_group(&obj.kobj, &unnamed), 0);
    char buf[256];
    // Seven bytes: "named/" and a newline. The unnamed group would have put its files right here,
    // so any file of it would make the listing longer.
    EXPECT_EQ(orvek::sysfs_list_dir("/sys/vis_obj", buf, sizeof buf), ssize_t(strlen("named/\n")))
        << "the empty named directory, nothing else";
    EXPECT_EQ(orvek::sysfs_list_dir("/sys/vis_obj/named", buf, sizeof buf), 0);

    // An update asks again: files appear, change mode and disappear.
    visible_modes[0] = 0444;
    // Index 1 keeps the 0 from above, so "two" must stay absent. "three" declares 0444 itself, so
    // seeing 0644 shows that the callback's answer replaces the declared mode.
    visible_modes[2] = 0644;
    ASSERT_EQ(orvek::sysfs_update_group(&obj.kobj, &named), 0);
    EXPECT_EQ(obj.mode("named/one"), 0444);
    EXPECT_EQ(obj.mode("named/two"), 0);
    EXPECT_EQ(obj.mode("named/three"), 0644);
    visible_modes[0] = 0;
    // Index 2 is left alone, so this update removes "one" and adds "two" in the same call.
    visible_modes[1] = 0644;
    ASSERT_EQ(orvek::sysfs_update_group(&obj.kobj, &named), 0);
    EXPECT_EQ(obj.mode("named/one"), 0);
    EXPECT_EQ(obj.mode("named/two"), 0644);
    orvek::sysfs_remove_group(&obj.kobj, &named);
    EXPECT_EQ(obj.mode("named"), 0);
}

TEST(SysfsGroups, ModesOutsideThePermittedSetAreCleared)
{
    test_obj obj("mode_obj");
    // The permitted bits are 0664. 0755 keeps 0644 and 04666 keeps 0664, each with a warning.
    // SYSFS_PREALLOC is a flag carried in the mode word: it causes no warning and does not show up
    // in the reported mode.
    attribute exec = {"exec", 0755}, ok = {"ok", 0664 | orvek::SYSFS_PREALLOC}, setid = {"setid", 04666};
    attribute* list[] = {&exec, &ok, &setid, nullptr};
    const attribute_group grp = {.name = nullptr, .attrs = list};
    // Has to exist before the group is created, since the warnings are written during that call.
    libtest::log_capture log;
    ASSERT_EQ(orvek::sysfs_create_group(&obj.kobj, &grp), 0);
    EXPECT_NE(log.text().find("Attribute exec: Invalid permissions 0755"), std::string::npos) << log.text();
    EXPECT_NE(log.text().find("Attribute setid: Invalid permissions 04666"), std::string::npos);
    EXPECT_EQ(log.text().find("Attribute ok:"), std::string::npos);
    EXPECT_EQ(obj.mode("exec"), 0644);
    EXPECT_EQ(obj.mode("ok"), 0664);
    EXPECT_EQ(obj.mode("setid"), 0664);
}

TEST(SysfsGroups, ArgumentsAndUnknownGroups)
{
    test_obj obj("args_obj");
    const attribute_group named = {.name = "never", .attrs = attrs};
    // Has neither attrs nor bin_attrs, so creation succeeds without even making the directory.
    const attribute_group empty = {.name = "empty"};
    libtest::log_capture log;
    EXPECT_EQ(orvek::sysfs_update_group(&obj.kobj, &named), -EINVAL);
    EXPECT_NE(log.text().find("Can't update unknown attr grp name: args_obj/never"), std::string::npos);
    EXPECT_EQ(orvek::sysfs_create_group(&obj.kobj, &empty), 0);
    EXPECT_EQ(obj.mode("empty"), 0) << "a group without attributes makes nothing";

    log.clear();
    orvek::sysfs_remove_group(&obj.kobj, &named);
    const std::string warning = "sysfs group 'never' not found for kobject 'args_obj'";
    size_t at = log.text().find(warning);
    ASSERT_NE(at, std::string::npos) << log.text();
    // Searching again from one past the first hit proves that the warning was printed exactly
    // once.
    EXPECT_EQ(log.text().find(warning, at + 1), std::string::npos);

    // Never added to the hierarchy, so it has a name but no directory. Update and create both
    // answer -EINVAL, but only create also writes to the log.
    kobject outside = {};
    outside.name = "outside";
    log.clear();
    EXPECT_EQ(orvek::sysfs_update_group(&outside, &named), -EINVAL);
    EXPECT_EQ(log.text(), "") << "an update without a directory does not warn";
    EXPECT_EQ(orvek::sysfs_create_group(&outside, &named), -EINVAL);
    EXPECT_NE(log.text(), "");
}

TEST(SysfsGroups, AFailingGroupUndoesTheArray)
{
    test_obj obj("arr_obj");
    // "clash" is a plain file that occupies the name the third group wants for its directory.
    attribute a = {"a", 0444}, b = {"b", 0444}, clash = {"taken", 0444};
    attribute* la[] = {&a, nullptr};
    attribute* lb[] = {&b, nullptr};
    const attribute_group first = {.name = nullptr, .attrs = la};
    const attribute_group second = {.name = "second", .attrs = lb};
    const attribute_group third = {.name = "taken", .attrs = la};
    ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, &clash), 0);
    // The order matters: the first group adds a file to the object's own directory and the second
    // makes a subdirectory, so when the third fails there is one of each kind to undo.
    const attribute_group* groups[] = {&first, &second, &third, nullptr};
    EXPECT_EQ(orvek::sysfs_create_groups(&obj.kobj, groups), -EEXIST);
    EXPECT_EQ(obj.mode("a"), 0);
    EXPECT_EQ(obj.mode("second"), 0);
    EXPECT_EQ(obj.mode("taken"), 0444) << "the file the third group collided with stays";
    EXPECT_EQ(orvek::sysfs_create_groups(&obj.kobj, nullptr), 0);
    // Creating the same two groups again would meet -EEXIST if the rollback had left anything
    // behind.
    const attribute_group* good[] = {&first, &second, nullptr};
    ASSERT_EQ(orvek::sysfs_create_groups(&obj.kobj, good), 0);
    EXPECT_EQ(obj.mode("second/b"), 0444);
    orvek::sysfs_remove_groups(&obj.kobj, good);
    EXPECT_EQ(obj.mode("a"), 0);
    EXPECT_EQ(obj.mode("second"), 0);
}

TEST(SysfsGroups, BinaryAttributesFollowTheirOwnVisibility)
{
    test_obj obj("bin_grp_obj");
    orvek::bin_attribute blob = {.attr = {"blob", 0444}, .size = 8};
    orvek::bin_attribute hidden = {.attr = {"hidden", 0444}, .size = 8};
    orvek::bin_attribute* bins[] = {&blob, &hidden, nullptr};
    // Chooses by name, not by index. The 0400 differs from the declared 0444, so the mode seen on
    // "blob" can only come from this callback.
    auto bin_visible = [](kobject*, orvek::bin_attribute* attr, int) -> orvek::umode_t {
        return std::string(attr->attr.name) == "hidden" ? 0 : 0400;
    };
    const attribute_group grp = {.name = "bins", .is_bin_visible = bin_visible, .attrs = attrs, .bin_attrs = bins};
    // by_table is not set in this group. Were it consulted, "one" would get 0444 from here; the
    // 0644 expected below is the attribute's own mode.
    visible_modes[0] = visible_modes[1] = visible_modes[2] = 0444;
    ASSERT_EQ(orvek::sysfs_create_group(&obj.kobj, &grp), 0);
    EXPECT_EQ(obj.mode("bins/blob"), 0400);
    EXPECT_EQ(obj.mode("bins/hidden"), 0);
    EXPECT_EQ(obj.mode("bins/one"), 0644) << "no is_visible: the attribute's own mode";
}

TEST(SysfsGroups, MergeLinksAndCompatLinks)
{
    test_obj obj("merge_obj");
    test_obj target("merge_target");
    const attribute_group base = {.name = "base", .attrs = attrs};
    attribute extra = {"extra", 0444}, one_again = {"one", 0444};
    attribute* extras[] = {&extra, nullptr};
    // "extra" comes first so that it is already made when "one" collides with the file from the
    // base group; in the other order there would be nothing to take back.
    attribute* clashing[] = {&extra, &one_again, nullptr};
    const attribute_group merged = {.name = "base", .attrs = extras};
    const attribute_group merged_clash = {.name = "base", .attrs = clashing};
    const attribute_group missing = {.name = "missing", .attrs = extras};
    // Must run before the base group is created: merging adds to an existing directory and does
    // not make one.
    EXPECT_EQ(orvek::sysfs_merge_group(&obj.kobj, &merged), -ENOENT);
    ASSERT_EQ(orvek::sysfs_create_group(&obj.kobj, &base), 0);
    EXPECT_EQ(orvek::sysfs_merge_group(&obj.kobj, &merged_clash), -EEXIST);
    EXPECT_EQ(obj.mode("base/extra"), 0) << "a failed merge takes back what it made";
    ASSERT_EQ(orvek::sysfs_merge_group(&obj.kobj, &merged), 0);
    EXPECT_EQ(obj.mode("base/extra"), 0444);
    orvek::sysfs_unmerge_group(&obj.kobj, &merged);
    EXPECT_EQ(obj.mode("base/extra"), 0);
    // Unmerging from a directory that does not exist has to be tolerated; no result is checked.
    orvek::sysfs_unmerge_group(&obj.kobj, &missing);

    EXPECT_EQ(orvek::sysfs_add_link_to_group(&obj.kobj, "missing", &target.kobj, "t"), -ENOENT);
    ASSERT_EQ(orvek::sysfs_add_link_to_group(&obj.kobj, "base", &target.kobj, "t"), 0);
    // 0755 is the mode of an object's directory, here that of the link's target.
    EXPECT_EQ(obj.mode("base/t"), 0755);
    orvek::sysfs_remove_link_from_group(&obj.kobj, "base", "t");
    EXPECT_EQ(obj.mode("base/t"), 0);

    attribute entry = {"entry", 0444};
    ASSERT_EQ(orvek::sysfs_create_file(&target.kobj, &entry), 0);
    // The entry is looked up in the target's directory first, so an unknown name fails before any
    // link is made.
    EXPECT_EQ(orvek::compat_only_sysfs_link_entry_to_kobj(&obj.kobj, &target.kobj, "nothing", nullptr), -ENOENT);
    // A null link name reuses the entry's own name, giving merge_obj/entry; the next call makes a
    // second link to the same file as merge_obj/alias.
    ASSERT_EQ(orvek::compat_only_sysfs_link_entry_to_kobj(&obj.kobj, &target.kobj, "entry", nullptr), 0);
    ASSERT_EQ(orvek::compat_only_sysfs_link_entry_to_kobj(&obj.kobj, &target.kobj, "entry", "alias"), 0);
    char buf[64];
    EXPECT_EQ(orvek::sysfs_read_file("/sys/merge_obj/entry", buf, sizeof buf), 2);
    EXPECT_EQ(orvek::sysfs_read_file("/sys/merge_obj/alias", buf, sizeof buf), 2);
    libtest::log_capture log;
    EXPECT_EQ(orvek::compat_only_sysfs_link_entry_to_kobj(&obj.kobj, &target.kobj, "entry", "alias"), -EEXIST);
    EXPECT_NE(log.text().find("cannot create duplicate filename '/merge_obj/alias'"), std::string::npos);
    kobject no_dir = {};
    EXPECT_EQ(orvek::compat_only_sysfs_link_entry_to_kobj(&obj.kobj, &no_dir, "entry", nullptr), -ENOENT);
}

TEST(SysfsGroups, OwnerChangeStopsAtAnInvisibleAttribute)
{
    test_obj obj("own_obj");
    visible_modes[0] = 0444;
    // Hides the middle attribute, leaving one visible file before the gap and one after it.
    visible_modes[1] = 0;
    visible_modes[2] = 0444;
    const attribute_group grp = {.name = "g", .is_visible = by_table, .attrs = attrs};
    ASSERT_EQ(orvek::sysfs_create_group(&obj.kobj, &grp), 0);
    // The directory and "one" are changed before the missing file for "two" ends the walk with
    // -ENOENT. What was already changed is not put back, and "three" is never reached.
    EXPECT_EQ(orvek::sysfs_group_change_owner(&obj.kobj, &grp, 7, 8), -ENOENT);
    auto owner = [](const char* path) {
        // Starting at 99 keeps an owner that was never filled in apart from a real 0:0.
        orvek::kuid_t uid = 99;
        orvek::kgid_t gid = 99;
        EXPECT_EQ(orvek::sysfs_path_owner(path, &uid, &gid), 0) << path;
        return std::to_string(uid) + ":" + std::to_string(gid);
    };
    EXPECT_EQ(owner("/sys/own_obj/g"), "7:8");
    EXPECT_EQ(owner("/sys/own_obj/g/one"), "7:8");
    EXPECT_EQ(owner("/sys/own_obj/g/three"), "0:0") << "after the invisible attribute nothing changes";

    const attribute_group* groups[] = {&grp, nullptr};
    // The error of a single group passes through the array call.
    EXPECT_EQ(orvek::sysfs_groups_change_owner(&obj.kobj, groups, 1, 1), -ENOENT);
    EXPECT_EQ(orvek::sysfs_groups_change_owner(&obj.kobj, nullptr, 1, 1), 0);
    kobject outside = {};
    EXPECT_EQ(orvek::sysfs_group_change_owner(&outside, &grp, 1, 1), -EINVAL);
    // A null array is fine for an object with a directory, as above, but a missing directory is
    // refused even when there are no groups to change.
    EXPECT_EQ(orvek::sysfs_groups_change_owner(&outside, nullptr, 1, 1), -EINVAL);
}

}  // namespace
}  // namespace sysfs_groups_test
