// The I2C core: adapter locking, bus recovery and raw message transfers.
#include "i2c-core.h"

#include <orvek/bitops.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/property.h>
#include <orvek/ratelimit.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/string.h>

namespace orvek {

// Checks client addresses, reads bus timings from firmware, guards a bus with its lock and hands
// message arrays to the adapter's driver callbacks. i2c_transfer takes the lock through
// __i2c_lock_bus_helper, lets __i2c_transfer do the work and unlocks; code that already holds the
// lock calls __i2c_transfer directly. On that path suspension and adapter quirks are checked
// before the driver is called, and -EAGAIN is retried. Once the system has left the running state
// with interrupts off, the lock is tried instead of waited for and atomic handlers are preferred.
// i2c_init_adapter_state has to run before the first lock. This type object also marks adapters:
// i2c_adapter_depth recognises them by its address.
const device_type i2c_adapter_type = {.name = "i2c_adapter", .groups = i2c_adapter_groups};

// Matches exact frequencies only: 400000 is named, while 399999 already falls to "Unknown Mode".
const char* i2c_freq_mode_string(u32 bus_freq_hz)
{
    switch (bus_freq_hz) {
    case 100000: return "Standard Mode (100 kHz)";
    case 400000: return "Fast Mode (400 kHz)";
    case 1000000: return "Fast Mode Plus (1.0 MHz)";
    case 1400000: return "Turbo Mode (1.4 MHz)";
    case 3400000: return "High Speed Mode (3.4 MHz)";
    case 5000000: return "Ultra Fast Mode (5.0 MHz)";
    default: return "Unknown Mode";
    }
}

// ---- Addresses and identities ----

int i2c_check_addr_validity(unsigned int addr, unsigned short flags)
{
    // Ten-bit addresses run from 0 to 0x3ff. Zero is refused only in the seven-bit branch, where
    // the range is 0x01 to 0x7f.
    if (flags & I2C_CLIENT_TEN) {
        if (addr > 0x3ff)
            return -EINVAL;
    } else if (addr == 0x00 || addr > 0x7f) {
        // The general-call address belongs to no single device.
        return -EINVAL;
    }
    return 0;
}

// Narrower than i2c_check_addr_validity: only 0x08 to 0x77 pass, so 0x03 is valid there but
// refused here.
int i2c_check_7bit_addr_validity_strict(unsigned short addr)
{
    // The reserved ranges at both ends are never probed.
    if (addr < 0x08 || addr > 0x77)
        return -EINVAL;
    return 0;
}

// Folds the address kind into the number, so that a ten-bit or slave client at 0x50 gets a
// different value from a plain seven-bit client at 0x50.
u16 i2c_encode_flags_to_addr(const i2c_client* client)
{
    u16 addr = client->addr;
    if (client->flags & I2C_CLIENT_TEN)
        addr = u16(addr | I2C_ADDR_OFFSET_TEN_BIT);
    if (client->flags & I2C_CLIENT_SLAVE)
        addr = u16(addr | I2C_ADDR_OFFSET_SLAVE);
    return addr;
}

const i2c_device_id* i2c_match_id(const i2c_device_id* id, const i2c_client* client)
{
    if (!id || !client)
        return nullptr;
    // The table has no length; it must end with an entry whose name is empty, or the loop runs
    // past its end.
    for (; id->name[0]; id++) {
        if (strcmp(client->name, id->name) == 0)
            return id;
    }
    return nullptr;
}

// Returns 1 or 0, not an error code: any failure of the transfer, including a bus that could not
// be locked, counts as "no device". Quick carries no data, which is why the null data pointer is
// accepted.
int i2c_probe_func_quick_read(i2c_adapter* adap, unsigned short addr)
{
    return i2c_smbus_xfer(adap, addr, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_QUICK, nullptr) >= 0;
}

// Reads three bytes from the shared device ID address; the client is selected by sending its own
// address, shifted left by one, as the command byte. The result is stored in id only after a
// successful read, so on error id keeps its old content.
int i2c_get_device_id(const i2c_client* client, i2c_device_identity* id)
{
    i2c_adapter* adap = client->adapter;
    if (!i2c_check_functionality(adap, I2C_FUNC_SMBUS_READ_I2C_BLOCK))
        return -EOPNOTSUPP;

    i2c_smbus_data raw;
    // For an I2C block read, block[0] is the requested length on entry; the data then starts at
    // block[1].
    raw.block[0] = 3;
    int ret = i2c_smbus_xfer(adap, I2C_ADDR_DEVICE_ID, 0, I2C_SMBUS_READ, u8(client->addr << 1),
                             I2C_SMBUS_I2C_BLOCK_DATA, &raw);
    if (ret)
        return ret;
    // The 24 bits split into 12 for the manufacturer, 9 for the part and 3 for the revision. Bytes
    // 0x00, 0x5a, 0x2b give manufacturer 0x005, part 0xa << 5 | 5 = 0x145 and revision 3.
    id->manufacturer_id = u16(raw.block[1] << 4 | raw.block[2] >> 4);
    id->part_id = u16((raw.block[2] & 0xf) << 5 | raw.block[3] >> 3);
    id->die_revision = raw.block[3] & 0x7;
    return 0;
}

// ---- Firmware timings ----

namespace {

// A nonzero return from the property read means that no value was obtained. Then the default is
// stored if use_def is set; otherwise the caller's earlier value stays in place.
void i2c_parse_timing(device* dev, const char* prop_name, u32* cur_val_p, u32 def_val, bool use_def)
{
    if (device_property_read_u32_array(dev, prop_name, cur_val_p, 1) && use_def)
        *cur_val_p = def_val;
}

}  // namespace

// The order matters: the clock frequency is read first because the rise and fall defaults are
// chosen from it. With use_defaults false, the caller must have filled t beforehand, since missing
// properties leave its fields untouched.
void i2c_parse_fw_timings(device* dev, i2c_timings* t, bool use_defaults)
{
    bool u = use_defaults;
    i2c_parse_timing(dev, "clock-frequency", &t->bus_freq_hz, 100000, u);
    // Default rise time by speed: 100000 Hz gives 1000 ns, 400000 Hz gives 300 ns and 1000000 Hz
    // gives 120 ns. The fall time below has only two steps, 300 ns up to 400000 Hz and 120 ns
    // above.
    u32 d = t->bus_freq_hz <= 100000 ? 1000 : t->bus_freq_hz <= 400000 ? 300 : 120;
    i2c_parse_timing(dev, "i2c-scl-rising-time-ns", &t->scl_rise_ns, d, u);
    d = t->bus_freq_hz <= 400000 ? 300 : 120;
    i2c_parse_timing(dev, "i2c-scl-falling-time-ns", &t->scl_fall_ns, d, u);
    i2c_parse_timing(dev, "i2c-scl-internal-delay-ns", &t->scl_int_delay_ns, 0, u);
    // Falls back to the SCL fall time just settled, so a value from firmware for SCL carries over
    // to SDA.
    i2c_parse_timing(dev, "i2c-sda-falling-time-ns", &t->sda_fall_ns, t->scl_fall_ns, u);
    i2c_parse_timing(dev, "i2c-sda-hold-time-ns", &t->sda_hold_ns, 0, u);
    i2c_parse_timing(dev, "i2c-digital-filter-width-ns", &t->digital_filter_width_ns, 0, u);
    i2c_parse_timing(dev, "i2c-analog-filter-cutoff-frequency", &t->analog_filter_cutoff_freq_hz, 0, u);
}

// ---- Locking ----

int i2c_adapter_depth(i2c_adapter* adapter)
{
    int depth = 0;
    for (device* d = adapter->dev.parent; d; d = d->parent) {
        if (d->type == &i2c_adapter_type)
            depth++;
    }
    static bool warned;
    if (depth >= I2C_MAX_ADAPTER_DEPTH && !warned) {
        warned = true;
        pr_warn("adapter depth exceeds lockdep subclass limit\n");
    }
    return depth;
}

namespace {

void i2c_adapter_lock_bus(i2c_adapter* adap, unsigned)
{
    // A child adapter's lock may be taken while its parent's is held. Both belong to one lock
    // class, so the depth is passed as the subclass to keep lockdep from reporting the nesting as
    // a deadlock.
    rt_mutex_lock_nested(&adap->bus_lock, unsigned(i2c_adapter_depth(adap)));
}

int i2c_adapter_trylock_bus(i2c_adapter* adap, unsigned) { return rt_mutex_trylock(&adap->bus_lock); }

void i2c_adapter_unlock_bus(i2c_adapter* adap, unsigned) { rt_mutex_unlock(&adap->bus_lock); }

}  // namespace

// Default operations, used when an adapter brings none. They ignore the flags argument, so a
// segment lock and a root lock are the same bus_lock here.
const i2c_lock_operations i2c_adapter_lock_ops = {
    .lock_bus = i2c_adapter_lock_bus,
    .trylock_bus = i2c_adapter_trylock_bus,
    .unlock_bus = i2c_adapter_unlock_bus,
};

// Prepares locks, list and flags before first use. Lock operations and a timeout set earlier by
// the driver are kept; a zero timeout becomes HZ, which is one second. Running it again on a live
// adapter would reset locks that may be held.
void i2c_init_adapter_state(i2c_adapter* adap)
{
    if (!adap->lock_ops)
        adap->lock_ops = &i2c_adapter_lock_ops;
    adap->locked_flags = 0;
    rt_mutex_init(&adap->bus_lock);
    rt_mutex_init(&adap->mux_lock);
    mutex_init(&adap->userspace_clients_lock);
    INIT_LIST_HEAD(&adap->userspace_clients);
    if (adap->timeout == 0)
        adap->timeout = HZ;
}

// True only when the system has left the running state and interrupts are off, a situation in
// which sleeping for a lock or a completion is not possible.
bool i2c_in_atomic_xfer_mode()
{
    return system_state > SYSTEM_RUNNING && irqs_disabled();
}

// Returns 0 with the bus locked, or -EAGAIN without it; the caller must unlock only after 0.
int __i2c_lock_bus_helper(i2c_adapter* adap)
{
    if (i2c_in_atomic_xfer_mode()) {
        if (!adap->algo->master_xfer_atomic && !adap->algo->smbus_xfer_atomic)
            pr_warn("No atomic I2C transfer handler for '%s'\n", dev_name(&adap->dev));
        // Waiting would sleep, and the holder may never get to run again, so a taken lock is
        // reported at once.
        if (!i2c_trylock_bus(adap, I2C_LOCK_SEGMENT))
            return -EAGAIN;
        return 0;
    }
    i2c_lock_bus(adap, I2C_LOCK_SEGMENT);
    return 0;
}

bool __i2c_check_suspended(i2c_adapter* adap)
{
    if (!test_bit(I2C_ALF_IS_SUSPENDED, &adap->locked_flags))
        return false;
    // The atomic test-and-set lets only the first refused transfer print; later ones are refused
    // silently while the reported bit stays set.
    if (!test_and_set_bit(I2C_ALF_SUSPEND_REPORTED, &adap->locked_flags))
        printk(KERN_WARNING "%s %s: Transfer while suspended\n", dev_driver_string(&adap->dev),
               dev_name(&adap->dev));
    return true;
}

// ---- Recovery ----

int i2c_recover_bus(i2c_adapter* adap)
{
    if (!adap->bus_recovery_info)
        return -EBUSY;
    return adap->bus_recovery_info->recover_bus(adap);
}

// Clocks SCL up to nine times so that a slave stuck in the middle of a byte
// lets go of SDA; a stop condition is sent along when SDA can be driven.
int i2c_generic_scl_recovery(i2c_adapter* adap)
{
    // set_scl and get_scl are called without a check and must be provided; the SDA and bus-free
    // callbacks are optional.
    i2c_bus_recovery_info* bri = adap->bus_recovery_info;
    int ret = 0;

    if (bri->prepare_recovery)
        bri->prepare_recovery(adap);

    bri->set_scl(adap, 1);
    udelay(5);
    if (bri->set_sda)
        bri->set_sda(adap, 1);
    udelay(3);

    for (int i = 0; i < 9; i++) {
        // SCL was released just before, so a low level means something else holds it down and
        // further pulses could not reach the slave.
        if (!bri->get_scl(adap)) {
            dev_err(&adap->dev, "SCL is stuck low, exit recovery\n");
            ret = -EBUSY;
            break;
        }
        bri->set_scl(adap, 0);
        udelay(3);
        if (bri->set_sda)
            bri->set_sda(adap, 0);
        udelay(3);
        bri->set_scl(adap, 1);
        udelay(5);
        // Raising SDA while SCL is already high is what forms the stop condition, so this must
        // come after SCL has been released and has settled.
        if (bri->set_sda)
            bri->set_sda(adap, 1);
        udelay(3);

        if (bri->get_bus_free)
            ret = bri->get_bus_free(adap);
        else if (bri->get_sda)
            ret = bri->get_sda(adap);
        else
            ret = -EOPNOTSUPP;
        // A positive value means the bus is free and ends the loop early. Zero becomes -EBUSY and
        // another pulse follows; a negative value is kept and also leads to another pulse, so the
        // last result is the one returned.
        if (ret > 0) {
            ret = 0;
            break;
        }
        if (ret == 0)
            ret = -EBUSY;
    }

    // With no way to read the bus state, all nine pulses are sent and success is assumed. Real
    // errors pass through, and unprepare_recovery runs in either case.
    if (ret == -EOPNOTSUPP)
        ret = 0;
    if (bri->unprepare_recovery)
        bri->unprepare_recovery(adap);
    return ret;
}

// ---- Raw transfers ----

namespace {

int i2c_quirk_error(i2c_adapter* adap, const i2c_msg* msg, const char* err)
{
    // One static limiter is shared by all adapters, so a noisy one can suppress messages of
    // another. The error is returned whether or not it was printed.
    static constinit ratelimit rs = {.interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST};
    if (__ratelimit(&rs))
        dev_err(&adap->dev, "adapter quirk: %s (addr 0x%04x, size %u, %s)\n", err, msg->addr,
                unsigned(msg->len), (msg->flags & I2C_M_RD) ? "read" : "write");
    return -EOPNOTSUPP;
}

// Compares the whole array with the adapter's limits before anything is sent, so that a refused
// transfer leaves no half-finished sequence on the bus. A limit of 0 means no limit.
int i2c_check_for_quirks(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    const i2c_adapter_quirks* q = adap->quirks;
    int max_num = q->max_num_msgs;
    bool do_len_check = true;

    if (q->flags & I2C_AQ_COMB) {
        // Combined-message adapters take at most two messages, whatever max_num_msgs says; three
        // are refused further down.
        max_num = 2;
        if (num == 2) {
            if ((q->flags & I2C_AQ_COMB_WRITE_FIRST) && (msgs[0].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[0], "1st comb msg must be write");
            if ((q->flags & I2C_AQ_COMB_READ_SECOND) && !(msgs[1].flags & I2C_M_RD))
                return i2c_quirk_error(adap, &msgs[1], "2nd comb msg must be read");
            if ((q->flags & I2C_AQ_COMB_SAME_ADDR) && msgs[0].addr != msgs[1].addr)
                return i2c_quirk_error(adap, &msgs[0], "comb msg only to same addr");
            if (q->max_comb_1st_msg_len && msgs[0].len > q->max_comb_1st_msg_len)
                return i2c_quirk_error(adap, &msgs[0], "msg too long");
            if (q->max_comb_2nd_msg_len && msgs[1].len > q->max_comb_2nd_msg_len)
                return i2c_quirk_error(adap, &msgs[1], "msg too long");
            // For a pair, the two combined limits replace the general read and write limits. With
            // max_comb_2nd_msg_len 32 and max_read_len 16, a 20-byte read passes as second message
            // but is refused alone. The zero-length checks still apply.
            do_len_check = false;
        }
    }

    if (max_num && num > max_num)
        return i2c_quirk_error(adap, &msgs[0], "too many messages");

    for (int i = 0; i < num; i++) {
        u16 len = msgs[i].len;
        if (msgs[i].flags & I2C_M_RD) {
            if (do_len_check && q->max_read_len && len > q->max_read_len)
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
            if ((q->flags & I2C_AQ_NO_ZERO_LEN_READ) && len == 0)
                return i2c_quirk_error(adap, &msgs[i], "no zero length");
        } else {
            if (do_len_check && q->max_write_len && len > q->max_write_len)
                return i2c_quirk_error(adap, &msgs[i], "msg too long");
            if ((q->flags & I2C_AQ_NO_ZERO_LEN_WRITE) && len == 0)
                return i2c_quirk_error(adap, &msgs[i], "no zero length");
        }
    }
    return 0;
}

}  // namespace

// The caller must hold the bus lock. Returns the driver's result, normally the number of messages
// done, or a negative error.
int __i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    if (!adap->algo->master_xfer)
        return -EOPNOTSUPP;
    if (!msgs || num < 1) {
        pr_warn("i2c: transfer of %d messages%s refused\n", num, msgs ? "" : " without an array");
        return -EINVAL;
    }
    if (__i2c_check_suspended(adap))
        return -ESHUTDOWN;
    if (adap->quirks && i2c_check_for_quirks(adap, msgs, num))
        return -EOPNOTSUPP;

    // Without an atomic handler the normal one is used even in atomic mode; __i2c_lock_bus_helper
    // has warned about it by then if the adapter has no SMBus atomic handler either.
    bool atomic = i2c_in_atomic_xfer_mode() && adap->algo->master_xfer_atomic;
    unsigned long orig_jiffies = jiffies;
    int ret = 0;
    // retries counts the repeats, so 3 allows up to four attempts. Only -EAGAIN is repeated, and
    // the timeout is looked at between attempts; it does not cut a running one short.
    for (int attempt = 0; attempt <= adap->retries; attempt++) {
        ret = atomic ? adap->algo->master_xfer_atomic(adap, msgs, num) : adap->algo->master_xfer(adap, msgs, num);
        if (ret != -EAGAIN)
            break;
        if (time_after(jiffies, orig_jiffies + static_cast<unsigned long>(adap->timeout)))
            break;
    }
    return ret;
}

// Locks only the segment, holding it over all messages and retries so that no other transfer can
// slip in between. May sleep outside atomic mode.
int i2c_transfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    int ret = __i2c_lock_bus_helper(adap);
    if (ret)
        return ret;
    ret = __i2c_transfer(adap, msgs, num);
    i2c_unlock_bus(adap, I2C_LOCK_SEGMENT);
    return ret;
}
EXPORT_SYMBOL(i2c_transfer);

int i2c_transfer_buffer_flags(const i2c_client* client, char* buf, int count, u16 flags)
{
    i2c_msg msg = {
        .addr = client->addr,
        .flags = u16(flags | (client->flags & I2C_M_TEN)),
        .len = u16(count),
        .buf = reinterpret_cast<u8*>(buf),
    };
    int ret = i2c_transfer(client->adapter, &msg, 1);
    // One message done means all count bytes went over the bus.
    return ret == 1 ? count : ret;
}

// Returns the message's own buffer when it is marked DMA-safe, otherwise a fresh one: zeroed for a
// read, filled with the data for a write. Null covers an empty message, one below the threshold
// and a failed allocation, so the driver needs a way to transfer without DMA. Pass the result to
// i2c_put_dma_safe_msg_buf afterwards.
u8* i2c_get_dma_safe_msg_buf(i2c_msg* msg, unsigned int threshold)
{
    if (!msg->len || msg->len < threshold)
        return nullptr;
    if (msg->flags & I2C_M_DMA_SAFE)
        return msg->buf;
    if (msg->flags & I2C_M_RD)
        return static_cast<u8*>(kzalloc(msg->len, GFP_KERNEL));
    return static_cast<u8*>(kmemdup(msg->buf, msg->len, GFP_KERNEL));
}

void i2c_put_dma_safe_msg_buf(u8* buf, i2c_msg* msg, bool xferred)
{
    // Nothing was allocated in these cases, so nothing is copied or freed.
    if (!buf || buf == msg->buf)
        return;
    // Data is copied back only for a read that took place; after a failed one the message buffer
    // stays as it was.
    if (xferred && (msg->flags & I2C_M_RD))
        memcpy(msg->buf, buf, msg->len);
    kfree(buf);
}

}  // namespace orvek
