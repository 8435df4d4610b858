// Modem-control lines on GPIOs: requesting the lines named in the device's
// firmware description, driving and reading them as TIOCM_* bits, and
// turning input edges into the serial core's modem-status events.
#include <orvek/export.h>
#include <orvek/serial_mctrl_gpio.h>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/interrupt.h>
#include <orvek/irq.h>
#include <orvek/property.h>
#include <orvek/serial_core.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/termios.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// One index identifies a modem line in the descriptor table, in line_gpio and in line_irq, and a
// zero slot in either array means there is nothing to act on. Setup fills the slots, enabling
// stores a snapshot of the inputs in last_status and turns their interrupts on, and the interrupt
// handler compares a new reading with that snapshot before it calls the serial core.
// status_irqs_on keeps the interrupt enables and disables paired. The calls that take a
// modem_gpio_lines accept null, so a port without such lines can use them unchanged.
struct mctrl_gpio_line {
    const char* name;
    unsigned int mctrl;
    gpiod_request_flags flags;
};

// The position in this table is the index that mctrl_gpio_to_gpiod receives as mctrl_gpio_idx, so
// the order must match that enum. Outputs are requested at logical low, which leaves RTS and DTR
// inactive until mctrl_gpio_set drives them.
constexpr mctrl_gpio_line mctrl_gpios_desc[UART_GPIO_MAX] = {
    {"cts", TIOCM_CTS, GPIOD_IN},
    {"dsr", TIOCM_DSR, GPIOD_IN},
    {"dcd", TIOCM_CAR, GPIOD_IN},
    {"rng", TIOCM_RNG, GPIOD_IN},
    {"rts", TIOCM_RTS, GPIOD_OUT_LOW},
    {"dtr", TIOCM_DTR, GPIOD_OUT_LOW},
};

// The input bits whose changes are modem-status events.
constexpr unsigned int MCTRL_STATUS_MASK = TIOCM_CTS | TIOCM_CAR | TIOCM_RNG | TIOCM_DSR;

bool mctrl_gpio_flags_is_dir_out(unsigned int idx) { return mctrl_gpios_desc[idx].flags & REQ_DIR_OUT; }

// Merges into the caller's value: only bits backed by a GPIO of the wanted direction are
// rewritten. With cts as the only input GPIO and reading inactive, a value of TIOCM_CAR |
// TIOCM_CTS becomes TIOCM_CAR.
unsigned int mctrl_gpio_read_lines(modem_gpio_lines* gpios, unsigned int* mctrl, bool outputs)
{
    if (!gpios)
        return *mctrl;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        if (!gpios->line_gpio[i] || mctrl_gpio_flags_is_dir_out(i) != outputs)
            continue;
        // A negative error from the GPIO counts as an inactive line.
        if (gpiod_get_value(gpios->line_gpio[i]) > 0)
            *mctrl |= mctrl_gpios_desc[i].mctrl;
        else
            *mctrl &= ~mctrl_gpios_desc[i].mctrl;
    }
    return *mctrl;
}

irqreturn_t mctrl_gpio_irq_handle(int, void* context)
{
    auto* gpios = static_cast<modem_gpio_lines*>(context);
    uart_port* port = gpios->port;
    // Starting from the last snapshot makes bits without a GPIO equal on both sides, so they
    // cancel out in the comparison below.
    unsigned int mctrl = gpios->last_status;
    mctrl_gpio_get(gpios, &mctrl);

    uart_port_lock_guard lock(port);
    unsigned int mctrl_diff = mctrl ^ gpios->last_status;
    // Stored even when no line record is attached, so a change seen in that state is not reported
    // again later.
    gpios->last_status = mctrl;

    if ((mctrl_diff & MCTRL_STATUS_MASK) && port->line_rec) {
        // Ring and data-set-ready count their rising edges only.
        if ((mctrl_diff & mctrl) & TIOCM_RNG)
            port->icount.rng++;
        // For example, if DSR drops while RNG rises, both bits are in mctrl_diff but only RNG is
        // also in mctrl, so only the ring counter moves.
        if ((mctrl_diff & mctrl) & TIOCM_DSR)
            port->icount.dsr++;
        if (mctrl_diff & TIOCM_CAR)
            uart_handle_dcd_change(port, mctrl & TIOCM_CAR);
        if (mctrl_diff & TIOCM_CTS)
            uart_handle_cts_change(port, mctrl & TIOCM_CTS);
        // Woken after the counters have changed, because uart_wait_modem_status decides by
        // comparing them with its earlier copy.
        wake_up_interruptible(&port->line_rec->tport.delta_msr_wait);
    }
    return IRQ_RET_HANDLED;
}

void mctrl_gpio_disable_ms(modem_gpio_lines* gpios, bool sync)
{
    // Interrupt disables nest, so a second disable without an enable between them would leave the
    // lines off after the next mctrl_gpio_enable_ms.
    if (!gpios || !gpios->status_irqs_on)
        return;
    gpios->status_irqs_on = false;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        if (!gpios->line_irq[i])
            continue;
        // disable_irq waits for a running handler, and that handler takes the port lock. The
        // synchronous form must therefore not be used with the port lock held or from the handler
        // itself.
        if (sync)
            disable_irq(gpios->line_irq[i]);
        else
            disable_irq_nosync(gpios->line_irq[i]);
    }
}

// Wake-up of the line interrupts, only while they are enabled.
void mctrl_gpio_irq_wake(modem_gpio_lines* gpios, bool on)
{
    // Since nothing happens once the interrupts are off, wake-up has to be switched off before
    // mctrl_gpio_disable_ms, or the wake setting stays on the interrupt.
    if (!gpios || !gpios->status_irqs_on)
        return;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++)
        if (gpios->line_irq[i])
            irq_set_irq_wake(gpios->line_irq[i], on);
}

}  // namespace

modem_gpio_lines* mctrl_gpio_init_noauto(device* dev, unsigned int idx)
{
    // The zeroed memory provides the empty slots and the interrupts-off state that the other
    // functions test for.
    auto* gpios = static_cast<modem_gpio_lines*>(devm_kzalloc(dev, sizeof(modem_gpio_lines), GFP_KERNEL));
    if (!gpios)
        return static_cast<modem_gpio_lines*>(ERR_PTR(-ENOMEM));

    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        // The property carries a suffix, such as "cts-gpios", while the GPIO lookup below takes
        // the bare name "cts".
        char* gpio_str = kasprintf(GFP_KERNEL, "%s-gpios", mctrl_gpios_desc[i].name);
        if (!gpio_str)
            continue;
        bool present = device_property_present(dev, gpio_str);
        kfree(gpio_str);
        if (!present)
            continue;

        gpios->line_gpio[i] = devm_gpiod_get_index_optional(dev, mctrl_gpios_desc[i].name, idx,
                                                            mctrl_gpios_desc[i].flags);
        // Unlike an absent line, a failed request ends the setup; lines already obtained are
        // device-managed and go away with the device.
        if (IS_ERR(gpios->line_gpio[i]))
            return ERR_CAST<modem_gpio_lines>(gpios->line_gpio[i]);
    }
    return gpios;
}

modem_gpio_lines* mctrl_gpio_init(uart_port* port, unsigned int idx)
{
    // A port without a hardware device has no firmware description, so no
    // lines can be named for it.
    if (!port->dev)
        return nullptr;

    modem_gpio_lines* gpios = mctrl_gpio_init_noauto(port->dev, idx);
    if (IS_ERR(gpios))
        return gpios;

    // The handler reaches the port through this pointer, so it is set before any interrupt is
    // requested.
    gpios->port = port;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        if (!gpios->line_gpio[i] || mctrl_gpio_flags_is_dir_out(i))
            continue;

        int ret = gpiod_to_irq(gpios->line_gpio[i]);
        if (ret < 0) {
            dev_err(port->dev, "failed to find corresponding irq for %s (idx=%d, err=%d)\n",
                    mctrl_gpios_desc[i].name, int(idx), ret);
            return static_cast<modem_gpio_lines*>(ERR_PTR(ret));
        }
        gpios->line_irq[i] = unsigned(ret);

        // Requested disabled: only mctrl_gpio_enable_ms turns it on.
        irq_set_status_flags(gpios->line_irq[i], IRQ_NOAUTOEN);
        // Both edges are needed because carrier and CTS changes are reported in either direction.
        // The handler runs in hard interrupt context, with no thread function.
        ret = devm_request_threaded_irq(port->dev, gpios->line_irq[i], mctrl_gpio_irq_handle, nullptr,
                                        IRQ_TYPE_EDGE_BOTH, dev_name(port->dev), gpios);
        if (ret) {
            dev_err(port->dev, "failed to request irq for %s (idx=%d, err=%d)\n", mctrl_gpios_desc[i].name,
                    int(idx), ret);
            return static_cast<modem_gpio_lines*>(ERR_PTR(ret));
        }
    }
    return gpios;
}

void mctrl_gpio_free(device* dev, modem_gpio_lines* gpios)
{
    if (!gpios)
        return;
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        // The interrupt goes first, so that no handler can still read a GPIO that has been
        // released. A set from mctrl_gpio_init_noauto has no interrupts, so its unset port is not
        // touched here.
        if (gpios->line_irq[i])
            devm_free_irq(gpios->port->dev, gpios->line_irq[i], gpios);
        if (gpios->line_gpio[i])
            devm_gpiod_put(dev, gpios->line_gpio[i]);
    }
    devm_kfree(dev, gpios);
}

gpio_desc* mctrl_gpio_to_gpiod(modem_gpio_lines* gpios, mctrl_gpio_idx gidx)
{
    if (!gpios || gidx >= UART_GPIO_MAX)
        return nullptr;
    return gpios->line_gpio[gidx];
}

void mctrl_gpio_set(modem_gpio_lines* gpios, unsigned int mctrl)
{
    if (!gpios)
        return;
    gpio_desc* desc_array[UART_GPIO_MAX];
    unsigned long values = 0;
    unsigned int count = 0;
    // Packs the outputs that exist, so a value bit follows the position in desc_array and not the
    // table index. If dtr is the only output present, it uses bit 0.
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++) {
        if (gpios->line_gpio[i] && mctrl_gpio_flags_is_dir_out(i)) {
            desc_array[count] = gpios->line_gpio[i];
            if (mctrl & mctrl_gpios_desc[i].mctrl)
                values |= 1ul << count;
            count++;
        }
    }
    gpiod_set_array_value(count, desc_array, nullptr, &values);
}

unsigned int mctrl_gpio_get(modem_gpio_lines* gpios, unsigned int* mctrl)
{
    return mctrl_gpio_read_lines(gpios, mctrl, false);
}

unsigned int mctrl_gpio_get_outputs(modem_gpio_lines* gpios, unsigned int* mctrl)
{
    return mctrl_gpio_read_lines(gpios, mctrl, true);
}

void mctrl_gpio_enable_ms(modem_gpio_lines* gpios)
{
    if (!gpios || gpios->status_irqs_on)
        return;
    // The snapshot is renewed at each enable, so changes that happened while the interrupts were
    // off are not reported as events.
    gpios->status_irqs_on = true;
    // The status the first interrupt is compared with.
    mctrl_gpio_get(gpios, &gpios->last_status);
    for (unsigned int i = 0; i < UART_GPIO_MAX; i++)
        if (gpios->line_irq[i])
            enable_irq(gpios->line_irq[i]);
}

void mctrl_gpio_disable_ms_sync(modem_gpio_lines* gpios) { mctrl_gpio_disable_ms(gpios, true); }

void mctrl_gpio_disable_ms_no_sync(modem_gpio_lines* gpios) { mctrl_gpio_disable_ms(gpios, false); }

void mctrl_gpio_enable_irq_wake(modem_gpio_lines* gpios) { mctrl_gpio_irq_wake(gpios, true); }

void mctrl_gpio_disable_irq_wake(modem_gpio_lines* gpios) { mctrl_gpio_irq_wake(gpios, false); }

EXPORT_SYMBOL(mctrl_gpio_disable_irq_wake);
EXPORT_SYMBOL(mctrl_gpio_disable_ms_no_sync);
EXPORT_SYMBOL(mctrl_gpio_disable_ms_sync);
EXPORT_SYMBOL(mctrl_gpio_enable_irq_wake);
EXPORT_SYMBOL(mctrl_gpio_enable_ms);
EXPORT_SYMBOL(mctrl_gpio_free);
EXPORT_SYMBOL(mctrl_gpio_get);
EXPORT_SYMBOL(mctrl_gpio_get_outputs);
EXPORT_SYMBOL(mctrl_gpio_init);
EXPORT_SYMBOL(mctrl_gpio_init_noauto);
EXPORT_SYMBOL(mctrl_gpio_set);
EXPORT_SYMBOL(mctrl_gpio_to_gpiod);

}  // namespace orvek
