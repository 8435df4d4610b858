// Flip buffers: the chain of chunks that carries received characters from a
// driver's interrupt handler to the port's client (normally the tty's line
// discipline) in process context.
//
// One writer (the driver) appends at the tail without a lock and without
// sleeping; one reader (the work item, holding buf->lock) consumes from the
// head. The writer publishes a chunk's final `commit` before linking the next
// chunk, and the reader reads `next` before `commit`, so a reader that sees a
// new chunk also sees everything the old one will ever hold.
#include <orvek/arch/barrier.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tty.h>
#include <orvek/tty_flip.h>
#include <orvek/tty_ldisc.h>
#include <orvek/tty_port.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

template <typename T> T load_acquire(T* p) { return smp_load_acquire(p); }
template <typename T> void store_release(T* p, T v) { smp_store_release(p, v); }

void tty_buffer_reset(tty_buffer* p, unsigned size)
{
    p->used = 0;
    p->size = size;
    p->next = nullptr;
    p->commit = 0;
    p->lookahead = 0;
    p->read = 0;
    p->has_flags = true;
}

// Returns a chunk to the free list (minimum size) or to the allocator; the
// sentinel (size 0) stays where it is.
void tty_buffer_free(tty_port* port, tty_buffer* b)
{
    flip_buffer_head* buf = &port->buf;
    WARN_ON(atomic_sub_return(int(b->size), &buf->mem_used) < 0);
    if (b->size > TTY_BUFFER_PAGE)
        kfree(b);
    else if (b->size > 0)
        llist_add(&b->free, &buf->free);
}

// A chunk with room for 2 * size data bytes (size rounded up to a multiple
// of 256, and at least 256: a chunk of size 0 would never be freed), from
// the free list when it is the minimum size; none when the port's memory
// cap is reached or the allocator has nothing at once.
tty_buffer* tty_buffer_alloc(tty_port* port, size_t size)
{
    flip_buffer_head* buf = &port->buf;
    size = size ? ALIGN(size, TTY_BUFFER_PAGE) : TTY_BUFFER_PAGE;
    tty_buffer* p = nullptr;
    if (size <= TTY_BUFFER_PAGE) {
        if (llist_node* free = llist_del_first(&buf->free))
            p = owner_of<&tty_buffer::free>(free);
    }
    if (!p) {
        if (atomic_read(&buf->mem_used) > buf->mem_limit)
            return nullptr;
        p = static_cast<tty_buffer*>(kmalloc(sizeof(tty_buffer) + 2 * size, GFP_ATOMIC | __GFP_NOWARN));
        if (!p)
            return nullptr;
    }
    tty_buffer_reset(p, unsigned(size));
    atomic_add(int(size), &buf->mem_used);
    return p;
}

// Makes room for size characters at the tail (with flag bytes when asked):
// the room given, which is less than size (possibly 0) when memory ran out.
size_t __tty_buffer_request_room(tty_port* port, size_t size, bool flags)
{
    flip_buffer_head* buf = &port->buf;
    tty_buffer* b = buf->tail;
    size_t left = b->has_flags ? b->size - b->used : 2 * b->size - b->used;
    bool change = !b->has_flags && flags;
    if (change || left < size) {
        tty_buffer* n = tty_buffer_alloc(port, size);
        if (n) {
            n->has_flags = flags;
            buf->tail = n;
            // The old chunk is final before the reader can see the new one.
            store_release(&b->commit, b->used);
            store_release(&b->next, n);
        } else if (change) {
            size = 0;
        } else {
            size = left;
        }
    }
    return size;
}

void tty_flip_buffer_commit(tty_buffer* tail) { store_release(&tail->commit, tail->used); }

// Hands up to count committed characters of head to the client; what it
// took is cleared, so received data (a password, say) does not linger.
size_t receive_buf(tty_port* port, tty_buffer* head, size_t count)
{
    u8* p = char_buf_ptr(head, head->read);
    const u8* f = head->has_flags ? flag_buf_ptr(head, head->read) : nullptr;
    size_t n = port->client_ops->receive_buf(port, p, f, count);
    if (n > 0)
        memset(p, 0, n);
    return n;
}

// Shows the client what it could not take yet (from head on), once each, so
// that it sees flow-control characters early.
void lookahead_bufs(tty_port* port, tty_buffer* head)
{
    head->lookahead = max(head->lookahead, head->read);
    while (head) {
        tty_buffer* next = load_acquire(&head->next);
        unsigned lookahead = head->lookahead;
        unsigned count = load_acquire(&head->commit) - lookahead;
        if (count > 0 && port->client_ops->lookahead_buf) {
            const u8* f = head->has_flags ? flag_buf_ptr(head, lookahead) : nullptr;
            port->client_ops->lookahead_buf(port, char_buf_ptr(head, lookahead), f, count);
        }
        head->lookahead += count;
        head = next;
    }
}

}  // namespace

void flush_to_ldisc(work_struct* work)
{
    flip_buffer_head* buf = owner_of<&flip_buffer_head::work>(work);
    tty_port* port = owner_of<&tty_port::buf>(buf);
    mutex_guard guard(&buf->lock);
    for (;;) {
        // A flush or an exclusive user wants the lock: give it up now.
        if (atomic_read(&buf->priority))
            break;
        tty_buffer* head = buf->head;
        tty_buffer* next = load_acquire(&head->next);
        unsigned count = load_acquire(&head->commit) - head->read;
        if (!count) {
            if (!next)
                break;
            buf->head = next;
            tty_buffer_free(port, head);
            continue;
        }
        size_t rcvd = receive_buf(port, head, count);
        head->read += unsigned(rcvd);
        if (rcvd < count)
            lookahead_bufs(port, head);
        // The client is full; it queues the work again when it has room.
        if (!rcvd)
            break;
        cond_resched();
    }
}

void tty_buffer_free_all(tty_port* port)
{
    flip_buffer_head* buf = &port->buf;
    int freed = 0;
    while (tty_buffer* p = buf->head) {
        buf->head = p->next;
        freed += int(p->size);
        if (p->size > 0)
            kfree(p);
    }
    llist_node* llist = llist_del_all(&buf->free);
    while (llist) {
        llist_node* next = llist->next;
        kfree(owner_of<&tty_buffer::free>(llist));
        llist = next;
    }
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    int still_used = atomic_xchg(&buf->mem_used, 0);
    WARN(still_used != freed, "we still have not freed %d bytes!", still_used - freed);
}

unsigned int tty_buffer_space_avail(tty_port* port)
{
    int space = port->buf.mem_limit - atomic_read(&port->buf.mem_used);
    return space > 0 ? unsigned(space) : 0;
}

unsigned int tty_buffer_request_room(tty_port* port, size_t size)
{
    return unsigned(__tty_buffer_request_room(port, size, true));
}

size_t __tty_insert_flip_string_flags(tty_port* port, const u8* chars, const u8* flags, bool mutable_flags,
                                      size_t size)
{
    bool need_flags = mutable_flags || flags[0] != TTY_NORMAL;
    size_t copied = 0;
    while (copied < size) {
        size_t goal = min(size - copied, size_t(TTYB_MAX_APPEND));
        size_t space = __tty_buffer_request_room(port, goal, need_flags);
        if (!space)
            break;
        tty_buffer* tb = port->buf.tail;
        memcpy(char_buf_ptr(tb, tb->used), chars, space);
        if (mutable_flags) {
            memcpy(flag_buf_ptr(tb, tb->used), flags, space);
            flags += space;
        } else if (tb->has_flags) {
            memset(flag_buf_ptr(tb, tb->used), flags[0], space);
        } else {
            // The room request gives a chunk with flag bytes whenever
            // they are needed.
            WARN_ON_ONCE(need_flags);
        }
        tb->used += unsigned(space);
        copied += space;
        chars += space;
    }
    return copied;
}

size_t tty_prepare_flip_string(tty_port* port, u8** chars, size_t size)
{
    size_t space = __tty_buffer_request_room(port, size, false);
    if (space) {
        tty_buffer* tb = port->buf.tail;
        *chars = char_buf_ptr(tb, tb->used);
        if (tb->has_flags)
            memset(flag_buf_ptr(tb, tb->used), TTY_NORMAL, space);
        tb->used += unsigned(space);
    }
    return space;
}

void tty_flip_buffer_push(tty_port* port)
{
    tty_flip_buffer_commit(port->buf.tail);
    queue_work(system_unbound_wq, &port->buf.work);
}

size_t tty_insert_flip_string_and_push_buffer(tty_port* port, const u8* chars, size_t size)
{
    {
        // The port lock: writers that may race each other (the two ends of
        // a pseudo-terminal pair) serialise here.
        irq_save_guard g;
        size = tty_insert_flip_string(port, chars, size);
        if (size)
            tty_flip_buffer_commit(port->buf.tail);
    }
    queue_work(system_unbound_wq, &port->buf.work);
    return size;
}

size_t tty_ldisc_receive_buf(tty_ldisc* ld, const u8* p, const u8* f, size_t count)
{
    if (ld->ops->receive_buf2)
        return ld->ops->receive_buf2(ld->tty, p, f, count);
    count = min(count, size_t(ld->tty->input_room));
    if (count && ld->ops->receive_buf)
        ld->ops->receive_buf(ld->tty, p, f, count);
    return count;
}

void tty_buffer_flush(tty_struct* tty, tty_ldisc* ld)
{
    tty_port* port = tty->port;
    flip_buffer_head* buf = &port->buf;
    atomic_inc(&buf->priority);
    mutex_guard guard(&buf->lock);
    // Every chunk but the last goes; the last keeps what is not yet
    // committed, which its writer may still be filling.
    while (tty_buffer* next = load_acquire(&buf->head->next)) {
        tty_buffer_free(port, buf->head);
        buf->head = next;
    }
    buf->head->read = buf->head->commit;
    buf->head->lookahead = buf->head->read;
    if (ld && ld->ops->flush_buffer)
        ld->ops->flush_buffer(tty);
    atomic_dec(&buf->priority);
}

void tty_buffer_lock_exclusive(tty_port* port)
{
    atomic_inc(&port->buf.priority);
    mutex_lock(&port->buf.lock);
}

void tty_buffer_unlock_exclusive(tty_port* port)
{
    flip_buffer_head* buf = &port->buf;
    bool restart = buf->head->commit != buf->head->read;
    atomic_dec(&buf->priority);
    mutex_unlock(&buf->lock);
    if (restart)
        queue_work(system_unbound_wq, &buf->work);
}

int tty_buffer_set_limit(tty_port* port, int limit)
{
    if (limit < int(TTY_BUFFER_PAGE))
        return -EINVAL;
    port->buf.mem_limit = limit;
    return 0;
}

void tty_buffer_init(tty_port* port)
{
    flip_buffer_head* buf = &port->buf;
    __mutex_init(&buf->lock, "&buf->lock", nullptr);
    tty_buffer_reset(&buf->sentinel, 0);
    buf->head = &buf->sentinel;
    buf->tail = &buf->sentinel;
    init_llist_head(&buf->free);
    atomic_set(&buf->mem_used, 0);
    atomic_set(&buf->priority, 0);
    INIT_WORK(&buf->work, flush_to_ldisc);
    buf->mem_limit = TTYB_DEFAULT_MEM_LIMIT;
}

void tty_buffer_set_lock_subclass(tty_port*) {}

bool tty_buffer_restart_work(tty_port* port) { return queue_work(system_unbound_wq, &port->buf.work); }

bool tty_buffer_cancel_work(tty_port* port) { return cancel_work_sync(&port->buf.work); }

void tty_buffer_flush_work(tty_port* port) { flush_work(&port->buf.work); }

}  // namespace orvek
