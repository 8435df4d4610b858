// TODO(interim): inode writeback before the writeback subsystem exists: an
// inode marked dirty only records the state (lazy timestamps turn into a
// real dirty state), it is queued nowhere and nothing is written, so nothing
// is ever under writeback.
#include "internal.h"

namespace orvek {

void __mark_inode_dirty(inode* ino, int flags)
{
    spin_guard g(&ino->i_lock);
    unsigned long bits = static_cast<unsigned long>(flags) & I_DIRTY_ALL;
    if (bits & I_DIRTY_INODE)
        ino->i_state &= ~I_DIRTY_TIME;
    ino->i_state |= bits;
}

int write_inode_now(inode*, int) { return 0; }
void inode_io_list_del(inode* ino) { list_del_init(&ino->i_io_list); }
void inode_wait_for_writeback(inode*) {}

}  // namespace orvek
