// Dumpers of the kernel log: called with a reason when the system panics,
// oopses or restarts, they read the log through their own iterator.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/types.h>

namespace orvek {

enum kmsg_dump_reason : int {
    KMSG_DUMP_UNDEF = 0,
    KMSG_DUMP_PANIC = 1,
    KMSG_DUMP_OOPS = 2,
    KMSG_DUMP_EMERG = 3,
    KMSG_DUMP_SHUTDOWN = 4,
    KMSG_DUMP_MAX = 5,
};

// A dumper's read position: cur_seq for line-by-line reads, next_seq the end
// of the block still to return.
struct kmsg_dump_iter {
    u64 cur_seq;
    u64 next_seq;
};

struct kmsg_dumper {
    list_head list;
    void (*dump)(kmsg_dumper* dumper, kmsg_dump_reason reason);
    // The highest reason wanted; KMSG_DUMP_UNDEF means oops and panic only
    // (every reason with "printk.always_kmsg_dump").
    kmsg_dump_reason max_reason;
    bool registered;
};

ORVEK_C_BEGIN
// The boolean parameter "printk.always_kmsg_dump".
extern bool always_kmsg_dump;

// -EINVAL without a dump callback, -EBUSY when registered already.
int kmsg_dump_register(kmsg_dumper* dumper);
// -EINVAL when not registered; returns after an RCU grace period, so the
// dumper may then be freed.
int kmsg_dump_unregister(kmsg_dumper* dumper);
// Calls every dumper that wants the reason, in registration order.
void kmsg_dump(kmsg_dump_reason reason);
// "Panic", "Oops", "Emergency", "Shutdown" or "Unknown".
const char* kmsg_dump_reason_str(kmsg_dump_reason reason);
// Back to the records after the last clear, up to the newest.
void kmsg_dump_rewind(kmsg_dump_iter* iter);
// The next record in the plain line format (syslog prefix if asked) into
// line (size bytes; null only measures); false when none is left.
bool kmsg_dump_get_line(kmsg_dump_iter* iter, bool syslog, char* line, size_t size, size_t* len);
// The newest block of whole records that fits into buf, each call the block
// before the last one; false when nothing is left.
bool kmsg_dump_get_buffer(kmsg_dump_iter* iter, bool syslog, char* buf, size_t size, size_t* len_out);
ORVEK_C_END

}  // namespace orvek
