// The bit-banging framework: adapts a driver's per-mode word routines to the
// core's per-transfer interface. The per-device state holds the half clock
// period, the mode's word routine and the word-size loop, chosen at set-up
// and again for each transfer.
#include <orvek/spi/spi_bitbang.h>

#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// The word-size loop: bytes done.
using spi_bitbang_loop_t = unsigned (*)(spi_device* spi, spi_bitbang_txrx_word_t txrx_word, unsigned ns,
                                        spi_transfer* t, unsigned flags);

struct spi_bitbang_cs {
    unsigned nsecs;  // half clock period
    spi_bitbang_txrx_word_t txrx_word;
    spi_bitbang_loop_t txrx_bufs;
};

// Slowest clock: a half period of at most 5 ms.
constexpr unsigned MAX_HALF_PERIOD_NS = 5000000;

spi_bitbang* spi_bitbang_of(spi_device* spi) { return static_cast<spi_bitbang*>(spi_controller_get_devdata(spi->controller)); }

// One loop per storage unit: words of up to 8, 16 or 32 bits in 1, 2 or 4
// bytes. A tail shorter than a unit is left.
template <typename Word>
unsigned bitbang_txrx(spi_device* spi, spi_bitbang_txrx_word_t txrx_word, unsigned ns, spi_transfer* t, unsigned flags)
{
    u8 bits = t->bits_per_word;
    unsigned count = t->len;
    auto* tx = static_cast<const Word*>(t->tx_buf);
    auto* rx = static_cast<Word*>(t->rx_buf);
    while (count >= sizeof(Word)) {
        Word word = tx ? *tx++ : 0;
        word = Word(txrx_word(spi, ns, word, bits, flags));
        if (rx)
            *rx++ = word;
        count -= unsigned(sizeof(Word));
    }
    return t->len - count;
}

unsigned bitbang_txrx_8(spi_device* spi, spi_bitbang_txrx_word_t txrx_word, unsigned ns, spi_transfer* t, unsigned flags)
{
    return bitbang_txrx<u8>(spi, txrx_word, ns, t, flags);
}

unsigned bitbang_txrx_16(spi_device* spi, spi_bitbang_txrx_word_t txrx_word, unsigned ns, spi_transfer* t,
                         unsigned flags)
{
    return bitbang_txrx<u16>(spi, txrx_word, ns, t, flags);
}

unsigned bitbang_txrx_32(spi_device* spi, spi_bitbang_txrx_word_t txrx_word, unsigned ns, spi_transfer* t,
                         unsigned flags)
{
    return bitbang_txrx<u32>(spi, txrx_word, ns, t, flags);
}

int spi_bitbang_bufs(spi_device* spi, spi_transfer* t)
{
    spi_bitbang* bitbang = spi_bitbang_of(spi);
    auto* cs = static_cast<spi_bitbang_cs*>(spi->controller_state);
    if (bitbang->set_line_direction) {
        int err = bitbang->set_line_direction(spi, t->tx_buf != nullptr);
        if (err < 0)
            return err;
    }
    unsigned flags = 0;
    if (spi->mode & SPI_3WIRE)
        flags = t->tx_buf ? SPI_CONTROLLER_NO_RX : SPI_CONTROLLER_NO_TX;
    return int(cs->txrx_bufs(spi, cs->txrx_word, cs->nsecs, t, flags));
}

int spi_bitbang_prepare_hardware(spi_controller* ctlr)
{
    auto* bitbang = static_cast<spi_bitbang*>(spi_controller_get_devdata(ctlr));
    mutex_guard g(&bitbang->lock);
    bitbang->busy = 1;
    return 0;
}

int spi_bitbang_unprepare_hardware(spi_controller* ctlr)
{
    auto* bitbang = static_cast<spi_bitbang*>(spi_controller_get_devdata(ctlr));
    mutex_guard g(&bitbang->lock);
    bitbang->busy = 0;
    return 0;
}

// Completion is reported at once, so the core never waits.
int spi_bitbang_transfer_one(spi_controller* ctlr, spi_device* spi, spi_transfer* transfer)
{
    auto* bitbang = static_cast<spi_bitbang*>(spi_controller_get_devdata(ctlr));
    int status = 0;
    if (bitbang->setup_transfer)
        status = bitbang->setup_transfer(spi, transfer);
    if (status >= 0 && transfer->len) {
        status = bitbang->txrx_bufs(spi, transfer);
        if (status == int(transfer->len))
            status = 0;
        else if (status >= 0)
            status = -EREMOTEIO;
    }
    spi_finalize_current_transfer(ctlr);
    return status < 0 ? status : 0;
}

// The core passes the electrical level; the driver wants active or not.
void spi_bitbang_set_cs(spi_device* spi, bool enable)
{
    spi_bitbang* bitbang = spi_bitbang_of(spi);
    bool active = enable == bool(spi->mode & SPI_CS_HIGH);
    udelay(1);
    bitbang->chipselect(spi, active ? BITBANG_CS_ACTIVE : BITBANG_CS_INACTIVE);
    udelay(1);
}

}  // namespace

int spi_bitbang_setup_transfer(spi_device* spi, spi_transfer* t)
{
    auto* cs = static_cast<spi_bitbang_cs*>(spi->controller_state);
    unsigned bits_per_word = t ? t->bits_per_word : 0;
    u32 hz = t ? t->speed_hz : 0;
    if (!bits_per_word)
        bits_per_word = spi->bits_per_word;
    if (bits_per_word <= 8)
        cs->txrx_bufs = bitbang_txrx_8;
    else if (bits_per_word <= 16)
        cs->txrx_bufs = bitbang_txrx_16;
    else if (bits_per_word <= 32)
        cs->txrx_bufs = bitbang_txrx_32;
    else
        return -EINVAL;
    if (!hz)
        hz = spi->max_speed_hz;
    if (hz) {
        cs->nsecs = 500000000u / hz;
        if (cs->nsecs > MAX_HALF_PERIOD_NS)
            return -EINVAL;
    }
    return 0;
}

int spi_bitbang_setup(spi_device* spi)
{
    spi_bitbang* bitbang = spi_bitbang_of(spi);
    auto* cs = static_cast<spi_bitbang_cs*>(spi->controller_state);
    bool initial_setup = false;
    if (!cs) {
        cs = static_cast<spi_bitbang_cs*>(kzalloc(sizeof(*cs), GFP_KERNEL));
        if (!cs)
            return -ENOMEM;
        spi->controller_state = cs;
        initial_setup = true;
    }
    cs->txrx_word = bitbang->txrx_word[spi->mode & (SPI_CPOL | SPI_CPHA)];
    int retval = cs->txrx_word ? 0 : -EINVAL;
    if (!retval && bitbang->setup_transfer)
        retval = bitbang->setup_transfer(spi, nullptr);
    if (retval < 0 && initial_setup) {
        kfree(cs);
        spi->controller_state = nullptr;
    }
    return retval < 0 ? retval : 0;
}

void spi_bitbang_cleanup(spi_device* spi)
{
    kfree(spi->controller_state);
    spi->controller_state = nullptr;
}

int spi_bitbang_init(spi_bitbang* bitbang)
{
    spi_controller* master = bitbang->master;
    if (!master)
        return -EINVAL;
    // The driver drives the chip select itself unless the core does it
    // through GPIO lines alone.
    bool custom_cs = !master->use_gpio_descriptors || (master->flags & SPI_CONTROLLER_GPIO_SS);
    if (custom_cs && !bitbang->chipselect)
        return -EINVAL;
    mutex_init(&bitbang->lock);
    if (!master->mode_bits)
        master->mode_bits = SPI_CPOL | SPI_CPHA | bitbang->flags;
    if (master->transfer || master->transfer_one_message)
        return -EINVAL;
    master->prepare_transfer_hardware = spi_bitbang_prepare_hardware;
    master->unprepare_transfer_hardware = spi_bitbang_unprepare_hardware;
    master->transfer_one = spi_bitbang_transfer_one;
    if (custom_cs)
        master->set_cs = spi_bitbang_set_cs;
    if (!bitbang->txrx_bufs) {
        bitbang->use_dma = 0;
        bitbang->txrx_bufs = spi_bitbang_bufs;
        if (!master->setup) {
            if (!bitbang->setup_transfer)
                bitbang->setup_transfer = spi_bitbang_setup_transfer;
            master->setup = spi_bitbang_setup;
            master->cleanup = spi_bitbang_cleanup;
        }
    }
    return 0;
}

int spi_bitbang_start(spi_bitbang* bitbang)
{
    int ret = spi_bitbang_init(bitbang);
    if (ret)
        return ret;
    spi_controller* master = bitbang->master;
    ret = spi_register_controller(spi_controller_get(master));
    if (ret)
        spi_controller_put(master);
    return ret;
}

void spi_bitbang_stop(spi_bitbang* bitbang) { spi_unregister_controller(bitbang->master); }

}  // namespace orvek
