// SPI messages on a controller: validation, asynchronous and synchronous
// submission (with the fast path that runs a message in the caller's thread
// when the queue is idle), the queue and its pump worker, finalisation, bus
// locking and the half-duplex helper.
//
// Ordering: messages reach the hardware one at a time per controller, under
// io_mutex, in queue order; the fast path is only taken while the queue is
// empty, so it never overtakes queued messages. The queue fields are changed
// under queue_lock with interrupts off, since drivers may finalise from
// interrupt context. The pump sets cur_msg_incomplete before calling the
// driver and cur_msg_need_completion after it, so that a driver that
// finalises synchronously is never waited for.
#include "spi_internal.h"

#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// The warning of a synchronous message on a suspended controller is given
// once per boot (a once-only flag, re-armed with the others).
ORVEK_DATA_ONCE constinit bool spi_sync_suspend_warned = false;

bool spi_bpw_supported(const spi_controller* ctlr, unsigned bpw)
{
    // A controller that leaves the mask at zero declares no restriction, so every word size
    // passes.
    if (!ctlr->bits_per_word_mask)
        return true;
    return bpw <= 32 && (ctlr->bits_per_word_mask & SPI_BPW_MASK(bpw));
}

// The lines a transfer side may use: 1, or what the device's mode allows.
bool spi_nbits_allowed(unsigned nbits, u32 mode, u32 dual, u32 quad, u32 octal)
{
    // A device wired for more lines may also use fewer: a quad mode bit allows 1, 2 and 4 lines
    // but not 8. Any other count, including 0, is refused, so the caller fills in the default
    // first.
    switch (nbits) {
    case SPI_NBITS_SINGLE:
        return true;
    case SPI_NBITS_DUAL:
        return mode & (dual | quad | octal);
    case SPI_NBITS_QUAD:
        return mode & (quad | octal);
    case SPI_NBITS_OCTAL:
        return mode & octal;
    default:
        return false;
    }
}

// Fills in a transfer's defaults from the device and checks the result against the controller. The
// transfer is changed in place, and values already filled in stay there when a later check fails.
int spi_validate_transfer(spi_controller* ctlr, spi_device* spi, spi_transfer* xfer)
{
    xfer->effective_speed_hz = 0;
    if (!xfer->bits_per_word)
        xfer->bits_per_word = spi->bits_per_word;
    if (!xfer->speed_hz)
        xfer->speed_hz = spi->max_speed_hz;
    // The clock is lowered to the controller's limit rather than refused: a transfer with no speed
    // on a 20 MHz device and a 10 MHz controller ends at 10 MHz. A clock below the controller's
    // minimum is an error instead, because raising it could exceed what the device takes.
    if (ctlr->max_speed_hz && xfer->speed_hz > ctlr->max_speed_hz)
        xfer->speed_hz = ctlr->max_speed_hz;
    if (!spi_bpw_supported(ctlr, xfer->bits_per_word))
        return -EINVAL;
    // The length must be whole words as they lie in memory: a 12-bit word takes 2 bytes, so 6
    // bytes pass and 5 do not.
    if (xfer->len % spi_word_bytes(xfer->bits_per_word))
        return -EINVAL;
    if (xfer->speed_hz && ctlr->min_speed_hz && xfer->speed_hz < ctlr->min_speed_hz)
        return -EINVAL;
    if (xfer->tx_buf && !xfer->tx_nbits)
        xfer->tx_nbits = SPI_NBITS_SINGLE;
    if (xfer->rx_buf && !xfer->rx_nbits)
        xfer->rx_nbits = SPI_NBITS_SINGLE;
    if (xfer->tx_buf) {
        if (spi->mode & SPI_NO_TX)
            return -EINVAL;
        if (!spi_nbits_allowed(xfer->tx_nbits, spi->mode, SPI_TX_DUAL, SPI_TX_QUAD, SPI_TX_OCTAL))
            return -EINVAL;
    }
    if (xfer->rx_buf) {
        if (spi->mode & SPI_NO_RX)
            return -EINVAL;
        if (!spi_nbits_allowed(xfer->rx_nbits, spi->mode, SPI_RX_DUAL, SPI_RX_QUAD, SPI_RX_OCTAL))
            return -EINVAL;
    }
    // Both delays are converted to nanoseconds before comparing, since they may be given in
    // different units. The device's delay acts as a lower bound: 500 ns on the transfer and 2000
    // ns on the device leave 2000 ns.
    int xfer_ns = spi_delay_to_ns(&xfer->word_delay, xfer);
    int dev_ns = spi_delay_to_ns(&spi->word_delay, xfer);
    if (xfer_ns < 0 || dev_ns < 0)
        return -EINVAL;
    if (xfer_ns < dev_ns)
        xfer->word_delay = spi->word_delay;
    return 0;
}

// Checks a message and completes its transfers before submission. It may allocate with GFP_KERNEL
// when it splits transfers, so it must run before any spin lock is taken.
int __spi_validate(spi_device* spi, spi_message* message)
{
    spi_controller* ctlr = spi->controller;
    if (list_empty(&message->transfers))
        return -EINVAL;
    // The device wants chip select toggled after each word. Where the controller cannot do that,
    // or chip select is a GPIO, it is emulated with one-word transfers that each change chip
    // select.
    if ((spi->mode & SPI_CS_WORD) && (!(ctlr->mode_bits & SPI_CS_WORD) || spi->cs_gpiod)) {
        // The split receives only the controller and the message, so the device has to be set
        // before it.
        message->spi = spi;
        unsigned maxwords = 1;
        int ret = spi_split_transfers_maxwords(ctlr, message, maxwords, GFP_KERNEL);
        if (ret)
            return ret;
        for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&message->transfers))
            if (!list_is_last(&xfer.transfer_list, &message->transfers))
                xfer.cs_change = 1;
    }
    if ((ctlr->flags & SPI_CONTROLLER_HALF_DUPLEX) || (spi->mode & SPI_3WIRE)) {
        u16 flags = ctlr->flags;
        for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&message->transfers)) {
            // With one data direction at a time, a transfer cannot both send and receive; callers
            // have to use separate transfers, as spi_write_then_read does.
            if (xfer.rx_buf && xfer.tx_buf)
                return -EINVAL;
            if ((flags & SPI_CONTROLLER_NO_TX) && xfer.tx_buf)
                return -EINVAL;
            if ((flags & SPI_CONTROLLER_NO_RX) && xfer.rx_buf)
                return -EINVAL;
        }
    }
    // Restarted from zero, so that submitting the same message again does not add to the old
    // length.
    message->frame_length = 0;
    for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&message->transfers)) {
        message->frame_length += xfer.len;
        int ret = spi_validate_transfer(ctlr, spi, &xfer);
        if (ret)
            return ret;
    }
    message->status = -EINPROGRESS;
    return 0;
}

// Reads the pre timestamp of every transfer, unless the driver takes them.
void spi_pre_timestamps(spi_controller* ctlr, spi_message* message)
{
    for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&message->transfers)) {
        xfer.ptp_sts_word_pre = 0;
        spi_take_timestamp_pre(ctlr, &xfer, xfer.ptp_sts_word_pre, false);
    }
}

// Submission with the bus-lock spin lock held.
int __spi_async(spi_device* spi, spi_message* message)
{
    spi_controller* ctlr = spi->controller;
    if (!ctlr->transfer)
        return -ENOTSUPP;
    message->spi = spi;
    // Counted before the hook runs, so a submission that the queue refuses is still included.
    spi_stats_inc_both(ctlr, spi, &spi_statistics::spi_async);
    if (!ctlr->ptp_sts_supported)
        spi_pre_timestamps(ctlr, message);
    return ctlr->transfer(spi, message);
}

void spi_complete(void* arg) { complete(static_cast<completion*>(arg)); }

// Grows a dummy buffer to len bytes in the DMA zone.
bool spi_grow_dummy(void** buf, size_t* cur, size_t len, bool zero)
{
    // The buffer never shrinks while the controller is in use; spi_free_dummies releases it when
    // the hardware goes idle.
    if (len <= *cur)
        return true;
    void* p = krealloc(*buf, len, GFP_KERNEL | GFP_DMA | (zero ? __GFP_ZERO : gfp_t{}));
    // When krealloc fails the old buffer stays allocated, so the pointer and length are left as
    // they were and still match.
    if (!p)
        return false;
    // The whole buffer is cleared, not just the added part, so that filler transmissions send
    // zeros.
    if (zero)
        memset(p, 0, len);
    *buf = p;
    *cur = len;
    return true;
}

void spi_free_dummies(spi_controller* ctlr)
{
    kfree(ctlr->dummy_rx);
    ctlr->dummy_rx = nullptr;
    ctlr->dummy_rx_len = 0;
    kfree(ctlr->dummy_tx);
    ctlr->dummy_tx = nullptr;
    ctlr->dummy_tx_len = 0;
}

// Gives transfers of a must-receive or must-transmit controller the scratch
// buffers where they have none.
int spi_map_msg(spi_controller* ctlr, spi_message* msg)
{
    // In 3-wire mode both directions share one line, so giving a transfer the missing second
    // buffer would break it.
    if (!(ctlr->flags & (SPI_CONTROLLER_MUST_RX | SPI_CONTROLLER_MUST_TX)) || (msg->spi->mode & SPI_3WIRE))
        return 0;
    // One buffer per direction serves the whole message, so it needs the longest gap only:
    // transfers of 4 and 64 bytes without tx_buf need 64. Both buffers are grown before any
    // transfer is changed, so a failure leaves the message untouched.
    size_t max_tx = 0, max_rx = 0;
    for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&msg->transfers)) {
        if ((ctlr->flags & SPI_CONTROLLER_MUST_TX) && !xfer.tx_buf)
            max_tx = max(size_t(xfer.len), max_tx);
        if ((ctlr->flags & SPI_CONTROLLER_MUST_RX) && !xfer.rx_buf)
            max_rx = max(size_t(xfer.len), max_rx);
    }
    if (max_tx && !spi_grow_dummy(&ctlr->dummy_tx, &ctlr->dummy_tx_len, max_tx, true))
        return -ENOMEM;
    if (max_rx && !spi_grow_dummy(&ctlr->dummy_rx, &ctlr->dummy_rx_len, max_rx, false))
        return -ENOMEM;
    if (!max_tx && !max_rx)
        return 0;
    for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&msg->transfers)) {
        if (!xfer.len)
            continue;
        // max_tx and max_rx are nonzero only if the controller's flag demands that direction, so
        // they stand in for the flag here. spi_finalize_current_message takes the pointers out
        // again.
        if (!xfer.tx_buf && max_tx)
            xfer.tx_buf = ctlr->dummy_tx;
        if (!xfer.rx_buf && max_rx)
            xfer.rx_buf = ctlr->dummy_rx;
    }
    return 0;
}

int spi_map_msg_all(spi_controller* ctlr, spi_message* msg)
{
    // Scratch buffers are put in first, so that they get a DMA mapping like the caller's own
    // buffers.
    int ret = spi_map_msg(ctlr, msg);
    return ret ? ret : __spi_map_msg(ctlr, msg);
}

// Sets the status and finalises: the common exit of a failed pump step.
int spi_fail_message(spi_controller* ctlr, spi_message* msg, int ret)
{
    // Finalisation reads the status and then calls the message's complete callback, so the status
    // must be set first and msg must not be touched afterwards.
    msg->status = ret;
    spi_finalize_current_message(ctlr);
    return ret;
}

// Takes one message through preparation, mapping and the driver's hook. The caller holds io_mutex
// and has set cur_msg, which finalisation relies on. A failing step before the hook finalises the
// message itself, so the caller only has to clear cur_msg.
int __spi_pump_transfer_message(spi_controller* ctlr, spi_message* msg, bool was_busy)
{
    if (!was_busy && ctlr->prepare_transfer_hardware) {
        int ret = ctlr->prepare_transfer_hardware(ctlr);
        if (ret) {
            dev_err(&ctlr->dev, "failed to prepare transfer hardware: %d\n", ret);
            return spi_fail_message(ctlr, msg, ret);
        }
    }
    size_t maxsize = spi_max_transfer_size(msg->spi);
    // The largest size_t means no limit. Splitting comes before prepare_message and mapping, so
    // that the driver and the DMA tables both see the final transfers.
    if (maxsize != size_t(-1)) {
        int ret = spi_split_transfers_maxsize(ctlr, msg, maxsize, GFP_KERNEL | GFP_DMA);
        if (ret)
            return spi_fail_message(ctlr, msg, ret);
    }
    if (ctlr->prepare_message) {
        int ret = ctlr->prepare_message(ctlr, msg);
        if (ret) {
            dev_err(&ctlr->dev, "failed to prepare message: %d\n", ret);
            return spi_fail_message(ctlr, msg, ret);
        }
        // Set only after the hook succeeds: finalisation calls unprepare_message just for messages
        // marked here, including those whose mapping then fails.
        msg->prepared = true;
    }
    int ret = spi_map_msg_all(ctlr, msg);
    if (ret)
        return spi_fail_message(ctlr, msg, ret);
    // Replaces the stamps taken at submission, which would include the time spent in the queue.
    if (!ctlr->ptp_sts_supported && !ctlr->transfer_one)
        spi_pre_timestamps(ctlr, msg);
    WRITE_ONCE(ctlr->cur_msg_incomplete, true);
    WRITE_ONCE(ctlr->cur_msg_need_completion, false);
    // Discards a completion left over from an earlier message: a failed step finalises while
    // cur_msg_need_completion may still be true from the message before, which signals with nobody
    // waiting.
    reinit_completion(&ctlr->cur_msg_completion);
    ret = ctlr->transfer_one_message(ctlr, msg);
    // Nothing here finalises the message on this path. The hook must have done so before returning
    // an error, or a queued synchronous caller would wait forever.
    if (ret) {
        dev_err(&ctlr->dev, "failed to transfer one message from queue\n");
        return ret;
    }
    WRITE_ONCE(ctlr->cur_msg_need_completion, true);
    if (READ_ONCE(ctlr->cur_msg_incomplete))
        wait_for_completion(&ctlr->cur_msg_completion);
    return 0;
}

void spi_idle_hardware(spi_controller* ctlr)
{
    spi_free_dummies(ctlr);
    if (ctlr->unprepare_transfer_hardware && ctlr->unprepare_transfer_hardware(ctlr))
        dev_err(&ctlr->dev, "failed to unprepare transfer hardware\n");
}

// Runs at most one message, or puts the hardware to rest when there is none. The locks nest as
// io_mutex, then queue_lock; io_mutex is held across the whole transfer, which keeps the pump and
// the fast path apart. in_kthread tells whether the caller is the worker, which alone does the
// full idle step.
void __spi_pump_messages(spi_controller* ctlr, bool in_kthread)
{
    mutex_guard io(&ctlr->io_mutex);
    spi_message* msg = nullptr;
    bool was_busy = false;
    {
        spin_irqsave_guard lock(&ctlr->queue_lock);
        if (ctlr->cur_msg)
            return;
        if (list_empty(&ctlr->queue) || !ctlr->running) {
            if (!ctlr->busy)
                return;
            if (!in_kthread) {
                // With no scratch buffers and no unprepare hook, going idle is just a matter of
                // flags and can be done here under the lock; otherwise the worker is asked to do
                // it.
                if (!ctlr->dummy_rx && !ctlr->dummy_tx && !ctlr->unprepare_transfer_hardware) {
                    ctlr->busy = false;
                    ctlr->queue_empty = true;
                } else {
                    kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
                }
                return;
            }
            // Idle now: the hardware is put to rest outside the lock.
            ctlr->busy = false;
        } else {
            msg = list_first_entry(&ctlr->queue, spi_message, queue);
            ctlr->cur_msg = msg;
            list_del_init(&msg->queue);
            // Takes the old value, so that prepare_transfer_hardware is called only for the first
            // message after an idle period.
            was_busy = ctlr->busy;
            ctlr->busy = true;
        }
    }
    if (!msg) {
        spi_idle_hardware(ctlr);
        spin_irqsave_guard lock(&ctlr->queue_lock);
        ctlr->queue_empty = true;
        return;
    }
    int ret = __spi_pump_transfer_message(ctlr, msg, was_busy);
    // Queued even if no message is left: the next run either takes the following message or finds
    // the queue empty and idles the hardware. This is why spi_queued_transfer need not wake the
    // worker while busy is set. The result is not passed on, since the message's own status
    // carries it.
    kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
    ctlr->cur_msg = nullptr;
    ctlr->fallback = false;
    (void)ret;
}

void spi_pump_messages(kthread_work* work)
{
    spi_controller* ctlr = container_of(work, spi_controller, pump_messages);
    __spi_pump_messages(ctlr, true);
    cond_resched();
}

// Runs a message in the caller's thread without touching the queue. busy is left as it is, so a
// message queued meanwhile on an idle controller still wakes the worker, which then blocks on
// io_mutex until this transfer ends.
void __spi_transfer_message_noqueue(spi_controller* ctlr, spi_message* msg)
{
    mutex_guard io(&ctlr->io_mutex);
    bool was_busy = READ_ONCE(ctlr->busy);
    ctlr->cur_msg = msg;
    int ret = __spi_pump_transfer_message(ctlr, msg, was_busy);
    if (ret)
        dev_err(&ctlr->dev, "noqueue transfer failed\n");
    ctlr->cur_msg = nullptr;
    ctlr->fallback = false;
    // If the controller was idle, this call prepared the hardware and must also put it to rest; if
    // it was busy, the pump does that later.
    if (!was_busy)
        spi_idle_hardware(ctlr);
}

// The caller holds bus_lock_mutex, through spi_sync or spi_bus_lock. bus_lock_flag is not tested
// here, because the holder of the bus lock must be able to get its own messages through.
int __spi_sync(spi_device* spi, spi_message* message)
{
    spi_controller* ctlr = spi->controller;
    // Tested before validation, so a message refused for suspension is not modified.
    if (ctlr->flags & SPI_CONTROLLER_SUSPENDED) {
        if (!spi_sync_suspend_warned) {
            spi_sync_suspend_warned = true;
            dev_warn(&spi->dev, "Attempted to sync while suspend\n");
        }
        return -ESHUTDOWN;
    }
    int status = __spi_validate(spi, message);
    if (status)
        return status;
    message->spi = spi;
    spi_stats_inc_both(ctlr, spi, &spi_statistics::spi_sync);
    if (READ_ONCE(ctlr->queue_empty) && !ctlr->must_async) {
        message->actual_length = 0;
        message->status = -EINPROGRESS;
        spi_stats_inc_both(ctlr, spi, &spi_statistics::spi_sync_immediate);
        __spi_transfer_message_noqueue(ctlr, message);
        // The transfer function returns nothing; success and failure both arrive through the
        // message's status.
        return message->status;
    }
    completion done;
    init_completion(&done);
    message->complete = spi_complete;
    message->context = &done;
    {
        spin_irqsave_guard g(&ctlr->bus_lock_spinlock);
        status = __spi_async(spi, message);
    }
    if (status == 0) {
        // Waits only if submission succeeded, since a refused message never has its callback
        // called.
        wait_for_completion(&done);
        status = message->status;
    }
    // The completion lives on this stack frame, so the message must not keep pointing at it after
    // the return.
    message->complete = nullptr;
    message->context = nullptr;
    return status;
}

}  // namespace

// Adds one transfer to the counters in a single sequence section, so a reader sees them change
// together. Unlike spi_stats_add it does not accept a null stats.
void spi_statistics_add_transfer_stats(spi_statistics* stats, spi_transfer* xfer, spi_controller* ctlr)
{
    // The bucket is the position of the length's highest set bit, capped at the last bucket: 1
    // byte goes to bucket 0, and 100 bytes have a bit length of 7 and go to bucket 6. Length 0 is
    // handled apart because __builtin_clz is undefined for it, and also ends in bucket 0.
    int bit_length = xfer->len ? 32 - __builtin_clz(xfer->len) : 0;
    int bucket = min(bit_length, int(SPI_STATISTICS_HISTO_SIZE)) - 1;
    if (bucket < 0)
        bucket = 0;
    stats->syncp++;
    stats->transfers++;
    stats->transfer_bytes_histo[bucket]++;
    stats->bytes += xfer->len;
    // Scratch buffers are left out, so bytes_tx and bytes_rx cover only data the caller supplied
    // or asked for.
    if (xfer->tx_buf && xfer->tx_buf != ctlr->dummy_tx)
        stats->bytes_tx += xfer->len;
    if (xfer->rx_buf && xfer->rx_buf != ctlr->dummy_rx)
        stats->bytes_rx += xfer->len;
    stats->syncp++;
}

// ---- Queue control ----

void spi_set_thread_rt(spi_controller* ctlr)
{
    if (ctlr->kworker && ctlr->kworker->task)
        sched_set_fifo(ctlr->kworker->task);
}

int spi_controller_initialize_queue(spi_controller* ctlr)
{
    // Installing this hook is also what marks the controller as queued for spi_flush_queue.
    ctlr->transfer = spi_queued_transfer;
    if (!ctlr->transfer_one_message)
        ctlr->transfer_one_message = spi_transfer_one_message;
    ctlr->running = false;
    ctlr->busy = false;
    ctlr->queue_empty = true;
    ctlr->kworker = kthread_create_worker(0, "%s", dev_name(&ctlr->dev));
    if (IS_ERR(ctlr->kworker)) {
        dev_err(&ctlr->dev, "failed to create message pump kworker\n");
        // The error pointer is replaced by null because the other queue functions test kworker for
        // null only.
        ctlr->kworker = nullptr;
        dev_err(&ctlr->dev, "problem initializing queue\n");
        return -ENOMEM;
    }
    kthread_init_work(&ctlr->pump_messages, spi_pump_messages);
    if (ctlr->rt) {
        dev_info(&ctlr->dev, "will run message pump with realtime priority\n");
        spi_set_thread_rt(ctlr);
    }
    ctlr->queued = true;
    int ret = spi_start_queue(ctlr);
    if (ret) {
        dev_err(&ctlr->dev, "problem starting queue\n");
        spi_destroy_queue(ctlr);
        ctlr->queued = false;
    }
    return ret;
}

int spi_start_queue(spi_controller* ctlr)
{
    {
        spin_irqsave_guard g(&ctlr->queue_lock);
        if (ctlr->running || ctlr->busy)
            return -EBUSY;
        ctlr->running = true;
        ctlr->cur_msg = nullptr;
    }
    // This first run picks up messages still in the queue; with none there it returns without
    // touching the hardware.
    kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
    return 0;
}

// Waits for the queue to drain, then clears running in the same locked section as the test, so no
// message can slip in between. It sleeps at most 500 times for 10 to 11 ms, about 5 seconds, and
// then gives up with the queue still running.
int spi_stop_queue(spi_controller* ctlr)
{
    for (unsigned limit = 500;; limit--) {
        {
            spin_irqsave_guard g(&ctlr->queue_lock);
            if (list_empty(&ctlr->queue) && !ctlr->busy) {
                ctlr->running = false;
                return 0;
            }
        }
        if (!limit)
            break;
        usleep_range(10000, 11000);
    }
    dev_warn(&ctlr->dev, "could not stop message queue\n");
    return -EBUSY;
}

int spi_destroy_queue(spi_controller* ctlr)
{
    int ret = spi_stop_queue(ctlr);
    // The worker is kept if the queue did not stop, since it still has messages to run.
    if (ret) {
        dev_err(&ctlr->dev, "problem destroying queue\n");
        return ret;
    }
    if (ctlr->kworker) {
        kthread_flush_worker(ctlr->kworker);
        kthread_destroy_worker(ctlr->kworker);
        ctlr->kworker = nullptr;
    }
    return 0;
}

// The transfer hook of queued controllers, called with bus_lock_spinlock held, so queue_lock nests
// inside that lock and nothing here may sleep.
int spi_queued_transfer(spi_device* spi, spi_message* msg)
{
    spi_controller* ctlr = spi->controller;
    spin_irqsave_guard g(&ctlr->queue_lock);
    if (!ctlr->running)
        return -ESHUTDOWN;
    msg->actual_length = 0;
    msg->status = -EINPROGRESS;
    list_add_tail(&msg->queue, &ctlr->queue);
    // From here on synchronous callers queue behind this message instead of taking the fast path.
    ctlr->queue_empty = false;
    if (!ctlr->busy)
        kthread_queue_work(ctlr->kworker, &ctlr->pump_messages);
    return 0;
}

// Only looks at the head: the message stays queued and remains owned by the pump.
spi_message* spi_get_next_queued_message(spi_controller* ctlr)
{
    spin_irqsave_guard g(&ctlr->queue_lock);
    return list_first_entry_or_null(&ctlr->queue, spi_message, queue);
}

// Pumps a single message from the caller's thread, not the entire queue.
void spi_flush_queue(spi_controller* ctlr)
{
    if (ctlr->transfer == spi_queued_transfer)
        __spi_pump_messages(ctlr, false);
}

// ---- Finalisation ----

void spi_finalize_current_transfer(spi_controller* ctlr) { complete(&ctlr->xfer_completion); }

// Undoes in turn what the pump set up for cur_msg, then tells the submitter. Called by the driver
// at the end of a message, or by spi_fail_message, so each step has to cope with set-up that never
// took place.
void spi_finalize_current_message(spi_controller* ctlr)
{
    spi_message* mesg = ctlr->cur_msg;
    if (!ctlr->ptp_sts_supported && !ctlr->transfer_one) {
        for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&mesg->transfers)) {
            xfer.ptp_sts_word_post = xfer.len;
            spi_take_timestamp_post(ctlr, &xfer, xfer.len, false);
        }
    } else if (ctlr->ptp_sts_supported) {
        for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&mesg->transfers))
            WARN_ON_ONCE(xfer.ptp_sts && !xfer.timestamped);
    }
    for (spi_transfer& xfer : list_entries<&spi_transfer::transfer_list>(&mesg->transfers)) {
        // Removes the scratch buffers so that a message submitted again does not carry pointers to
        // memory freed at idle.
        if (xfer.tx_buf && xfer.tx_buf == ctlr->dummy_tx)
            xfer.tx_buf = nullptr;
        if (xfer.rx_buf && xfer.rx_buf == ctlr->dummy_rx)
            xfer.rx_buf = nullptr;
    }
    // Must precede the release of resources: the DMA tables belong to the split transfers, which
    // that release takes away.
    __spi_unmap_msg(ctlr, mesg);
    // Resources go last added first; a split's puts the original transfers
    // back.
    while (!list_empty(&mesg->resources)) {
        spi_res* res = list_last_entry(&mesg->resources, spi_res, entry);
        if (res->release)
            res->release(ctlr, mesg, res->data);
        list_del(&res->entry);
        kfree(res);
    }
    if (mesg->prepared && ctlr->unprepare_message) {
        int ret = ctlr->unprepare_message(ctlr, mesg);
        if (ret)
            dev_err(&ctlr->dev, "failed to unprepare message: %d\n", ret);
    }
    mesg->prepared = false;
    WRITE_ONCE(ctlr->cur_msg_incomplete, false);
    if (READ_ONCE(ctlr->cur_msg_need_completion))
        complete(&ctlr->cur_msg_completion);
    mesg->state = nullptr;
    // Comes last, because the callback may free or resubmit the message.
    if (mesg->complete)
        mesg->complete(mesg->context);
}

// ---- Submission ----

int spi_async(spi_device* spi, spi_message* message)
{
    spi_controller* ctlr = spi->controller;
    // Done before the spin lock is taken because splitting transfers may sleep.
    int ret = __spi_validate(spi, message);
    if (ret)
        return ret;
    spin_irqsave_guard g(&ctlr->bus_lock_spinlock);
    // While another user holds the bus, asynchronous messages are refused rather than delayed. On
    // this or any other error the complete callback is not called.
    if (ctlr->bus_lock_flag)
        return -EBUSY;
    return __spi_async(spi, message);
}

// Blocks on the mutex for as long as someone holds the bus through spi_bus_lock.
int spi_sync(spi_device* spi, spi_message* message)
{
    mutex_guard g(&spi->controller->bus_lock_mutex);
    return __spi_sync(spi, message);
}

// For the holder of spi_bus_lock only; calling spi_sync there would deadlock on the mutex already
// held.
int spi_sync_locked(spi_device* spi, spi_message* message) { return __spi_sync(spi, message); }

int spi_bus_lock(spi_controller* ctlr)
{
    // The mutex keeps out spi_sync and stays held until spi_bus_unlock; the flag keeps out
    // spi_async, which cannot wait. Messages queued earlier still run.
    mutex_lock(&ctlr->bus_lock_mutex);
    spin_irqsave_guard g(&ctlr->bus_lock_spinlock);
    ctlr->bus_lock_flag = true;
    return 0;
}

int spi_bus_unlock(spi_controller* ctlr)
{
    ctlr->bus_lock_flag = false;
    mutex_unlock(&ctlr->bus_lock_mutex);
    return 0;
}

int spi_write_then_read(spi_device* spi, const void* txbuf, unsigned n_tx, void* rxbuf, unsigned n_rx)
{
    u8* local_buf;
    // trylock, so that a caller finding the shared buffer in use allocates its own instead of
    // waiting for another device's transfer.
    bool scratch = n_tx + n_rx <= SPI_BUFSIZ && mutex_trylock(&spi_scratch_lock);
    if (scratch) {
        local_buf = spi_scratch_buf;
    } else {
        local_buf = static_cast<u8*>(kmalloc(max(size_t(SPI_BUFSIZ), size_t(n_tx) + n_rx), GFP_KERNEL | GFP_DMA));
        if (!local_buf)
            return -ENOMEM;
    }
    spi_transfer x[2] = {};
    spi_message message;
    spi_message_init(&message);
    if (n_tx) {
        x[0].len = n_tx;
        // Data goes through local_buf because the caller's buffers may be on the stack or
        // otherwise unfit for DMA. Sent bytes come first and received ones follow: n_tx 2 and n_rx
        // 4 use bytes 0-1 and 2-5. If both are 0 the message is empty and validation refuses it.
        x[0].tx_buf = local_buf;
        spi_message_add_tail(&x[0], &message);
    }
    if (n_rx) {
        x[1].len = n_rx;
        x[1].rx_buf = local_buf + n_tx;
        spi_message_add_tail(&x[1], &message);
    }
    memcpy(local_buf, txbuf, n_tx);
    int status = spi_sync(spi, &message);
    // On failure rxbuf is left unchanged.
    if (status == 0)
        memcpy(rxbuf, local_buf + n_tx, n_rx);
    if (scratch)
        mutex_unlock(&spi_scratch_lock);
    else
        kfree(local_buf);
    return status;
}

}  // namespace orvek
