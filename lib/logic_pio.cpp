// The logical port-range registry. Ranges are only appended, so lookups walk
// the list without the registration mutex.
#define pr_fmt(fmt) "LOGIC PIO: " fmt

#include <orvek/errno.h>
#include <orvek/logic_pio.h>
#include <orvek/mutex.h>
#include <orvek/printk.h>

namespace orvek {

namespace {

constinit mutex io_range_mutex = {};
// Linked through next in registration order. The caller's object itself is linked in, not a copy,
// so it must stay valid for as long as lookups can run.
logic_pio_range* io_range_head;

}  // namespace

int logic_pio_register_range(logic_pio_range* new_range)
{
    // An indirect range must bring its ops; an MMIO range may leave them null.
    if (!new_range || !new_range->fwnode || !new_range->size ||
        (new_range->flags == LOGIC_PIO_INDIRECT && !new_range->ops))
        return -EINVAL;
    if (new_range->flags != LOGIC_PIO_INDIRECT && new_range->flags != LOGIC_PIO_CPU_MMIO)
        return -EINVAL;

    resource_size_t start = new_range->hw_start;
    resource_size_t end = new_range->hw_start + new_range->size;
    resource_size_t mmio_end = 0;
    resource_size_t iio_end = 0;

    mutex_guard guard(&io_range_mutex);
    // Follows the link to fill in: the head for an empty list, otherwise the last range's next.
    logic_pio_range** tail = &io_range_head;
    for (logic_pio_range* range = io_range_head; range; range = range->next) {
        tail = &range->next;
        // One range per fwnode, because find_io_range_by_fwnode stops at the first match.
        if (range->fwnode == new_range->fwnode)
            return -EEXIST;
        // Hardware addresses are compared only between MMIO ranges; two indirect ranges may have
        // the same hw_start.
        if (range->flags == LOGIC_PIO_CPU_MMIO && new_range->flags == LOGIC_PIO_CPU_MMIO) {
            if (start >= range->hw_start + range->size || end < range->hw_start)
                mmio_end = range->io_start + range->size;
            else
                return -EFAULT;
        } else if (range->flags == LOGIC_PIO_INDIRECT && new_range->flags == LOGIC_PIO_INDIRECT) {
            // The last range of the same kind decides: one at io_start 0x1000 with size 0x100 puts
            // the next at 0x1100.
            iio_end = range->io_start + range->size;
        }
    }
    // The whole 32-bit port space is available, so no range is too large.
    new_range->io_start = new_range->flags == LOGIC_PIO_CPU_MMIO ? mmio_end : iio_end;
    new_range->next = nullptr;
    WRITE_ONCE(*tail, new_range);
    return 0;
}

logic_pio_range* find_io_range_by_fwnode(fwnode_handle* fwnode)
{
    for (logic_pio_range* range = READ_ONCE(io_range_head); range; range = READ_ONCE(range->next))
        if (range->fwnode == fwnode)
            return range;
    return nullptr;
}

resource_size_t logic_pio_to_hwaddr(unsigned long pio)
{
    // The unsigned subtraction tests both bounds at once, since a pio below io_start wraps to a
    // huge value. With io_start 0x1000, size 0x100 and hw_start 0x8000, pio 0x1010 gives 0x8010.
    for (logic_pio_range* range = READ_ONCE(io_range_head); range; range = READ_ONCE(range->next))
        if (pio - range->io_start < range->size)
            return range->hw_start + pio - range->io_start;
    pr_err("PIO entry token 0x%lx invalid\n", pio);
    return ~resource_size_t(0);
}

unsigned long logic_pio_trans_hwaddr(fwnode_handle* fwnode, resource_size_t addr, resource_size_t size)
{
    logic_pio_range* range = find_io_range_by_fwnode(fwnode);
    // Translation by fwnode serves indirect ranges only; an MMIO range fails just like an unknown
    // fwnode, with all bits set.
    if (!range || range->flags == LOGIC_PIO_CPU_MMIO) {
        pr_err("IO range not found or invalid\n");
        return ~0ul;
    }
    if (range->size < size) {
        pr_err("resource size %pa cannot fit in IO range size %pa\n", &size, &range->size);
        return ~0ul;
    }
    return addr - range->hw_start + range->io_start;
}

}  // namespace orvek
