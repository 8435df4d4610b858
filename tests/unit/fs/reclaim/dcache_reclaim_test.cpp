// Memory pressure and the dentry cache: unused dentries left by name
// lookups are cached, and reclaim gives their memory back before the
// out-of-memory killer would run. The board is small so that the cache can
// fill most of it.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/fs_struct.h>
#include <orvek/gfp.h>
#include <orvek/mmzone.h>
#include <orvek/namei.h>
#include <orvek/page_alloc.h>

#include "fs/walkfs.h"
#include "internal.h"

// The board has 20 MB beside the test program's own image, however large
// the image grows.
ORVEK_HOST_RAM_BEYOND_IMAGE(20u << 20)

namespace {

using namespace orvek;

unsigned long free_pages() { return global_zone_page_state(NR_FREE_PAGES); }

class DcacheReclaim : public ::testing::Test {
protected:
    walkfs::instance inst;
    vfsmount* mnt = nullptr;
    fs_struct fs{};
    fs_struct* saved_fs = nullptr;

    void SetUp() override
    {
        walkfs::add(&inst, &inst.root, "present", S_IFDIR | 0755);
        mnt = walkfs::mount_instance(&inst);
        ASSERT_FALSE(IS_ERR_OR_NULL(mnt));
        fs.users = 1;
        fs.root = fs.pwd = {mnt, mnt->mnt_root};
        saved_fs = current->fs;
        current->fs = &fs;
    }
    void TearDown() override
    {
        current->fs = saved_fs;
        mntput(mnt);
        walkfs::settle();
        EXPECT_EQ(inst.kills, 1);
    }

    // Looks up names that do not exist (each leaves a negative dentry, with
    // its name outside the dentry) until free memory is down to `floor`
    // pages; returns how many were looked up.
    long fill_with_negative_dentries(unsigned long floor)
    {
        long n = 0;
        char name[160];
        while (free_pages() > floor) {
            std::snprintf(name, sizeof(name), "/present/%0120ld", n++);
            path p{};
            EXPECT_EQ(kern_path(name, 0, &p), -ENOENT) << name;
        }
        return n;
    }
};

TEST_F(DcacheReclaim, UnusedNegativeDentriesGiveTheirMemoryBackBeforeTheOomKiller)
{
    unsigned long free_at_start = free_pages();
    unsigned long floor = 2 * totalreserve_pages + 256;
    ASSERT_GT(free_at_start, floor + 1024) << "the board is too small for the test";
    long looked_up = fill_with_negative_dentries(floor);
    long cached = dcache_counters.nr_negative;
    EXPECT_GE(cached, looked_up / 2) << "the lookups should have left their negative dentries cached";

    // Page allocations that may sleep take more than was left free: reclaim
    // must shrink the dentry cache to serve them. Killing a task instead
    // would panic the board, which has none to kill.
    std::vector<page*> pages;
    unsigned long wanted = (free_at_start - floor) / 2 + (free_pages() - totalreserve_pages);
    for (unsigned long i = 0; i < wanted; ++i) {
        page* pg = alloc_page(GFP_KERNEL);
        ASSERT_NE(pg, nullptr) << "allocation " << i << " of " << wanted;
        pages.push_back(pg);
    }
    EXPECT_LT(dcache_counters.nr_negative, cached);
    for (page* pg : pages)
        __free_page(pg);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
