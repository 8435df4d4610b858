// TODO(interim): the inode time stamps that name operations set, until the
// time-stamp code exists: the current time at the superblock's granularity,
// the change time set to it, and the change counter bump.
#pragma once

#include <orvek/compiler.h>
#include <orvek/time.h>

namespace orvek {

struct inode;

ORVEK_C_BEGIN
timespec64 current_time(inode* ino);
// Sets the change time to now and returns it.
timespec64 inode_set_ctime_current(inode* ino);
// Bumps the change counter; true when it changed.
bool inode_maybe_inc_iversion(inode* ino, bool force);
ORVEK_C_END

}  // namespace orvek
