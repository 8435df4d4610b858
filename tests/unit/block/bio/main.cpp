// Boots the simulated board to its workqueues and runs every test as PID 1
// with the tick on, so that bios complete while their submitters sleep.
#include "fs/walkfs.h"

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return walkfs::run_all_tests();
}
