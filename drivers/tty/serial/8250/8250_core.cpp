// The 8250 core: the fixed table of 8250-family ports, registered with the
// serial core as the "ttyS" lines; the slot choice for ports that bus glue
// hands over; the interrupt chains of ports that share a line and the poll
// timers of ports without one; the "ttyS" console; and the "serial8250"
// platform driver with the legacy device that holds the unclaimed lines.
#include <orvek/bug.h>
#include <orvek/console.h>
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/list.h>
#include <orvek/moduleparam.h>
#include <orvek/mutex.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/serial_8250.h>
#include <orvek/serial_core.h>
#include <orvek/serial_mctrl_gpio.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timer.h>
#include <orvek/workqueue.h>

#include "8250.h"

namespace orvek {

namespace {

// Owns the fixed port table and takes its slots from set-up to registration.
// serial8250_isa_init_ports has to come first; it prepares the slots and copies the engine's
// operations. Bus glue, and the platform probe here, then pass a template that is matched to a
// slot, copied field by field and added to the serial core under port_table_mutex. At run time an
// interrupt's cookie leads to the circle of ports on that line, while ports with no line are
// polled from their timer. An unregistered slot goes back to the legacy device when there is one.
constexpr unsigned int IRQ_CHAIN_BUCKETS = 32;
constexpr int PASS_LIMIT = 512;
constexpr unsigned long BACKUP_EXTRA_TICKS = HZ / 5;

}  // namespace

unsigned int nr_uarts = UART_NR;
unsigned int share_irqs = 1;
unsigned int skip_txen_test;
module_param_prefixed("8250.", nr_uarts, nr_uarts, uint, 0644);
module_param_prefixed("8250.", share_irqs, share_irqs, uint, 0644);
module_param_prefixed("8250.", skip_txen_test, skip_txen_test, uint, 0644);

serial8250_port port_table[UART_NR];

namespace {

// The ports of one interrupt line, linked in a circle through their
// chain_link fields; the record is the line's interrupt cookie.
struct irq_chain {
    hlist_node node;
    int irq;
    list_head* head;
};

hlist_head irq_chain_hash[IRQ_CHAIN_BUCKETS];
DEFINE_MUTEX(irq_chain_mutex);
DEFINE_MUTEX(port_table_mutex);

// The engine's operations, remembered at the first slot set-up, and the
// copy every table port uses.
const uart_port_ops* engine_ops;
uart_port_ops universal_port_ops;

void (*isa_configurator)(int port, uart_port* up, u32* capabilities);

platform_device* legacy_device;

serial8250_port* up_of(uart_port* port) { return container_of(port, serial8250_port, port); }

}  // namespace

// --- Interrupt chains -------------------------------------------------------

irqreturn_t serial8250_interrupt(int, void* dev_id)
{
    auto* chain = static_cast<irq_chain*>(dev_id);
    list_head* l = chain->head;
    list_head* end = nullptr;
    int pass_counter = 0;
    bool handled = false;
    // Every port of the chain is served until one full pass finds no work,
    // so that a port raising the shared line again while another is being
    // served is not missed.
    do {
        serial8250_port* up = container_of(l, serial8250_port, chain_link);
        uart_port* port = &up->port;
        if (port->handle_irq(port)) {
            handled = true;
            end = nullptr;
        } else if (!end) {
            // end marks the first idle port since work was last found; coming round to it again
            // means the whole circle was idle. With two ports where only the second has work, the
            // visits go: first idle and marked, second works and clears the mark, first idle and
            // marked again, second idle, and the loop stops on reaching the first.
            end = l;
        }
        l = l->next;
        // Only returns to the head are counted, so that a port reporting work without end cannot
        // hold the handler here for ever. The count is compared before it is raised: the first
        // return compares 0, and the 514th compares 513 and leaves.
        if (l == chain->head && pass_counter++ > PASS_LIMIT)
            break;
    } while (l != end);
    return handled ? IRQ_RET_HANDLED : IRQ_RET_NONE;
}

namespace {

// The callers hold irq_chain_mutex. Different lines can share a bucket, 3 and 35 both giving 3
// with 32 buckets, so the number itself is compared as well.
irq_chain* find_chain(int irq)
{
    for (hlist_node* n = irq_chain_hash[unsigned(irq) % IRQ_CHAIN_BUCKETS].first; n; n = n->next) {
        irq_chain* chain = container_of(n, irq_chain, node);
        if (chain->irq == irq)
            return chain;
    }
    return nullptr;
}

void remove_chain(irq_chain* chain)
{
    hlist_del(&chain->node);
    kfree(chain);
}

// Adds the port to the chain of its line. The first port requests the interrupt with its own
// flags; later ones are linked into the circle and request nothing.
int serial_link_irq_chain(serial8250_port* up)
{
    mutex_guard guard(&irq_chain_mutex);
    int irq = int(up->port.irq);
    irq_chain* chain = find_chain(irq);
    if (!chain) {
        chain = static_cast<irq_chain*>(kzalloc(sizeof *chain, GFP_KERNEL));
        if (!chain)
            return -ENOMEM;
        chain->irq = irq;
        hlist_add_head(&chain->node, &irq_chain_hash[unsigned(irq) % IRQ_CHAIN_BUCKETS]);
    }

    {
        // Interrupts stay off while the circle is changed, because serial8250_interrupt walks the
        // same links.
        irq_save_guard irq;
        if (chain->head) {
            list_add(&up->chain_link, chain->head);
            return 0;
        }
        INIT_LIST_HEAD(&up->chain_link);
        // head is set before the request, because an interrupt may come as soon as the handler is
        // installed, and the handler follows head at once.
        chain->head = &up->chain_link;
    }

    int ret = request_threaded_irq(up->port.irq, serial8250_interrupt, nullptr, up->port.irq_flags, up->port.name,
                                   chain);
    if (ret < 0) {
        {
            irq_save_guard irq;
            chain->head = nullptr;
        }
        remove_chain(chain);
    }
    return ret;
}

void serial_unlink_irq_chain(serial8250_port* up)
{
    mutex_guard guard(&irq_chain_mutex);
    irq_chain* chain = find_chain(int(up->port.irq));
    BUG_ON(!chain || !chain->head);

    // An empty list around head means this is the last port of the line. free_irq comes before the
    // links go, since it waits for a running handler, which still follows head.
    if (list_empty(chain->head))
        free_irq(up->port.irq, chain);

    unsigned long flags = local_irq_save();
    if (!list_empty(chain->head)) {
        // The handler starts at head, so head must move on before the port it names leaves the
        // circle.
        if (chain->head == &up->chain_link)
            chain->head = chain->head->next;
        list_del(&up->chain_link);
    } else {
        chain->head = nullptr;
    }
    local_irq_restore(flags);
    if (!chain->head)
        remove_chain(chain);
}

}  // namespace

// --- Poll and backup timers -------------------------------------------------

unsigned long serial8250_poll_period(const uart_port* port)
{
    // The time of a full FIFO plus 20 ms of slack, in ticks, is cut to a half less 2. For 21 ticks
    // the period is 21 / 2 - 2 = 8, for 7 it is 1, and for 6 or fewer it is set to 1, so the timer
    // is not armed 0 ticks ahead.
    u64 ns = u64(port->char_frame_ns) * port->fifo_size + 20 * NSEC_PER_MSEC;
    unsigned long ticks = nsecs_to_jiffies(ns);
    if (ticks < 1)
        ticks = 1;
    return ticks > 6 ? ticks / 2 - 2 : 1;
}

namespace {

// Stands in for the interrupt: it runs the port's handler whether or not there is work, then arms
// itself again with the period worked out afresh, in case the frame time or FIFO size has changed.
void serial8250_timeout(timer* t)
{
    serial8250_port* up = container_of(t, serial8250_port, poll_timer);
    up->port.handle_irq(&up->port);
    mod_timer(&up->poll_timer, jiffies + serial8250_poll_period(&up->port));
}

void serial8250_backup_timeout(timer* t)
{
    serial8250_port* up = container_of(t, serial8250_port, poll_timer);
    uart_port* port = &up->port;
    unsigned int ier = 0;
    {
        irq_save_guard irqs;
        // Interrupts of the port itself must not race the look at IIR.
        if (port->irq) {
            ier = serial_in(up, UART_IER);
            serial_out(up, UART_IER, 0);
        }
        unsigned int iir = serial_in(up, UART_IIR);
        unsigned int lsr = serial_lsr_in(up);
        // The transmit interrupt may have been lost: send when the port
        // wants to and the holding register is empty.
        bool pending = port->flow_char || (port->line_rec && !uart_ring_empty(uart_port_ring(port)));
        // Two cases call for sending: IIR shows an interrupt still pending, its UART_IIR_NO_INT
        // bit being 0, or the transmit interrupt is enabled, something waits and the holding
        // register is empty although no interrupt is shown.
        if (!(iir & UART_IIR_NO_INT) || ((up->ier & UART_IER_THRI) && pending && (lsr & UART_LSR_THRE)))
            serial8250_tx_chars(up);
        if (port->irq)
            serial_out(up, UART_IER, ier);
    }
    mod_timer(&up->poll_timer, jiffies + serial8250_poll_period(port) + BACKUP_EXTRA_TICKS);
}

int univ8250_setup_irq(serial8250_port* up)
{
    if (!up->port.irq)
        return 0;
    return serial_link_irq_chain(up);
}

void univ8250_release_irq(serial8250_port* up)
{
    // Waits for a running callback, which could otherwise arm the timer again behind the release.
    // The plain poll function is put back because univ8250_setup_timer installs the backup one for
    // ports with the quirk and does not reset it for others.
    timer_delete_sync(&up->poll_timer);
    up->poll_timer.function = serial8250_timeout;
    if (up->port.irq)
        serial_unlink_irq_chain(up);
}

void univ8250_setup_timer(serial8250_port* up)
{
    uart_port* port = &up->port;
    if (up->hw_quirks & UART_BUG_THRE) {
        up->poll_timer.function = serial8250_backup_timeout;
        mod_timer(&up->poll_timer, jiffies + serial8250_poll_period(port) + BACKUP_EXTRA_TICKS);
    }
    // A port without interrupt runs from the timer alone; with the backup
    // timer too, this arming replaces the one above.
    if (!port->irq)
        mod_timer(&up->poll_timer, jiffies + serial8250_poll_period(port));
}

const serial8250_driver_ops port_irq_ops = {
    .setup_irq = univ8250_setup_irq,
    .release_irq = univ8250_release_irq,
    .setup_timer = univ8250_setup_timer,
};

}  // namespace

// --- Overrun back-off -------------------------------------------------------

void serial_8250_overrun_backoff_work(work_struct* work)
{
    serial8250_port* up = container_of(to_delayed_work(work), serial8250_port, overrun_backoff_work);
    irq_save_guard irqs;
    // The saved value changes before the register, so that later writes made from it keep
    // reception on. UART_LSR_DR returns to the report mask with it.
    up->ier |= UART_IER_RLSI | UART_IER_RDI;
    up->port.status_report_mask |= UART_LSR_DR;
    serial_out(up, UART_IER, up->ier);
}

// --- The table --------------------------------------------------------------

namespace {

serial8250_port* serial8250_setup_port(unsigned int index)
{
    if (index >= UART_NR)
        return nullptr;
    serial8250_port* up = &port_table[index];
    up->port.line = index;
    up->port.controller_port_no = int(index);
    serial8250_init_port(up);
    // The engine's table is taken from the first slot set up; this and later slots then point at
    // the copy, which serial8250_isa_init_ports fills after its loop.
    if (!engine_ops)
        engine_ops = up->port.ops;
    up->port.ops = &universal_port_ops;
    timer_setup(&up->poll_timer, serial8250_timeout, 0);
    up->driver_ops = &port_irq_ops;
    serial8250_set_defaults(up);
    return up;
}

void serial8250_isa_init_ports()
{
    static bool first = true;
    if (!first)
        return;
    first = false;
    if (nr_uarts > UART_NR)
        nr_uarts = UART_NR;
    for (unsigned int i = 0; i < nr_uarts; ++i)
        serial8250_setup_port(i);
    // The copy is made after the loop, since the first slot sets engine_ops. With nr_uarts at 0
    // the pointer would still be null here, which is why the callers turn that count away before
    // they come.
    universal_port_ops = *engine_ops;
}

}  // namespace

serial8250_port* serial8250_get_port(int line) { return &port_table[line]; }

void serial8250_set_isa_configurator(void (*hook)(int port, uart_port* up, u32* capabilities)) { isa_configurator = hook; }

int early_serial_setup(uart_port* port)
{
    if (port->line >= UART_NR || nr_uarts == 0)
        return -ENODEV;
    serial8250_isa_init_ports();
    uart_port* p = &port_table[port->line].port;
    p->io_base = port->io_base;
    p->mem_base = port->mem_base;
    p->irq = port->irq;
    p->irq_flags = port->irq_flags;
    p->uartclk = port->uartclk;
    p->fifo_size = port->fifo_size;
    p->reg_shift = port->reg_shift;
    p->io_type = port->io_type;
    p->flags = port->flags;
    p->phys_base = port->phys_base;
    p->phys_size = port->phys_size;
    p->private_data = port->private_data;
    p->type = port->type;
    p->line = port->line;
    // The defaults depend on the type and access mode just copied. The caller's own accessors and
    // handler follow them, so as not to be overwritten.
    serial8250_set_defaults(up_of(p));
    if (port->reg_read)
        p->reg_read = port->reg_read;
    if (port->reg_write)
        p->reg_write = port->reg_write;
    if (port->handle_irq)
        p->handle_irq = port->handle_irq;
    return 0;
}

// --- The console ------------------------------------------------------------

namespace {

void univ8250_console_write(console* co, const char* s, unsigned int count)
{
    serial8250_console_write(&port_table[co->index], s, count);
}

int univ8250_console_setup(console* co, char* options)
{
    if (co->index < 0 || co->index >= int(UART_NR))
        co->index = 0;
    // A console on a line beyond the table set up so far grows the table.
    while (nr_uarts <= unsigned(co->index)) {
        // Lines are added one by one up to the wanted one, so that no slot between is left
        // unprepared: from 4 entries, index 6 sets up slots 4, 5 and 6 and leaves nr_uarts at 7.
        if (!serial8250_setup_port(nr_uarts))
            return -ENODEV;
        ++nr_uarts;
    }
    uart_port* port = &port_table[co->index].port;
    port->console_rec = co;
    int ret = serial8250_console_setup(port, options, false);
    if (ret != 0)
        port->console_rec = nullptr;
    return ret;
}

int univ8250_console_exit(console* co) { return serial8250_console_exit(&port_table[co->index].port); }

// Handles a console named by its hardware and not by its line: the options give access mode and
// address, and the first table port that fits becomes the console's line. A name that does not
// begin with "uart", or an address that fits no port in use, gives -ENODEV.
int univ8250_console_match(console* co, char* name, int, char* options)
{
    if (strncmp(name, "uart", 4) != 0)
        return -ENODEV;
    unsigned char io_type;
    resource_size_t addr;
    char* rest = nullptr;
    if (uart_parse_earlycon(options, &io_type, &addr, &rest) != 0)
        return -ENODEV;

    for (unsigned int i = 0; i < nr_uarts; ++i) {
        uart_port* port = &port_table[i].port;
        if (port->io_type != io_type)
            continue;
        if (uart_is_mmio(io_type) && port->phys_base != addr)
            continue;
        if (io_type == IO_PORT && port->io_base != addr)
            continue;
        co->index = short(i);
        port->console_rec = co;
        return serial8250_console_setup(port, rest, true);
    }
    return -ENODEV;
}

}  // namespace

console univ8250_console = {
    .name = "ttyS",
    .write = univ8250_console_write,
    .flags = CON_PRINTBUFFER | CON_ANYTIME,
    .index = -1,
    .device = uart_console_device,
    .setup = univ8250_console_setup,
    .exit = univ8250_console_exit,
    .match = univ8250_console_match,
    .data = &serial8250_uart_driver,
};

uart_driver serial8250_uart_driver = {
    .driver_name = "serial",
    .node_prefix = "ttyS",
    .major = 4,
    .first_minor = 64,
    .line_count = int(UART_NR),
    .console_rec = &univ8250_console,
};

__init int univ8250_console_init()
{
    if (nr_uarts == 0)
        return -ENODEV;
    serial8250_isa_init_ports();
    register_console(&univ8250_console);
    return 0;
}
// Console initcalls run before device initcalls, so the table is prepared here and serial8250_init
// finds it done.
console_initcall(univ8250_console_init);

// --- Registration -----------------------------------------------------------

namespace {

bool slot_vacant(const serial8250_port* up) { return up->port.type == PORT_TYPE_UNKNOWN && up->port.io_base == 0; }

// The slot a template goes to: the same hardware first, then its own line,
// then any vacant slot, then any slot without a type, then a new one.
serial8250_port* serial8250_find_match_or_unused(uart_port* port)
{
    for (unsigned int i = 0; i < nr_uarts; ++i)
        if (uart_match_port(&port_table[i].port, port))
            return &port_table[i];
    if (port->line < nr_uarts && slot_vacant(&port_table[port->line]))
        return &port_table[port->line];
    for (unsigned int i = 0; i < nr_uarts; ++i)
        if (slot_vacant(&port_table[i]))
            return &port_table[i];
    // An untyped slot that still has an I/O base fails slot_vacant; it is given away only when no
    // vacant slot is left, and before the table grows.
    for (unsigned int i = 0; i < nr_uarts; ++i)
        if (port_table[i].port.type == PORT_TYPE_UNKNOWN)
            return &port_table[i];
    if (nr_uarts < UART_NR) {
        serial8250_port* up = serial8250_setup_port(nr_uarts);
        ++nr_uarts;
        return up;
    }
    return nullptr;
}

void serial8250_apply_quirks(serial8250_port* up)
{
    if (skip_txen_test)
        up->port.quirks |= UPORT_QUIRK_NO_TXEN_TEST;
}

}  // namespace

int serial8250_register_8250_port(const serial8250_port* up)
{
    if (up->port.uartclk == 0)
        return -EINVAL;

    mutex_guard guard(&port_table_mutex);
    serial8250_port* uart = serial8250_find_match_or_unused(const_cast<uart_port*>(&up->port));
    if (!uart || uart->port.type == PORT_8250_CIR)
        return -ENOSPC;

    uart_port* p = &uart->port;
    // A device is set while the slot is registered, perhaps under the legacy device; that
    // registration ends before the fields change.
    if (p->dev)
        uart_remove_one_port(&serial8250_uart_driver, p);

    const uart_port* t = &up->port;
    p->controller_no = t->controller_no;
    p->controller_port_no = t->controller_port_no;
    p->io_base = t->io_base;
    p->mem_base = t->mem_base;
    p->irq = t->irq;
    p->irq_flags = t->irq_flags;
    p->uartclk = t->uartclk;
    p->fifo_size = t->fifo_size;
    p->reg_shift = t->reg_shift;
    p->io_type = t->io_type;
    p->flags = t->flags | UPORT_CONFIG_AT_ADD;
    uart->hw_quirks = up->hw_quirks;
    p->phys_base = t->phys_base;
    p->phys_size = t->phys_size;
    p->private_data = t->private_data;
    uart->tx_load_size = up->tx_load_size;
    uart->capabilities = up->capabilities;
    p->throttle_hook = t->throttle_hook;
    p->unthrottle_hook = t->unthrottle_hook;
    p->rs485_apply = t->rs485_apply;
    p->rs485_capable = t->rs485_capable;
    p->rs485 = t->rs485;
    uart->rs485_start_tx_hook = up->rs485_start_tx_hook;
    uart->rs485_stop_tx_hook = up->rs485_stop_tx_hook;
    uart->lsr_save_mask = up->lsr_save_mask;
    uart->dma = up->dma;
    // A template with a FIFO size but no load size gets the whole FIFO as its load: 64 and 0
    // become 64 and 64.
    if (p->fifo_size && !uart->tx_load_size)
        uart->tx_load_size = p->fifo_size;

    int ret = 0;
    if (t->dev) {
        p->dev = t->dev;
        ret = uart_get_rs485_mode(p);
        if (ret)
            goto err;
    }
    // The type must be in place before serial8250_set_defaults, which takes the sizes of a fixed
    // type from its table row. Without the flag the slot keeps the type it has.
    if (t->flags & UPORT_FIXED_TYPE)
        p->type = t->type;

    {
        modem_gpio_lines* gpios = mctrl_gpio_init(p, 0);
        if (IS_ERR(gpios)) {
            ret = int(PTR_ERR(gpios));
            goto err;
        }
        uart->modem_gpios = gpios;
    }

    serial8250_set_defaults(uart);

    // Hooks the bus glue supplied take the place of the engine's.
    if (t->reg_read)
        p->reg_read = t->reg_read;
    if (t->reg_write)
        p->reg_write = t->reg_write;
    if (t->handle_irq)
        p->handle_irq = t->handle_irq;
    if (t->set_termios_hook)
        p->set_termios_hook = t->set_termios_hook;
    if (t->set_ldisc_hook)
        p->set_ldisc_hook = t->set_ldisc_hook;
    if (t->get_mctrl_hook)
        p->get_mctrl_hook = t->get_mctrl_hook;
    if (t->set_mctrl_hook)
        p->set_mctrl_hook = t->set_mctrl_hook;
    if (t->get_divisor_hook)
        p->get_divisor_hook = t->get_divisor_hook;
    if (t->set_divisor_hook)
        p->set_divisor_hook = t->set_divisor_hook;
    if (t->startup_hook)
        p->startup_hook = t->startup_hook;
    if (t->shutdown_hook)
        p->shutdown_hook = t->shutdown_hook;
    if (t->pm_hook)
        p->pm_hook = t->pm_hook;
    if (t->break_hook)
        p->break_hook = t->break_hook;
    if (up->divisor_read)
        uart->divisor_read = up->divisor_read;
    if (up->divisor_write)
        uart->divisor_write = up->divisor_write;

    if (p->type == PORT_8250_CIR) {
        dev_info(p->dev, "skipping CIR port at 0x%lx / 0x%llx, IRQ %d\n", static_cast<unsigned long>(p->io_base),
                 static_cast<unsigned long long>(p->phys_base), int(p->irq));
        ret = 0;
    } else {
        if (isa_configurator)
            isa_configurator(0, p, &uart->capabilities);
        serial8250_apply_quirks(uart);
        ret = uart_add_one_port(&serial8250_uart_driver, p);
        if (ret)
            goto err;
        ret = int(p->line);
    }

    // A mask left at 0 becomes the break and error bits, so that serial_lsr_in carries them over
    // from one read of LSR to the next.
    if (!uart->lsr_save_mask)
        uart->lsr_save_mask = UART_LSR_BRK_ERROR_BITS;
    if (up->overrun_backoff_ms) {
        uart->overrun_backoff_ms = up->overrun_backoff_ms;
        INIT_DELAYED_WORK(&uart->overrun_backoff_work, serial_8250_overrun_backoff_work);
    } else {
        uart->overrun_backoff_ms = 0;
    }
    return ret;

err:
    // Clearing dev marks the slot as not registered, so that the next template given it does not
    // try to remove a port that was not added.
    p->dev = nullptr;
    return ret;
}

void serial8250_unregister_port(int line)
{
    serial8250_port* uart = &port_table[line];
    mutex_guard guard(&port_table_mutex);
    if (uart->rs485_emulation) {
        irq_save_guard irqs;
        serial8250_em485_destroy(uart);
    }
    uart_remove_one_port(&serial8250_uart_driver, &uart->port);
    // With a legacy device the slot becomes an untyped line again, its capabilities cleared and
    // its operations set anew, and is added back so that the line stays present for a later
    // template to claim.
    if (legacy_device) {
        uart->port.flags &= ~UPORT_CONFIG_AT_ADD;
        uart->port.type = PORT_TYPE_UNKNOWN;
        uart->port.dev = &legacy_device->dev;
        uart->port.controller_port_no = line;
        uart->capabilities = 0;
        serial8250_init_port(uart);
        serial8250_apply_quirks(uart);
        (void)uart_add_one_port(&serial8250_uart_driver, &uart->port);
    } else {
        uart->port.dev = nullptr;
    }
}

// --- Suspend and resume -----------------------------------------------------

void serial8250_suspend_port(int line)
{
    serial8250_port* up = &port_table[line];
    uart_port* port = &up->port;
    if (!console_suspend_enabled && port->console_rec && port->console_rec->index == int(port->line) &&
        port->type != PORT_8250) {
        // A console that stays on during suspend leaves 0xa5 in the scratch register. If it reads
        // back, suspend_canary records that, so that a later look at the register can tell whether
        // the port lost its state. PORT_8250 is left out, as that type may lack the register.
        serial_out(up, UART_SCR, 0xa5);
        if (serial_in(up, UART_SCR) == 0xa5)
            up->suspend_canary = 0xa5;
    }
    uart_suspend_port(&serial8250_uart_driver, port);
}

void serial8250_resume_port(int line)
{
    serial8250_port* up = &port_table[line];
    uart_port* port = &up->port;
    up->suspend_canary = 0;
    if (up->capabilities & UART_NATSEMI) {
        // The high-speed mode is lost over suspend: enter it again.
        serial_out(up, UART_LCR, 0xe0);
        // The bits of 0x30 must read 0x10. If they do not, the bits of 0xb0 are cleared and 0x10
        // is set, the rest being kept: 0x72 becomes (0x72 & 0x4f) | 0x10 = 0x52.
        unsigned int tmp = serial_in(up, 0x04);
        if ((tmp & 0x30) != 0x10)
            serial_out(up, 0x04, int((tmp & 0x4f) | 0x10));
        serial_out(up, UART_LCR, 0);
        port->uartclk = 921600 * 16;
    }
    uart_resume_port(&serial8250_uart_driver, port);
}

// --- The "serial8250" platform driver ---------------------------------------

namespace {

int serial8250_probe(platform_device* dev)
{
    auto* desc = static_cast<const platform_serial_port_desc*>(dev_get_platdata(&dev->dev));
    // The legacy device is created without descriptions and its lines are added by
    // serial8250_register_ports, so having no data counts as success.
    if (!desc)
        return 0;
    unsigned long irqflag = share_irqs ? SERIAL8250_IRQF_SHARED : 0;
    // An entry with flags 0 ends the list. One that fails to register is reported and passed over,
    // so the others still get their lines and the probe succeeds.
    for (int i = 0; desc && desc->flags; ++desc, ++i) {
        serial8250_port uart{};
        uart_port* p = &uart.port;
        p->io_base = desc->io_base;
        p->mem_base = static_cast<u8*>(desc->mem_base);
        p->phys_base = desc->phys_base;
        p->phys_size = desc->phys_size;
        p->uartclk = desc->uartclk;
        p->irq = desc->irq;
        p->irq_flags = desc->irq_flags | irqflag;
        p->private_data = desc->private_data;
        p->reg_shift = desc->reg_shift;
        p->io_type = desc->io_type;
        p->hub_offset = desc->hub_offset;
        p->sysrq_state.has_sysrq = desc->has_sysrq;
        p->type = desc->type;
        p->flags = desc->flags;
        uart.hw_quirks = desc->quirks;
        p->reg_read = desc->reg_read;
        p->reg_write = desc->reg_write;
        uart.divisor_read = desc->divisor_read;
        uart.divisor_write = desc->divisor_write;
        p->set_termios_hook = desc->set_termios_hook;
        p->set_ldisc_hook = desc->set_ldisc_hook;
        p->get_mctrl_hook = desc->get_mctrl_hook;
        p->handle_irq = desc->handle_irq;
        p->pm_hook = desc->pm_hook;
        p->break_hook = desc->break_hook;
        p->dev = &dev->dev;
        int ret = serial8250_register_8250_port(&uart);
        if (ret < 0)
            dev_err(&dev->dev, "unable to register port at index %d (IO%lx MEM%llx IRQ%d): %d\n", i,
                    desc->io_base, static_cast<unsigned long long>(desc->phys_base),
                    int(desc->irq), ret);
    }
    return 0;
}

int serial8250_remove(platform_device* dev)
{
    for (unsigned int i = 0; i < nr_uarts; ++i)
        if (port_table[i].port.dev == &dev->dev)
            serial8250_unregister_port(int(i));
    return 0;
}

int serial8250_suspend(platform_device* dev, int)
{
    for (unsigned int i = 0; i < UART_NR; ++i) {
        uart_port* port = &port_table[i].port;
        if (port->type != PORT_TYPE_UNKNOWN && port->dev == &dev->dev)
            uart_suspend_port(&serial8250_uart_driver, port);
    }
    return 0;
}

int serial8250_resume(platform_device* dev)
{
    for (unsigned int i = 0; i < UART_NR; ++i) {
        uart_port* port = &port_table[i].port;
        if (port->type != PORT_TYPE_UNKNOWN && port->dev == &dev->dev)
            serial8250_resume_port(int(i));
    }
    return 0;
}

platform_driver serial8250_isa_driver = {
    .probe = serial8250_probe,
    .remove = serial8250_remove,
    .suspend = serial8250_suspend,
    .resume = serial8250_resume,
    .driver = {.name = "serial8250"},
};

void serial8250_register_ports(uart_driver* drv, device* dev)
{
    for (unsigned int i = 0; i < nr_uarts; ++i) {
        serial8250_port* up = &port_table[i];
        if (up->port.type == PORT_8250_CIR || up->port.dev)
            continue;
        up->port.dev = dev;
        serial8250_apply_quirks(up);
        (void)uart_add_one_port(drv, &up->port);
    }
}

}  // namespace

__init int serial8250_init()
{
    if (nr_uarts == 0)
        return -ENODEV;
    serial8250_isa_init_ports();
    pr_info("Serial: 8250/16550 driver, %d ports, IRQ sharing %s\n", int(nr_uarts),
            share_irqs ? "enabled" : "disabled");

    serial8250_uart_driver.line_count = int(UART_NR);
    int ret = uart_register_driver(&serial8250_uart_driver);
    if (ret)
        return ret;

    legacy_device = platform_device_alloc("serial8250", -1);
    if (!legacy_device) {
        ret = -ENOMEM;
        goto unreg_uart_drv;
    }
    ret = platform_device_add(legacy_device);
    if (ret)
        goto put_dev;

    // Unclaimed lines go to the legacy device before the platform driver registers, so a probe
    // that brings real ports finds those lines and takes them over.
    serial8250_register_ports(&serial8250_uart_driver, &legacy_device->dev);

    ret = platform_driver_register(&serial8250_isa_driver);
    if (ret == 0)
        return 0;

    platform_device_del(legacy_device);
put_dev:
    platform_device_put(legacy_device);
    // The steps are undone in reverse, and the pointer is cleared so that
    // serial8250_unregister_port does not hand a slot to a device that is gone.
    legacy_device = nullptr;
unreg_uart_drv:
    uart_unregister_driver(&serial8250_uart_driver);
    return ret;
}
device_initcall(serial8250_init);

EXPORT_SYMBOL(early_serial_setup);
EXPORT_SYMBOL(serial8250_get_port);
EXPORT_SYMBOL(serial8250_register_8250_port);
EXPORT_SYMBOL(serial8250_resume_port);
EXPORT_SYMBOL(serial8250_set_isa_configurator);
EXPORT_SYMBOL(serial8250_suspend_port);
EXPORT_SYMBOL(serial8250_unregister_port);

}  // namespace orvek
