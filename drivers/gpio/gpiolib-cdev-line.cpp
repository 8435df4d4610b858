// Line requests of the GPIO character device: CHIP_GET_LINE on a chip file
// requests up to 64 lines of the chip and hands back an anonymous file
// ("gpio-line") that reads and drives their values, changes their
// configuration and reads their edge events.
//
// Locking: every ioctl, read and poll holds the device's sem for reading,
// so chip removal waits for them; release takes neither lock. config_mutex
// serialises LINE_SET_CONFIG and LINE_SET_VALUES. The event queue is
// guarded by wait.lock. The edge hard-interrupt handler only takes the time
// stamp and counts the request-wide sequence number; the edge thread and
// the software debouncer's work read the line and queue the event.
// debounce_lock guards the debounce registry.
#include "gpiolib-cdev.h"

#include "gpiolib.h"

#include <orvek/anon_inodes.h>
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/gpio_consumer.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/jiffies.h>
#include <orvek/kfifo.h>
#include <orvek/mutex.h>
#include <orvek/notifier.h>
#include <orvek/poll.h>
#include <orvek/rbtree.h>
#include <orvek/rwsem.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {
namespace {

// Bits 1 to 12. Bit 0 or any bit above 12 makes line_flags_validate return -EINVAL.
constexpr u64 LINE_FLAGS_VALID = 0x1FFE;
// The flags a line keeps for its edge detection.
constexpr u64 LINE_EDGE_FLAGS = LINE_FLAG_EDGE_RISING | LINE_FLAG_EDGE_FALLING;
// Active-low belongs here because it swaps which physical edge is wanted, so edge_detector_update
// must notice when it changes.
constexpr u64 LINE_EDFLAGS_MASK = LINE_FLAG_ACTIVE_LOW | LINE_EDGE_FLAGS | LINE_FLAG_CLOCK_HARDWARE;
constexpr u64 LINE_DIRECTION_FLAGS = LINE_FLAG_INPUT | LINE_FLAG_OUTPUT;
constexpr u64 LINE_DRIVE_FLAGS = LINE_FLAG_OPEN_DRAIN | LINE_FLAG_OPEN_SOURCE;
constexpr u64 LINE_BIAS_FLAGS = LINE_FLAG_BIAS_PULL_UP | LINE_FLAG_BIAS_PULL_DOWN | LINE_FLAG_BIAS_DISABLED;

struct linereq;

// Serves as the cookie of the line's interrupt; req leads the handlers from there to the shared
// queue and sequence counter.
struct linereq_line {
    rb_node node;  // in the debounce registry while debounce_period_us != 0
    gpio_desc* desc;
    linereq* req;
    unsigned irq;     // 0 when none
    char* irq_label;  // the interrupt's name, owned while irq is set
    u64 edflags;      // flags masked to LINE_EDFLAGS_MASK
    u64 timestamp_ns;  // from the hard handler, 0 when none is pending
    // Carries the number drawn in the hard handler over to the edge thread.
    u32 req_seqno;
    u32 line_seqno;
    delayed_work work;  // the software debouncer
    u32 debounce_period_us;
    // Nonzero means irq belongs to debounce_irq_handler, and level, not the pin, is the line's
    // reported value.
    unsigned sw_debounced;
    int level;  // last debounced physical level
};

// One allocation holding the request and its lines. The file's private_data owns it once the file
// exists; before that, each failing step of the creation must call linereq_free.
struct linereq {
    gpio_device* gdev;  // a reference is held
    const char* label;  // null for an empty consumer
    u32 num_lines;
    waitqueue_head wait;
    notifier_block device_unregistered_nb;
    // Lets linereq_free skip the unregistration when creation failed before the notifier was
    // registered.
    bool nb_registered;
    u32 event_buffer_size;
    kfifo events;  // wait.lock; no buffer until edge detection is first enabled
    atomic_t seqno;
    mutex config_mutex;  // serialises LINE_SET_CONFIG and LINE_SET_VALUES (see the locking above)
    linereq_line lines[];
};

// ---- Debounce registry ----

spinlock_t debounce_lock;
// Ordered by descriptor address, so a debounce period can be looked up from a descriptor alone,
// without knowing its request.
rb_root debounce_tree = RB_ROOT;

void debounce_insert(linereq_line* line)
{
    spin_irqsave_guard guard(&debounce_lock);
    rb_node** link = &debounce_tree.rb_node;
    rb_node* parent = nullptr;
    while (*link) {
        parent = *link;
        linereq_line* entry = rb_entry(parent, linereq_line, node);
        if (line->desc == entry->desc) {
            // The new node stays unlinked, so a later debounce_erase finds it empty and leaves the
            // existing entry alone.
            WARN(true, "duplicate line inserted\n");
            return;
        }
        link = line->desc < entry->desc ? &parent->left : &parent->right;
    }
    rb_link_node(&line->node, parent, link);
    rb_insert_color(&line->node, &debounce_tree);
}

void debounce_erase(linereq_line* line)
{
    spin_irqsave_guard guard(&debounce_lock);
    if (RB_EMPTY_NODE(&line->node))
        return;
    rb_erase(&line->node, &debounce_tree);
    // Marks the node as being outside the tree, which is what makes a second erase return early.
    RB_CLEAR_NODE(&line->node);
}

// The registry is touched only when the period crosses zero: 0 to 5000 inserts the line, 5000 to
// 8000 just stores the value, and 8000 to 0 erases it.
void line_set_debounce_period(linereq_line* line, u32 period)
{
    bool was = line->debounce_period_us != 0;
    line->debounce_period_us = period;
    if (was == (period != 0))
        return;
    if (period)
        debounce_insert(line);
    else
        debounce_erase(line);
}

// ---- Configuration records ----

u64 config_flags(const line_config_record* lc, unsigned i)
{
    for (unsigned a = 0; a < lc->num_attrs; a++)
        if (lc->attrs[a].attr.id == LINE_ATTR_FLAGS && (lc->attrs[a].mask & (u64(1) << i)))
            return lc->attrs[a].attr.flags;
    return lc->flags;
}

int config_output_value(const line_config_record* lc, unsigned i)
{
    for (unsigned a = 0; a < lc->num_attrs; a++)
        if (lc->attrs[a].attr.id == LINE_ATTR_OUTPUT_VALUES && (lc->attrs[a].mask & (u64(1) << i)))
            return (lc->attrs[a].attr.values >> i) & 1;
    return 0;
}

// The debounce attribute covering line i, or null.
const line_attribute_record* config_debounce(const line_config_record* lc, unsigned i)
{
    for (unsigned a = 0; a < lc->num_attrs; a++)
        if (lc->attrs[a].attr.id == LINE_ATTR_DEBOUNCE && (lc->attrs[a].mask & (u64(1) << i)))
            return &lc->attrs[a].attr;
    return nullptr;
}

// No attribute and an attribute with period 0 both give 0 here; callers that must tell them apart
// also test config_debounce.
u32 config_debounce_period(const line_config_record* lc, unsigned i)
{
    const line_attribute_record* attr = config_debounce(lc, i);
    return attr ? attr->debounce_period_us : 0;
}

// Checks one line's effective flags. All flags clear is accepted and leaves the line's direction
// as it is.
int line_flags_validate(u64 flags)
{
    if (flags & ~LINE_FLAGS_VALID)
        return -EINVAL;
    if (flags & LINE_FLAG_CLOCK_HARDWARE)
        return -EOPNOTSUPP;  // no hardware time-stamping engine here
    if ((flags & LINE_DIRECTION_FLAGS) == LINE_DIRECTION_FLAGS)
        return -EINVAL;
    if ((flags & LINE_EDGE_FLAGS) && !(flags & LINE_FLAG_INPUT))
        return -EINVAL;
    if ((flags & LINE_DRIVE_FLAGS) == LINE_DRIVE_FLAGS)
        return -EINVAL;
    if ((flags & LINE_DRIVE_FLAGS) && !(flags & LINE_FLAG_OUTPUT))
        return -EINVAL;
    if ((flags & LINE_BIAS_FLAGS) && !(flags & LINE_DIRECTION_FLAGS))
        return -EINVAL;
    u64 bias = flags & LINE_BIAS_FLAGS;
    // Clearing the lowest set bit leaves something only if a second was set: 110 & 101 is 100,
    // while 100 & 011 is 0.
    if (bias && (bias & (bias - 1)))
        return -EINVAL;  // more than one bias
    return 0;
}

bool all_zero(const void* p, size_t n)
{
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; i++)
        if (b[i])
            return false;
    return true;
}

int line_config_validate(const line_config_record* lc, unsigned num_lines)
{
    // Must come first, because config_flags and config_debounce loop up to num_attrs over a fixed
    // array.
    if (lc->num_attrs > GPIO_LINE_ATTRS_MAX)
        return -EINVAL;
    if (!all_zero(lc->reserved, sizeof(lc->reserved)))
        return -EINVAL;
    for (unsigned a = 0; a < GPIO_LINE_ATTRS_MAX; a++) {
        // Slots past num_attrs must be zero throughout; a used slot only has its reserved field
        // checked.
        if (a >= lc->num_attrs ? !all_zero(&lc->attrs[a], sizeof(lc->attrs[a])) : lc->attrs[a].attr.reserved != 0)
            return -EINVAL;
    }
    // Validation runs on the merged flags of each line, since an attribute can replace defaults
    // that would pass or fail by themselves.
    for (unsigned i = 0; i < num_lines; i++) {
        u64 flags = config_flags(lc, i);
        if (int ret = line_flags_validate(flags))
            return ret;
        // The attribute's presence counts, so even a period of 0 is refused on a line that is not
        // an input.
        if (config_debounce(lc, i) && !(flags & LINE_FLAG_INPUT))
            return -EINVAL;
    }
    return 0;
}

void line_flags_to_desc(gpio_desc* desc, u64 flags)
{
    struct flag_map {
        u64 flag;
        gpio_desc_flag bit;
    };
    static constexpr flag_map maps[] = {
        {LINE_FLAG_ACTIVE_LOW, DESC_ACTIVE_LOW},         {LINE_FLAG_EDGE_RISING, DESC_EDGE_RISING},
        {LINE_FLAG_EDGE_FALLING, DESC_EDGE_FALLING},     {LINE_FLAG_OPEN_DRAIN, DESC_OPEN_DRAIN},
        {LINE_FLAG_OPEN_SOURCE, DESC_OPEN_SOURCE},       {LINE_FLAG_BIAS_PULL_UP, DESC_PULL_UP},
        {LINE_FLAG_BIAS_PULL_DOWN, DESC_PULL_DOWN},      {LINE_FLAG_BIAS_DISABLED, DESC_BIAS_DISABLED},
        {LINE_FLAG_CLOCK_REALTIME, DESC_CLOCK_REALTIME}, {LINE_FLAG_CLOCK_HARDWARE, DESC_CLOCK_HARDWARE},
    };
    // Each bit is assigned, not just set, so flags left from an earlier configuration are cleared
    // too.
    for (const flag_map& m : maps)
        desc_assign(desc, m.bit, flags & m.flag);
    // Without a direction flag DESC_IS_OUT keeps its value, matching a line whose direction is not
    // changed.
    if (flags & LINE_FLAG_OUTPUT)
        desc_set(desc, DESC_IS_OUT);
    else if (flags & LINE_FLAG_INPUT)
        desc_clear(desc, DESC_IS_OUT);
}

// ---- Events ----

u64 line_event_timestamp(const linereq_line* line)
{
    // Wall-clock time if the line asked for it, otherwise monotonic time.
    return desc_test(line->desc, DESC_CLOCK_REALTIME) ? ktime_get_real_ns() : ktime_get_ns();
}

// Queues the event; a full queue loses its oldest entry, and no one is
// woken for the replacement.
void linereq_put_event(linereq* lr, const line_event_record* le)
{
    bool overflow = false;
    {
        // The inner scope drops wait.lock before the wake-up below, which takes that lock itself.
        spin_irqsave_guard guard(&lr->wait.lock);
        if (!lr->events.buffer)
            return;
        if (kfifo_is_full(&lr->events)) {
            overflow = true;
            // Moving the read position discards one record, so a full queue stays exactly full
            // after the insertion.
            lr->events.out_pos++;
        }
        __kfifo_in(&lr->events, le, 1);
    }
    if (!overflow)
        wake_up_poll(&lr->wait, EPOLLIN | EPOLLRDNORM);
}

// Does nothing if a queue exists. The allocation may sleep, so it is made outside the spinlock and
// only the finished fifo is copied in under it; a failure leaves lr->events as it was. Callers
// either hold config_mutex or are still creating the request, so two allocations cannot race.
int linereq_alloc_events(linereq* lr)
{
    if (lr->events.buffer)
        return 0;
    kfifo fifo;
    int ret = __kfifo_alloc(&fifo, lr->event_buffer_size, sizeof(line_event_record), GFP_KERNEL);
    if (ret)
        return ret;
    spin_irqsave_guard guard(&lr->wait.lock);
    lr->events = fifo;
    return 0;
}

irqreturn_t edge_irq_handler(int, void* p)
{
    auto* line = static_cast<linereq_line*>(p);
    line->timestamp_ns = line_event_timestamp(line);
    // Drawing the number here makes the request-wide order follow the interrupts, not the order in
    // which threads get to run. A single-line request uses its line number instead.
    if (line->req->num_lines != 1)
        line->req_seqno = u32(atomic_inc_return(&line->req->seqno));
    return IRQ_WAKE_THREAD;
}

irqreturn_t edge_irq_thread(int, void* p)
{
    auto* line = static_cast<linereq_line*>(p);
    linereq* lr = line->req;
    line_event_record le;
    // Clears every byte of the record, including any not assigned below, because the whole record
    // is queued for the reader.
    memset(&le, 0, sizeof(le));
    if (line->timestamp_ns) {
        le.timestamp_ns = line->timestamp_ns;
    } else {
        // A nested thread had no hard handler before it.
        le.timestamp_ns = line_event_timestamp(line);
        if (lr->num_lines != 1)
            line->req_seqno = u32(atomic_inc_return(&lr->seqno));
    }
    // Without this, a later run with no hard handler before it would take the old time stamp and
    // number for its own.
    line->timestamp_ns = 0;
    switch (READ_ONCE(line->edflags) & LINE_EDGE_FLAGS) {
    case LINE_EDGE_FLAGS:
        // With both edges enabled the interrupt does not say which one fired, so the current
        // logical value decides. With one edge enabled the trigger itself is the answer.
        le.id = gpiod_get_value_cansleep(line->desc) ? LINE_EVENT_RISING : LINE_EVENT_FALLING;
        break;
    case LINE_FLAG_EDGE_RISING:
        le.id = LINE_EVENT_RISING;
        break;
    case LINE_FLAG_EDGE_FALLING:
        le.id = LINE_EVENT_FALLING;
        break;
    default:
        return IRQ_RET_NONE;
    }
    line->line_seqno++;
    le.line_seqno = line->line_seqno;
    // If lines A, B, A fire in that order, seqno runs 1, 2, 3 while line_seqno is 1, 1, 2.
    le.seqno = lr->num_lines == 1 ? le.line_seqno : line->req_seqno;
    le.offset = gpio_chip_hwgpio(line->desc);
    linereq_put_event(lr, &le);
    return IRQ_RET_HANDLED;
}

// Each edge restarts the delay, so the work runs only after a quiet period. With 5000 us and edges
// at 0, 2 and 4 ms it is due at about 9 ms.
irqreturn_t debounce_irq_handler(int, void* p)
{
    auto* line = static_cast<linereq_line*>(p);
    mod_delayed_work(system_wq, &line->work, usecs_to_jiffies(READ_ONCE(line->debounce_period_us)));
    return IRQ_RET_HANDLED;
}

void debounce_work_func(work_struct* work)
{
    linereq_line* line = container_of(to_delayed_work(work), linereq_line, work);
    int level = gpiod_get_raw_value_cansleep(line->desc);
    // A failed read, or a bounce that settled back at the old level, changes nothing and queues no
    // event.
    if (level < 0 || level == READ_ONCE(line->level))
        return;
    // Stored before the edge test because linereq_get_values reports this level even when no edges
    // are wanted.
    WRITE_ONCE(line->level, level);
    u64 edflags = READ_ONCE(line->edflags);
    if (!(edflags & LINE_EDGE_FLAGS))
        return;
    // Edges are judged on the logical value: a physical 0 on an active-low line counts as rising.
    int logical = (edflags & LINE_FLAG_ACTIVE_LOW) ? !level : level;
    u64 edges = edflags & LINE_EDGE_FLAGS;
    // Unwanted edges leave before any number is drawn, so they make no gaps in the sequence.
    if ((edges == LINE_FLAG_EDGE_RISING && !logical) || (edges == LINE_FLAG_EDGE_FALLING && logical))
        return;
    linereq* lr = line->req;
    line_event_record le;
    memset(&le, 0, sizeof(le));
    // This is the time at which the level was found stable, not the time of the first edge.
    le.timestamp_ns = line_event_timestamp(line);
    line->line_seqno++;
    le.line_seqno = line->line_seqno;
    le.seqno = lr->num_lines == 1 ? le.line_seqno : u32(atomic_inc_return(&lr->seqno));
    le.id = logical ? LINE_EVENT_RISING : LINE_EVENT_FALLING;
    le.offset = gpio_chip_hwgpio(line->desc);
    linereq_put_event(lr, &le);
}

// ---- Edge detection ----

// The interrupt's name: the label with every "/" made ":" (the interrupt
// listing takes "/" for a path), or null for a request without a label.
int line_make_irq_label(linereq_line* line)
{
    line->irq_label = nullptr;
    if (!line->req->label)
        return 0;
    line->irq_label = kstrdup(line->req->label, GFP_KERNEL);
    if (!line->irq_label)
        return -ENOMEM;
    for (char* c = line->irq_label; *c; c++)
        if (*c == '/')
            *c = ':';
    return 0;
}

int line_request_irq(linereq_line* line, int irq, irq_handler_t handler, irq_handler_t thread, unsigned long flags)
{
    if (int ret = line_make_irq_label(line))
        return ret;
    // The interrupt keeps using the name it is given, so the copy is freed only after a failed
    // request here or after free_irq.
    int ret = request_threaded_irq(unsigned(irq), handler, thread, flags, line->irq_label, line);
    if (ret) {
        kfree(line->irq_label);
        line->irq_label = nullptr;
        return ret;
    }
    // Recorded only on success, so edge_detector_stop frees just those interrupts that were really
    // obtained.
    line->irq = unsigned(irq);
    return 0;
}

// Also fine for a line with no detection running. The interrupt goes first because its handler
// could queue the work again; the cancel then waits for a running instance. Only after both is the
// state they read reset.
void edge_detector_stop(linereq_line* line)
{
    if (line->irq) {
        free_irq(line->irq, line);
        kfree(line->irq_label);
        line->irq_label = nullptr;
        line->irq = 0;
    }
    cancel_delayed_work_sync(&line->work);
    WRITE_ONCE(line->sw_debounced, 0);
    WRITE_ONCE(line->edflags, 0);
    line_set_debounce_period(line, 0);
}

// Tries the hardware first. Only -ENOTSUPP with a nonzero period leads to the software debouncer;
// -ENOTSUPP with period 0 counts as success, as there is nothing to debounce.
int debounce_setup(linereq_line* line, u32 period)
{
    int ret = gpiod_set_debounce(line->desc, period);
    if (ret && ret != -ENOTSUPP)
        return ret;
    if (ret == -ENOTSUPP && period) {
        // Gives the work a starting level to compare with, so it does not take the first stable
        // reading for a change.
        int level = gpiod_get_raw_value_cansleep(line->desc);
        if (level < 0)
            return level;
        int irq = gpiod_to_irq(line->desc);
        if (irq < 0)
            return -ENXIO;
        // Both edges are needed whatever the user asked for, since every change has to restart the
        // delay; debounce_work_func filters later.
        ret = line_request_irq(line, irq, debounce_irq_handler, nullptr, IRQ_TYPE_EDGE_BOTH);
        if (ret)
            return ret;
        WRITE_ONCE(line->level, level);
        WRITE_ONCE(line->sw_debounced, 1);
    }
    line_set_debounce_period(line, period);
    return 0;
}

// Sets up edge detection of an input line; debounced says whether the line
// has a debounce attribute at all (its period may be 0).
int edge_detector_setup(linereq_line* line, u64 edflags, bool debounced, u32 period)
{
    // The queue has to exist before an interrupt can fire, because linereq_put_event drops events
    // that find no buffer.
    if ((edflags & LINE_EDGE_FLAGS) && !line->req->events.buffer) {
        if (int ret = linereq_alloc_events(line->req))
            return ret;
    }
    if (debounced) {
        if (int ret = debounce_setup(line, period))
            return ret;
    }
    // With software debouncing the interrupt is already taken and debounce_work_func produces the
    // edge events itself.
    if (!(edflags & LINE_EDGE_FLAGS) || line->sw_debounced)
        return 0;
    int irq = gpiod_to_irq(line->desc);
    if (irq < 0)
        return -ENXIO;
    unsigned long irqflags = 0;
    bool active_low = desc_test(line->desc, DESC_ACTIVE_LOW);
    // Requested edges are logical and interrupt types physical: rising on an active-low line needs
    // the falling edge, and requesting both gives both either way.
    if (edflags & LINE_FLAG_EDGE_RISING)
        irqflags |= active_low ? IRQ_TYPE_EDGE_FALLING : IRQ_TYPE_EDGE_RISING;
    if (edflags & LINE_FLAG_EDGE_FALLING)
        irqflags |= active_low ? IRQ_TYPE_EDGE_RISING : IRQ_TYPE_EDGE_FALLING;
    // Keeps the interrupt masked until the thread has finished, so a new edge cannot overwrite
    // timestamp_ns and req_seqno before they are used.
    irqflags |= IRQ_REQ_ONESHOT;
    return line_request_irq(line, irq, edge_irq_handler, edge_irq_thread, irqflags);
}

// Moves an input line to new edge flags and debounce (debounced: whether
// the line has a debounce attribute, whose period may be 0).
int edge_detector_update(linereq_line* line, u64 edflags, bool debounced, u32 period)
{
    u64 old = line->edflags;
    if (edflags == old && period == line->debounce_period_us)
        return 0;
    // Software debouncing simply goes on with a new period, keeping its interrupt and level. Edges
    // may be wanted for the first time now, hence the queue.
    if (period && line->sw_debounced) {
        line_set_debounce_period(line, period);
        return (edflags & LINE_EDGE_FLAGS) ? linereq_alloc_events(line->req) : 0;
    }
    // The old interrupt must be given up before the setup below requests it again, possibly with
    // another trigger or handler.
    if ((line->irq && !line->sw_debounced) || (old & LINE_FLAG_CLOCK_HARDWARE) || (!period && line->sw_debounced))
        edge_detector_stop(line);
    return edge_detector_setup(line, edflags, debounced, period);
}

// ---- The line-request file ----

// The lines of the request selected by mask, as descriptors, and each
// one's request index: the number selected.
unsigned linereq_select(linereq* lr, u64 mask, gpio_desc** descs, unsigned* index)
{
    unsigned n = 0;
    for (unsigned i = 0; i < lr->num_lines; i++) {
        if (!(mask & (u64(1) << i)))
            continue;
        descs[n] = lr->lines[i].desc;
        index[n++] = i;
    }
    return n;
}

long linereq_get_values(linereq* lr, void __user* ip)
{
    line_values_record lv;
    if (copy_from_user(&lv, ip, sizeof(lv)))
        return -EFAULT;
    gpio_desc* descs[GPIO_LINES_MAX];
    unsigned index[GPIO_LINES_MAX];
    unsigned n = linereq_select(lr, lv.mask, descs, index);
    if (!n)
        return -EINVAL;
    unsigned long vals[BITS_TO_LONGS(GPIO_LINES_MAX)] = {};
    // A null array info sends all lines through the per-chip runs, as descs is a local selection.
    int ret = gpiod_get_array_value_complex(false, true, n, descs, nullptr, vals);
    if (ret)
        return ret;
    lv.bits = 0;
    for (unsigned j = 0; j < n; j++) {
        linereq_line* line = &lr->lines[index[j]];
        bool value = test_bit(j, vals);
        // The pin may be bouncing, so the last stable level replaces the value just read. It is
        // physical and still needs the active-low inversion.
        if (READ_ONCE(line->sw_debounced))
            value = desc_test(line->desc, DESC_ACTIVE_LOW) ? !READ_ONCE(line->level) : READ_ONCE(line->level);
        // Bit j of vals belongs to the j-th selected line and moves to that line's request index.
        if (value)
            lv.bits |= u64(1) << index[j];
    }
    return copy_to_user(ip, &lv, sizeof(lv)) ? -EFAULT : 0;
}

long linereq_set_values(linereq* lr, void __user* ip)
{
    line_values_record lv;
    if (copy_from_user(&lv, ip, sizeof(lv)))
        return -EFAULT;
    // Held through the call so that LINE_SET_CONFIG cannot turn a line into an input between the
    // direction check and the write.
    mutex_guard guard(&lr->config_mutex);
    gpio_desc* descs[GPIO_LINES_MAX];
    unsigned index[GPIO_LINES_MAX];
    unsigned n = linereq_select(lr, lv.mask, descs, index);
    unsigned long vals[BITS_TO_LONGS(GPIO_LINES_MAX)] = {};
    for (unsigned j = 0; j < n; j++) {
        // All selected lines are checked before anything is driven, so one input among them leaves
        // every output unchanged.
        if (!desc_test(descs[j], DESC_IS_OUT))
            return -EPERM;
        if (lv.bits & (u64(1) << index[j]))
            __set_bit(j, vals);
    }
    if (!n)
        return -EINVAL;
    return gpiod_set_array_value_complex(false, true, n, descs, nullptr, vals);
}

long linereq_set_config(linereq* lr, void __user* ip)
{
    line_config_record lc;
    if (copy_from_user(&lc, ip, sizeof(lc)))
        return -EFAULT;
    // The whole record is checked before any line is touched. A failure in the loop below is
    // different: it stops there, and earlier lines keep their new configuration.
    if (int ret = line_config_validate(&lc, lr->num_lines))
        return ret;
    mutex_guard guard(&lr->config_mutex);
    for (unsigned i = 0; i < lr->num_lines; i++) {
        linereq_line* line = &lr->lines[i];
        gpio_desc* desc = line->desc;
        u64 flags = config_flags(&lc, i);
        // A line given no direction keeps its whole present configuration, flags and edge
        // detection included.
        if (!(flags & LINE_DIRECTION_FLAGS))
            continue;
        line_flags_to_desc(desc, flags);
        u64 edflags = flags & LINE_EDFLAGS_MASK;
        int ret;
        if (flags & LINE_FLAG_OUTPUT) {
            // Detection stops before the pin is driven, so the line's own output changes are not
            // reported as events.
            edge_detector_stop(line);
            ret = gpiod_direction_output(desc, config_output_value(&lc, i));
        } else {
            ret = gpiod_direction_input(desc);
            if (!ret)
                ret = edge_detector_update(line, edflags, config_debounce(&lc, i) != nullptr,
                                           config_debounce_period(&lc, i));
        }
        if (ret)
            return ret;
        // Stored last, because edge_detector_update compares the new flags with the old ones held
        // here.
        WRITE_ONCE(line->edflags, edflags);
        gpiod_line_state_notify(desc, GPIO_LINE_CHANGED_CONFIG);
    }
    return 0;
}

long linereq_ioctl(file* f, unsigned int cmd, unsigned long arg)
{
    auto* lr = static_cast<linereq*>(f->private_data);
    void __user* ip = reinterpret_cast<void __user*>(arg);
    // Held for the whole command, so a chip found here stays until the handler returns. After
    // removal the chip is null and each command gives -ENODEV.
    cdev_sem_reader guard(&lr->gdev->sem);
    if (!lr->gdev->chip)
        return -ENODEV;
    switch (cmd) {
    case LINE_GET_VALUES:
        return linereq_get_values(lr, ip);
    case LINE_SET_VALUES:
        return linereq_set_values(lr, ip);
    case LINE_SET_CONFIG:
        return linereq_set_config(lr, ip);
    default:
        return -EINVAL;
    }
}

bool linereq_has_events(linereq* lr)
{
    spin_irqsave_guard guard(&lr->wait.lock);
    return lr->events.buffer && !kfifo_is_empty(&lr->events);
}

__poll_t linereq_poll(file* f, poll_table* pt)
{
    auto* lr = static_cast<linereq*>(f->private_data);
    cdev_sem_reader guard(&lr->gdev->sem);
    if (!lr->gdev->chip)
        return EPOLLHUP | EPOLLERR;
    // Registering on the wait queue before looking at the fifo means an event arriving in between
    // still wakes the poller.
    poll_wait(f, &lr->wait, pt);
    return linereq_has_events(lr) ? EPOLLIN | EPOLLRDNORM : 0;
}

// Takes no lock, unlike linereq_pending, so it has to be called with wait.lock held. Moves one
// record to out, or returns false if there is none.
bool linereq_take_event(void* owner, void* out)
{
    auto* lr = static_cast<linereq*>(owner);
    if (!lr->events.buffer || kfifo_is_empty(&lr->events))
        return false;
    __kfifo_out(&lr->events, out, 1);
    return true;
}

bool linereq_pending(void* owner) { return linereq_has_events(static_cast<linereq*>(owner)); }

ssize_t linereq_read(file* f, char __user* buf, size_t count, loff_t*)
{
    auto* lr = static_cast<linereq*>(f->private_data);
    // Describes the fifo to the shared record reader: where to wait, the record size, and how to
    // take or look for an event.
    const cdev_record_queue q = {&lr->wait, sizeof(line_event_record), lr, linereq_take_event, linereq_pending};
    return cdev_read_records(f, lr->gdev, &q, buf, count);
}

// Also accepts a partly built request. The notifier goes first, so that no callback finds a dying
// request. Each line's interrupt and work are stopped before its descriptor is given back, and
// before the queue they feed is freed. The device reference is dropped once the notifier chain is
// no longer needed.
void linereq_free(linereq* lr)
{
    if (lr->nb_registered)
        blocking_notifier_chain_unregister(&lr->gdev->device_notifier, &lr->device_unregistered_nb);
    for (unsigned i = 0; i < lr->num_lines; i++) {
        linereq_line* line = &lr->lines[i];
        // No descriptor means the line was never requested, so there is nothing to stop or return.
        if (!line->desc)
            continue;
        edge_detector_stop(line);
        gpiod_free(line->desc);
    }
    if (lr->events.buffer)
        __kfifo_free(&lr->events);
    kfree_const(lr->label);
    gpio_device_put(lr->gdev);
    kfree(lr);
}

int linereq_release(inode*, file* f)
{
    linereq_free(static_cast<linereq*>(f->private_data));
    return 0;
}

void linereq_show_fdinfo(seq_file* out, file* f)
{
    auto* lr = static_cast<linereq*>(f->private_data);
    seq_printf(out, "gpio-chip:\t%s\n", dev_name(&lr->gdev->dev));
    for (unsigned i = 0; i < lr->num_lines; i++)
        seq_printf(out, "gpio-line:\t%u\n", gpio_chip_hwgpio(lr->lines[i].desc));
}

// Seeking has no meaning for an event stream; it reports position 0 and changes nothing.
loff_t linereq_llseek(file*, loff_t, int) { return 0; }

int linereq_unregistered_notify(notifier_block* nb, unsigned long, void*)
{
    linereq* lr = container_of(nb, linereq, device_unregistered_nb);
    // Wakes sleepers so they look again; a poll that then finds the chip gone returns EPOLLHUP and
    // EPOLLERR.
    wake_up_poll(&lr->wait, EPOLLIN | EPOLLRDNORM | EPOLLERR);
    return NOTIFY_OK;
}

const file_operations line_fileops = {
    .poll = linereq_poll,
    .unlocked_ioctl = linereq_ioctl,
    .release = linereq_release,
    .show_fdinfo = linereq_show_fdinfo,
    .llseek = linereq_llseek,
    .read = linereq_read,
};

// Requests and configures line i of the new request.
int linereq_line_setup(linereq* lr, const line_request_record* ulr, unsigned i)
{
    gpio_device* gdev = lr->gdev;
    u32 offset = ulr->offsets[i];
    if (offset >= gdev->ngpio)
        return -EINVAL;
    gpio_desc* desc = &gdev->descs[offset];
    int ret = gpiod_request(desc, lr->label);
    // -EPROBE_DEFER only means something to a probing driver, so user space gets -ENODEV.
    if (ret)
        return ret == -EPROBE_DEFER ? -ENODEV : ret;
    linereq_line* line = &lr->lines[i];
    // From here on linereq_free gives the line back, so this may be set only after the request
    // succeeded.
    line->desc = desc;
    const line_config_record* lc = &ulr->config;
    u64 flags = config_flags(lc, i);
    line_flags_to_desc(desc, flags);
    ret = gpiod_set_transitory(desc, false);
    if (ret < 0)
        return ret;
    u64 edflags = flags & LINE_EDFLAGS_MASK;
    // With neither direction flag the line is taken as it stands and gets no edge detection.
    if (flags & LINE_FLAG_OUTPUT) {
        ret = gpiod_direction_output(desc, config_output_value(lc, i));
    } else if (flags & LINE_FLAG_INPUT) {
        ret = gpiod_direction_input(desc);
        if (!ret)
            ret = edge_detector_setup(line, edflags, config_debounce(lc, i) != nullptr, config_debounce_period(lc, i));
    }
    if (ret)
        return ret;
    WRITE_ONCE(line->edflags, edflags);
    gpiod_line_state_notify(desc, GPIO_LINE_CHANGED_REQUESTED);
    return 0;
}

// A new request of ulr's lines, none of them taken yet: the request or an
// error pointer (-ENOMEM).
linereq* linereq_alloc(gpio_device* gdev, const line_request_record* ulr)
{
    // linereq_free relies on the zeroes: no descriptor, no interrupt, no period, no event buffer
    // and no registered notifier.
    auto* lr = static_cast<linereq*>(kzalloc(sizeof(linereq) + ulr->num_lines * sizeof(linereq_line), GFP_KERNEL));
    if (!lr)
        return static_cast<linereq*>(ERR_PTR(-ENOMEM));
    lr->gdev = gpio_device_get(gdev);
    // A line holds a descriptor once requested: the free gives back
    // exactly those.
    lr->num_lines = ulr->num_lines;
    for (unsigned i = 0; i < ulr->num_lines; i++) {
        lr->lines[i].req = lr;
        RB_CLEAR_NODE(&lr->lines[i].node);
        // edge_detector_stop cancels this work on any requested line, debounced or not, so it must
        // be initialised before the first line is set up.
        INIT_DELAYED_WORK(&lr->lines[i].work, debounce_work_func);
    }
    if (ulr->consumer[0]) {
        char label[GPIO_NAME_SIZE];
        // Bounds the copy and terminates it, even if the consumer field has no terminator.
        strscpy(label, ulr->consumer, sizeof(label));
        lr->label = kstrdup_const(label, GFP_KERNEL);
        if (!lr->label) {
            linereq_free(lr);
            return static_cast<linereq*>(ERR_PTR(-ENOMEM));
        }
    }
    mutex_init(&lr->config_mutex);
    init_waitqueue_head(&lr->wait);
    // A size of 0 means 16 events per line, so 4 lines get 64; the result is then capped at
    // LINE_EVENT_BUFFER_MAX.
    lr->event_buffer_size = ulr->event_buffer_size ? ulr->event_buffer_size : ulr->num_lines * 16;
    if (lr->event_buffer_size > LINE_EVENT_BUFFER_MAX)
        lr->event_buffer_size = LINE_EVENT_BUFFER_MAX;
    atomic_set(&lr->seqno, 0);
    return lr;
}

// Hands the request to a new file at a new descriptor, written back into
// the record at ip; on failure the request is freed.
long linereq_install_file(linereq* lr, line_request_record* ulr, void __user* ip)
{
    // Reserves a number without making it usable, so the later steps can still be undone.
    int fd = get_unused_fd_flags(O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        linereq_free(lr);
        return fd;
    }
    file* f = anon_inode_getfile("gpio-line", &line_fileops, lr, O_RDONLY | O_CLOEXEC);
    if (IS_ERR(f)) {
        put_unused_fd(unsigned(fd));
        linereq_free(lr);
        return PTR_ERR(f);
    }
    ulr->fd = fd;
    if (copy_to_user(ip, ulr, sizeof(*ulr))) {
        // The file's release frees the request.
        fput(f);
        put_unused_fd(unsigned(fd));
        return -EFAULT;
    }
    // Comes last: from here user space can use or close the descriptor, and lr may be freed by a
    // close.
    fd_install(unsigned(fd), f);
    return 0;
}

}  // namespace

u32 gpio_desc_debounce_period_us(const gpio_desc* desc)
{
    // The lock keeps the found line in the tree, and so alive, while its period is read. A line
    // that is not debounced has no entry and gives 0.
    spin_irqsave_guard guard(&debounce_lock);
    for (rb_node* n = debounce_tree.rb_node; n;) {
        linereq_line* line = rb_entry(n, linereq_line, node);
        if (desc == line->desc)
            return READ_ONCE(line->debounce_period_us);
        n = desc < line->desc ? n->left : n->right;
    }
    return 0;
}

long linereq_create(gpio_device* gdev, void __user* ip)
{
    auto* ulr = static_cast<line_request_record*>(kmalloc(sizeof(line_request_record), GFP_KERNEL));
    if (!ulr)
        return -ENOMEM;
    // Frees the record on every return path below; lr keeps no pointer into it.
    struct record_free {
        line_request_record* p;
        ~record_free() { kfree(p); }
    } ulr_free{ulr};
    if (copy_from_user(ulr, ip, sizeof(*ulr)))
        return -EFAULT;
    // The count has to be checked before it sizes the allocation and bounds the loops over
    // offsets.
    if (ulr->num_lines < 1 || ulr->num_lines > GPIO_LINES_MAX || !all_zero(ulr->reserved, sizeof(ulr->reserved)))
        return -EINVAL;
    if (int ret = line_config_validate(&ulr->config, ulr->num_lines))
        return ret;
    linereq* lr = linereq_alloc(gdev, ulr);
    if (IS_ERR(lr))
        return PTR_ERR(lr);
    for (unsigned i = 0; i < ulr->num_lines; i++) {
        if (int ret = linereq_line_setup(lr, ulr, i)) {
            // Gives back the lines already taken, including line i if its request succeeded and a
            // later step failed.
            linereq_free(lr);
            return ret;
        }
    }
    lr->device_unregistered_nb.notifier_call = linereq_unregistered_notify;
    if (int ret = blocking_notifier_chain_register(&gdev->device_notifier, &lr->device_unregistered_nb)) {
        linereq_free(lr);
        return ret;
    }
    lr->nb_registered = true;
    // Passes ownership on: lr must not be touched after this call, whether it succeeds or fails.
    return linereq_install_file(lr, ulr, ip);
}

}  // namespace orvek
