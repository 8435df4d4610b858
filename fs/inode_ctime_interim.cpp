// TODO(interim): the current time of an inode is the coarse wall clock cut
// to the superblock's granularity, and every change counter bump counts,
// until the time-stamp code exists.
#include <orvek/fs.h>
#include <orvek/fs_time_interim.h>
#include <orvek/timekeeping.h>

namespace orvek {

timespec64 current_time(inode* ino)
{
    timespec64 now;
    ktime_get_coarse_real_ts64(&now);
    u32 gran = ino->i_sb->s_time_gran;
    if (gran > 1 && gran <= 1000000000)
        now.tv_nsec -= now.tv_nsec % long(gran);
    return now;
}

timespec64 inode_set_ctime_current(inode* ino)
{
    ino->i_ctime = current_time(ino);
    return ino->i_ctime;
}

bool inode_maybe_inc_iversion(inode* ino, bool)
{
    ino->i_version++;
    return true;
}

}  // namespace orvek
