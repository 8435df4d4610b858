// The misc core's open and start-up, for its own file and tests.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct file;
struct inode;

ORVEK_C_BEGIN
// The open of every major-10 inode: the registered driver's operations
// (after asking for the alias "char-major-10-<minor>" of a fixed minor
// nobody serves), then its open; -ENODEV when none serves the minor.
int misc_open(inode* ino, file* filp);
// /proc/misc, the "misc" class and major 10 (a subsys initcall).
int misc_init();
ORVEK_C_END

}  // namespace orvek
