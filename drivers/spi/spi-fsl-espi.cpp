// The Freescale eSPI controller ("fsl,mpc8536-espi"): one SPI message is one
// hardware transaction of at most 65536 bytes, with the chip select held by
// the controller for the whole length. Bytes go through 32-byte transmit and
// receive FIFOs, filled and drained from the controller's interrupt; a
// single-line command followed by a receive can use the receive-skip count
// (and dual-line receive after it).
//
// The pump thread programs a transaction and fills the transmit FIFO with
// interrupts off; from then on only the interrupt handler touches the FIFOs
// until it signals `done`.
#include <orvek/arch/fsl_soc.h>
#include <orvek/byteorder.h>
#include <orvek/completion.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/interrupt.h>
#include <orvek/io.h>
#include <orvek/iomap.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/of.h>
#include <orvek/of_address.h>
#include <orvek/of_irq.h>
#include <orvek/platform_device.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/spi/spi.h>

namespace orvek {

namespace {

// Registers.
constexpr unsigned ESPI_SPMODE = 0x00;
constexpr unsigned ESPI_SPIE = 0x04;
constexpr unsigned ESPI_SPIM = 0x08;
constexpr unsigned ESPI_SPCOM = 0x0c;
constexpr unsigned ESPI_SPITF = 0x10;
constexpr unsigned ESPI_SPIRF = 0x14;
constexpr unsigned ESPI_SPMODE0 = 0x20;
// Mode registers sit four bytes apart, one per chip select, so chip select 2 is at 0x20 + 8 =
// 0x28.
constexpr unsigned espi_spmodex(unsigned cs) { return ESPI_SPMODE0 + cs * 4; }

constexpr unsigned ESPI_FIFO_SIZE = 32;
constexpr size_t ESPI_MAX_MESSAGE = 65536;

// SPMODE: enabled, transmit threshold 4, receive threshold 15.
constexpr u32 SPMODE_ENABLE = 1u << 31;
constexpr u32 SPMODE_LOOP = 1u << 30;
constexpr u32 SPMODE_INIT_VAL = SPMODE_ENABLE | (4u << 8) | 15u;

// SPIE events and SPIM mask bits.
constexpr u32 SPIE_DON = 1u << 14;
constexpr u32 SPIE_RXT = 1u << 13;
constexpr u32 SPIM_DON = SPIE_DON;
constexpr u32 SPIM_RXT = SPIE_RXT;
// The FIFO counts share SPIE with the event bits. They are six bits wide because a full count of
// 32 needs the sixth. For example, 0x05204000 means DON is set, 5 bytes wait in the receive FIFO
// and 32 bytes are free in the transmit FIFO.
constexpr unsigned spie_rxcnt(u32 events) { return (events >> 24) & 0x3f; }
constexpr unsigned spie_txcnt(u32 events) { return (events >> 16) & 0x3f; }

// SPCOM.
constexpr u32 spcom_cs(unsigned cs) { return u32(cs) << 30; }
constexpr u32 SPCOM_DO = 1u << 28;
constexpr u32 spcom_rxskip(unsigned n) { return (n & 0xff) << 16; }
// The field holds the length minus one, so 1 byte is 0 and the maximum of 65536 is 0xffff. A
// length of 0 would wrap to that same 0xffff, which is why fsl_espi_do_one_msg never starts an
// empty message.
constexpr u32 spcom_tranlen(unsigned len) { return (len - 1) & 0xffff; }

// SPMODEx.
constexpr u32 CSMODE_CI_INACTIVEHIGH = 1u << 31;
constexpr u32 CSMODE_CP_BEGIN_EDGECLK = 1u << 30;
constexpr u32 CSMODE_REV = 1u << 29;
constexpr u32 CSMODE_DIV16 = 1u << 28;
constexpr u32 csmode_pm(unsigned pm) { return (pm & 0xf) << 24; }
constexpr u32 CSMODE_POL_1 = 1u << 20;
// Word size is also stored minus one: 8 bits give 7 in bits 16 to 19, and 16 bits give 0xf.
constexpr u32 csmode_len(unsigned bits) { return ((bits - 1) & 0xf) << 16; }
constexpr u32 CSMODE_INIT_VAL = CSMODE_POL_1 | (1u << 3);  // polarity, clock gap 1

struct fsl_espi {
    device* dev;
    void* reg_base;
    // Points into the message being sent and is set anew by fsl_espi_trans; fsl_espi_next needs it
    // to recognise the end of the list.
    list_head* m_transfers;
    // Transmit cursor: the transfer being sent, the byte offset inside it, and a flag set once
    // nothing is left to queue. It moves independently of the receive cursor below, because
    // received bytes lag behind the ones queued.
    spi_transfer* tx_t;
    unsigned tx_pos;
    bool tx_done;
    spi_transfer* rx_t;
    unsigned rx_pos;
    bool rx_done;
    // Set when bytes must change places within each 16-bit word, which applies to least
    // significant bit first with words wider than 8 bits.
    bool swab;
    // Length of the command whose received bytes the controller drops, or 0 when both directions
    // run over the whole message.
    unsigned rxskip;
    // Input clock in Hz from which fsl_espi_setup_transfer derives the divisors.
    u32 spibrg;
    completion done;
};

struct fsl_espi_cs {
    // Software copy of this chip select's SPMODEx value. fsl_espi_setup_transfer compares against
    // it to avoid needless register writes, so any change made here must also reach the register.
    u32 hw_mode;
};

u32 fsl_espi_read_reg(fsl_espi* espi, unsigned offset)
{
    return in_be32(reinterpret_cast<volatile u32*>(static_cast<u8*>(espi->reg_base) + offset));
}
u16 fsl_espi_read_reg16(fsl_espi* espi, unsigned offset)
{
    return in_be16(reinterpret_cast<volatile u16*>(static_cast<u8*>(espi->reg_base) + offset));
}
u8 fsl_espi_read_reg8(fsl_espi* espi, unsigned offset)
{
    return in_8(static_cast<volatile u8*>(espi->reg_base) + offset);
}
void fsl_espi_write_reg(fsl_espi* espi, unsigned offset, u32 val)
{
    out_be32(reinterpret_cast<volatile u32*>(static_cast<u8*>(espi->reg_base) + offset), val);
}
void fsl_espi_write_reg16(fsl_espi* espi, unsigned offset, u16 val)
{
    out_be16(reinterpret_cast<volatile u16*>(static_cast<u8*>(espi->reg_base) + offset), val);
}
void fsl_espi_write_reg8(fsl_espi* espi, unsigned offset, u8 val)
{
    out_8(static_cast<volatile u8*>(espi->reg_base) + offset, val);
}

// The two bytes of each 16-bit half exchanged (least significant bit first
// words wider than 8 bits go out low byte first).
u32 swab32_halves(u32 v) { return ((v & 0x00ff00ffu) << 8) | ((v & 0xff00ff00u) >> 8); }
u16 swab16_bytes(u16 v) { return u16((v << 8) | (v >> 8)); }

// Returns null after the last transfer, which both FIFO routines take as the end of their
// direction.
spi_transfer* fsl_espi_next(fsl_espi* espi, spi_transfer* t)
{
    return list_is_last(&t->transfer_list, espi->m_transfers) ? nullptr : list_next_entry(t, transfer_list);
}

size_t fsl_espi_max_message_size(spi_device*) { return ESPI_MAX_MESSAGE; }

// Rejects what a single hardware transaction cannot express. It runs before any register is
// touched, so a refused message leaves the controller as it was.
int fsl_espi_check_message(spi_message* m)
{
    fsl_espi* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(m->spi->controller));
    if (m->frame_length > ESPI_MAX_MESSAGE) {
        dev_err(espi->dev, "message too long, size is %u bytes\n", m->frame_length);
        return -EMSGSIZE;
    }
    spi_transfer* first = list_first_entry(&m->transfers, spi_transfer, transfer_list);
    for (spi_transfer& t : list_entries<&spi_transfer::transfer_list>(&m->transfers)) {
        // The whole message runs under one SPMODEx value, so word size and clock cannot change
        // between transfers. The first transfer is the reference for the rest.
        if (first->bits_per_word != t.bits_per_word || first->speed_hz != t.speed_hz) {
            dev_err(espi->dev, "bits_per_word/speed_hz should be the same for all transfers\n");
            return -EINVAL;
        }
    }
    if (!(m->spi->mode & SPI_LSB_FIRST) && first->bits_per_word != 8 && first->bits_per_word != 16) {
        dev_err(espi->dev, "MSB-first transfer not supported for wordsize %u\n", first->bits_per_word);
        return -EINVAL;
    }
    return 0;
}

// The receive-skip count: a short single-direction command followed by a
// single-direction receive.
unsigned fsl_espi_check_rxskip_mode(spi_message* m)
{
    unsigned i = 0, rxskip = 0;
    for (spi_transfer& t : list_entries<&spi_transfer::transfer_list>(&m->transfers)) {
        if (i == 0) {
            // The command must fit the transmit FIFO, since its length becomes the skip count and
            // it is queued by the first fill alone.
            if (!t.tx_buf || t.rx_buf || t.len > ESPI_FIFO_SIZE)
                return 0;
            rxskip = t.len;
        } else if (i == 1) {
            if (t.tx_buf || !t.rx_buf)
                return 0;
        }
        i++;
    }
    // Exactly two transfers qualify. A 5-byte write followed by a 100-byte read gives 5; a third
    // transfer, or a lone write, gives 0 and the message runs as full duplex.
    return i == 2 ? rxskip : 0;
}

// Queues as many bytes as the FIFO has room for, crossing transfer boundaries, and leaves the
// cursor where the next call must go on. Passing 0 for events means the first fill of a message,
// when the FIFO is taken to be empty.
void fsl_espi_fill_tx_fifo(fsl_espi* espi, u32 events)
{
    unsigned tx_fifo_avail = events ? spie_txcnt(events) : ESPI_FIFO_SIZE;
    for (;;) {
        spi_transfer* t = espi->tx_t;
        unsigned tx_left = t->len - espi->tx_pos;
        // A full word is written only when four bytes are free; a shorter tail needs room for all
        // that remains. With 6 bytes free and 10 left, one word goes out and the loop stops at 2
        // free, so words are not split across calls.
        while (tx_left && tx_fifo_avail >= min(4u, tx_left)) {
            const u8* buf = static_cast<const u8*>(t->tx_buf);
            if (tx_left >= 4) {
                // A transfer without a transmit buffer still has to clock its bytes, so zeros are
                // queued in their place.
                u32 val = buf ? get_unaligned_be32(buf + espi->tx_pos) : 0;
                fsl_espi_write_reg(espi, ESPI_SPITF, espi->swab && buf ? swab32_halves(val) : val);
                espi->tx_pos += 4;
                tx_left -= 4;
                tx_fifo_avail -= 4;
            } else if (tx_left >= 2 && buf && espi->swab) {
                // A swapped tail of two or three bytes must move its pair as one 16-bit unit, as
                // the byte path below would send it in memory order. Bytes 0x34 0x12 are loaded as
                // 0x3412 and written as 0x1234.
                u16 val = u16((buf[espi->tx_pos] << 8) | buf[espi->tx_pos + 1]);
                fsl_espi_write_reg16(espi, ESPI_SPITF, swab16_bytes(val));
                espi->tx_pos += 2;
                tx_left -= 2;
                tx_fifo_avail -= 2;
            } else {
                fsl_espi_write_reg8(espi, ESPI_SPITF, buf ? buf[espi->tx_pos] : 0);
                espi->tx_pos += 1;
                tx_left -= 1;
                tx_fifo_avail -= 1;
            }
        }
        // The FIFO ran out of room within this transfer; the next interrupt resumes at tx_pos.
        if (tx_left)
            return;
        spi_transfer* next = fsl_espi_next(espi, t);
        // With receive skip only the command has data to queue. The receive that follows is
        // clocked by the controller, so the transmit side ends here although another transfer
        // exists.
        if (!next || espi->rxskip) {
            espi->tx_done = true;
            return;
        }
        espi->tx_t = next;
        espi->tx_pos = 0;
        if (!tx_fifo_avail)
            return;
    }
}

// Mirror of fsl_espi_fill_tx_fifo for the receive side. It takes no more than the count in the
// given SPIE snapshot; bytes arriving later are left for the next interrupt.
void fsl_espi_read_rx_fifo(fsl_espi* espi, u32 events)
{
    unsigned rx_fifo_avail = spie_rxcnt(events);
    for (;;) {
        spi_transfer* t = espi->rx_t;
        unsigned rx_left = t->len - espi->rx_pos;
        // A word is read only when four bytes have arrived, or when the whole shorter tail is
        // there. With 3 bytes available and 10 left, nothing is read until more come in.
        while (rx_left && rx_fifo_avail >= min(4u, rx_left)) {
            u8* buf = static_cast<u8*>(t->rx_buf);
            if (rx_left >= 4) {
                u32 val = fsl_espi_read_reg(espi, ESPI_SPIRF);
                // Bytes for a transfer without a receive buffer are still taken out of the FIFO,
                // because they stand in front of the next transfer's data and occupy its space.
                if (buf)
                    put_unaligned_be32(espi->swab ? swab32_halves(val) : val, buf + espi->rx_pos);
                espi->rx_pos += 4;
                rx_left -= 4;
                rx_fifo_avail -= 4;
            } else if (rx_left >= 2 && buf && espi->swab) {
                u16 val = swab16_bytes(fsl_espi_read_reg16(espi, ESPI_SPIRF));
                buf[espi->rx_pos] = u8(val >> 8);
                buf[espi->rx_pos + 1] = u8(val);
                espi->rx_pos += 2;
                rx_left -= 2;
                rx_fifo_avail -= 2;
            } else {
                u8 val = fsl_espi_read_reg8(espi, ESPI_SPIRF);
                if (buf)
                    buf[espi->rx_pos] = val;
                espi->rx_pos += 1;
                rx_left -= 1;
                rx_fifo_avail -= 1;
            }
        }
        if (rx_left)
            return;
        spi_transfer* next = fsl_espi_next(espi, t);
        // Reception ends only with the last transfer of the list, in receive-skip mode too, where
        // the cursor started at the second one.
        if (!next) {
            espi->rx_done = true;
            return;
        }
        espi->rx_t = next;
        espi->rx_pos = 0;
        if (!rx_fifo_avail)
            return;
    }
}

// Programs word size and clock for a transfer, or the device defaults when t is null, as
// fsl_espi_setup calls it. Mode bits outside these fields are kept.
void fsl_espi_setup_transfer(spi_device* spi, spi_transfer* t)
{
    fsl_espi* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(spi->controller));
    auto* cs = static_cast<fsl_espi_cs*>(spi->controller_state);
    unsigned bits_per_word = t ? t->bits_per_word : spi->bits_per_word;
    u32 hz = t ? t->speed_hz : spi->max_speed_hz;
    u32 hw_mode_old = cs->hw_mode;
    // csmode_len takes a bit count, so 0xf + 1 yields the full four-bit mask of the length field.
    cs->hw_mode &= ~(csmode_len(0xf + 1) | CSMODE_DIV16 | csmode_pm(0xf));
    cs->hw_mode |= csmode_len(bits_per_word);
    // The clock is spibrg / (4 * (pm + 1)), and rounding the divisor up keeps it at or below the
    // requested rate. With a 400 MHz input and 20 MHz asked, 400 / 80 = 5 gives pm 4 and exactly
    // 20 MHz.
    u32 pm = DIV_ROUND_UP(espi->spibrg, hz * 4) - 1;
    if (pm > 15) {
        cs->hw_mode |= CSMODE_DIV16;
        // pm has four bits, so slower clocks go through the extra divide by 16. For 1 MHz from 400
        // MHz, the first try gives 99; here 400 / 64 rounds up to 7, pm is 6 and the clock about
        // 893 kHz.
        pm = DIV_ROUND_UP(espi->spibrg, hz * 16 * 4) - 1;
    }
    cs->hw_mode |= csmode_pm(pm);
    if (cs->hw_mode != hw_mode_old)
        fsl_espi_write_reg(espi, espi_spmodex(spi->chip_select), cs->hw_mode);
}

// Starts one transaction and sleeps until the handler completes it. The cursors and rxskip in espi
// must already be set, because the first fill and the interrupts rely on them.
int fsl_espi_bufs(spi_device* spi, spi_transfer* t)
{
    fsl_espi* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(spi->controller));
    unsigned rx_len = t->len;
    // Must come before the interrupts are unmasked; a reset done later could wipe out the
    // completion of this very transaction.
    reinit_completion(&espi->done);
    u32 spcom = spcom_cs(spi->chip_select) | spcom_tranlen(t->len);
    if (espi->rxskip) {
        spcom |= spcom_rxskip(espi->rxskip);
        // Skipped command bytes never enter the receive FIFO, so only the remainder counts when
        // choosing the interrupts below.
        rx_len = t->len - espi->rxskip;
        if (t->rx_nbits == SPI_NBITS_DUAL)
            spcom |= SPCOM_DO;
    }
    fsl_espi_write_reg(espi, ESPI_SPCOM, spcom);
    // When the received bytes fit the FIFO, the end-of-transaction interrupt alone is enough to
    // collect them. Longer messages also need the receive threshold interrupt, which drains the
    // FIFO and refills the transmit side on the way.
    u32 mask = SPIM_DON;
    if (rx_len > ESPI_FIFO_SIZE)
        mask |= SPIM_RXT;
    fsl_espi_write_reg(espi, ESPI_SPIM, mask);
    {
        // SPIM is already unmasked, so without this guard the handler could run on this CPU
        // halfway through the fill and advance the same cursor.
        irq_save_guard irq;
        fsl_espi_fill_tx_fifo(espi, 0);
    }
    int ret = 0;
    if (!wait_for_completion_timeout(&espi->done, 2 * HZ)) {
        dev_err(espi->dev, "Transfer timed out!\n");
        ret = -ETIMEDOUT;
    }
    // Masks the controller after success and timeout alike, so fsl_espi_irq ignores its events
    // until the next transaction.
    fsl_espi_write_reg(espi, ESPI_SPIM, 0);
    return ret;
}

// Here trans describes the message as a whole, while the cursors walk the real transfers of m,
// which own the buffers. All cursor state is reset before the hardware starts.
int fsl_espi_trans(spi_message* m, spi_transfer* trans)
{
    spi_controller* ctlr = m->spi->controller;
    fsl_espi* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(ctlr));
    spi_transfer* first = list_first_entry(&m->transfers, spi_transfer, transfer_list);
    espi->swab = (m->spi->mode & SPI_LSB_FIRST) && trans->bits_per_word > 8;
    espi->m_transfers = &m->transfers;
    espi->tx_t = first;
    espi->tx_pos = 0;
    espi->tx_done = false;
    espi->rx_t = first;
    espi->rx_pos = 0;
    espi->rx_done = false;
    espi->rxskip = fsl_espi_check_rxskip_mode(m);
    // Dual-line receive needs a single-line command whose length goes in the skip count. Any other
    // message shape is refused before a register is written.
    if (trans->rx_nbits == SPI_NBITS_DUAL && !espi->rxskip) {
        dev_err(espi->dev, "Dual output mode requires RXSKIP mode!\n");
        return -EINVAL;
    }
    // The command's own received bytes are dropped by the controller, so the first byte read
    // belongs to the second transfer.
    if (espi->rxskip)
        espi->rx_t = list_next_entry(espi->rx_t, transfer_list);
    fsl_espi_setup_transfer(m->spi, trans);
    int ret = fsl_espi_bufs(m->spi, trans);
    spi_delay_exec(&trans->delay, nullptr);
    return ret;
}

// The longest transfer delay in nanoseconds. A delay too long for the
// 16-bit value in nanoseconds is kept in microseconds, rounded up.
spi_delay fsl_espi_longest_delay(spi_message* m)
{
    u32 delay_ns = 0;
    for (spi_transfer& t : list_entries<&spi_transfer::transfer_list>(&m->transfers)) {
        int ns = spi_delay_to_ns(&t.delay, &t);
        // Negative results are conversion errors and count as no delay.
        if (ns > 0 && u32(ns) > delay_ns)
            delay_ns = u32(ns);
    }
    // 65535 ns still fits and stays exact; 65536 ns becomes 66 us.
    if (delay_ns <= 0xffff)
        return spi_delay{u16(delay_ns), SPI_DELAY_UNIT_NSECS};
    return spi_delay{u16(DIV_ROUND_UP(delay_ns, 1000u)), SPI_DELAY_UNIT_USECS};
}

// Runs a message from check to finalization. The transfers are merged into one local transfer that
// carries the total length, the common clock and word size, the longest delay and the widest
// receive width.
int fsl_espi_do_one_msg(spi_controller* ctlr, spi_message* m)
{
    int ret = fsl_espi_check_message(m);
    if (!ret) {
        spi_transfer* first = list_first_entry(&m->transfers, spi_transfer, transfer_list);
        unsigned rx_nbits = 0;
        for (spi_transfer& t : list_entries<&spi_transfer::transfer_list>(&m->transfers))
            rx_nbits = max(rx_nbits, unsigned(t.rx_nbits));
        spi_transfer trans{};
        trans.len = m->frame_length;
        trans.speed_hz = first->speed_hz;
        trans.bits_per_word = first->bits_per_word;
        trans.delay = fsl_espi_longest_delay(m);
        trans.rx_nbits = rx_nbits & 0xf;
        // An empty message succeeds without touching the hardware, since a length of 0 cannot be
        // encoded in SPCOM.
        if (trans.len)
            ret = fsl_espi_trans(m, &trans);
        m->actual_length = ret ? 0 : trans.len;
    }
    // A status already set by someone else is kept. Finalization follows on the error paths too,
    // as the queue has to be told that this message is over.
    if (m->status == -EINPROGRESS)
        m->status = ret;
    spi_finalize_current_message(ctlr);
    return ret;
}

// May run repeatedly for one device, so the state is allocated only the first time and then
// reused.
int fsl_espi_setup(spi_device* spi)
{
    fsl_espi* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(spi->controller));
    auto* cs = static_cast<fsl_espi_cs*>(spi->controller_state);
    if (!cs) {
        cs = static_cast<fsl_espi_cs*>(kzalloc(sizeof(*cs), GFP_KERNEL));
        if (!cs)
            return -ENOMEM;
        spi->controller_state = cs;
    }
    // Starting from the register keeps the chip select timing that fsl_espi_init_cs_modes took
    // from the device tree; only the bits owned by the SPI mode are rebuilt.
    cs->hw_mode = fsl_espi_read_reg(espi, espi_spmodex(spi->chip_select));
    cs->hw_mode &= ~(CSMODE_CP_BEGIN_EDGECLK | CSMODE_CI_INACTIVEHIGH | CSMODE_REV);
    if (spi->mode & SPI_CPHA)
        cs->hw_mode |= CSMODE_CP_BEGIN_EDGECLK;
    if (spi->mode & SPI_CPOL)
        cs->hw_mode |= CSMODE_CI_INACTIVEHIGH;
    if (!(spi->mode & SPI_LSB_FIRST))
        cs->hw_mode |= CSMODE_REV;
    // The loop bit lives in the register shared by all chip selects, so it is changed by read and
    // rewrite to keep the enable bit and the thresholds.
    u32 loop_mode = fsl_espi_read_reg(espi, ESPI_SPMODE) & ~SPMODE_LOOP;
    if (spi->mode & SPI_LOOP)
        loop_mode |= SPMODE_LOOP;
    fsl_espi_write_reg(espi, ESPI_SPMODE, loop_mode);
    fsl_espi_setup_transfer(spi, nullptr);
    // A change of polarity, phase or bit order alone reaches the register
    // now: transfers of the same word size and clock would never write it.
    if (fsl_espi_read_reg(espi, espi_spmodex(spi->chip_select)) != cs->hw_mode)
        fsl_espi_write_reg(espi, espi_spmodex(spi->chip_select), cs->hw_mode);
    return 0;
}

void fsl_espi_cleanup(spi_device* spi)
{
    kfree(spi->controller_state);
    spi->controller_state = nullptr;
}

// Receive is served before transmit, to free the FIFO that would otherwise fill up. Both use the
// same snapshot of the counts, which can only understate the data or room there is by now.
void fsl_espi_cpu_irq(fsl_espi* espi, u32 events)
{
    if (!espi->rx_done)
        fsl_espi_read_rx_fifo(espi, events);
    if (!espi->tx_done)
        fsl_espi_fill_tx_fifo(espi, events);
    // Either side may finish first. The waiter is woken only when both have, since its buffers are
    // in use until then.
    if (!espi->tx_done || !espi->rx_done)
        return;
    // The snapshot is stale after the FIFO accesses above, so the final checks need a fresh read.
    // A finished transaction shows 0 bytes to read and 32 free; anything else is logged, yet the
    // message still completes.
    events = fsl_espi_read_reg(espi, ESPI_SPIE);
    if (!(events & SPIE_DON))
        dev_err(espi->dev, "Transfer done but SPIE_DON isn't set!\n");
    if (spie_rxcnt(events) || spie_txcnt(events) != ESPI_FIFO_SIZE) {
        dev_err(espi->dev, "Transfer done but rx/tx fifo's aren't empty!\n");
        dev_err(espi->dev, "SPIE_RXCNT = %d, SPIE_TXCNT = %d\n", int(spie_rxcnt(events)),
                int(spie_txcnt(events)));
    }
    complete(&espi->done);
}

irqreturn_t fsl_espi_irq(int, void* context_data)
{
    auto* espi = static_cast<fsl_espi*>(context_data);
    u32 events = fsl_espi_read_reg(espi, ESPI_SPIE);
    u32 mask = fsl_espi_read_reg(espi, ESPI_SPIM);
    // Events that are not unmasked are no reason to act, which also covers interrupts arriving
    // between transactions.
    if (!(events & mask))
        return IRQ_RET_NONE;
    fsl_espi_cpu_irq(espi, events);
    // Writing the snapshot back acknowledges just the events it contained.
    fsl_espi_write_reg(espi, ESPI_SPIE, events);
    return IRQ_RET_HANDLED;
}

// Gives each described chip select its starting mode before any device is set up. Children without
// a reg value, or with one beyond num_cs, are passed over.
void fsl_espi_init_cs_modes(fsl_espi* espi, device_node* np, unsigned num_cs)
{
    device_node* nc;
    for_each_available_child_of_node(np, nc) {
        u32 cs;
        if (of_property_read_u32(nc, "reg", &cs) || cs >= num_cs)
            continue;
        // An absent timing property leaves its field at 0.
        u32 csmode = CSMODE_INIT_VAL;
        u32 prop;
        if (!of_property_read_u32(nc, "fsl,csbef", &prop))
            csmode |= prop << 12;
        if (!of_property_read_u32(nc, "fsl,csaft", &prop))
            csmode |= prop << 8;
        fsl_espi_write_reg(espi, espi_spmodex(cs), csmode);
        dev_info(espi->dev, "cs=%u, init_csmode=0x%x\n", cs, csmode);
    }
}

int fsl_espi_probe(device* dev, resource* mem, unsigned irq, unsigned num_cs)
{
    // The driver state is allocated together with the controller, so one put on the error path
    // releases both.
    spi_controller* ctlr = spi_alloc_master(dev, sizeof(fsl_espi));
    if (!ctlr)
        return -ENOMEM;
    dev_set_drvdata(dev, ctlr);
    ctlr->mode_bits = SPI_RX_DUAL | SPI_CPOL | SPI_CPHA | SPI_CS_HIGH | SPI_LSB_FIRST | SPI_LOOP;
    ctlr->dev.of_node = dev->of_node;
    ctlr->bits_per_word_mask = SPI_BPW_RANGE_MASK(4, 16);
    ctlr->setup = fsl_espi_setup;
    ctlr->cleanup = fsl_espi_cleanup;
    ctlr->transfer_one_message = fsl_espi_do_one_msg;
    ctlr->auto_runtime_pm = true;
    ctlr->max_message_size = fsl_espi_max_message_size;
    ctlr->num_chipselect = u16(num_cs);
    auto* espi = static_cast<fsl_espi*>(spi_controller_get_devdata(ctlr));
    espi->dev = dev;
    int ret;
    // An unknown (or absent) platform clock would leave the devices with no
    // usable clock limit and the divisor with nothing to divide.
    espi->spibrg = fsl_get_sys_freq();
    if (espi->spibrg == u32(-1) || espi->spibrg == 0) {
        dev_err(dev, "Can't get sys frequency!\n");
        ret = -EINVAL;
        goto err_probe;
    }
    // These limits match the divisor's range: 4 * 16 * 16 = 1024 at the slow end and 4 at the fast
    // end. A 400 MHz input allows 390625 Hz to 100 MHz, and at the lowest rate pm comes out as
    // exactly 15.
    ctlr->min_speed_hz = DIV_ROUND_UP(espi->spibrg, 4u * 16 * 16);
    ctlr->max_speed_hz = DIV_ROUND_UP(espi->spibrg, 4u);
    // The completion and the register mapping must exist before the interrupt is requested, since
    // the handler uses both.
    init_completion(&espi->done);
    espi->reg_base = devm_ioremap_resource(dev, mem);
    if (IS_ERR(espi->reg_base)) {
        ret = int(PTR_ERR(espi->reg_base));
        goto err_probe;
    }
    ret = devm_request_threaded_irq(dev, irq, fsl_espi_irq, nullptr, 0, "fsl_espi", espi);
    if (ret)
        goto err_probe;
    // The controller is disabled, masked and cleared of old events first. It is enabled only after
    // the chip select modes are in place, and registered last, because registration can start
    // traffic at once.
    fsl_espi_write_reg(espi, ESPI_SPMODE, 0);
    fsl_espi_write_reg(espi, ESPI_SPIM, 0);
    fsl_espi_write_reg(espi, ESPI_SPCOM, 0);
    fsl_espi_write_reg(espi, ESPI_SPIE, 0xffffffff);
    fsl_espi_init_cs_modes(espi, dev->of_node, num_cs);
    fsl_espi_write_reg(espi, ESPI_SPMODE, SPMODE_INIT_VAL);
    ret = spi_register_controller(ctlr);
    if (ret < 0)
        goto err_probe;
    dev_info(dev, "irq = %u\n", irq);
    return 0;
err_probe:
    spi_controller_put(ctlr);
    return ret;
}

int of_fsl_espi_probe(platform_device* ofdev)
{
    device* dev = &ofdev->dev;
    device_node* np = ofdev->dev.of_node;
    if (of_property_present(np, "mode")) {
        dev_err(dev, "mode property is not supported on ESPI!\n");
        return -EINVAL;
    }
    u32 num_cs;
    if (of_property_read_u32(np, "fsl,espi-num-chipselects", &num_cs)) {
        dev_err(dev, "No 'fsl,espi-num-chipselects' property\n");
        return -EINVAL;
    }
    // A count of zero would leave no chip select to address.
    if (!num_cs)
        return -EINVAL;
    resource mem;
    int ret = of_address_to_resource(np, 0, &mem);
    if (ret)
        return ret;
    unsigned irq = irq_of_parse_and_map(np, 0);
    // An interrupt number of 0 means that the mapping failed.
    if (!irq)
        return -EINVAL;
    return fsl_espi_probe(dev, &mem, irq, num_cs);
}

int of_fsl_espi_remove(platform_device* dev)
{
    auto* ctlr = static_cast<spi_controller*>(platform_get_drvdata(dev));
    // The extra reference keeps the controller allocated through unregistration; the put below
    // drops it.
    spi_controller_get(ctlr);
    spi_unregister_controller(ctlr);
    spi_controller_put(ctlr);
    return 0;
}

const of_device_id of_fsl_espi_match[] = {
    {"", "", "fsl,mpc8536-espi", nullptr},
    {"", "", "", nullptr},
};

platform_driver fsl_espi_driver = {
    .probe = of_fsl_espi_probe,
    .remove = of_fsl_espi_remove,
    .driver = {.name = "fsl_espi", .of_match_table = of_fsl_espi_match},
    .no_probe_deferral = false,
};

builtin_platform_driver(fsl_espi_driver);

}  // namespace

}  // namespace orvek
