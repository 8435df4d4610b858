// TODO(interim): inode writeback before the writeback subsystem exists: an
// inode marked dirty only records the state (lazy timestamps turn into a
// real dirty state), it is queued nowhere and the flushers write nothing;
// only writeback asked for a mapping writes its folios. An inode with folios
// under writeback sits on its super block's list of such inodes. The
// flushers of the backing devices are never started: asking for
// background, periodic or laptop-mode writeback does nothing, and a
// device's flusher work only empties its work list.
#include "internal.h"

#include <orvek/backing-dev.h>
#include <orvek/writeback.h>

namespace orvek {

void __mark_inode_dirty(inode* ino, int flags)
{
    spin_guard g(&ino->i_lock);
    unsigned long bits = static_cast<unsigned long>(flags) & I_DIRTY_ALL;
    if (bits & I_DIRTY_INODE)
        ino->i_state &= ~I_DIRTY_TIME;
    ino->i_state |= bits;
}

void sb_mark_inode_writeback(inode* ino)
{
    irq_save_guard g;
    if (list_empty(&ino->i_wb_list))
        list_add_tail(&ino->i_wb_list, &ino->i_sb->s_inodes_wb);
}

void sb_clear_inode_writeback(inode* ino)
{
    irq_save_guard g;
    if (!list_empty(&ino->i_wb_list))
        list_del_init(&ino->i_wb_list);
}

int write_inode_now(inode*, int) { return 0; }
void inode_io_list_del(inode* ino) { list_del_init(&ino->i_io_list); }
void inode_wait_for_writeback(inode*) {}

void wb_start_background_writeback(bdi_writeback*) {}
void wb_wakeup(bdi_writeback*) {}
void wakeup_flusher_threads(wb_reason) {}
void wb_workfn(work_struct* work)
{
    bdi_writeback* wb = container_of(to_delayed_work(work), bdi_writeback, dwork);
    spin_irqsave_guard g(&wb->work_lock);
    INIT_LIST_HEAD(&wb->work_list);
}

}  // namespace orvek
