// Log dumpers: called with a reason on panic, oops and restart, they read
// the log through an iterator, line by line or in blocks from the newest
// records back.
#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/kmsg_dump.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/printk_ringbuffer.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>

#include "internal.h"

namespace orvek {

// Keeps a list of dumpers and hands a reason such as panic or oops to those whose limit admits it,
// and gives them an iterator over the log. kmsg_dump passes no iterator, so a dumper brings its
// own and calls kmsg_dump_rewind on it first. From there kmsg_dump_get_line moves cur_seq forward,
// while kmsg_dump_get_buffer moves next_seq backward, so the two consume opposite ends of one
// range. Both skip what was logged before the last clear.
bool always_kmsg_dump;
module_param_prefixed("printk.", always_kmsg_dump, always_kmsg_dump, bool, 0644);

namespace {

// Changed with interrupts off, walked under RCU.
constinit list_head dump_list = {&dump_list, &dump_list};

}  // namespace

int kmsg_dump_register(kmsg_dumper* dumper)
{
    if (!dumper->dump)
        return -EINVAL;
    unsigned long flags = local_irq_save();
    int err = -EBUSY;
    // A second registration gets -EBUSY; adding the same node twice would corrupt the list.
    if (!dumper->registered) {
        dumper->registered = true;
        list_add_tail_rcu(&dumper->list, &dump_list);
        err = 0;
    }
    local_irq_restore(flags);
    return err;
}

int kmsg_dump_unregister(kmsg_dumper* dumper)
{
    unsigned long flags = local_irq_save();
    int err = -EINVAL;
    if (dumper->registered) {
        dumper->registered = false;
        list_del_rcu(&dumper->list);
        err = 0;
    }
    local_irq_restore(flags);
    // Waits until walkers in kmsg_dump that may still hold the dumper are done, so the caller can
    // release it after return. This can sleep, hence after interrupts are restored.
    synchronize_rcu();
    return err;
}

const char* kmsg_dump_reason_str(kmsg_dump_reason reason)
{
    switch (reason) {
    case KMSG_DUMP_PANIC:
        return "Panic";
    case KMSG_DUMP_OOPS:
        return "Oops";
    case KMSG_DUMP_EMERG:
        return "Emergency";
    case KMSG_DUMP_SHUTDOWN:
        return "Shutdown";
    default:
        return "Unknown";
    }
}

void kmsg_dump(kmsg_dump_reason reason)
{
    rcu_read_guard rcu;
    kmsg_dumper* dumper;
    list_for_each_entry_rcu(dumper, &dump_list, list) {
        kmsg_dump_reason max_reason = dumper->max_reason;
        // Without a choice of its own a dumper hears of oopses and panics.
        if (max_reason == KMSG_DUMP_UNDEF)
            max_reason = always_kmsg_dump ? KMSG_DUMP_MAX : KMSG_DUMP_OOPS;
        // Reasons compare by enum order: a larger value than the dumper's limit is skipped.
        if (reason > max_reason)
            continue;
        dumper->dump(dumper, reason);
    }
}

void kmsg_dump_rewind(kmsg_dump_iter* iter)
{
    iter->cur_seq = clear_seq_read();
    // next_seq is exclusive: records logged after the rewind stay out of the blocks.
    iter->next_seq = prb_next_seq(printk_rb());
}

bool kmsg_dump_get_line(kmsg_dump_iter* iter, bool syslog, char* line, size_t size, size_t* len)
{
    u64 min_seq = clear_seq_read();
    printk_info info;
    printk_record r;
    size_t l = 0;
    bool ret = false;
    if (iter->cur_seq < min_seq)
        iter->cur_seq = min_seq;
    prb_rec_init_rd(&r, &info, line, unsigned(size));
    // With a null line only the size is computed, yet the iterator still advances past the record.
    if (line) {
        if (!prb_read_valid(printk_rb(), iter->cur_seq, &r))
            goto out;
        l = record_print_text(&info, line, size, syslog, printk_time);
    } else {
        unsigned line_count;
        if (!prb_read_valid_info(printk_rb(), iter->cur_seq, &info, &line_count))
            goto out;
        l = get_record_print_text_size(&info, line_count, syslog, printk_time);
    }
    // Taken from the record found, not from the one asked for: with cur_seq 5 and records 5 to 8
    // overwritten, record 9 is returned and cur_seq becomes 10.
    iter->cur_seq = info.seq + 1;
    ret = true;
out:
    if (len)
        *len = l;
    return ret;
}

bool kmsg_dump_get_buffer(kmsg_dump_iter* iter, bool syslog, char* buf, size_t size, size_t* len_out)
{
    u64 min_seq = clear_seq_read();
    printk_info info;
    printk_record r;
    size_t len = 0;
    bool ret = false;
    bool time = printk_time;
    // A size of 0 must stop here, as size - 1 below would wrap around.
    if (!buf || !size)
        goto out;
    if (iter->cur_seq < min_seq)
        iter->cur_seq = min_seq;
    if (prb_read_valid_info(printk_rb(), iter->cur_seq, &info, nullptr) && info.seq != iter->cur_seq)
        iter->cur_seq = info.seq;
    // Earlier calls have returned everything down to cur_seq.
    if (iter->cur_seq >= iter->next_seq)
        goto out;
    {
        // record_print_text never fills the last byte, hence size - 1.
        u64 seq = find_first_fitting_seq(iter->cur_seq, iter->next_seq, size - 1, syslog, time);
        // With records 10 to 19 and room for only the last four, seq is 16: this call returns 16
        // to 19, oldest first, and the next one ends before 16.
        u64 next_seq = seq;
        prb_rec_init_rd(&r, &info, buf, unsigned(size));
        for (; prb_read_valid(printk_rb(), seq, &r); seq = r.info->seq + 1) {
            // Records from next_seq on were in the previous block or came after the rewind.
            if (r.info->seq >= iter->next_seq)
                break;
            len += record_print_text(&info, buf + len, size - len, syslog, time);
            prb_rec_init_rd(&r, &info, buf + len, unsigned(size - len));
        }
        // The next call returns the block before this one.
        iter->next_seq = next_seq;
        ret = true;
    }
out:
    if (len_out)
        *len_out = len;
    return ret;
}

EXPORT_SYMBOL(kmsg_dump);
EXPORT_SYMBOL(kmsg_dump_get_buffer);
EXPORT_SYMBOL(kmsg_dump_get_line);
EXPORT_SYMBOL(kmsg_dump_reason_str);
EXPORT_SYMBOL(kmsg_dump_register);
EXPORT_SYMBOL(kmsg_dump_rewind);
EXPORT_SYMBOL(kmsg_dump_unregister);

}  // namespace orvek
