// sysfs attribute files over kernfs: the operations chosen for an attribute,
// the show and store paths with their limits, binary files, the formatting
// helpers, duplicate names, links and owners.
#include <gtest/gtest.h>

#include <orvek/kernfs.h>
#include <orvek/kobject.h>
#include <orvek/page_alloc.h>
#include <orvek/sysfs.h>

#include "lib/test_support.h"

#include <cstring>
#include <string>

namespace {

using orvek::attribute;
using orvek::kobject;

// ---- A kobject type whose show and store are switched per test ---------------------

struct calls {
    // The callbacks have no parameter for test data, so they report through this one global
    // record. Constructing a test_obj clears it.
    int shows = 0;
    int stores = 0;
    // Holds the bytes of the latest store only; each call replaces them.
    std::string stored;
    ssize_t show_result = -1;  // -1: print "text\n"
} record;

// With show_result set, fills that many bytes and adds no terminator, so 4096 occupies the whole
// page. Otherwise it prints the fixed five-byte text.
ssize_t test_show(kobject*, attribute*, char* buf)
{
    ++record.shows;
    if (record.show_result >= 0) {
        memset(buf, 'x', size_t(record.show_result));
        return record.show_result;
    }
    return orvek::sysfs_emit(buf, "text\n");
}

// Claims the whole count as consumed, so a write through sysfs returns its full length.
ssize_t test_store(kobject*, attribute*, const char* buf, size_t count)
{
    ++record.stores;
    record.stored.assign(buf, count);
    return ssize_t(count);
}

const orvek::sysfs_ops ops_rw = {.show = test_show, .store = test_store};
const orvek::sysfs_ops ops_ro = {.show = test_show, .store = nullptr};
const orvek::sysfs_ops ops_wo = {.show = nullptr, .store = test_store};
// A table with both entries null still allows a file to be created, one without any operation.
// That differs from type_no_ops, where the table itself is missing.
const orvek::sysfs_ops ops_none = {.show = nullptr, .store = nullptr};

// The kobject is a member of test_obj, so there is no memory to free when its last reference goes.
void no_release(kobject*) {}

const orvek::kobj_type type_rw = {.release = no_release, .sysfs_ops = &ops_rw};
const orvek::kobj_type type_ro = {.release = no_release, .sysfs_ops = &ops_ro};
const orvek::kobj_type type_wo = {.release = no_release, .sysfs_ops = &ops_wo};
const orvek::kobj_type type_none = {.release = no_release, .sysfs_ops = &ops_none};
const orvek::kobj_type type_no_ops = {.release = no_release, .sysfs_ops = nullptr};

// A kobject in sysfs for one test, removed at its end.
struct test_obj {
    kobject kobj = {};
    // Clears the global record, so a test with several objects must construct them all before it
    // counts calls. A null parent puts the directory directly under /sys. The name is passed
    // through "%s" so that it is never read as a format. The check is an EXPECT because a fatal
    // assertion cannot return from a constructor.
    test_obj(const char* name, const orvek::kobj_type* type = &type_rw, kobject* parent = nullptr)
    {
        record = calls();
        EXPECT_EQ(orvek::kobject_init_and_add(&kobj, type, parent, "%s", name), 0);
    }
    // Drops the initial reference, which takes the directory out of sysfs. Objects in one test go
    // in reverse order of declaration, so a child declared after its parent is removed first.
    ~test_obj() { orvek::kobject_put(&kobj); }
};

attribute attr_plain = {"plain", 0644};
// SYSFS_PREALLOC travels in the mode next to the permission bits. It selects another set of file
// operations and must not show up in the node's mode.
attribute attr_pre = {"pre", 0644 | orvek::SYSFS_PREALLOC};

// The result is borrowed. It is usable only while the file exists, so fetch it again after
// anything that removes the file.
orvek::kernfs_node* node_of(kobject* kobj, const char* name)
{
    orvek::kernfs_node* kn = orvek::kernfs_find_and_get_ns(kobj->dir_node, name, nullptr);
    orvek::kernfs_put(kn);  // the directory keeps it
    return kn;
}

// The buffer is two pages long, so a read that returned more than one page would be noticed. A
// failure becomes text such as "error -13", which lets callers compare one string for both
// outcomes.
std::string read_sys(const std::string& path)
{
    char buf[8192];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

TEST(SysfsFiles, OperationsFollowTheTypeNotTheAttribute)
{
    struct {
        const orvek::kobj_type* type;
        attribute* attr;
        // A plain attribute is shown through seq_show and a preallocated one through read, so the
        // two are never both set. Each follows the type's show callback, while write follows its
        // store callback.
        bool seq_show, read, write, prealloc;
    } cases[] = {
        {&type_rw, &attr_plain, true, false, true, false},   {&type_ro, &attr_plain, true, false, false, false},
        {&type_wo, &attr_plain, false, false, true, false},  {&type_rw, &attr_pre, false, true, true, true},
        {&type_ro, &attr_pre, false, true, false, true},     {&type_wo, &attr_pre, false, false, true, true},
        {&type_none, &attr_plain, false, false, false, false},
    };
    int i = 0;
    for (const auto& c : cases) {
        // Numbered names keep the directories apart. The index has moved on by the time it is
        // printed, so messages count the cases from 1.
        test_obj obj(("ops" + std::to_string(i++)).c_str(), c.type);
        ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, c.attr), 0);
        orvek::kernfs_node* kn = node_of(&obj.kobj, c.attr->name);
        ASSERT_NE(kn, nullptr);
        const orvek::kernfs_ops* ops = kn->attr.ops;
        EXPECT_EQ(ops->seq_show != nullptr, c.seq_show) << i;
        EXPECT_EQ(ops->read != nullptr, c.read) << i;
        EXPECT_EQ(ops->write != nullptr, c.write) << i;
        EXPECT_EQ(ops->prealloc, c.prealloc) << i;
        // 0100000 marks a regular file. For attr_pre this also checks that SYSFS_PREALLOC was
        // masked out.
        EXPECT_EQ(kn->mode, 0100000 | 0644) << "only the permission bits reach the node";
        EXPECT_EQ(kn->attr.size, 4096) << "a text attribute's size is a page";
    }
}

TEST(SysfsFiles, ATypeWithoutOperationsGetsNoFiles)
{
    libtest::log_capture log;
    test_obj obj("no_ops", &type_no_ops);
    EXPECT_EQ(orvek::sysfs_create_file(&obj.kobj, &attr_plain), -EINVAL);
    EXPECT_NE(log.text().find("missing sysfs attribute operations for kobject: no_ops"), std::string::npos);
    // The refusal must leave no half-made node in the directory.
    EXPECT_EQ(node_of(&obj.kobj, "plain"), nullptr);
}

TEST(SysfsFiles, DuplicateNamesWarnWithTheFullPath)
{
    test_obj parent("dup_parent");
    test_obj child("dup_child", &type_rw, &parent.kobj);
    ASSERT_EQ(orvek::sysfs_create_file(&child.kobj, &attr_plain), 0);
    libtest::log_capture log;
    // A separate attribute with a different mode: the name alone makes it a duplicate.
    attribute other = {"plain", 0444};
    EXPECT_EQ(orvek::sysfs_create_file(&child.kobj, &other), -EEXIST);
    const std::string line = "sysfs: cannot create duplicate filename '/dup_parent/dup_child/plain'";
    size_t at = log.text().find(line);
    ASSERT_NE(at, std::string::npos) << log.text();
    // Searching again from just behind the first hit proves that the warning was not repeated.
    EXPECT_EQ(log.text().find(line, at + 1), std::string::npos) << "one line";
    EXPECT_EQ(node_of(&child.kobj, "plain")->priv, &attr_plain) << "the first file stays";
}

TEST(SysfsFiles, ShowAndStore)
{
    test_obj obj("rw_obj");
    ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, &attr_plain), 0);
    ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, &attr_pre), 0);
    EXPECT_EQ(read_sys("/sys/rw_obj/plain"), "text\n");
    EXPECT_EQ(read_sys("/sys/rw_obj/pre"), "text\n");
    // One show for each of the two reads, whichever path they took.
    EXPECT_EQ(record.shows, 2);
    EXPECT_EQ(orvek::sysfs_write_file("/sys/rw_obj/plain", "abc", 3), 3);
    EXPECT_EQ(record.stored, "abc");
    EXPECT_EQ(orvek::sysfs_write_file("/sys/rw_obj/pre", "de", 2), 2);
    EXPECT_EQ(record.stored, "de");
    EXPECT_EQ(orvek::sysfs_write_file("/sys/rw_obj/plain", "", 0), 0);
    // Still 2, from "abc" and "de". The empty write reports success with 0 bytes.
    EXPECT_EQ(record.stores, 2) << "a zero-length write never reaches store";
}

TEST(SysfsFiles, AShowThatFillsThePageIsCut)
{
    test_obj obj("full_obj");
    ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, &attr_plain), 0);
    ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, &attr_pre), 0);
    for (const char* path : {"/sys/full_obj/plain", "/sys/full_obj/pre"}) {
        // One byte more than a show may return, since the last byte of the page is kept for the
        // terminator. The reader therefore gets 4095 characters.
        record.show_result = 4096;
        // Declared inside the loop, so each path starts with an empty log and has to produce both
        // messages itself.
        libtest::log_capture log;
        EXPECT_EQ(read_sys(path), std::string(4095, 'x')) << path;
        EXPECT_EQ(read_sys(path).size(), 4095u);
        const std::string msg = "fill_read_buffer: ";
        size_t first = log.text().find(msg);
        ASSERT_NE(first, std::string::npos) << path;
        EXPECT_NE(log.text().find(msg, first + 1), std::string::npos) << "printed on every read";
    }
}

TEST(SysfsFiles, PreallocatedReadsFromAPosition)
{
    // The read operation is called directly with a hand-made open file, because read_sys has no
    // way to pass a position.
    test_obj obj("pos_obj");
    ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, &attr_pre), 0);
    orvek::kernfs_node* kn = node_of(&obj.kobj, "pre");
    auto* page = reinterpret_cast<char*>(orvek::get_zeroed_page(orvek::GFP_KERNEL));
    orvek::kernfs_open_file of = {};
    of.kn = kn;
    // The same page is both the preallocated buffer and the destination, so a read from a position
    // has to move its result to the front of the page.
    of.prealloc_buffer = page;
    struct {
        orvek::loff_t pos;
        size_t count;
        std::string text;
    } cases[] = {{0, 100, "text\n"}, {2, 100, "xt\n"}, {2, 1, "x"}, {5, 100, ""}, {9, 100, ""}};
    // The text has 5 bytes: position 2 leaves "xt\n", a count of 1 cuts that to "x", and positions
    // 5 and 9 are at or past the end and give 0. The third case also shows that show runs again on
    // each read, because the second one left a newline at offset 2.
    for (const auto& c : cases) {
        ssize_t n = kn->attr.ops->read(&of, page, c.count, c.pos);
        ASSERT_GE(n, 0);
        EXPECT_EQ(std::string(page, size_t(n)), c.text) << c.pos;
    }
    orvek::free_page(reinterpret_cast<unsigned long>(page));
}

// ---- Binary files --------------------------------------------------------------------

struct bin_calls {
    // A position of -1 with a count of 0 means that the callback was not called.
    orvek::loff_t pos = -1;
    size_t count = 0;
} bin_record;

// Records the position and count it was given and fills exactly that much, so the count seen here
// is the one already limited by the file size.
ssize_t bin_read(orvek::file*, kobject*, orvek::bin_attribute*, char* buf, orvek::loff_t pos, size_t count)
{
    bin_record = {pos, count};
    memset(buf, 'b', count);
    return ssize_t(count);
}

// Never looks at the data; the test only cares about the range that was passed on.
ssize_t bin_write(orvek::file*, kobject*, orvek::bin_attribute*, char*, orvek::loff_t pos, size_t count)
{
    bin_record = {pos, count};
    return ssize_t(count);
}

TEST(SysfsFiles, BinaryFilesAreLimitedByTheirSize)
{
    test_obj obj("bin_obj");
    // Three kinds of file: one limited to 100 bytes, one whose size of 0 means no limit, and one
    // with a size but no callbacks.
    orvek::bin_attribute sized = {.attr = {"sized", 0644}, .size = 100, .read = bin_read, .write = bin_write};
    orvek::bin_attribute open_ended = {.attr = {"open", 0644}, .size = 0, .read = bin_read, .write = bin_write};
    orvek::bin_attribute no_ops = {.attr = {"none", 0644}, .size = 10};
    ASSERT_EQ(orvek::sysfs_create_bin_file(&obj.kobj, &sized), 0);
    ASSERT_EQ(orvek::sysfs_create_bin_file(&obj.kobj, &open_ended), 0);
    ASSERT_EQ(orvek::sysfs_create_bin_file(&obj.kobj, &no_ops), 0);
    orvek::kernfs_node* kn = node_of(&obj.kobj, "sized");
    EXPECT_EQ(kn->attr.size, 100);
    char buf[4096];
    orvek::kernfs_open_file of = {};
    of.kn = kn;
    const orvek::kernfs_ops* ops = kn->attr.ops;
    struct {
        bool write;
        orvek::loff_t pos;
        size_t count;
        ssize_t result;
        size_t seen;  // the count the owner is called with, 0: not called
    } cases[] = {
        {false, 80, 50, 20, 20}, {false, 100, 10, 0, 0},      {false, 0, 0, 0, 0},
        {true, 100, 1, -EFBIG, 0}, {true, 90, 50, 10, 10},    {true, 99, 0, 0, 0},
    };
    // Reading 50 bytes at 80 is cut to 100 - 80 = 20, and writing 50 at 90 to 10. At the end of
    // the file the directions differ: a read at 100 returns 0, while a write there fails with
    // -EFBIG. An empty request returns 0 without reaching the callback.
    for (const auto& c : cases) {
        // Reset for each case, or a callback that was not called would show the count of the case
        // before.
        bin_record = {};
        ssize_t r = c.write ? ops->write(&of, buf, c.count, c.pos) : ops->read(&of, buf, c.count, c.pos);
        EXPECT_EQ(r, c.result) << c.write << " at " << c.pos;
        EXPECT_EQ(bin_record.count, c.seen) << c.write << " at " << c.pos;
    }

    of.kn = node_of(&obj.kobj, "open");
    EXPECT_EQ(of.kn->attr.ops->read(&of, buf, 4096, 1 << 20), 4096) << "size 0: no limit";
    EXPECT_EQ(bin_record.count, 4096u);
    EXPECT_EQ(bin_record.pos, 1 << 20);

    kn = node_of(&obj.kobj, "none");
    EXPECT_EQ(kn->attr.ops->read, nullptr) << "no operation, no read";
    EXPECT_EQ(kn->attr.ops->write, nullptr);
    // The mode 0644 would allow reading, but opening is refused when there is no operation behind
    // it.
    EXPECT_EQ(read_sys("/sys/bin_obj/none"), "error " + std::to_string(-EACCES));
    // The read asks for far more than 100 bytes and ends at the declared size.
    EXPECT_EQ(read_sys("/sys/bin_obj/sized"), std::string(100, 'b'));
}

// ---- sysfs_emit -------------------------------------------------------------------------

TEST(SysfsFiles, EmitOnlyIntoAPage)
{
    // sysfs_emit accepts only the start of a page, so the buffer has to come from the page
    // allocator and not from the stack.
    auto* page = reinterpret_cast<char*>(orvek::get_zeroed_page(orvek::GFP_KERNEL));
    ASSERT_NE(page, nullptr);
    libtest::log_capture log;
    EXPECT_EQ(orvek::sysfs_emit(page, "%d\n", 42), 3);
    EXPECT_STREQ(page, "42\n");
    // The result counts only the bytes added by this call, 4 here, and not the 7 now in the page.
    EXPECT_EQ(orvek::sysfs_emit_at(page, 3, "%s", "more"), 4);
    EXPECT_STREQ(page, "42\nmore");
    EXPECT_EQ(log.text().find("invalid"), std::string::npos);

    // An address inside the page is refused: nothing is written, the result is 0 and a warning is
    // logged.
    EXPECT_EQ(orvek::sysfs_emit(page + 16, "%d", 1), 0);
    EXPECT_NE(log.text().find("invalid sysfs_emit: buf:"), std::string::npos);
    EXPECT_EQ(orvek::sysfs_emit(nullptr, "%d", 1), 0);

    std::string long_text(100, 'y');
    // A marker in the last byte. The write at 4095 has room for no character, so it returns 0 and
    // replaces the marker with the terminator.
    page[4095] = 'z';
    EXPECT_EQ(orvek::sysfs_emit_at(page, 4095, "%s", long_text.c_str()), 0);
    EXPECT_EQ(page[4095], 0) << "room only for the terminator";
    log.clear();
    // Valid offsets run from 0 to 4095, so these are the nearest bad values on either side.
    for (int at : {4096, -1}) {
        EXPECT_EQ(orvek::sysfs_emit_at(page, at, "%s", "x"), 0) << at;
        EXPECT_NE(log.text().find("invalid sysfs_emit_at: buf:"), std::string::npos) << at;
        // Emptied after each offset so that both have to log their own warning.
        log.clear();
    }
    std::string big(5000, 'q');
    EXPECT_EQ(orvek::sysfs_emit(page, "%s", big.c_str()), 4095) << "at most a page less its terminator";
    orvek::free_page(reinterpret_cast<unsigned long>(page));
}

// ---- Self-removal, mode and owner --------------------------------------------------

attribute attr_self = {"remove_me", 0200};
// Carries the result of the removal out of the store callback, where the test can check it.
bool self_result;

// Runs while its own file is in use. An ordinary removal waits for running operations to end and
// would wait for this very call; the self variant gives up that protection first.
ssize_t self_store(kobject* kobj, attribute* attr, const char*, size_t count)
{
    self_result = orvek::sysfs_remove_file_self(kobj, attr);
    return ssize_t(count);
}
const orvek::sysfs_ops ops_self = {.show = nullptr, .store = self_store};
const orvek::kobj_type type_self = {.release = no_release, .sysfs_ops = &ops_self};

TEST(SysfsFiles, AStoreMayRemoveItsOwnFile)
{
    test_obj obj("self_obj", &type_self);
    ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, &attr_self), 0);
    // The write still reports its one byte, although the file was gone before the store returned.
    EXPECT_EQ(orvek::sysfs_write_file("/sys/self_obj/remove_me", "1", 1), 1);
    EXPECT_TRUE(self_result);
    // A mode of 0 means that the path does not exist.
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/self_obj/remove_me"), 0);
}

TEST(SysfsFiles, ModeAndOwnerChanges)
{
    test_obj obj("chmod_obj");
    ASSERT_EQ(orvek::sysfs_create_file(&obj.kobj, &attr_plain), 0);
    EXPECT_EQ(orvek::sysfs_chmod_file(&obj.kobj, &attr_plain, 0400), 0);
    // Only the permission bits are replaced: 0644 becomes 0400 and 0100000 remains.
    EXPECT_EQ(node_of(&obj.kobj, "plain")->mode, 0100000 | 0400) << "the file type stays";
    attribute missing = {"missing", 0644};
    EXPECT_EQ(orvek::sysfs_chmod_file(&obj.kobj, &missing, 0400), -ENOENT);

    EXPECT_EQ(orvek::sysfs_file_change_owner(&obj.kobj, "plain", 1000, 1001), 0);
    orvek::kuid_t uid = 0;
    orvek::kgid_t gid = 0;
    ASSERT_EQ(orvek::sysfs_path_owner("/sys/chmod_obj/plain", &uid, &gid), 0);
    EXPECT_EQ(uid, 1000u);
    EXPECT_EQ(gid, 1001u);
    // An unknown name gives -ENOENT. A null name, or a kobject that has no directory in sysfs,
    // gives -EINVAL.
    EXPECT_EQ(orvek::sysfs_file_change_owner(&obj.kobj, "missing", 1, 1), -ENOENT);
    EXPECT_EQ(orvek::sysfs_file_change_owner(&obj.kobj, nullptr, 1, 1), -EINVAL);
    kobject outside = {};
    EXPECT_EQ(orvek::sysfs_file_change_owner(&outside, "plain", 1, 1), -EINVAL);
}

TEST(SysfsFiles, CreateFilesIsAllOrNothing)
{
    test_obj obj("files_obj");
    // The third entry collides with the first, so the call fails after two files have already been
    // made.
    attribute a = {"a", 0444}, b = {"b", 0444}, a_again = {"a", 0444};
    const attribute* list[] = {&a, &b, &a_again, nullptr};
    EXPECT_EQ(orvek::sysfs_create_files(&obj.kobj, list), -EEXIST);
    // Both earlier files must be gone again, including the one whose name caused the collision.
    EXPECT_EQ(node_of(&obj.kobj, "a"), nullptr);
    EXPECT_EQ(node_of(&obj.kobj, "b"), nullptr);
    // Lists end with a null pointer. Creating from a clean list now works, which also shows that
    // the failed call left nothing behind.
    const attribute* good[] = {&a, &b, nullptr};
    EXPECT_EQ(orvek::sysfs_create_files(&obj.kobj, good), 0);
    orvek::sysfs_remove_files(&obj.kobj, good);
    EXPECT_EQ(node_of(&obj.kobj, "a"), nullptr);
}

// ---- Links ------------------------------------------------------------------------------

TEST(SysfsFiles, Links)
{
    test_obj from("link_from");
    test_obj to("link_to");
    test_obj other("link_other");
    // Zeroed and never added, so it has no directory and can stand for a bad source as well as a
    // bad target.
    kobject no_dir = {};
    EXPECT_EQ(orvek::sysfs_create_link(&from.kobj, &no_dir, "x"), -ENOENT) << "target without a directory";
    EXPECT_EQ(orvek::sysfs_create_link(&no_dir, &to.kobj, "x"), -EFAULT) << "source without a directory";
    ASSERT_EQ(orvek::sysfs_create_link(&from.kobj, &to.kobj, "peer"), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/link_from/peer"), 0755) << "followed to the directory";

    libtest::log_capture log;
    // The silent variant goes first, while the log is still empty. After the ordinary call a
    // warning would be there in any case.
    EXPECT_EQ(orvek::sysfs_create_link_nowarn(&from.kobj, &to.kobj, "peer"), -EEXIST);
    EXPECT_EQ(log.text().find("duplicate"), std::string::npos);
    EXPECT_EQ(orvek::sysfs_create_link(&from.kobj, &to.kobj, "peer"), -EEXIST);
    EXPECT_NE(log.text().find("cannot create duplicate filename '/link_from/peer'"), std::string::npos);

    // The caller has to name the object that the link really points to. Otherwise the rename is
    // refused and the link keeps its name.
    EXPECT_EQ(orvek::sysfs_rename_link(&from.kobj, &other.kobj, "peer", "renamed"), -EINVAL) << "wrong target";
    EXPECT_EQ(orvek::sysfs_rename_link(&from.kobj, &to.kobj, "nothing", "renamed"), -ENOENT);
    EXPECT_EQ(orvek::sysfs_rename_link(&no_dir, &to.kobj, "peer", "renamed"), -EFAULT) << "source without a directory";
    EXPECT_EQ(orvek::sysfs_rename_link(&from.kobj, &to.kobj, "peer", "renamed"), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/link_from/peer"), 0);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/link_from/renamed"), 0755);

    // The same target check guards the change of owner.
    EXPECT_EQ(orvek::sysfs_link_change_owner(&from.kobj, &other.kobj, "renamed", 5, 5), -EINVAL);
    EXPECT_EQ(orvek::sysfs_link_change_owner(&from.kobj, &to.kobj, "renamed", 5, 6), 0);
    orvek::kuid_t uid = 0;
    orvek::kgid_t gid = 0;
    // This reports the owner of the link itself, unlike sysfs_path_mode, which follows the link to
    // the directory.
    ASSERT_EQ(orvek::sysfs_path_owner("/sys/link_from/renamed", &uid, &gid), 0);
    EXPECT_EQ(uid, 5u);

    // A null source stands for the sysfs root, for creating and for removing a link.
    ASSERT_EQ(orvek::sysfs_create_link(nullptr, &to.kobj, "top_link"), 0) << "a link at the root";
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/top_link"), 0755);
    orvek::sysfs_remove_link(nullptr, "top_link");
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/top_link"), 0);
    // Takes the target as well as the name, whereas sysfs_remove_link needs the name only.
    orvek::sysfs_delete_link(&from.kobj, &to.kobj, "renamed");
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/link_from/renamed"), 0);
}

TEST(SysfsFiles, MountPointsAreEmptyDirectories)
{
    test_obj obj("mp_obj");
    ASSERT_EQ(orvek::sysfs_create_mount_point(&obj.kobj, "mnt"), 0);
    orvek::kernfs_node* kn = node_of(&obj.kobj, "mnt");
    ASSERT_NE(kn, nullptr);
    // The flag marks the directory as one that stays empty, so that something can be mounted on
    // it.
    EXPECT_TRUE(kn->flags & orvek::KERNFS_EMPTY_DIR);
    libtest::log_capture log;
    EXPECT_EQ(orvek::sysfs_create_mount_point(&obj.kobj, "mnt"), -EEXIST);
    EXPECT_NE(log.text().find("cannot create duplicate filename '/mp_obj/mnt'"), std::string::npos);
    // Only the mount point itself is special; its parent directory still accepts files.
    EXPECT_EQ(orvek::sysfs_create_file_ns(&obj.kobj, &attr_plain, nullptr), 0);
    orvek::sysfs_remove_mount_point(&obj.kobj, "mnt");
    EXPECT_EQ(node_of(&obj.kobj, "mnt"), nullptr);
}

}  // namespace
