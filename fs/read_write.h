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
// rw_fdget_pos in line in the read and write calls: in an unshared table
// a file that is there, is no O_PATH file and shares its position with no
// one is the whole lookup (no reference, no lock). Every other case, a miss
// among them, is __fdget_pos's, which sees the same table.
[[gnu::always_inline]] inline rw_fd rw_fdget_pos_inline(unsigned fd)
{
    files_struct* files = current->files;
    if (likely(atomic_read(&files->count) == 1)) {
        file* f = files_lookup_fd_raw(files, fd);
        if (likely(f && !(f->f_mode & FMODE_PATH)) && !file_needs_f_pos_lock(f))
            return {f, {reinterpret_cast<unsigned long>(f)}};
    }
    return rw_fdget_pos(fd);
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
