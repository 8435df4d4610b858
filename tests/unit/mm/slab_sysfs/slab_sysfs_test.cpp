// /sys/kernel/slab: directories named by cache or by layout, alias links,
// the property files and their writes, and the aliases saved before the
// late initcall.
#include <gtest/gtest.h>

#include <orvek/kobject.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

#include "slab.h"
#include "lib/workqueue_boot.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

using orvek::kmem_cache;

// Two caches merged before the initcall ran: their names are saved and
// become links when it runs.
kmem_cache* early_first;
kmem_cache* early_second;
// A merged pair destroyed before the initcall, and a cache made after it,
// which may take over the freed record.
kmem_cache* early_after;

// Runs body through the booted kernel's run_in_kernel. Callers capture locals by reference and
// read them right afterwards, so body must have finished when this returns.
void run(std::function<void()> body) { wq_boot::run_in_kernel(std::move(body)); }

// SetUp runs once, before the first test, and the caches it makes stay for the whole program. The
// order inside is what the early_* tests depend on: caches first, the sysfs initcall last.
class SlabSysfsEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        // Has to come before the first run(), which needs the booted kernel.
        wq_boot::boot_to_workqueues();
        run([] {
            // Equal size, alignment and flags let the second create return the first one's record
            // under another name.
            early_first = orvek::kmem_cache_create("early_first", 1484, 0, 0, nullptr);
            early_second = orvek::kmem_cache_create("early_second", 1484, 0, 0, nullptr);
            kmem_cache* gone = orvek::kmem_cache_create("early_gone", 1300, 0, 0, nullptr);
            ASSERT_EQ(orvek::kmem_cache_create("early_gone_alias", 1300, 0, 0, nullptr), gone);
            // Both names share one record and each create took a reference, so it takes two
            // destroys to release it.
            orvek::kmem_cache_destroy(gone);
            orvek::kmem_cache_destroy(gone);
            early_after = orvek::kmem_cache_create("early_after", 1400, 0, 0, nullptr);
            // /sys/kernel has to exist before slab_sysfs_init can put its directory there. A
            // failed ASSERT returns from this lambda only, not from SetUp.
            ASSERT_EQ(orvek::ksysfs_init(), 0);
            ASSERT_EQ(orvek::slab_sysfs_init(), 0);
        });
    }
};
// Registered during static initialization, ahead of the test run. GoogleTest owns the environment
// from here on and deletes it.
const auto* env = ::testing::AddGlobalTestEnvironment(new SlabSysfsEnvironment);

std::string path_of(const std::string& name) { return "/sys/kernel/slab/" + name; }

// A failed read comes back as text, so a test can compare it like any content: -ENOENT reads as
// "error -2".
std::string read_file(const std::string& path)
{
    char buf[256];
    ssize_t n = orvek::sysfs_read_file(path.c_str(), buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Returns what the write returned: the number of bytes taken, or a negative errno. The terminating
// null is not sent, so a successful write of "0" gives 1.
ssize_t write_file(const std::string& path, const char* text)
{
    ssize_t ret = 0;
    run([&] { ret = orvek::sysfs_write_file(path.c_str(), text, strlen(text)); });
    return ret;
}

// The entry of name in /sys/kernel/slab as the listing shows it: "name/" for
// a directory, "name@/sys/kernel/slab/target" for a link, "" when missing.
std::string entry(const std::string& name)
{
    // Static, so the 64 KiB do not land on the stack. The text is copied into listing before it is
    // searched.
    static char buf[1 << 16];
    ssize_t n = orvek::sysfs_list_dir("/sys/kernel/slab", buf, sizeof buf);
    if (n < 0)
        return "error";
    std::string listing(buf, size_t(n));
    size_t pos = 0;
    while (pos < listing.size()) {
        size_t end = listing.find('\n', pos);
        std::string line = listing.substr(pos, end - pos);
        // The character after the name must be the marker. Without that test, looking for
        // "test_layout" could return the line of "test_layout_alias".
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() &&
            (line[name.size()] == '/' || line[name.size()] == '@'))
            return line;
        pos = end + 1;
    }
    return "";
}

// Builds the layout name from s->size, the stride after rounding, not the size passed to create. A
// stride of 2040 gives ":0002040", and with the letters "a" it gives ":a-0002040".
std::string id_of(kmem_cache* s, const char* letters = "")
{
    char id[32];
    snprintf(id, sizeof id, ":%s%s%07u", letters, *letters ? "-" : "", s->size);
    return id;
}

// Passes 0 for the alignment. The result is null when the cache could not be made, so callers test
// it before use.
kmem_cache* create(const char* name, unsigned size, unsigned long flags, void (*ctor)(void*) = nullptr)
{
    kmem_cache* s = nullptr;
    run([&] { s = orvek::kmem_cache_create(name, size, 0, flags, ctor); });
    return s;
}

// Gives up one reference. A merged cache needs one call for each create that returned it.
void destroy(kmem_cache* s)
{
    run([&] { orvek::kmem_cache_destroy(s); });
}

TEST(SlabSysfs, MergeableCachesAreNamedByLayoutWithALinkPerName)
{
    kmem_cache* s = create("test_layout", 2036, 0);
    ASSERT_NE(s, nullptr);
    std::string id = id_of(s);
    EXPECT_EQ(entry(id), id + "/");
    EXPECT_EQ(entry("test_layout"), "test_layout@" + path_of(id));
    // The path goes through the link, so this also shows that the link resolves. The count leaves
    // out the first name: one name reads 0, two read 1.
    EXPECT_EQ(read_file(path_of("test_layout/aliases")), "0\n");
    EXPECT_EQ(read_file(path_of("test_layout/slab_size")), std::to_string(s->size) + "\n");

    kmem_cache* merged = create("test_layout_alias", 2036, 0);
    ASSERT_EQ(merged, s);
    EXPECT_EQ(entry("test_layout_alias"), "test_layout_alias@" + path_of(id));
    EXPECT_EQ(read_file(path_of(id + "/aliases")), "1\n");

    // merged and s are the same pointer; this call only drops the second name's reference.
    destroy(merged);
    EXPECT_EQ(entry(id), id + "/") << "the directory stays while a name refers to the cache";
    destroy(s);
    EXPECT_EQ(entry(id), "") << "the directory goes with the cache";
    EXPECT_EQ(read_file(path_of("test_layout/aliases")), "error -2") << "a stale link leads nowhere";

    // A new cache of the old name replaces the stale link with its own.
    kmem_cache* again = create("test_layout", 2036, 0);
    ASSERT_NE(again, nullptr);
    // The read failed while the link was stale, so its success shows that the name now leads to
    // the new cache's directory.
    EXPECT_EQ(read_file(path_of("test_layout/aliases")), "0\n");
    destroy(again);
}

TEST(SlabSysfs, FlagsAppearInTheIdentifier)
{
    // This flag puts the letter "a" into the layout name, which keeps such caches apart from plain
    // ones of the same size.
    kmem_cache* s = create("test_reclaim", 3068, orvek::SLAB_RECLAIM_ACCOUNT);
    ASSERT_NE(s, nullptr);
    std::string id = id_of(s, "a");
    EXPECT_EQ(entry("test_reclaim"), "test_reclaim@" + path_of(id));
    EXPECT_EQ(read_file(path_of(id + "/reclaim_account")), "1\n");
    EXPECT_EQ(read_file(path_of(id + "/hwcache_align")), "0\n");
    destroy(s);
}

// Does nothing when called; having a constructor at all is what keeps a cache from merging. Later
// tests pass it so that their directory carries the cache's own name.
void test_ctor(void*) {}

TEST(SlabSysfs, UnmergeableCachesHaveTheirOwnNames)
{
    kmem_cache* s = create("test_ctor", 100, 0, test_ctor);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(entry("test_ctor"), "test_ctor/") << "a directory, no link";
    std::string ctor = read_file(path_of("test_ctor/ctor"));
    // The text depends on how the constructor is printed, so only a non-empty line is required.
    EXPECT_TRUE(ctor.size() > 1 && ctor.back() == '\n') << ctor;
    destroy(s);
    EXPECT_EQ(entry("test_ctor"), "");

    // The kmalloc caches carry a user-copy window and are never merged.
    EXPECT_EQ(entry("kmalloc-8"), "kmalloc-8/");
    EXPECT_EQ(entry("kmalloc-rcl-8"), "kmalloc-rcl-8/");
    // Without a constructor the file is empty, with not even a newline.
    EXPECT_EQ(read_file(path_of("kmalloc-8/ctor")), "");
    EXPECT_EQ(read_file(path_of("kmalloc-8/aliases")), "0\n");
}

TEST(SlabSysfs, AliasesMadeBeforeTheInitcallBecomeLinks)
{
    ASSERT_NE(early_first, nullptr);
    ASSERT_EQ(early_second, early_first);
    std::string id = id_of(early_first);
    EXPECT_EQ(entry("early_first"), "early_first@" + path_of(id));
    EXPECT_EQ(entry("early_second"), "early_second@" + path_of(id));
    EXPECT_EQ(read_file(path_of("early_second/aliases")), "1\n");
}

// The names of a cache destroyed before the initcall lead nowhere: no link
// is made for them, to whatever now holds the cache's old record.
TEST(SlabSysfs, AliasesOfACacheDestroyedBeforeTheInitcallAreDropped)
{
    ASSERT_NE(early_after, nullptr);
    EXPECT_EQ(entry("early_gone"), "");
    EXPECT_EQ(entry("early_gone_alias"), "");
    // The link must name the layout of early_after itself, even if its record is the one
    // early_gone had.
    EXPECT_EQ(entry("early_after"), "early_after@" + path_of(id_of(early_after)));
}

TEST(SlabSysfs, Writes)
{
    kmem_cache* s = create("test_writes", 700, 0, test_ctor);
    ASSERT_NE(s, nullptr);
    std::string dir = path_of("test_writes/");
    // The cases run in order on one cache. An accepted write returns its length, 1 for each
    // one-character text; a value the file does not take gives -EINVAL, and a file without write
    // permission gives -EACCES.
    struct {
        const char* file;
        const char* text;
        ssize_t result;
    } cases[] = {
        {"cpu_partial", "0", 1}, {"cpu_partial", "1", -EINVAL}, {"cpu_partial", "x", -EINVAL},
        {"shrink", "1", 1},      {"shrink", "0", -EINVAL},      {"min_partial", "3", 1},
        {"min_partial", "abc", -EINVAL}, {"slab_size", "1", -EACCES},
    };
    for (const auto& c : cases)
        EXPECT_EQ(write_file(dir + c.file, c.text), c.result) << c.file << " <- " << c.text;
    // The refused "abc" came after the accepted "3", so this also shows that a failed write leaves
    // the value alone.
    EXPECT_EQ(s->min_partial, 3u);
    EXPECT_EQ(read_file(dir + "min_partial"), "3\n");
    destroy(s);
}

TEST(SlabSysfs, CountsFollowTheCache)
{
    kmem_cache* s = create("test_counts", 500, 0, test_ctor);
    ASSERT_NE(s, nullptr);
    std::string dir = path_of("test_counts/");
    // A new cache has no slab until its first allocation.
    EXPECT_EQ(read_file(dir + "cpu_slabs"), "0\n");
    void* objs[3] = {};
    // Three objects fit in one slab and leave room in it. That room matters below: a full slab
    // would not go on the partial list.
    run([&] {
        for (void*& p : objs)
            p = orvek::kmem_cache_alloc(s, orvek::GFP_KERNEL);
    });
    EXPECT_EQ(read_file(dir + "cpu_slabs"), "1\n");
    // Handing the CPU slab back puts it on the partial list with its objects.
    EXPECT_EQ(write_file(dir + "cpu_partial", "0"), 1);
    EXPECT_EQ(read_file(dir + "cpu_slabs"), "0\n");
    EXPECT_EQ(read_file(dir + "partial"), "1\n");
    EXPECT_EQ(read_file(dir + "objects_partial"), "3\n");
    EXPECT_EQ(read_file(dir + "objs_per_slab"), std::to_string(orvek::geometry_objects(s->slab_geometry)) + "\n");
    EXPECT_EQ(read_file(dir + "order"), std::to_string(orvek::geometry_order(s->slab_geometry)) + "\n");
    // The objects go back before destroy, which expects an empty cache.
    run([&] {
        for (void* p : objs)
            orvek::kmem_cache_free(s, p);
    });
    destroy(s);
}

TEST(SlabSysfs, EveryCacheReadsTheFixedFiles)
{
    // The mutex keeps the list still during the walk. Names are copied into strings, so the file
    // reads can follow after the unlock without holding it.
    orvek::mutex_lock(&orvek::slab_caches_mutex);
    std::vector<std::string> dirs;
    kmem_cache* s;
    list_for_each_entry(s, &orvek::slab_cache_list, cache_list_link)
        if (orvek::kobject_in_sysfs(&s->sysfs_kobj))
            dirs.push_back(orvek::kobject_name(&s->sysfs_kobj));
    orvek::mutex_unlock(&orvek::slab_caches_mutex);
    ASSERT_FALSE(dirs.empty());
    for (const std::string& d : dirs) {
        EXPECT_EQ(read_file(path_of(d + "/slabs_cpu_partial")), "0(0)\n") << d;
        EXPECT_EQ(read_file(path_of(d + "/cpu_partial")), "0\n") << d;
        // The mask strips the file type bits. 0600 marks a file the owner may write, 0400 one that
        // can only be read.
        EXPECT_EQ(orvek::sysfs_path_mode(path_of(d + "/min_partial").c_str()) & 0777, 0600) << d;
        EXPECT_EQ(orvek::sysfs_path_mode(path_of(d + "/usersize").c_str()) & 0777, 0400) << d;
    }
}

}  // namespace
