// Relay channels: a ring of sub-buffers per channel that kernel code fills
// and user space drains through the buffer's file. Counts of produced and
// consumed sub-buffers grow for ever; positions are taken modulo the ring.
#include <orvek/bug.h>
#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/fs.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/mmzone.h>
#include <orvek/mutex.h>
#include <orvek/page_alloc.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/poll.h>
#include <orvek/printk.h>
#include <orvek/relay.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uaccess.h>
#include <orvek/vmalloc.h>

namespace orvek {

namespace {

// Serialises opening, closing, flushing and resetting of channels.
DEFINE_MUTEX(relay_channels_mutex);
constinit list_head relay_channels = {&relay_channels, &relay_channels};

constexpr unsigned NAME_MAX_ = 255;

void relay_destroy_channel(rchan* chan)
{
    kfree(chan->buf);
    kfree(chan);
}

// The opener holds one count (relay_open) and a live buffer another (relay_create_buf), so after
// relay_close the channel stays until the last open file lets its buffer go.
void chan_put(rchan* chan)
{
    if (refcount_dec_and_test(&chan->kref))
        relay_destroy_channel(chan);
}

void wakeup_readers(irq_work* work)
{
    rchan_buf* buf = container_of(work, rchan_buf, wakeup_work);
    wake_up_interruptible(&buf->read_wait);
}

// Frees only the first n pages, so that relay_alloc_buf can undo a partial allocation with the
// count it reached.
void relay_free_pages(rchan_buf* buf, unsigned int n)
{
    for (unsigned int i = 0; i < n; ++i)
        __free_page(buf->page_array[i]);
    kvfree(buf->page_array);
    buf->page_array = nullptr;
}

// alloc_size bytes of single pages, mapped contiguously and cleared.
void* relay_alloc_buf(rchan_buf* buf, size_t* size)
{
    unsigned int n_pages = unsigned(*size >> PAGE_SHIFT);
    buf->page_array = static_cast<page**>(kvzalloc(n_pages * sizeof(page*), GFP_KERNEL));
    if (!buf->page_array)
        return nullptr;
    unsigned int i;
    for (i = 0; i < n_pages; ++i) {
        buf->page_array[i] = alloc_page(GFP_KERNEL);
        if (!buf->page_array[i])
            goto depopulate;
        // relay_pipe_buf_release sees only the page of a pipe slot and finds the buffer through
        // this back pointer.
        buf->page_array[i]->private_ = reinterpret_cast<unsigned long>(buf);
    }
    {
        void* mem = vmap(buf->page_array, n_pages, AREA_MAP, PAGE_KERNEL);
        if (!mem)
            goto depopulate;
        memset(mem, 0, *size);
        buf->page_count = n_pages;
        return mem;
    }
depopulate:
    relay_free_pages(buf, i);
    return nullptr;
}

rchan_buf* relay_create_buf(rchan* chan)
{
    if (chan->n_subbufs > RELAY_MAX_SUBBUFS)
        return nullptr;
    auto* buf = static_cast<rchan_buf*>(kzalloc(sizeof(rchan_buf), GFP_KERNEL));
    if (!buf)
        return nullptr;
    buf->slack = static_cast<size_t*>(kcalloc(chan->n_subbufs, sizeof(size_t), GFP_KERNEL));
    if (!buf->slack)
        goto free_buf;
    buf->start = relay_alloc_buf(buf, &chan->alloc_size);
    if (!buf->start)
        goto free_buf;
    // The channel's count is taken only once nothing more can fail, so the error path below frees
    // just the buffer and its slack array; slack may be null there, which kfree accepts.
    buf->chan = chan;
    refcount_inc(&chan->kref);
    return buf;
free_buf:
    kfree(buf->slack);
    kfree(buf);
    return nullptr;
}

void relay_destroy_buf(rchan_buf* buf)
{
    rchan* chan = buf->chan;
    if (buf->start) {
        vunmap(buf->start);
        relay_free_pages(buf, buf->page_count);
    }
    if (chan && chan->buf[buf->cpu] == buf)
        chan->buf[buf->cpu] = nullptr;
    kfree(buf->slack);
    kfree(buf);
    if (chan)
        chan_put(chan);
}

void buf_put(rchan_buf* buf)
{
    if (refcount_dec_and_test(&buf->kref))
        relay_destroy_buf(buf);
}

bool relay_buf_empty(const rchan_buf* buf) { return buf->subbufs_produced == buf->subbufs_consumed; }

// Announces the start of a sub-buffer; 0 refuses the switch.
int relay_subbuf_start(rchan_buf* buf, void* subbuf, void* prev_subbuf, size_t prev_slack)
{
    // Without a callback the channel does not overwrite unread data: a switch is refused while
    // relay_buf_full holds. A callback that returns nonzero on a full ring lets the writer lap the
    // reader, which relay_file_read_avail then handles.
    if (!buf->chan->cb->subbuf_start)
        return !relay_buf_full(buf);
    return buf->chan->cb->subbuf_start(buf, subbuf, prev_subbuf, prev_slack);
}

// Puts the buffer in its empty state. With init, the wait queue, the first reference and the
// irq_work are set up; a later reset must leave them alone, since open files hold counts and
// readers may be waiting.
void __relay_reset(rchan_buf* buf, bool init)
{
    if (init) {
        init_waitqueue_head(&buf->read_wait);
        refcount_set(&buf->kref, 1);
        init_irq_work(&buf->wakeup_work, wakeup_readers);
    } else {
        irq_work_sync(&buf->wakeup_work);
    }
    buf->subbufs_produced = 0;
    buf->subbufs_consumed = 0;
    buf->bytes_consumed = 0;
    buf->finalized = 0;
    buf->data = buf->start;
    buf->offset = 0;
    for (size_t i = 0; i < buf->chan->n_subbufs; ++i)
        buf->slack[i] = 0;
    relay_subbuf_start(buf, buf->data, nullptr, 0);
}

// early_bytes is what relay_switch_subbuf counted while the buffer had no file. Once the dentry
// has an inode, further bytes go to i_size, so the size covers data written before the file
// existed.
void relay_set_buf_dentry(rchan_buf* buf, dentry* d)
{
    buf->dentry_ = d;
    if (d->d_inode)
        d->d_inode->i_size = loff_t(buf->early_bytes);
}

dentry* relay_create_buf_file(rchan* chan, rchan_buf* buf, unsigned int cpu)
{
    char* tmpname = static_cast<char*>(kzalloc(NAME_MAX_ + 1, GFP_KERNEL));
    if (!tmpname)
        return nullptr;
    snprintf(tmpname, NAME_MAX_ + 1, "%s%d", chan->base_filename, int(cpu));
    dentry* d = chan->cb->create_buf_file(tmpname, chan->parent, 0400, buf, &chan->is_global);
    if (IS_ERR(d))
        d = nullptr;
    kfree(tmpname);
    return d;
}

rchan_buf* relay_open_buf(rchan* chan, unsigned int cpu)
{
    if (chan->is_global && chan->buf[0])
        return chan->buf[0];
    rchan_buf* buf = relay_create_buf(chan);
    if (!buf)
        return nullptr;
    if (chan->has_base_filename) {
        dentry* d = relay_create_buf_file(chan, buf, cpu);
        if (!d)
            goto free_buf;
        relay_set_buf_dentry(buf, d);
    } else {
        // Only to learn whether the buffer is global.
        dentry* d = chan->cb->create_buf_file(nullptr, nullptr, 0400, buf, &chan->is_global);
        if (IS_ERR_OR_NULL(d))
            goto free_buf;
    }
    buf->cpu = cpu;
    __relay_reset(buf, true);
    if (chan->is_global) {
        chan->buf[0] = buf;
        buf->cpu = 0;
    }
    return buf;
// The count of buf is first set in __relay_reset, so a failure before that calls relay_destroy_buf
// directly and not buf_put. cpu is set first because relay_destroy_buf uses it as an index into
// chan->buf.
free_buf:
    buf->cpu = cpu;
    relay_destroy_buf(buf);
    return nullptr;
}

// Drops the channel's own count. A file that is still open keeps the buffer until
// relay_file_release; finalized makes relay_file_poll report an error from now on. A queued
// wake-up is waited for before the count goes, since it uses buf.
void relay_close_buf(rchan_buf* buf)
{
    buf->finalized = 1;
    irq_work_sync(&buf->wakeup_work);
    buf->chan->cb->remove_buf_file(buf->dentry_);
    buf_put(buf);
}

}  // namespace

// The unsigned difference is the number of complete sub-buffers not yet consumed: with 4 in the
// ring, 9 produced and 5 consumed is full, 9 and 6 is not.
bool relay_buf_full(const rchan_buf* buf)
{
    return buf->subbufs_produced - buf->subbufs_consumed >= buf->chan->n_subbufs;
}

rchan* relay_open(const char* base_filename, dentry* parent, size_t subbuf_size, size_t n_subbufs,
                  const rchan_callbacks* cb, void* private_data)
{
    if (!subbuf_size || !n_subbufs)
        return nullptr;
    if (subbuf_size > UINT_MAX / n_subbufs)
        return nullptr;
    if (!cb || !cb->create_buf_file || !cb->remove_buf_file)
        return nullptr;
    auto* chan = static_cast<rchan*>(kzalloc(sizeof(rchan), GFP_KERNEL));
    if (!chan)
        return nullptr;
    // Room for a single pointer: the channel has one buffer, at index 0, so a cpu other than 0
    // must not reach this array.
    chan->buf = static_cast<rchan_buf**>(kzalloc(sizeof(rchan_buf*), GFP_KERNEL));
    if (!chan->buf) {
        kfree(chan);
        return nullptr;
    }
    chan->version = RELAYFS_CHANNEL_VERSION;
    chan->n_subbufs = n_subbufs;
    chan->subbuf_size = subbuf_size;
    // The whole ring rounded up to pages: 5 sub-buffers of 1000 bytes take 8192 bytes with
    // 4096-byte pages.
    chan->alloc_size = PAGE_ALIGN(subbuf_size * n_subbufs);
    chan->parent = parent;
    chan->private_data = private_data;
    if (base_filename) {
        chan->has_base_filename = 1;
        strscpy(chan->base_filename, base_filename, NAME_MAX_);
    }
    chan->cb = cb;
    refcount_set(&chan->kref, 1);
    INIT_LIST_HEAD(&chan->list);

    mutex_guard guard(&relay_channels_mutex);
    rchan_buf* buf = relay_open_buf(chan, 0);
    if (!buf) {
        chan_put(chan);
        return nullptr;
    }
    chan->buf[0] = buf;
    list_add(&chan->list, &relay_channels);
    return chan;
}

int relay_late_setup_files(rchan* chan, const char* base_filename, dentry* parent)
{
    if (!chan || !base_filename)
        return -EINVAL;
    strscpy(chan->base_filename, base_filename, NAME_MAX_);
    mutex_guard guard(&relay_channels_mutex);
    if (chan->has_base_filename)
        return -EEXIST;
    chan->has_base_filename = 1;
    chan->parent = parent;
    rchan_buf* buf = chan->buf[0];
    if (chan->is_global) {
        if (WARN_ON_ONCE(!buf))
            return -EINVAL;
        dentry* d = relay_create_buf_file(chan, buf, 0);
        if (!d || WARN_ON_ONCE(!chan->is_global))
            return -EINVAL;
        relay_set_buf_dentry(buf, d);
        return 0;
    }
    if (!buf) {
        WARN_ONCE(1, "CPU has no buffer!\n");
        return -EINVAL;
    }
    dentry* d = relay_create_buf_file(chan, buf, 0);
    if (!d)
        return -EINVAL;
    // relay_set_buf_dentry stores the dentry and then sets i_size from early_bytes. A switch from
    // an interrupt in between would add to i_size and have its bytes overwritten, so interrupts
    // stay off on this CPU.
    unsigned long flags = local_irq_save();
    relay_set_buf_dentry(buf, d);
    local_irq_restore(flags);
    return 0;
}

// Closes the current sub-buffer and opens the next. Returns length when an item of that size fits
// there and 0 when it does not or the switch is refused. An item longer than a whole sub-buffer
// leaves the current one open. relay_flush passes length 0 and ignores the result.
size_t relay_switch_subbuf(rchan_buf* buf, size_t length)
{
    rchan* chan = buf->chan;
    if (length > chan->subbuf_size)
        goto toobig;
    // An offset of subbuf_size + 1 marks a sub-buffer already closed whose successor was refused.
    // A retry skips this block, so the sub-buffer is not counted as produced twice.
    if (buf->offset != chan->subbuf_size + 1) {
        // The slack is the unused tail: with 4096-byte sub-buffers and offset 4000 it is 96, and
        // the file grows by 4000.
        size_t prev_slack = chan->subbuf_size - buf->offset;
        size_t old_subbuf = buf->subbufs_produced % chan->n_subbufs;
        buf->prev_slack = prev_slack;
        buf->slack[old_subbuf] = prev_slack;
        buf->subbufs_produced++;
        size_t done = chan->subbuf_size - buf->slack[old_subbuf];
        if (buf->dentry_ && buf->dentry_->d_inode)
            buf->dentry_->d_inode->i_size += loff_t(done);
        else
            buf->early_bytes += done;
        // The wake-up waits for the irq_work, so that a writer in any
        // context may switch.
        if (waitqueue_active(&buf->read_wait))
            irq_work_queue(&buf->wakeup_work);
    }
    {
        void* old = buf->data;
        size_t new_subbuf = buf->subbufs_produced % chan->n_subbufs;
        void* new_ = static_cast<char*>(buf->start) + new_subbuf * chan->subbuf_size;
        buf->offset = 0;
        // On refusal data stays on the old sub-buffer, and the marker offset makes the next call
        // try only this part again; prev_slack lives in the buffer so that a later try still
        // passes the right value.
        if (!relay_subbuf_start(buf, new_, old, buf->prev_slack)) {
            buf->offset = chan->subbuf_size + 1;
            return 0;
        }
        buf->data = new_;
        buf->slack[new_subbuf] = 0;
        // The callback gets buf and may have raised offset, so the fit is tested again: with
        // 4096-byte sub-buffers, length 4090 passes the first test but not this one when offset is
        // 16.
        if (length + buf->offset > chan->subbuf_size)
            goto toobig;
        return length;
    }
toobig:
    chan->last_toobig = length;
    return 0;
}

void relay_subbufs_consumed(rchan* chan, unsigned int cpu, size_t subbufs_consumed)
{
    if (!chan || cpu != 0)
        return;
    rchan_buf* buf = chan->buf[0];
    if (!buf || subbufs_consumed > chan->n_subbufs)
        return;
    // The count is capped at what has been produced: 10 produced, 9 consumed and 3 reported gives
    // 10. If consumed went past produced, the unsigned difference in relay_buf_full would wrap to
    // a huge value.
    if (subbufs_consumed > buf->subbufs_produced - buf->subbufs_consumed)
        buf->subbufs_consumed = buf->subbufs_produced;
    else
        buf->subbufs_consumed += subbufs_consumed;
}

void relay_close(rchan* chan)
{
    if (!chan)
        return;
    mutex_guard guard(&relay_channels_mutex);
    if (rchan_buf* buf = chan->buf[0])
        relay_close_buf(buf);
    if (chan->last_toobig)
        pr_warn("relay: one or more items not logged [item size (%zd) > sub-buffer size (%zd)]\n",
                ssize_t(chan->last_toobig), ssize_t(chan->subbuf_size));
    list_del(&chan->list);
    chan_put(chan);
}

void relay_flush(rchan* chan)
{
    if (!chan)
        return;
    if (chan->is_global && chan->buf[0]) {
        relay_switch_subbuf(chan->buf[0], 0);
        return;
    }
    mutex_guard guard(&relay_channels_mutex);
    if (chan->buf[0])
        relay_switch_subbuf(chan->buf[0], 0);
}

void relay_reset(rchan* chan)
{
    if (!chan)
        return;
    if (chan->is_global && chan->buf[0]) {
        __relay_reset(chan->buf[0], false);
        return;
    }
    mutex_guard guard(&relay_channels_mutex);
    if (chan->buf[0])
        __relay_reset(chan->buf[0], false);
}

// ---- the buffer file ---------------------------------------------------------

namespace {

// Consumes bytes read at read_pos; a sub-buffer read up to its slack counts
// as consumed, unless it is the one being written and that one is full.
void relay_file_read_consume(rchan_buf* buf, size_t read_pos, size_t bytes_consumed)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    if (buf->subbufs_produced == buf->subbufs_consumed && buf->offset == buf->bytes_consumed)
        return;
    if (buf->bytes_consumed + bytes_consumed > subbuf_size) {
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
    buf->bytes_consumed += bytes_consumed;
    // Position 0 also stands for an unknown one, as passed by relay_consume_empty_subbufs; the
    // sub-buffer is then taken from the consumed count.
    size_t read_subbuf = read_pos ? read_pos / subbuf_size : buf->subbufs_consumed % n_subbufs;
    // Data and slack together fill the sub-buffer: 4000 bytes read with a slack of 96 complete one
    // of 4096. An empty one has slack equal to its size, so it completes with 0 bytes read.
    if (buf->bytes_consumed + buf->slack[read_subbuf] == subbuf_size) {
        if (read_subbuf == buf->subbufs_produced % n_subbufs && buf->offset == subbuf_size)
            return;
        relay_subbufs_consumed(buf->chan, buf->cpu, 1);
        buf->bytes_consumed = 0;
    }
}

// Every completed sub-buffer with nothing left to read is consumed, not only
// the first: a read position moved past an empty one must not land on a
// sub-buffer that was read already.
void relay_consume_empty_subbufs(rchan_buf* buf)
{
    for (;;) {
        size_t before = buf->subbufs_consumed;
        relay_file_read_consume(buf, 0, 0);
        if (buf->subbufs_consumed == before)
            break;
    }
}

bool relay_file_read_avail(rchan_buf* buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t produced = buf->subbufs_produced;
    relay_consume_empty_subbufs(buf);
    size_t consumed = buf->subbufs_consumed;
    // The writer was refused a new sub-buffer, so no partly filled one exists and only complete
    // ones count.
    if (buf->offset > subbuf_size)
        return produced != consumed;
    // A reader lapped by the writer goes on at the oldest complete
    // sub-buffer; empty ones there are passed as they would have been.
    if (produced - consumed >= n_subbufs) {
        // With 4 sub-buffers, 10 produced and 3 consumed, the reader moves to 7. Number 6 lay in
        // slot 2, where number 10 is now being written; number 7 in slot 3 is the oldest still
        // whole.
        buf->subbufs_consumed = produced - n_subbufs + 1;
        buf->bytes_consumed = 0;
        relay_consume_empty_subbufs(buf);
        consumed = buf->subbufs_consumed;
    }
    produced = (produced % n_subbufs) * subbuf_size + buf->offset;
    consumed = (consumed % n_subbufs) * subbuf_size + buf->bytes_consumed;
    // The write position has wrapped and the read position has not, so a ring length is added:
    // with 4 sub-buffers of 100, a writer at 120 and a reader at 350 compare as 520 and 350.
    if (consumed > produced)
        produced += n_subbufs * subbuf_size;
    // Equal positions mean nothing to read, except that a current sub-buffer filled to its end
    // puts the writer at the start of the next slot. With 4 of 100 bytes, 4 produced and offset
    // 100 give 100, as does 1 consumed: three complete sub-buffers and the current one are unread.
    if (consumed == produced)
        return buf->offset == subbuf_size && buf->subbufs_produced > buf->subbufs_consumed;
    return true;
}

size_t relay_file_read_subbuf_avail(size_t read_pos, rchan_buf* buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t write_subbuf = size_t(static_cast<char*>(buf->data) - static_cast<char*>(buf->start)) / subbuf_size;
    size_t write_offset = buf->offset > subbuf_size ? subbuf_size : buf->offset;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t read_offset = read_pos % subbuf_size;
    size_t slack = buf->slack[read_subbuf];
    if (read_subbuf == write_subbuf) {
        // After a refused switch the current sub-buffer is closed and has its slack: size 100,
        // slack 10 and 30 bytes read leave 100 - 40 = 60. While it is still being written its
        // slack is 0, and the bytes left are those up to the write offset.
        if (read_offset + slack < write_offset)
            return write_offset - (read_offset + slack);
        return 0;
    }
    return (subbuf_size - slack) - read_offset;
}

// The byte offset in the ring where reading goes on. A position inside the slack is moved to the
// next sub-buffer, wrapping at the end: with 4 of 100 bytes and slack 10, 395 becomes 0.
size_t relay_file_read_start_pos(rchan_buf* buf)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t consumed = buf->subbufs_consumed % n_subbufs;
    size_t read_pos = (consumed * subbuf_size + buf->bytes_consumed) % (n_subbufs * subbuf_size);
    size_t read_subbuf = read_pos / subbuf_size;
    size_t slack = buf->slack[read_subbuf];
    size_t slack_start = (read_subbuf + 1) * subbuf_size - slack;
    size_t slack_end = (read_subbuf + 1) * subbuf_size;
    if (read_pos >= slack_start && read_pos < slack_end) {
        read_subbuf = (read_subbuf + 1) % n_subbufs;
        read_pos = read_subbuf * subbuf_size;
    }
    return read_pos;
}

size_t relay_file_read_end_pos(rchan_buf* buf, size_t read_pos, size_t count)
{
    size_t subbuf_size = buf->chan->subbuf_size;
    size_t n_subbufs = buf->chan->n_subbufs;
    size_t read_subbuf = read_pos / subbuf_size;
    size_t slack = buf->slack[read_subbuf];
    size_t end_pos;
    if (read_pos % subbuf_size + count + slack == subbuf_size)
        end_pos = (read_subbuf + 1) * subbuf_size;
    else
        end_pos = read_pos + count;
    if (end_pos >= subbuf_size * n_subbufs)
        end_pos = 0;
    return end_pos;
}

inode* file_inode_of(file* filp) { return filp->f_path.dentry ? filp->f_path.dentry->d_inode : nullptr; }

}  // namespace

int relay_file_open(inode* ino, file* filp)
{
    auto* buf = static_cast<rchan_buf*>(ino->i_private);
    // An open file holds a count of its own, dropped in relay_file_release, so the buffer outlives
    // relay_close while it is open.
    refcount_inc(&buf->kref);
    filp->private_data = buf;
    return nonseekable_open(ino, filp);
}

int relay_file_release(inode*, file* filp)
{
    buf_put(static_cast<rchan_buf*>(filp->private_data));
    return 0;
}

// Reads one piece of a sub-buffer per turn until count is used up or the write position is
// reached. Where to read comes from the buffer's consumed counts and not from *ppos, which is only
// updated, so readers of the same buffer share one position.
ssize_t relay_file_read(file* filp, char __user* buffer, size_t count, loff_t* ppos)
{
    auto* buf = static_cast<rchan_buf*>(filp->private_data);
    if (!count)
        return 0;
    size_t written = 0;
    inode* ino = file_inode_of(filp);
    // Readers change the shared consumed counts, so they take turns through the inode's lock.
    if (ino)
        inode_lock(ino);
    do {
        if (!relay_file_read_avail(buf))
            break;
        size_t read_start = relay_file_read_start_pos(buf);
        size_t avail = relay_file_read_subbuf_avail(read_start, buf);
        if (!avail)
            break;
        avail = min(count, avail);
        // A failed copy leaves the loop before the piece is consumed, so those bytes stay for the
        // next read; the count of what went out earlier is still returned.
        if (copy_to_user(buffer, static_cast<char*>(buf->start) + read_start, avail))
            break;
        buffer += avail;
        written += avail;
        count -= avail;
        relay_file_read_consume(buf, read_start, avail);
        *ppos = loff_t(relay_file_read_end_pos(buf, read_start, avail));
    } while (count);
    if (ino)
        inode_unlock(ino);
    return ssize_t(written);
}

unsigned relay_file_poll(file* filp, poll_table_struct* wait)
{
    auto* buf = static_cast<rchan_buf*>(filp->private_data);
    constexpr unsigned POLL_ERR = 0x8;
    if (buf->finalized)
        return POLL_ERR;
    unsigned mask = 0;
    if (filp->f_mode & FMODE_READ) {
        poll_wait(filp, &buf->read_wait, wait);
        // Only complete sub-buffers raise the event; data in the partly filled one can be read but
        // is not announced here.
        if (!relay_buf_empty(buf))
            mask |= EPOLLIN | EPOLLRDNORM;
    }
    return mask;
}

page* relay_buf_fault_page(rchan_buf* buf, unsigned long pgoff)
{
    if (!buf || pgoff >= buf->page_count)
        return nullptr;
    page* p = buf->page_array[pgoff];
    get_page(p);
    return p;
}

namespace {

// A fault in a mapping of the buffer maps the buffer's own page.
vm_fault_t relay_buf_fault(vm_fault* vmf)
{
    auto* buf = static_cast<rchan_buf*>(vmf->vma->vm_private_data);
    if (!buf)
        return VM_FAULT_OOM;
    page* p = relay_buf_fault_page(buf, vmf->pgoff);
    if (!p)
        return VM_FAULT_SIGBUS;
    vmf->page = p;
    return 0;
}

const vm_operations_struct relay_file_mmap_ops = {.fault = relay_buf_fault};

int relay_file_mmap(file* filp, vm_area_struct* vma)
{
    return relay_mmap_buf(static_cast<rchan_buf*>(filp->private_data), vma);
}

}  // namespace

int relay_mmap_buf(rchan_buf* buf, vm_area_struct* vma)
{
    if (!buf)
        return -EBADF;
    // The mapping must cover the whole page-rounded ring exactly, and VM_DONTEXPAND keeps mremap
    // from growing it afterwards.
    if (vma->vm_end - vma->vm_start != buf->chan->alloc_size)
        return -EINVAL;
    vma->vm_ops = &relay_file_mmap_ops;
    vma->vm_flags |= VM_DONTEXPAND;
    vma->vm_private_data = buf;
    return 0;
}

namespace {

// Bytes a reader took from the buffer through a pipe: a whole sub-buffer's
// worth counts one sub-buffer consumed and keeps the remainder.
void relay_consume_bytes(rchan_buf* rbuf, size_t bytes_consumed)
{
    rbuf->bytes_consumed += bytes_consumed;
    if (rbuf->bytes_consumed >= rbuf->chan->subbuf_size) {
        relay_subbufs_consumed(rbuf->chan, rbuf->cpu, 1);
        rbuf->bytes_consumed %= rbuf->chan->subbuf_size;
    }
}

// A pipe slot over a buffer page is done with: its bytes (and the slack
// counted with the last page of a sub-buffer) are consumed. The page stays
// the buffer's.
void relay_pipe_buf_release(pipe_info*, pipe_buf* buf)
{
    auto* rbuf = reinterpret_cast<rchan_buf*>(buf->page->private_);
    relay_consume_bytes(rbuf, buf->private_);
}

// The slots take no reference on the buffer's pages and consume their bytes
// when released, so a slot cannot be shared (tee, a partial move between
// pipes) without consuming twice and dropping a reference it never took, and
// the page cannot be stolen: it stays the buffer's.
bool relay_pipe_buf_get(pipe_info*, pipe_buf*) { return false; }

const pipe_buf_ops relay_pipe_buf_ops = {
    .release = relay_pipe_buf_release,
    .get = relay_pipe_buf_get,
};

// Pages not handed to the pipe belong to the buffer: nothing to drop.
void relay_page_release(splice_page_batch*, unsigned int) {}

// Hands the data of one sub-buffer from *ppos to the pipe, at most len
// bytes: the bytes to advance the position by (the slack included when the
// sub-buffer's data went completely), 0 when nothing is to be read, or an
// error. *nonpad_ret gets the data bytes the pipe took.
ssize_t subbuf_splice_actor(file* in, loff_t* ppos, pipe_info* pipe, size_t len, ssize_t* nonpad_ret)
{
    auto* rbuf = static_cast<rchan_buf*>(in->private_data);
    if (!rbuf || rbuf->subbufs_produced == rbuf->subbufs_consumed)
        return 0;
    page* pages[SPLICE_BATCH_PAGES];
    splice_partial partials[SPLICE_BATCH_PAGES];
    splice_page_batch spd = {
        .pages = pages,
        .partials = partials,
        .nr_pages = 0,
        .nr_pages_max = SPLICE_BATCH_PAGES,
        .ops = &relay_pipe_buf_ops,
        .release_page = relay_page_release,
    };
    if (splice_grow_spd(pipe, &spd))
        return -ENOMEM;

    const size_t subbuf_size = rbuf->chan->subbuf_size;
    const size_t read_start = size_t(u64(*ppos) % rbuf->chan->alloc_size);
    const size_t read_subbuf = read_start / subbuf_size;
    const size_t padding = rbuf->slack[read_subbuf];
    const size_t nonpad_end = read_subbuf * subbuf_size + subbuf_size - padding;
    // Pages of the whole ring, not of one sub-buffer, so pidx wraps at the ring's end.
    const unsigned int subbuf_pages = unsigned(rbuf->chan->alloc_size >> PAGE_SHIFT);
    unsigned int pidx = unsigned(read_start / PAGE_SIZE) % subbuf_pages;
    size_t poff = read_start & (PAGE_SIZE - 1);
    const unsigned int nr_pages = min(subbuf_pages, spd.nr_pages_max);
    size_t total_len = 0;
    for (; spd.nr_pages < nr_pages; spd.nr_pages++) {
        if (!len)
            break;
        const size_t cur_pos = read_start + total_len;
        size_t this_len = min<size_t>(len, PAGE_SIZE - poff);
        size_t priv = this_len;
        const size_t this_end = cur_pos + this_len;
        spd.pages[spd.nr_pages] = rbuf->page_array[pidx];
        spd.partials[spd.nr_pages].offset = u32(poff);
        // The page where the data ends: len is cut to the data, while private_ also carries the
        // slack. With 4096-byte pages, an 8192-byte sub-buffer and slack 200, the second page has
        // len 3896 and private_ 4096, so the releases add up to 8192 and relay_consume_bytes
        // counts one sub-buffer.
        if (this_end >= nonpad_end) {
            this_len = nonpad_end - cur_pos;
            priv = this_len + padding;
        }
        spd.partials[spd.nr_pages].len = u32(this_len);
        spd.partials[spd.nr_pages].private_ = priv;
        len -= this_len;
        total_len += this_len;
        poff = 0;
        pidx = (pidx + 1) % subbuf_pages;
        if (this_end >= nonpad_end) {
            spd.nr_pages++;
            break;
        }
    }

    ssize_t ret = 0;
    if (spd.nr_pages) {
        ret = *nonpad_ret = splice_to_pipe(pipe, &spd);
        // When the pipe took everything and the data ended here, the slack is added to step over
        // it: 7992 becomes 8192, while *nonpad_ret keeps 7992.
        if (ret >= 0 && size_t(ret) >= total_len && read_start + size_t(ret) == nonpad_end)
            ret += ssize_t(padding);
    }
    splice_shrink_spd(&spd);
    return ret;
}

}  // namespace

ssize_t relay_file_splice_read(file* in, loff_t* ppos, pipe_info* pipe, size_t len, unsigned int flags)
{
    ssize_t spliced = 0;
    ssize_t ret = 0;
    // Goes round again only when a step moved the position without giving data, as for a
    // sub-buffer that is all slack.
    while (len && !spliced) {
        ssize_t nonpad_ret = 0;
        ret = subbuf_splice_actor(in, ppos, pipe, len, &nonpad_ret);
        if (ret < 0)
            break;
        if (!ret) {
            if (flags & SPLICE_F_NONBLOCK)
                ret = -EAGAIN;
            break;
        }
        *ppos += ret;
        // ret may include slack and so exceed len, which would wrap the unsigned subtraction.
        len = size_t(ret) > len ? 0 : len - size_t(ret);
        spliced += nonpad_ret;
    }
    // Slack is left out of the result, and an error or 0 shows only when no data was spliced.
    return spliced ? spliced : ret;
}

const file_operations relay_file_operations = {.poll = relay_file_poll,
                                               .open = relay_file_open,
                                               .release = relay_file_release,
                                               .mmap = relay_file_mmap,
                                               .read = relay_file_read,
                                               .splice_read = relay_file_splice_read};

EXPORT_SYMBOL(relay_buf_full);
EXPORT_SYMBOL(relay_close);
EXPORT_SYMBOL(relay_file_operations);
EXPORT_SYMBOL(relay_flush);
EXPORT_SYMBOL(relay_late_setup_files);
EXPORT_SYMBOL(relay_open);
EXPORT_SYMBOL(relay_reset);
EXPORT_SYMBOL(relay_subbufs_consumed);
EXPORT_SYMBOL(relay_switch_subbuf);

}  // namespace orvek
