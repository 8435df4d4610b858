// The /sys tree of kobjects: directories under their parents and ksets,
// attribute files and groups, and their removal with the object.
#include <gtest/gtest.h>

#include <orvek/kobject.h>
#include <orvek/sysfs.h>

#include <string>

namespace sysfs_tree_test {
namespace {

// Shared by all the attributes below: each show prints it, and a write through value_attr changes
// it for later tests too.
int value = 42;

ssize_t value_show(orvek::kobject*, orvek::kobj_attribute*, char* buf) { return orvek::sysfs_emit(buf, "%d\n", value); }

ssize_t value_store(orvek::kobject*, orvek::kobj_attribute*, const char* buf, size_t count)
{
    // The text is bounded by count, not by a terminator. std::stoi throws when no number leads the
    // text, so writes through this attribute have to carry one.
    value = std::stoi(std::string(buf, count));
    return ssize_t(count);
}

orvek::kobj_attribute value_attr = {.attr = {.name = "value", .mode = 0644}, .show = value_show, .store = value_store};
orvek::kobj_attribute other_attr = {.attr = {.name = "other", .mode = 0444}, .show = value_show, .store = nullptr};
// Same name as value_attr but mode 0444 instead of 0644, so the mode tells which of the two owns
// the file.
orvek::kobj_attribute clash_attr = {.attr = {.name = "value", .mode = 0444}, .show = value_show, .store = nullptr};

// Turns a failed read into text such as "error -2", so one string comparison covers contents and
// error codes. The sign is tested before n is used as a length.
std::string read_sys(const char* path)
{
    char buf[64];
    ssize_t n = orvek::sysfs_read_file(path, buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

TEST(Sysfs, ObjectsAreDirectoriesAndAttributesFiles)
{
    value = 42;  // as an earlier run's write left it
    orvek::kobject* top = orvek::kobject_create_and_add("top", nullptr);
    ASSERT_NE(top, nullptr);
    orvek::kobject* child = orvek::kobject_create_and_add("child", top);
    ASSERT_NE(child, nullptr);
    EXPECT_EQ(orvek::kobject_create_and_add("child", top), nullptr) << "names are unique in a directory";
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/top/child"), 0755);

    ASSERT_EQ(orvek::sysfs_create_file(child, &value_attr.attr), 0);
    // The refused attribute must not displace the first one: the write below still succeeds, which
    // clash_attr, having no store, could not serve.
    EXPECT_EQ(orvek::sysfs_create_file(child, &clash_attr.attr), -EEXIST);
    EXPECT_EQ(read_sys("/sys/top/child/value"), "42\n");
    EXPECT_EQ(orvek::sysfs_write_file("/sys/top/child/value", "7", 1), 1);
    EXPECT_EQ(value, 7);
    // -21 is EISDIR, for reading a directory, and -2 is ENOENT. The /sysx path checks that the
    // /sys prefix is matched as a whole path component.
    EXPECT_EQ(read_sys("/sys/top/child"), "error -21");
    EXPECT_EQ(read_sys("/sys/top/child/none"), "error -2");
    EXPECT_EQ(read_sys("/sysx/top"), "error -2");

    orvek::sysfs_remove_file(child, &value_attr.attr);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/top/child/value"), 0);
    // The child goes first because an added object holds a reference to its parent; otherwise the
    // put of top would not be its last.
    orvek::kobject_put(child);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/top/child"), 0) << "the last reference removes the directory";
    orvek::kobject_put(top);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/top"), 0);
}

TEST(Sysfs, GroupsAreMadeWholeOrNotAtAll)
{
    orvek::kobject* obj = orvek::kobject_create_and_add("grouped", nullptr);
    ASSERT_NE(obj, nullptr);
    orvek::attribute* attrs[] = {&value_attr.attr, &other_attr.attr, nullptr};
    const orvek::attribute_group named = {.name = "params", .attrs = attrs, .bin_attrs = nullptr};
    ASSERT_EQ(orvek::sysfs_create_group(obj, &named), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/grouped/params/other"), 0444);
    EXPECT_EQ(orvek::sysfs_write_file("/sys/grouped/params/other", "1", 1), -EACCES);
    // Not part of the group's own list. It joins the existing params directory by name, and
    // removing the group must still take the whole directory away.
    orvek::kobj_attribute extra = {.attr = {.name = "extra", .mode = 0400}, .show = value_show, .store = nullptr};
    EXPECT_EQ(orvek::sysfs_add_file_to_group(obj, &extra.attr, "params"), 0);
    EXPECT_EQ(orvek::sysfs_add_file_to_group(obj, &extra.attr, "nosuch"), -ENOENT);
    orvek::sysfs_remove_group(obj, &named);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/grouped/params"), 0);

    // An unnamed group whose second name is taken leaves nothing behind.
    ASSERT_EQ(orvek::sysfs_create_file(obj, &clash_attr.attr), 0);
    // "other" is created before "value" collides, so there is a file to undo. The 0444 checked
    // afterwards is clash_attr's mode; value_attr would show 0644.
    orvek::attribute* clashing[] = {&other_attr.attr, &value_attr.attr, nullptr};
    const orvek::attribute_group plain = {.name = nullptr, .attrs = clashing, .bin_attrs = nullptr};
    EXPECT_EQ(orvek::sysfs_create_group(obj, &plain), -EEXIST);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/grouped/other"), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/grouped/value"), 0444) << "the file that was there stays";
    orvek::kobject_put(obj);
}

TEST(Sysfs, KsetMembersLiveInTheKsetsDirectory)
{
    orvek::kset* set = orvek::kset_create_and_add("things", nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    orvek::kobject member = {};
    // Must be set before the object is added: with a null parent, the kset's directory becomes the
    // parent, so "item%d" with 1 appears as /sys/things/item1.
    member.kset = set;
    static const orvek::kobj_type plain = {.release = nullptr, .sysfs_ops = &orvek::kobj_sysfs_ops,
                                           .default_groups = nullptr};
    ASSERT_EQ(orvek::kobject_init_and_add(&member, &plain, nullptr, "item%d", 1), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/things/item1"), 0755);
    orvek::kobject* found = orvek::kset_find_obj(set, "item1");
    EXPECT_EQ(found, &member);
    // The lookup returned a reference of its own. If it were kept, the next put would not be the
    // last and item1 could still be found.
    orvek::kobject_put(found);
    EXPECT_EQ(orvek::kset_find_obj(set, "item2"), nullptr);
    orvek::kobject_put(&member);
    EXPECT_EQ(orvek::kset_find_obj(set, "item1"), nullptr);
    // The kset is released through its embedded kobject, after its only member is gone, so the
    // directory disappears with this put.
    orvek::kobject_put(&set->kobj);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/things"), 0);
}

}  // namespace
}  // namespace sysfs_tree_test
