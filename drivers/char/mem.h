// The memory devices' open and start-up, for their own files and tests.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct file;
struct inode;

constexpr unsigned MEM_MAJOR = 1;
// Minors 0 to 11; a minor without a name has no device.
constexpr unsigned MEM_MINORS = 12;

ORVEK_C_BEGIN
// The open of every major-1 inode: the minor's operations and extra mode
// flags, then its own open; -ENXIO for a minor without operations.
int memory_open(inode* ino, file* filp);
// Registers major 1, the "mem" class and one device per named minor (an fs
// initcall).
int chr_dev_init();
ORVEK_C_END

}  // namespace orvek
