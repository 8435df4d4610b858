// TODO(interim): writing one inode's record, until inode writeback exists:
// a dirty inode is written at once through its super block's write_inode,
// and its dirty state (not the page state) is cleared first, as writeback
// clears it before it writes.
#include <orvek/fs.h>
#include <orvek/spinlock.h>
#include <orvek/writeback.h>

namespace orvek {

int sync_inode_metadata(inode* ino, int wait)
{
    unsigned long dirty;
    {
        spin_guard g(&ino->i_lock);
        dirty = ino->i_state & (I_DIRTY_INODE | I_DIRTY_TIME);
        ino->i_state &= ~(I_DIRTY_INODE | I_DIRTY_TIME);
    }
    if (!dirty)
        return 0;
    const superblock_operations* sop = ino->i_sb->s_op;
    if (!sop || !sop->write_inode)
        return 0;
    writeback_control wbc{};
    wbc.sync_mode = wait ? WB_SYNC_ALL : WB_SYNC_NONE;
    int err = sop->write_inode(ino, &wbc);
    if (err) {
        // Not written: the inode stays dirty for a later attempt.
        spin_guard g(&ino->i_lock);
        ino->i_state |= dirty & I_DIRTY_INODE;
    }
    return err;
}

}  // namespace orvek
