// Private to the data calls of fs/: the descriptor lookups they use and the
// request priority of the calling task.
#pragma once

#include <orvek/fdtable.h>
#include <orvek/fs.h>

namespace orvek {

// The largest file position.
constexpr loff_t OFFSET_MAX = static_cast<loff_t>(~0ull >> 1);

// A file found by descriptor for one call (filp is null when there is none),
// over the descriptor table's light lookup.
struct rw_fd {
    file* filp;
    struct fd raw;
};

// The file at fd of the current task, refusing O_PATH files; the _pos form
// also serialises the position of a shared file for the call.
inline rw_fd rw_fdget(unsigned fd)
{
    struct fd f = fdget(fd);
    return {fd_file(f), f};
}
inline rw_fd rw_fdget_pos(unsigned fd)
{
    struct fd f = fdget_pos(fd);
    return {fd_file(f), f};
}
inline void rw_fdput(rw_fd f) { fdput(f.raw); }
// One test for the common case of neither a reference nor the position
// lock to give back (a file of an unshared table), then fdput_pos's own.
inline void rw_fdput_pos(rw_fd f)
{
    if (unlikely(f.raw.word & (FDPUT_POS_UNLOCK | FDPUT_FPUT)))
        fdput_pos(f.raw);
}

// The size of the inode's data, read once.
inline loff_t rw_isize(inode* ino) { return READ_ONCE(ino->i_size); }

}  // namespace orvek
