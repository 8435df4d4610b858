// The I2C controllers of the Freescale SoCs ("mpc-i2c"): each is an adapter
// of plain I2C messages, driven byte by byte from the controller's interrupt.
// The bus clock is programmed once at probe from the tree; after every
// transfer the driver waits for the bus to go idle, and a stuck bus is
// recovered by toggling START/repeated START (or, on parts with erratum
// A004447, by the sequence that frees a slave holding the data line).
#include <orvek/arch/fsl_soc.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/i2c.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_device.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/wait.h>

namespace orvek {

namespace {

// Byte offsets from `base`. The registers are one byte wide, so mpc_read and mpc_write use 8-bit
// accesses.
constexpr unsigned MPC_I2C_FDR = 0x04;
constexpr unsigned MPC_I2C_CR = 0x08;
constexpr unsigned MPC_I2C_SR = 0x0c;
constexpr unsigned MPC_I2C_DR = 0x10;
constexpr unsigned MPC_I2C_DFSRR = 0x14;

constexpr u8 CCR_MEN = 0x80;
constexpr u8 CCR_MIEN = 0x40;
constexpr u8 CCR_MSTA = 0x20;
constexpr u8 CCR_MTX = 0x10;
constexpr u8 CCR_TXAK = 0x08;
constexpr u8 CCR_RSTA = 0x04;
constexpr u8 CCR_RSVD = 0x02;

// Writing 0 to the status register clears the pending flags. The driver does so before each
// transfer and in each interrupt it handles, keeping the value read earlier for its decisions.
constexpr u8 CSR_MCF = 0x80;
constexpr u8 CSR_MAL = 0x10;
constexpr u8 CSR_MBB = 0x20;
constexpr u8 CSR_MIF = 0x02;
constexpr u8 CSR_RXAK = 0x01;

// Two reserved values of the clock argument of the setup functions. They must be tested before the
// value is used as a frequency: 0 would otherwise be a divisor.
constexpr u32 MPC_I2C_CLOCK_LEGACY = 0;
constexpr u32 MPC_I2C_CLOCK_PRESERVE = ~0u;

// Names the step that the next interrupt will run, not the one on the wire. A two-byte write
// followed by a one-byte read goes START, WRITE, WRITE, RESTART, READ_BEGIN, READ_BYTE. That last
// step finishes the transfer itself, while a transfer ending in a write needs one more interrupt
// to run STOP.
enum mpc_i2c_action {
    MPC_I2C_ACTION_START = 1,
    MPC_I2C_ACTION_RESTART,
    MPC_I2C_ACTION_READ_BEGIN,
    MPC_I2C_ACTION_READ_BYTE,
    MPC_I2C_ACTION_WRITE,
    MPC_I2C_ACTION_STOP,
};

// One per controller, zeroed and device-managed. The adapter and the recovery record are embedded,
// so container_of leads from the adapter back here and both live as long as the platform device's
// binding.
struct mpc_i2c {
    platform_device* pdev;
    void* base;
    wait_queue_head waitq;
    // Guards the transfer's state below (action, msgs to byte_posn, block,
    // rc) between the transfer call and the interrupt handler.
    spinlock_t lock;
    i2c_adapter adap;
    int irq;
    u32 real_clk;
    // Shadow of the control register, built up during a step. A change takes effect only when
    // mpc_i2c_write_cntl is called.
    u8 cntl_bits;
    mpc_i2c_action action;
    // The caller's array, borrowed for one transfer. mpc_xfer sets it back to null at the end, and
    // a non-null value at the start means that another transfer is still open.
    i2c_msg* msgs;
    int num_msgs;
    int curr_msg;
    u32 byte_posn;
    // 1 while mpc_xfer has to wait; mpc_i2c_finish sets it to 0.
    u32 block;
    int rc;
    // Set after sending an address or data byte, when the slave must acknowledge. The interrupt
    // handler ignores CSR_RXAK while this is 0, as it is for received bytes.
    int expect_rxack;
    bool has_errata_A004447;
    i2c_bus_recovery_info rinfo;
};

struct mpc_i2c_divider {
    u16 divider;
    u16 fdr;  // DFSRR << 8 | FDR
};

struct mpc_i2c_data {
    void (*setup)(device_node* node, mpc_i2c* i2c, u32 clock);
};

// Must stay in ascending order of divider: the setup takes the first entry that is large enough,
// which gives the fastest clock not above the requested one.
constexpr mpc_i2c_divider mpc_i2c_dividers_8xxx[] = {
    {160, 0x0120},   {192, 0x0121},   {224, 0x0122},   {256, 0x0123},   {288, 0x0100},   {320, 0x0101},
    {352, 0x0601},   {384, 0x0102},   {416, 0x0602},   {448, 0x0126},   {480, 0x0103},   {512, 0x0127},
    {544, 0x0b03},   {576, 0x0104},   {608, 0x1603},   {640, 0x0105},   {672, 0x2003},   {704, 0x0b05},
    {736, 0x2b03},   {768, 0x0106},   {800, 0x3603},   {832, 0x0b06},   {896, 0x012a},   {960, 0x0107},
    {1024, 0x012b},  {1088, 0x1607},  {1152, 0x0108},  {1216, 0x2b07},  {1280, 0x0109},  {1408, 0x1609},
    {1536, 0x010a},  {1664, 0x160a},  {1792, 0x012e},  {1920, 0x010b},  {2048, 0x012f},  {2176, 0x2b0b},
    {2304, 0x010c},  {2560, 0x010d},  {2816, 0x2b0d},  {3072, 0x010e},  {3328, 0x2b0e},  {3584, 0x0132},
    {3840, 0x010f},  {4096, 0x0133},  {4608, 0x0110},  {5120, 0x0111},  {6144, 0x0112},  {7168, 0x0136},
    {7680, 0x0113},  {8192, 0x0137},  {9216, 0x0114},  {10240, 0x0115}, {12288, 0x0116}, {14336, 0x013a},
    {15360, 0x0117}, {16384, 0x013b}, {18432, 0x0118}, {20480, 0x0119}, {24576, 0x011a}, {28672, 0x013e},
    {30720, 0x011b}, {32768, 0x013f}, {36864, 0x011c}, {40960, 0x011d}, {49152, 0x011e}, {61440, 0x011f},
};

// Every write is ordered after all earlier accesses; every read completes
// before what follows it.
u8 mpc_read(mpc_i2c* i2c, unsigned reg)
{
    u8 v = in_8(static_cast<volatile u8*>(i2c->base) + reg);
    isync();
    return v;
}

void mpc_write(mpc_i2c* i2c, unsigned reg, u8 v)
{
    mb();
    out_8(static_cast<volatile u8*>(i2c->base) + reg, v);
}

void mpc_i2c_write_cntl(mpc_i2c* i2c) { mpc_write(i2c, MPC_I2C_CR, i2c->cntl_bits); }

// Ends the transfer with lock held. Writing CCR_MEN alone drops CCR_MSTA, which puts a STOP on the
// bus, and CCR_MIEN, which silences the controller until the next transfer. The result is stored
// before the waiter is woken, since mpc_xfer reads rc once block is 0.
void mpc_i2c_finish(mpc_i2c* i2c, int rc)
{
    i2c->rc = rc;
    i2c->block = 0;
    i2c->cntl_bits = CCR_MEN;
    mpc_i2c_write_cntl(i2c);
    wake_up(&i2c->waitq);
}

// Runs one step of the transfer and picks the next; the caller holds lock. mpc_xfer calls it once
// for the START, and the interrupt handler calls it for every later step, after checking the
// outcome of the previous one.
void mpc_i2c_do_action(mpc_i2c* i2c)
{
    i2c_msg* msg = nullptr;
    int dir = 0;
    int recv_len = 0;

    // Each step begins from receive mode with acknowledge and no repeated START, and adds the bits
    // it needs.
    i2c->cntl_bits &= u8(~(CCR_RSTA | CCR_MTX | CCR_TXAK));
    if (i2c->action != MPC_I2C_ACTION_STOP) {
        // After the last message curr_msg equals num_msgs, so STOP must not index the array; msg
        // then stays null and the closing check is skipped.
        msg = &i2c->msgs[i2c->curr_msg];
        dir = msg->flags & I2C_M_RD;
        recv_len = msg->flags & I2C_M_RECV_LEN;
    }

    switch (i2c->action) {
    case MPC_I2C_ACTION_RESTART: i2c->cntl_bits |= CCR_RSTA; [[fallthrough]];
    case MPC_I2C_ACTION_START:
        i2c->cntl_bits |= CCR_MSTA | CCR_MTX;
        mpc_i2c_write_cntl(i2c);
        // The direction is the low bit of the address byte: a read from address 0x50 sends 0xa1, a
        // write 0xa0. The control register must already select master and transmit mode.
        mpc_write(i2c, MPC_I2C_DR, u8((msg->addr << 1) | dir));
        i2c->expect_rxack = 1;
        i2c->action = dir ? MPC_I2C_ACTION_READ_BEGIN : MPC_I2C_ACTION_WRITE;
        break;
    case MPC_I2C_ACTION_READ_BEGIN:
        if (msg->len) {
            // A single byte is also the last one, so its acknowledge must be turned off before
            // reception starts. A block read also begins with a short length, but its first byte
            // is a count with more to follow, so it is acknowledged.
            if (msg->len == 1 && !recv_len)
                i2c->cntl_bits |= CCR_TXAK;
            mpc_i2c_write_cntl(i2c);
            // The dummy read starts the first byte.
            (void)mpc_read(i2c, MPC_I2C_DR);
        }
        i2c->action = MPC_I2C_ACTION_READ_BYTE;
        break;
    case MPC_I2C_ACTION_READ_BYTE: {
        // Reading the data register returns one byte and starts the next, so the control bits for
        // the following byte must be written first. The count byte of a block read is skipped here
        // because the final length is not yet known.
        if (i2c->byte_posn || !recv_len) {
            // The byte started by this read is the last, so it gets no acknowledge. For a length
            // of 1 the unsigned subtraction wraps to 0xffffffff and never matches; READ_BEGIN has
            // handled that case.
            if (i2c->byte_posn == u32(msg->len) - 2)
                i2c->cntl_bits |= CCR_TXAK;
            // Switching to transmit mode before taking the last byte keeps the read from starting
            // another reception.
            if (i2c->byte_posn == u32(msg->len) - 1)
                i2c->cntl_bits |= CCR_MTX;
            mpc_i2c_write_cntl(i2c);
        }
        u8 byte = mpc_read(i2c, MPC_I2C_DR);
        if (i2c->byte_posn == 0 && recv_len) {
            // The count comes from the slave and decides how much is stored in the caller's
            // buffer, so 0 and anything above the SMBus block limit end the transfer before the
            // length grows.
            if (byte == 0 || byte > I2C_SMBUS_BLOCK_MAX) {
                mpc_i2c_finish(i2c, -EPROTO);
                return;
            }
            // The length came in as 1 for the count, or 2 when a PEC byte follows. A count of 4
            // makes it 5 or 6, and the tests on byte_posn above then find the real end.
            msg->len = u16(msg->len + byte);
            // Only one byte follows the count: it gets no acknowledge.
            if (msg->len == 2) {
                i2c->cntl_bits |= CCR_TXAK;
                mpc_i2c_write_cntl(i2c);
            }
        }
        dev_dbg(&i2c->adap.dev, "%s %02x\n", "read", byte);
        msg->buf[i2c->byte_posn++] = byte;
        break;
    }
    case MPC_I2C_ACTION_WRITE:
        // The control register is not rewritten here: the shadow has lost CCR_MTX, but the
        // register still holds it from the START.
        mpc_write(i2c, MPC_I2C_DR, msg->buf[i2c->byte_posn++]);
        i2c->expect_rxack = 1;
        break;
    case MPC_I2C_ACTION_STOP: mpc_i2c_finish(i2c, 0); break;
    default: dev_warn(&i2c->adap.dev, "Unexpected action %d\n", int(i2c->action)); break;
    }

    // Also true right after the START of a zero-length message, as byte_posn and len are both 0.
    // For an empty write this replaces the WRITE step chosen above, and the next interrupt still
    // checks the address acknowledge.
    if (msg && msg->len == i2c->byte_posn) {
        i2c->curr_msg++;
        i2c->byte_posn = 0;
        if (i2c->curr_msg == i2c->num_msgs) {
            i2c->action = MPC_I2C_ACTION_STOP;
            // The last byte of a read raises no further interrupt.
            if (dir)
                mpc_i2c_finish(i2c, 0);
        } else {
            i2c->action = MPC_I2C_ACTION_RESTART;
        }
    }
}

// The line is shared, so an interrupt without CSR_MIF is left to the other handlers. Otherwise the
// outcome of the last byte either ends the transfer with an error or lets the next step run.
irqreturn_t mpc_i2c_isr(int, void* dev_id)
{
    auto* i2c = static_cast<mpc_i2c*>(dev_id);
    u8 status = mpc_read(i2c, MPC_I2C_SR);
    if (!(status & CSR_MIF))
        return IRQ_RET_NONE;

    // The completion flag can trail the interrupt flag by a few bus cycles.
    for (int i = 0; !(status & CSR_MCF) && i <= 100000; i++)
        status = mpc_read(i2c, MPC_I2C_SR);
    if (!(status & CSR_MCF))
        status = mpc_read(i2c, MPC_I2C_SR);
    // Cleared before the next step starts a byte; clearing it afterwards could wipe out that
    // byte's own interrupt. The checks below use the saved status.
    mpc_write(i2c, MPC_I2C_SR, 0);

    spin_irqsave_guard guard(&i2c->lock);
    // The order matters: the other bits mean little until the byte is complete, and after a lost
    // arbitration the acknowledge bit does not concern this master.
    if (!(status & CSR_MCF)) {
        dev_dbg(&i2c->adap.dev, "unfinished\n");
        mpc_i2c_finish(i2c, -EIO);
    } else if (status & CSR_MAL) {
        dev_dbg(&i2c->adap.dev, "arbitration lost\n");
        mpc_i2c_finish(i2c, -EAGAIN);
    } else if (i2c->expect_rxack && (status & CSR_RXAK)) {
        dev_dbg(&i2c->adap.dev, "no Rx ACK\n");
        // A missing acknowledge is an ordinary answer from an absent or busy slave, so mpc_xfer
        // does not run bus recovery for -ENXIO.
        mpc_i2c_finish(i2c, -ENXIO);
    } else {
        i2c->expect_rxack = 0;
        mpc_i2c_do_action(i2c);
    }
    return IRQ_RET_HANDLED;
}

// Waits up to 100 us of elapsed time for the status bits in mask.
int mpc_i2c_poll_status(mpc_i2c* i2c, u8 mask)
{
    // Measured by the clock, not by counting loops. The extra read after the deadline keeps a
    // caller that was delayed between its two checks from reporting a false timeout. With several
    // bits in mask, any one of them is enough.
    ktime_t end = ktime_add_ns(ktime_get(), 100 * 1000);
    for (;;) {
        if (mpc_read(i2c, MPC_I2C_SR) & mask)
            return 0;
        if (ktime_after(ktime_get(), end))
            return (mpc_read(i2c, MPC_I2C_SR) & mask) ? 0 : -ETIMEDOUT;
        udelay(1);
    }
}

// A slave left holding the data line after a lost arbitration is freed by
// clocking one byte with the reserved control bit (erratum A004447).
void mpc_i2c_fixup_A004447(mpc_i2c* i2c)
{
    device* dev = &i2c->adap.dev;
    mpc_write(i2c, MPC_I2C_CR, CCR_MEN | CCR_MSTA);
    if (mpc_i2c_poll_status(i2c, CSR_MBB)) {
        dev_err(dev, "timeout waiting for CSR_MBB\n");
        return;
    }
    u8 val = mpc_read(i2c, MPC_I2C_SR);
    // With arbitration lost, the controller is switched off and brought back as master with
    // CCR_RSVD set before the byte is clocked. Otherwise a plain dummy read does the clocking. In
    // both cases CSR_MIF marks the end of the byte, and only then is CCR_MSTA dropped.
    if (val & CSR_MAL) {
        mpc_write(i2c, MPC_I2C_CR, 0x00);
        mpc_write(i2c, MPC_I2C_CR, CCR_MSTA | CCR_RSVD);
        mpc_write(i2c, MPC_I2C_CR, CCR_MEN | CCR_MSTA | CCR_RSVD);
        if (mpc_i2c_poll_status(i2c, CSR_MBB)) {
            dev_err(dev, "timeout waiting for CSR_MBB\n");
            return;
        }
        (void)mpc_read(i2c, MPC_I2C_DR);
        if (mpc_i2c_poll_status(i2c, CSR_MIF)) {
            dev_err(dev, "timeout waiting for CSR_MIF\n");
            return;
        }
        mpc_write(i2c, MPC_I2C_CR, CCR_MEN | CCR_RSVD);
    } else {
        (void)mpc_read(i2c, MPC_I2C_DR);
        if (mpc_i2c_poll_status(i2c, CSR_MIF)) {
            dev_err(dev, "timeout waiting for CSR_MIF\n");
            return;
        }
        mpc_write(i2c, MPC_I2C_CR, CCR_MEN);
    }
}

// Nine START/repeated-START pairs clock a slave out of a half-sent byte.
void mpc_i2c_fixup(mpc_i2c* i2c)
{
    for (int k = 9; k; k--) {
        mpc_write(i2c, MPC_I2C_CR, 0);
        mpc_write(i2c, MPC_I2C_SR, 0);
        mpc_write(i2c, MPC_I2C_CR, CCR_MEN | CCR_MSTA);
        (void)mpc_read(i2c, MPC_I2C_DR);
        udelay(15);
        // Interrupts stay off so that nothing on this CPU can stretch the gap between requesting
        // the repeated START and the read that follows it.
        unsigned long flags = local_irq_save();
        mpc_write(i2c, MPC_I2C_CR, CCR_MEN | CCR_MSTA | CCR_RSTA);
        (void)mpc_read(i2c, MPC_I2C_DR);
        if (k != 1)
            udelay(5);
        local_irq_restore(flags);
    }
    mpc_write(i2c, MPC_I2C_CR, CCR_MEN);
    (void)mpc_read(i2c, MPC_I2C_DR);
    udelay(15);
    mpc_write(i2c, MPC_I2C_CR, 0);
}

// Returns 0 even if the erratum sequence timed out, which shows only in the log. Whether the bus
// is free again is found by the idle wait after it in mpc_xfer.
int fsl_i2c_bus_recovery(i2c_adapter* adap)
{
    auto* i2c = container_of(adap, mpc_i2c, adap);
    if (i2c->has_errata_A004447)
        mpc_i2c_fixup_A004447(i2c);
    else
        mpc_i2c_fixup(i2c);
    return 0;
}

// Sleeps, so it must not be called with lock held. The limit is 100 ticks, whose length depends on
// HZ: 100 ms at 1000, one second at 100. A timeout gives -EIO even when the recovery started here
// succeeds.
int mpc_i2c_wait_for_idle(mpc_i2c* i2c)
{
    unsigned long deadline = jiffies + 100;
    while (mpc_read(i2c, MPC_I2C_SR) & CSR_MBB) {
        if (time_after(jiffies, deadline)) {
            u8 status = mpc_read(i2c, MPC_I2C_SR);
            dev_dbg(&i2c->adap.dev, "timeout\n");
            if (status & (CSR_MCF | CSR_MBB | CSR_RXAK)) {
                mpc_write(i2c, MPC_I2C_SR, u8(status & ~CSR_MAL));
                i2c_recover_bus(&i2c->adap);
            }
            return -EIO;
        }
        // STOP takes a few bus clocks: a short sleep, not a whole tick.
        usleep_range(50, 100);
    }
    return 0;
}

// Starts the first message under lock, sleeps until the interrupt handler has finished the rest,
// then waits for an idle bus. Returns the number of messages or a negative error.
int mpc_xfer(i2c_adapter* adap, i2c_msg* msgs, int num)
{
    auto* i2c = container_of(adap, mpc_i2c, adap);

    // Held across setup and START, because the address byte's interrupt may arrive on another CPU
    // before this function has finished.
    unsigned long flags = spin_lock_irqsave(&i2c->lock);
    if (i2c->msgs)
        dev_warn(&adap->dev, "transfer already in progress\n");
    i2c->msgs = msgs;
    i2c->num_msgs = num;
    i2c->curr_msg = 0;
    i2c->rc = 0;
    i2c->byte_posn = 0;
    i2c->block = 1;
    i2c->action = MPC_I2C_ACTION_START;
    i2c->cntl_bits = CCR_MEN | CCR_MIEN;
    mpc_write(i2c, MPC_I2C_SR, 0);
    mpc_i2c_write_cntl(i2c);
    mpc_i2c_do_action(i2c);
    spin_unlock_irqrestore(&i2c->lock, flags);

    long left = wait_event_timeout(i2c->waitq, !i2c->block, adap->timeout);
    if (!left && i2c->block)
        i2c->rc = -ETIMEDOUT;
    // These results can leave the bus held, so recovery runs before the idle wait.
    if (i2c->rc == -ETIMEDOUT || i2c->rc == -EAGAIN || i2c->rc == -EIO)
        i2c_recover_bus(adap);

    int ret = mpc_i2c_wait_for_idle(i2c);
    flags = spin_lock_irqsave(&i2c->lock);
    i2c->msgs = nullptr;
    i2c->num_msgs = 0;
    spin_unlock_irqrestore(&i2c->lock, flags);
    // A bus that stays busy takes precedence: the caller gets -EIO whatever the transfer's own
    // result was.
    if (ret)
        return ret;
    return i2c->rc < 0 ? i2c->rc : num;
}

u32 mpc_functionality(i2c_adapter*)
{
    // Plain I2C, PEC and every SMBus protocol the core builds from messages,
    // the block reads and the block process call included.
    return I2C_FUNC_I2C | I2C_FUNC_SMBUS_PEC | I2C_FUNC_SMBUS_BLOCK_PROC_CALL | I2C_FUNC_SMBUS_QUICK |
           I2C_FUNC_SMBUS_READ_BYTE | I2C_FUNC_SMBUS_WRITE_BYTE | I2C_FUNC_SMBUS_READ_BYTE_DATA |
           I2C_FUNC_SMBUS_WRITE_BYTE_DATA | I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_WRITE_WORD_DATA |
           I2C_FUNC_SMBUS_PROC_CALL | I2C_FUNC_SMBUS_READ_BLOCK_DATA | I2C_FUNC_SMBUS_WRITE_BLOCK_DATA |
           I2C_FUNC_SMBUS_READ_I2C_BLOCK | I2C_FUNC_SMBUS_WRITE_I2C_BLOCK;
}

// The prescaler between the platform clock and the divider: 2 on the e500
// family's SoCs, except the first MPC85xx parts (1) and the MPC8533/8544,
// whose POR status picks 2 or 3.
u32 mpc_i2c_get_sec_cfg_8xxx()
{
    u32 pvr_ver = fsl_read_pvr() >> 16;
    if (pvr_ver != 0x8020 && pvr_ver != 0x8021 && pvr_ver != 0x8023 && pvr_ver != 0x8024 && pvr_ver != 0x8040)
        return 1;
    // Drops the low eight bits, then clears bit 11 so that parts differing only in that bit share
    // a case: 0x803c00 is looked up as 0x803400.
    u32 svr = (fsl_read_svr() >> 8) & ~0x000800u;
    switch (svr) {
    case 0x803000:
    case 0x807200:
    case 0x807100:
    case 0x807000:
    case 0x80a000: return 1;
    case 0x803400:
    case 0x803401: {
        u32 val = 2;
        device_node* node = of_find_node_by_name(nullptr, "global-utilities");
        void* reg = node ? of_iomap(node, 0) : nullptr;
        of_node_put(node);
        // Without the register the prescaler falls back to 2, the value used for the other parts
        // of this family.
        if (!reg) {
            pr_err("Error: couldn't map PORDEVSR2\n");
            return 2;
        }
        val = (in_be32(reinterpret_cast<volatile u32*>(static_cast<u8*>(reg) + 0x14)) & 0x20) ? 3 : 2;
        iounmap(reg);
        return val;
    }
    default: return 2;
    }
}

void mpc_i2c_setup_8xxx(device_node*, mpc_i2c* i2c, u32 clock)
{
    if (clock == MPC_I2C_CLOCK_PRESERVE)
        return;
    u32 prescaler = mpc_i2c_get_sec_cfg_8xxx();
    u32 sys = fsl_get_sys_freq();
    if (clock == MPC_I2C_CLOCK_LEGACY) {
        i2c->real_clk = sys / prescaler / 49152;
        mpc_write(i2c, MPC_I2C_FDR, 0x31);
        mpc_write(i2c, MPC_I2C_DFSRR, 0x10);
        return;
    }
    // With a 400 MHz platform clock, prescaler 2 and 400 kHz requested, this is 500. The first
    // entry not below it is 512 (0x0127), so the bus runs at 390625 Hz with dfsrr 1 and fdr 39. If
    // no entry is large enough, the loop ends on the last one, 61440, and the bus runs faster than
    // requested.
    u32 divider = sys / clock / prescaler;
    const mpc_i2c_divider* div = nullptr;
    for (const mpc_i2c_divider& d : mpc_i2c_dividers_8xxx) {
        div = &d;
        if (d.divider >= divider)
            break;
    }
    i2c->real_clk = sys / prescaler / div->divider;
    mpc_write(i2c, MPC_I2C_DFSRR, u8(div->fdr >> 8));
    mpc_write(i2c, MPC_I2C_FDR, u8(div->fdr));
    dev_info(&i2c->pdev->dev, "clock %d Hz (dfsrr=%d fdr=%d)\n", int(i2c->real_clk), div->fdr >> 8, div->fdr & 0xff);
}

// The MPC52xx and MPC512x controllers are not on the boards this build
// serves: their clocks stay as the boot loader left them.
void mpc_i2c_setup_52xx(device_node*, mpc_i2c*, u32) {}
void mpc_i2c_setup_512x(device_node*, mpc_i2c*, u32) {}

const mpc_i2c_data mpc_i2c_data_52xx = {mpc_i2c_setup_52xx};
const mpc_i2c_data mpc_i2c_data_512x = {mpc_i2c_setup_512x};
const mpc_i2c_data mpc_i2c_data_8xxx = {mpc_i2c_setup_8xxx};

// The generic "fsl-i2c" entry carries no data; for it the probe looks at the "dfsrr" property to
// decide whether to program the clock.
const of_device_id mpc_i2c_of_match[] = {
    {"", "", "mpc5200-i2c", &mpc_i2c_data_52xx},
    {"", "", "fsl,mpc5200b-i2c", &mpc_i2c_data_52xx},
    {"", "", "fsl,mpc5200-i2c", &mpc_i2c_data_52xx},
    {"", "", "fsl,mpc5121-i2c", &mpc_i2c_data_512x},
    {"", "", "fsl,mpc8313-i2c", &mpc_i2c_data_8xxx},
    {"", "", "fsl,mpc8543-i2c", &mpc_i2c_data_8xxx},
    {"", "", "fsl,mpc8544-i2c", &mpc_i2c_data_8xxx},
    {"", "", "fsl-i2c", nullptr},
    {"", "", "", nullptr},
};

const i2c_algorithm mpc_algo = {
    .master_xfer = mpc_xfer,
    .functionality = mpc_functionality,
};

int fsl_i2c_probe(platform_device* op)
{
    device* dev = &op->dev;
    device_node* np = dev->of_node;
    auto* i2c = static_cast<mpc_i2c*>(devm_kzalloc(dev, sizeof(mpc_i2c), GFP_KERNEL));
    if (!i2c)
        return -ENOMEM;
    i2c->pdev = op;
    init_waitqueue_head(&i2c->waitq);
    spin_lock_init(&i2c->lock);

    i2c->base = devm_platform_ioremap_resource(op, 0);
    if (IS_ERR(i2c->base))
        return int(PTR_ERR(i2c->base));
    i2c->irq = platform_get_irq(op, 0);
    if (i2c->irq < 0)
        return i2c->irq;
    // The line is shared and the handler may run as soon as this returns, so the mapping, the lock
    // and the wait queue have to be ready before it.
    int result =
        devm_request_threaded_irq(dev, unsigned(i2c->irq), mpc_i2c_isr, nullptr, IRQ_REQ_SHARED, "i2c-mpc", i2c);
    if (result < 0) {
        dev_err(dev, "failed to attach interrupt\n");
        return result;
    }

    u32 clock = MPC_I2C_CLOCK_LEGACY;
    // Preserving the boot loader's clock wins over a given frequency. With neither property, the
    // fixed legacy divider is used.
    if (of_property_read_bool(np, "fsl,preserve-clocking")) {
        clock = MPC_I2C_CLOCK_PRESERVE;
    } else if (of_property_read_u32(np, "clock-frequency", &clock)) {
        clock = MPC_I2C_CLOCK_LEGACY;
    }

    const auto* data = static_cast<const mpc_i2c_data*>(of_device_get_match_data(dev));
    if (data && data->setup)
        data->setup(np, i2c, clock);
    else if (of_property_read_bool(np, "dfsrr") && clock != MPC_I2C_CLOCK_PRESERVE)
        mpc_i2c_setup_8xxx(np, i2c, clock);

    // The SCL low timeout, or the older property, in microseconds.
    u32 mpc_ops_timeout;
    int ret = of_property_read_u32(np, "i2c-scl-clk-low-timeout-us", &mpc_ops_timeout);
    // Only -EINVAL leads to the older property; any other error, or a failure of both reads,
    // leaves the timeout at one second.
    if (ret == -EINVAL)
        ret = of_property_read_u32(np, "fsl,timeout", &mpc_ops_timeout);
    if (!ret) {
        // Computed in 64 bits, as the product with HZ can exceed 32. At HZ 250, 100000 us gives 25
        // ticks, while 1000 us gives 0 and is raised to the minimum of 5.
        i2c->adap.timeout = int(u64(mpc_ops_timeout) * HZ / 1000000);
        if (i2c->adap.timeout < 5)
            i2c->adap.timeout = 5;
    } else {
        i2c->adap.timeout = HZ;
    }
    dev_info(dev, "timeout %u us\n", unsigned(u64(i2c->adap.timeout) * 1000000 / HZ));

    if (of_property_read_bool(np, "fsl,i2c-erratum-a004447"))
        i2c->has_errata_A004447 = true;

    i2c->adap.owner = nullptr;
    i2c->adap.algo = &mpc_algo;
    scnprintf(i2c->adap.name, sizeof(i2c->adap.name), "MPC adapter (%s)", of_node_full_name(np));
    i2c->adap.dev.parent = dev;
    i2c->adap.nr = op->id;
    i2c->adap.dev.of_node = np;
    i2c->rinfo.recover_bus = fsl_i2c_bus_recovery;
    i2c->adap.bus_recovery_info = &i2c->rinfo;
    platform_set_drvdata(op, i2c);
    dev_set_drvdata(&i2c->adap.dev, i2c);

    // Comes last because client devices on the bus may start transfers during registration; the
    // clock, timeout, algorithm and recovery hook must be in place by then.
    return i2c_add_numbered_adapter(&i2c->adap);
}

// Only the adapter needs explicit removal. The memory, mapping and interrupt are device-managed
// and released after this returns, so they outlast any transfer that the unregistration has to
// wait for.
int fsl_i2c_remove(platform_device* op)
{
    auto* i2c = static_cast<mpc_i2c*>(platform_get_drvdata(op));
    i2c_del_adapter(&i2c->adap);
    return 0;
}

platform_driver mpc_i2c_driver = {
    .probe = fsl_i2c_probe,
    .remove = fsl_i2c_remove,
    .driver = {.name = "mpc-i2c", .of_match_table = mpc_i2c_of_match},
    .no_probe_deferral = false,
};

builtin_platform_driver(mpc_i2c_driver);

}  // namespace

}  // namespace orvek
