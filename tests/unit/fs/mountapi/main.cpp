// Boots to the workqueues, sets up anonymous files and user namespaces, mounts the namespace
// file system as start-up does, and runs every test as PID 1 with the tick on.
#include <gtest/gtest.h>

#include <orvek/anon_inodes.h>
#include <orvek/fs.h>
#include <orvek/user_namespace.h>

#include "fs/walkfs.h"

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    wq_boot::boot_to_workqueues();
    int rc = 1;
    wq_boot::run_in_kernel([&rc] {
        orvek::anon_inode_init();
        orvek::user_namespaces_init();
        orvek::nsfs_init();
        rc = RUN_ALL_TESTS();
    });
    return rc;
}
