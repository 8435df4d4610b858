// The RAS consumer count through the debugfs file ras/daemon_active, and the
// kobject-holder release.
#include <gtest/gtest.h>

#include <orvek/completion.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/kobject.h>
#include <orvek/ras.h>

#include "lib/debugfs_files.h"
#include "lib/fault_inject.h"

namespace {

using namespace orvek;

TEST(Ras, OpenersOfDaemonActiveAreCounted)
{
    int before = ras_userspace_consumers();
    file* a = debugfs_files::open("ras/daemon_active", O_RDONLY);
    ASSERT_FALSE(IS_ERR(a));
    file* b = debugfs_files::open("ras/daemon_active", O_RDONLY);
    ASSERT_FALSE(IS_ERR(b));
    EXPECT_EQ(ras_userspace_consumers(), before + 2);
    char buf[16];
    loff_t pos = 0;
    EXPECT_EQ(debugfs_files::read_open(a, buf, sizeof buf, &pos), 0) << "the file reads as empty";
    __fput_sync(b);
    EXPECT_EQ(ras_userspace_consumers(), before + 1);
    __fput_sync(a);
    EXPECT_EQ(ras_userspace_consumers(), before);
}

// An open that fails for want of memory, at whichever allocation, leaves
// the count as it was.
TEST(Ras, AFailedOpenIsNotCounted)
{
    // Mounted and looked up once first, so that the failures fall in the
    // open itself.
    file* warm = debugfs_files::open("ras/daemon_active", O_RDONLY);
    ASSERT_FALSE(IS_ERR(warm));
    __fput_sync(warm);
    int before = ras_userspace_consumers();
    int failures = 0;
    for (int pass = 0; pass < 16; pass++) {
        file* f;
        {
            fault::scope failing(pass, 1);
            f = debugfs_files::open("ras/daemon_active", O_RDONLY);
        }
        if (!IS_ERR(f)) {
            __fput_sync(f);
            break;
        }
        failures++;
        EXPECT_EQ(ras_userspace_consumers(), before) << "allocation " << pass;
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(ras_userspace_consumers(), before);
}

const kobj_type holder_type = {.release = dm_kobject_release};

TEST(Ras, TheLastReferenceOfAHolderSignalsItsCompletion)
{
    static dm_kobject_holder holder;
    init_completion(&holder.completion);
    kobject_init(&holder.kobj, &holder_type);
    kobject_get(&holder.kobj);
    kobject_put(&holder.kobj);
    EXPECT_FALSE(try_wait_for_completion(&holder.completion));
    kobject_put(&holder.kobj);
    EXPECT_TRUE(try_wait_for_completion(&holder.completion));
}

}  // namespace
