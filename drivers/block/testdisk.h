// The test disk "testdisk0" of the boot option "testdisk=": a RAM disk on
// a single-queue tag set of depth 2 whose driver may sleep (the shape of the
// flash block devices), with 16 minors for partitions, discard and
// write-zeroes, filled at late start-up from a file of the initramfs or
// made of N MiB of zeros.
#pragma once

#include <orvek/blkdev.h>

namespace orvek {

// Records the option's value: a path, or a decimal number of MiB. 1.
int testdisk_setup(char* arg);
// Creates and adds the disk the option asked for (nothing without one):
// 0 or a negative error.
int testdisk_create();
// The disk, once added; null before or without the option.
gendisk* testdisk_disk();

}  // namespace orvek
