// One message on the wire for controllers that move one transfer at a time:
// the chip-select routine, the delay units, the generic transfer_one_message
// with its per-transfer time-out, splitting of over-long transfers, transfer
// timestamps and the statistics readers.
#include "spi_internal.h"

#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/math64.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/time.h>
#include <orvek/timekeeping.h>

namespace orvek {

namespace {

// The unsupported-unit message of the chip-select change delay, once per
// boot (a once-only flag, re-armed with the others).
ORVEK_DATA_ONCE constinit bool spi_cs_delay_unit_warned = false;

// Applies both to a zero delay given in microseconds and to a delay that spi_delay_exec refuses.
constexpr unsigned SPI_DEFAULT_CS_CHANGE_US = 10;

// Pauses between releasing and reasserting chip select. A zero value asks for the default only
// when the unit is microseconds; in any other unit it means no pause at all.
void spi_delay_exec_or_default(spi_message* msg, spi_transfer* xfer)
{
    spi_delay* delay = &xfer->cs_change_delay;
    if (!delay->value) {
        if (delay->unit == SPI_DELAY_UNIT_USECS)
            udelay(SPI_DEFAULT_CS_CHANGE_US);
        return;
    }
    if (spi_delay_exec(delay, xfer) < 0) {
        if (!spi_cs_delay_unit_warned) {
            spi_cs_delay_unit_warned = true;
            dev_err(&msg->spi->dev, "Use of unsupported delay unit %i, using default of %luus\n", delay->unit,
                    static_cast<unsigned long>(SPI_DEFAULT_CS_CHANGE_US));
        }
        // Runs on each failed delay, not just the logged one, so the chip select still gets its
        // pause.
        udelay(SPI_DEFAULT_CS_CHANGE_US);
    }
}

// Waits for transfer_one to report the end, within twice the transfer's
// time on the wire plus 200 ms.
int spi_transfer_wait(spi_controller* ctlr, spi_message* msg, spi_transfer* xfer)
{
    // A transfer without a speed is reckoned at 100 kHz, which also keeps the divisor from being
    // zero.
    u32 speed_hz = xfer->speed_hz ? xfer->speed_hz : 100000;
    // Bits times 1000 over the clock rate gives milliseconds: 4096 bytes at 1 MHz take 32 ms, so
    // the limit becomes 2 * 32 + 200 = 264 ms. The product is 64 bits wide because 8000 * len
    // passes 32 bits from 536871 bytes on.
    u64 ms = div_u64(8ull * 1000 * xfer->len, speed_hz);
    ms = 2 * ms + 200;
    // The value is cast to unsigned below; without the cap, a huge limit would lose its high bits
    // and could turn into a short one.
    if (ms > 0xffffffffull)
        ms = 0xffffffffull;
    unsigned long left = wait_for_completion_timeout(&ctlr->xfer_completion, msecs_to_jiffies(unsigned(ms)));
    if (!left) {
        spi_stats_inc_both(ctlr, msg->spi, &spi_statistics::timedout);
        dev_err(&msg->spi->dev, "SPI transfer timed out\n");
        return -ETIMEDOUT;
    }
    return 0;
}

// Undoes one split. __spi_split_transfer_maxsize stores it in the resource that it links to the
// message.
void __spi_replace_transfers_release(spi_controller*, spi_message*, void* res)
{
    auto* rxfer = static_cast<spi_replaced_transfers*>(res);
    if (rxfer->release)
        rxfer->release(nullptr, nullptr, res);
    // The original transfers go back where they were; the copies leave.
    list_splice(&rxfer->replaced_transfers, rxfer->replaced_after);
    // The copies lie in the same allocation as the resource, so they have to be off the message's
    // list before that memory is freed.
    for (size_t i = 0; i < rxfer->inserted; i++)
        list_del(&rxfer->inserted_transfers[i].transfer_list);
}

// Replaces xfer by ceil(len / maxsize) copies of at most maxsize bytes;
// *xferp becomes the last copy.
int __spi_split_transfer_maxsize(spi_controller* ctlr, spi_message* msg, spi_transfer** xferp, size_t maxsize,
                                 gfp_t gfp)
{
    spi_transfer* xfer = *xferp;
    // For 10000 bytes and a maxsize of 4096 this gives 3 copies, of 4096, 4096 and 1808 bytes.
    // maxsize must not be zero; spi_split_transfers rejects that beforehand.
    size_t count = DIV_ROUND_UP(size_t(xfer->len), maxsize);
    // One block holds the resource header, the bookkeeping and the copies, so they share one
    // lifetime.
    size_t size = sizeof(spi_res) + sizeof(spi_replaced_transfers) + count * sizeof(spi_transfer);
    auto* res = static_cast<spi_res*>(kzalloc(size, gfp));
    if (!res)
        return -ENOMEM;
    auto* rxfer = reinterpret_cast<spi_replaced_transfers*>(res->data);
    res->release = __spi_replace_transfers_release;
    INIT_LIST_HEAD(&rxfer->replaced_transfers);
    // Taken before xfer is unlinked: the copies are inserted after this node, and the original
    // later returns to the same place.
    rxfer->replaced_after = xfer->transfer_list.prev;
    if (rxfer->replaced_after->next == &msg->transfers) {
        dev_err(&msg->spi->dev, "requested to remove more spi_transfers than are available\n");
        kfree(res);
        return -EINVAL;
    }
    // The original is kept unchanged on a private list, as the source for the copies and for
    // restoring the message.
    list_move_tail(&xfer->transfer_list, &rxfer->replaced_transfers);
    rxfer->inserted = count;
    list_head* pos = rxfer->replaced_after;
    for (size_t i = 0; i < count; i++) {
        spi_transfer* copy = &rxfer->inserted_transfers[i];
        *copy = *xfer;
        size_t offset = i * maxsize;
        copy->len = unsigned(min(maxsize, size_t(xfer->len) - offset));
        // The first copy starts at offset 0 and needs no shift. A null buffer or zero DMA address
        // has to stay as it is, or an unused direction would look like a used one.
        if (i) {
            if (copy->rx_buf)
                copy->rx_buf = static_cast<u8*>(copy->rx_buf) + offset;
            if (copy->rx_dma)
                copy->rx_dma += u32(offset);
            if (copy->tx_buf)
                copy->tx_buf = static_cast<const u8*>(copy->tx_buf) + offset;
            if (copy->tx_dma)
                copy->tx_dma += u32(offset);
        }
        // A chip-select change and a delay belong to the end of the original transfer, so only the
        // last copy keeps them.
        if (i + 1 < count) {
            copy->cs_change = 0;
            copy->delay.value = 0;
        }
        // Inserting relinks the copy, replacing the list pointers it took over from xfer. Moving
        // pos along keeps the copies in data order.
        list_add(&copy->transfer_list, pos);
        pos = &copy->transfer_list;
    }
    list_add_tail(&res->entry, &msg->resources);
    *xferp = &rxfer->inserted_transfers[count - 1];
    // Counts once per split transfer, however many copies it yields.
    spi_stats_inc(ctlr->pcpu_statistics, &spi_statistics::transfers_split_maxsize);
    spi_stats_inc(msg->spi->pcpu_statistics, &spi_statistics::transfers_split_maxsize);
    return 0;
}

// A counter of s read while no update runs.
u64 spi_stats_read_at(const spi_statistics* s, const u64* counter)
{
    // An odd syncp, or one that changed between the two reads, sends the loop round again.
    for (;;) {
        u32 start = READ_ONCE(s->syncp);
        u64 v = *counter;
        if (!(start & 1) && READ_ONCE(s->syncp) == start)
            return v;
    }
}

void spi_read_ts(ptp_system_timestamp* sts, bool pre)
{
    timespec64 ts;
    ktime_get_real_ts64(&ts);
    auto& out = pre ? sts->pre_ts : sts->post_ts;
    out.tv_sec = ts.tv_sec;
    out.tv_nsec = ts.tv_nsec;
}

}  // namespace

// ---- Delays ----

int spi_delay_to_ns(spi_delay* delay, spi_transfer* xfer)
{
    // A zero value returns before the unit is examined, so it is accepted even with an unknown
    // unit.
    u32 delay_value = delay->value;
    if (!delay_value)
        return 0;
    switch (delay->unit) {
    case SPI_DELAY_UNIT_USECS:
        return int(delay_value * 1000);
    case SPI_DELAY_UNIT_NSECS:
        return int(delay_value);
    case SPI_DELAY_UNIT_SCK: {
        if (!xfer)
            return -EINVAL;
        // Without a known effective rate, half the requested one is assumed, which errs towards a
        // longer delay. Three clocks at a requested 10 MHz count as 5 MHz, 200 ns each, 600 ns in
        // all.
        u32 hz = xfer->effective_speed_hz ? xfer->effective_speed_hz : xfer->speed_hz / 2;
        if (!hz)
            return -EINVAL;
        return int(delay_value * DIV_ROUND_UP(1000000000u, hz));
    }
    default:
        return -EINVAL;
    }
}

// Returns 0 once the delay has passed or if there is none, and a negative error, without waiting,
// if it cannot be computed.
int spi_delay_exec(spi_delay* delay, spi_transfer* xfer)
{
    if (!delay)
        return -EINVAL;
    int delay_ns = spi_delay_to_ns(delay, xfer);
    if (delay_ns < 0)
        return delay_ns;
    if (!delay_ns)
        return 0;
    if (delay_ns <= 1000) {
        udelay(1);
        return 0;
    }
    // Rounds up so that the wait is not cut short. 25500 ns becomes 26 us and sleeps for 26 to 29
    // us. Anything above 10 us sleeps, so the caller must be in a context that may.
    unsigned long us = DIV_ROUND_UP(unsigned(delay_ns), 1000u);
    if (us <= 10)
        udelay(us);
    else
        usleep_range(us, us + DIV_ROUND_UP(us, 10ul));
    return 0;
}

void spi_transfer_cs_change_delay_exec(spi_message* msg, spi_transfer* xfer) { spi_delay_exec_or_default(msg, xfer); }

// ---- Chip select ----

void spi_set_cs(spi_device* spi, bool enable, bool force)
{
    spi_controller* ctlr = spi->controller;
    bool activate = enable;
    bool mode_high = spi->mode & SPI_CS_HIGH;
    // Skips the lines and the delays when nothing would change: selecting the device already
    // selected, or releasing one that is not. A changed polarity or force gets past this.
    if (!force && (enable ? ctlr->last_cs == s8(spi->chip_select) : ctlr->last_cs != s8(spi->chip_select)) &&
        ctlr->last_cs_mode_high == mode_high)
        return;
    ctlr->last_cs = enable ? s8(spi->chip_select) : s8(-1);
    ctlr->last_cs_mode_high = mode_high;
    // The delays are made here for a GPIO chip select, or when the controller has no set_cs_timing
    // of its own.
    bool timing_here = spi->cs_gpiod || !ctlr->set_cs_timing;
    if (!activate && timing_here)
        spi_delay_exec(&spi->cs_hold, nullptr);
    // From here enable is tied to the line level, while activate keeps the logical meaning. set_cs
    // gets !enable: false to select an active-low device, true to select an active-high one.
    if (mode_high)
        enable = !enable;
    if (spi->cs_gpiod) {
        if (!(spi->mode & SPI_NO_CS))
            gpiod_set_value_cansleep(spi->cs_gpiod, activate);
        if ((ctlr->flags & SPI_CONTROLLER_GPIO_SS) && ctlr->set_cs)
            ctlr->set_cs(spi, !enable);
    } else if (ctlr->set_cs) {
        ctlr->set_cs(spi, !enable);
    }
    // No transfer is passed, so a delay in clock cycles yields -EINVAL and is skipped.
    if (timing_here)
        spi_delay_exec(activate ? &spi->cs_setup : &spi->cs_inactive, nullptr);
}

// ---- The generic message routine ----

int spi_transfer_one_message(spi_controller* ctlr, spi_message* msg)
{
    spi_device* spi = msg->spi;
    bool keep_cs = false;
    int ret = 0;
    // The message must hold at least one transfer, as the first one decides the initial
    // chip-select state.
    spi_transfer* first = list_first_entry(&msg->transfers, spi_transfer, transfer_list);
    spi_set_cs(spi, !first->cs_off, false);
    spi_stats_inc_both(ctlr, spi, &spi_statistics::messages);
    for (spi_transfer& x : list_entries<&spi_transfer::transfer_list>(&msg->transfers)) {
        spi_transfer* xfer = &x;
        spi_statistics_add_transfer_stats(ctlr->pcpu_statistics, xfer, ctlr);
        spi_statistics_add_transfer_stats(spi->pcpu_statistics, xfer, ctlr);
        if (!ctlr->ptp_sts_supported) {
            xfer->ptp_sts_word_pre = 0;
            spi_take_timestamp_pre(ctlr, xfer, xfer->ptp_sts_word_pre, false);
        }
        if ((xfer->tx_buf || xfer->rx_buf) && xfer->len) {
            // Has to come before transfer_one, since the completion may fire before that call
            // returns; resetting it later would lose the signal.
            reinit_completion(&ctlr->xfer_completion);
            spi_dma_sync_for_device(ctlr, xfer);
            ret = ctlr->transfer_one(ctlr, spi, xfer);
            if (ret < 0) {
                spi_dma_sync_for_cpu(ctlr, xfer);
                // A DMA transfer that never started runs again by
                // programmed I/O, from unmapped buffers.
                if (ctlr->cur_msg_mapped && (xfer->error & SPI_TRANS_FAIL_NO_START)) {
                    __spi_unmap_msg(ctlr, msg);
                    ctlr->fallback = true;
                    xfer->error &= u16(~SPI_TRANS_FAIL_NO_START);
                    reinit_completion(&ctlr->xfer_completion);
                    ret = ctlr->transfer_one(ctlr, spi, xfer);
                }
            }
            if (ret < 0) {
                spi_stats_inc_both(ctlr, spi, &spi_statistics::errors);
                dev_err(&spi->dev, "SPI transfer failed: %d\n", ret);
                goto out;
            }
            // A positive result means the transfer is still running and its end is signalled
            // through xfer_completion; zero means it is already done.
            if (ret > 0) {
                ret = spi_transfer_wait(ctlr, msg, xfer);
                if (ret < 0)
                    msg->status = ret;
            }
            spi_dma_sync_for_cpu(ctlr, xfer);
        } else if (xfer->len) {
            dev_err(&spi->dev, "Bufferless transfer has length %u\n", xfer->len);
        }
        if (!ctlr->ptp_sts_supported) {
            spi_take_timestamp_post(ctlr, xfer, xfer->len, false);
            xfer->ptp_sts_word_post = xfer->len;
        }
        // A time-out has set the status by now, so the message ends here and this transfer is not
        // added to actual_length.
        if (msg->status != -EINPROGRESS)
            goto out;
        spi_delay_exec(&xfer->delay, xfer);
        if (xfer->cs_change) {
            // On the last transfer, cs_change means the opposite: the device stays selected after
            // the message.
            if (list_is_last(&xfer->transfer_list, &msg->transfers)) {
                keep_cs = true;
            } else {
                spi_transfer* next = list_next_entry(xfer, transfer_list);
                if (!xfer->cs_off)
                    spi_set_cs(spi, false, false);
                spi_transfer_cs_change_delay_exec(msg, xfer);
                if (!next->cs_off)
                    spi_set_cs(spi, true, false);
            }
        } else if (!list_is_last(&xfer->transfer_list, &msg->transfers)) {
            spi_transfer* next = list_next_entry(xfer, transfer_list);
            // The two flags differ, so xfer->cs_off equals the enable state that next needs: after
            // a transfer with chip select off, it is switched on.
            if (next->cs_off != xfer->cs_off)
                spi_set_cs(spi, xfer->cs_off, false);
        }
        msg->actual_length += xfer->len;
    }
out:
    // An error releases chip select even if the last transfer asked to keep it.
    if (ret != 0 || !keep_cs)
        spi_set_cs(spi, false, false);
    if (msg->status == -EINPROGRESS)
        msg->status = ret;
    if (msg->status && ctlr->handle_err)
        ctlr->handle_err(ctlr, msg);
    // Comes last, after the status is settled and handle_err has seen the message.
    spi_finalize_current_message(ctlr);
    return ret;
}

// ---- Splitting ----

namespace {

// Splits every transfer longer than its limit (the word count, when given,
// times the transfer's word storage, else maxsize).
int spi_split_transfers(spi_controller* ctlr, spi_message* msg, size_t maxsize, size_t maxwords, gfp_t gfp)
{
    list_head* pos = msg->transfers.next;
    while (pos != &msg->transfers) {
        spi_transfer* xfer = list_entry(pos, spi_transfer, transfer_list);
        size_t limit = maxsize;
        if (maxwords)
            limit = maxwords * spi_word_bytes(xfer->bits_per_word ? xfer->bits_per_word
                                                                         : msg->spi->bits_per_word);
        // A zero limit would become a division by zero when the copies are counted.
        if (!limit)
            return -EINVAL;
        if (xfer->len > limit) {
            int ret = __spi_split_transfer_maxsize(ctlr, msg, &xfer, limit, gfp);
            if (ret)
                return ret;
        }
        // After a split, xfer is the last copy, so the walk goes on behind the copies and does not
        // visit them again.
        pos = xfer->transfer_list.next;
    }
    return 0;
}

}  // namespace

int spi_split_transfers_maxsize(spi_controller* ctlr, spi_message* msg, size_t maxsize, gfp_t gfp)
{
    return spi_split_transfers(ctlr, msg, maxsize, 0, gfp);
}

int spi_split_transfers_maxwords(spi_controller* ctlr, spi_message* msg, size_t maxwords, gfp_t gfp)
{
    return spi_split_transfers(ctlr, msg, 0, maxwords, gfp);
}

// ---- Timestamps ----

void spi_take_timestamp_pre(spi_controller* ctlr, spi_transfer* xfer, size_t progress, bool irqs_off)
{
    // Progress may be reported repeatedly; a report beyond the requested word is ignored, as is
    // any report once the transfer is timestamped.
    if (!xfer->ptp_sts || xfer->timestamped || progress > xfer->ptp_sts_word_pre)
        return;
    xfer->ptp_sts_word_pre = unsigned(progress);
    // The flags are kept in the controller until spi_take_timestamp_post restores them, so both
    // calls must pass the same irqs_off.
    if (irqs_off)
        ctlr->irq_flags = local_irq_save();
    spi_read_ts(xfer->ptp_sts, true);
}

void spi_take_timestamp_post(spi_controller* ctlr, spi_transfer* xfer, size_t progress, bool irqs_off)
{
    if (!xfer->ptp_sts || xfer->timestamped || progress < xfer->ptp_sts_word_post)
        return;
    // The clock is read before interrupts come back on, so that a pending handler cannot delay the
    // reading.
    spi_read_ts(xfer->ptp_sts, false);
    if (irqs_off)
        local_irq_restore(ctlr->irq_flags);
    xfer->ptp_sts_word_post = unsigned(progress);
    xfer->timestamped = 1;
}

// ---- Statistics readers ----

u64 spi_stats_read(const spi_statistics* s, u64 spi_statistics::*field) { return spi_stats_read_at(s, &(s->*field)); }

// The bucket must be a valid index of transfer_bytes_histo; it is used without a check.
u64 spi_stats_read_histo(const spi_statistics* s, unsigned bucket)
{
    return spi_stats_read_at(s, &s->transfer_bytes_histo[bucket]);
}

}  // namespace orvek
