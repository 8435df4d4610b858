// The GPIO SPI bus ("spi-gpio"): a clock line, optional data-out and
// data-in lines and chip selects, toggled one bit at a time by the
// bit-banging framework, in all four SPI modes, most or least significant
// bit first, and in 3-wire mode on the data-out line. There is no delay
// between line changes: the GPIO accesses are slow enough.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/init.h>
#include <orvek/of.h>
#include <orvek/platform_device.h>
#include <orvek/spi/spi_bitbang.h>

namespace orvek {

namespace {

// Lives in the controller's private data. A null mosi or miso means the board has no such line.
struct spi_gpio {
    spi_bitbang bitbang;
    gpio_desc* sck;
    gpio_desc* miso;
    gpio_desc* mosi;
    gpio_desc** cs_gpios;  // only with platform data
};

spi_gpio* spi_to_spi_gpio(const spi_device* spi)
{
    return static_cast<spi_gpio*>(spi_controller_get_devdata(spi->controller));
}

void setsck(const spi_device* spi, int is_on) { gpiod_set_value_cansleep(spi_to_spi_gpio(spi)->sck, is_on); }

void setmosi(const spi_device* spi, int is_on) { gpiod_set_value_cansleep(spi_to_spi_gpio(spi)->mosi, is_on); }

// In 3-wire mode the data comes back on the data-out line.
u32 getmiso(const spi_device* spi)
{
    spi_gpio* g = spi_to_spi_gpio(spi);
    // The comparison turns a negative error from the GPIO read into a 0 bit, so the result is
    // exactly 0 or 1 and can be merged into the word.
    return (spi->mode & SPI_3WIRE) ? gpiod_get_value_cansleep(g->mosi) > 0 : gpiod_get_value_cansleep(g->miso) > 0;
}

// The data-out line is written only when the bit changes; the first bit is
// always written, since the previous value starts as its inverse.
u32 bitbang_txrx_be_cpha0(const spi_device* spi, unsigned cpol, unsigned flags, u32 word, u8 bits)
{
    // Moves the word's top bit to bit 31: 0xa5 with 8 bits becomes 0xa5000000. The shift is
    // defined for 1 to 32 bits only, the range the controller advertises in bits_per_word_mask.
    word <<= 32 - bits;
    u32 oldbit = ~word & (1u << 31);
    for (; bits; bits--) {
        // With phase 0 the data must be on the line before the leading clock edge. Under NO_TX the
        // line is left alone, which matters when there is no data-out line at all.
        if (!(flags & SPI_CONTROLLER_NO_TX) && (word & (1u << 31)) != oldbit) {
            setmosi(spi, (word & (1u << 31)) != 0);
            oldbit = word & (1u << 31);
        }
        setsck(spi, !cpol);
        // One register serves both directions: each shift drops the bit just sent and opens bit 0
        // for the one received. After all the bits, only received data is left, or 0 under NO_RX.
        word <<= 1;
        if (!(flags & SPI_CONTROLLER_NO_RX))
            word |= getmiso(spi);
        // The input was sampled between the two edges, and this trailing edge returns the clock to
        // idle.
        setsck(spi, cpol);
    }
    return word;
}

// Same shifting as the phase 0 routine, but data changes after the leading edge and is sampled
// after the trailing one.
u32 bitbang_txrx_be_cpha1(const spi_device* spi, unsigned cpol, unsigned flags, u32 word, u8 bits)
{
    word <<= 32 - bits;
    u32 oldbit = ~word & (1u << 31);
    for (; bits; bits--) {
        setsck(spi, !cpol);
        if (!(flags & SPI_CONTROLLER_NO_TX) && (word & (1u << 31)) != oldbit) {
            setmosi(spi, (word & (1u << 31)) != 0);
            oldbit = word & (1u << 31);
        }
        setsck(spi, cpol);
        word <<= 1;
        if (!(flags & SPI_CONTROLLER_NO_RX))
            word |= getmiso(spi);
    }
    return word;
}

// Least significant bit first: bit 0 is sent and the word moves right, so no alignment is needed
// beforehand.
u32 bitbang_txrx_le_cpha0(const spi_device* spi, unsigned cpol, unsigned flags, u32 word, u8 bits)
{
    // Received bits enter at the top of the word and move down. With 8 bits, the first enters at
    // bit 7 and has reached bit 0 when the last one arrives.
    const u8 rxbit = u8(bits - 1);
    u32 oldbit = ~word & 1u;
    for (; bits; bits--) {
        if (!(flags & SPI_CONTROLLER_NO_TX) && (word & 1u) != oldbit) {
            setmosi(spi, word & 1u);
            oldbit = word & 1u;
        }
        setsck(spi, !cpol);
        word >>= 1;
        if (!(flags & SPI_CONTROLLER_NO_RX))
            word |= getmiso(spi) << rxbit;
        setsck(spi, cpol);
    }
    return word;
}

u32 bitbang_txrx_le_cpha1(const spi_device* spi, unsigned cpol, unsigned flags, u32 word, u8 bits)
{
    const u8 rxbit = u8(bits - 1);
    u32 oldbit = ~word & 1u;
    for (; bits; bits--) {
        // The leading edge comes before the data change here, and the sample is taken after the
        // edge back to idle.
        setsck(spi, !cpol);
        if (!(flags & SPI_CONTROLLER_NO_TX) && (word & 1u) != oldbit) {
            setmosi(spi, word & 1u);
            oldbit = word & 1u;
        }
        setsck(spi, cpol);
        word >>= 1;
        if (!(flags & SPI_CONTROLLER_NO_RX))
            word |= getmiso(spi) << rxbit;
    }
    return word;
}

// Chooses one of four loops by bit order and phase, while polarity is passed on as the idle level
// of the clock. The mode wrappers below supply constants for both.
u32 spi_gpio_txrx(spi_device* spi, unsigned cpol, bool cpha, unsigned flags, u32 word, u8 bits)
{
    if (spi->mode & SPI_LSB_FIRST)
        return cpha ? bitbang_txrx_le_cpha1(spi, cpol, flags, word, bits)
                    : bitbang_txrx_le_cpha0(spi, cpol, flags, word, bits);
    return cpha ? bitbang_txrx_be_cpha1(spi, cpol, flags, word, bits)
                : bitbang_txrx_be_cpha0(spi, cpol, flags, word, bits);
}

// The plain routines pass the buffer routine's flags.
u32 spi_gpio_txrx_word_mode0(spi_device* spi, unsigned, u32 word, u8 bits, unsigned flags)
{
    return spi_gpio_txrx(spi, 0, false, flags, word, bits);
}
u32 spi_gpio_txrx_word_mode1(spi_device* spi, unsigned, u32 word, u8 bits, unsigned flags)
{
    return spi_gpio_txrx(spi, 0, true, flags, word, bits);
}
u32 spi_gpio_txrx_word_mode2(spi_device* spi, unsigned, u32 word, u8 bits, unsigned flags)
{
    return spi_gpio_txrx(spi, 1, false, flags, word, bits);
}
u32 spi_gpio_txrx_word_mode3(spi_device* spi, unsigned, u32 word, u8 bits, unsigned flags)
{
    return spi_gpio_txrx(spi, 1, true, flags, word, bits);
}

// A bus without a data-out line: the controller's flags, whatever the
// caller asks.
u32 spi_gpio_spec_txrx_word_mode0(spi_device* spi, unsigned, u32 word, u8 bits, unsigned)
{
    // The flags hold NO_TX on such a bus, so the loops never touch the null mosi descriptor even
    // if the caller's flags would allow sending.
    return spi_gpio_txrx(spi, 0, false, spi->controller->flags, word, bits);
}
u32 spi_gpio_spec_txrx_word_mode1(spi_device* spi, unsigned, u32 word, u8 bits, unsigned)
{
    return spi_gpio_txrx(spi, 0, true, spi->controller->flags, word, bits);
}
u32 spi_gpio_spec_txrx_word_mode2(spi_device* spi, unsigned, u32 word, u8 bits, unsigned)
{
    return spi_gpio_txrx(spi, 1, false, spi->controller->flags, word, bits);
}
u32 spi_gpio_spec_txrx_word_mode3(spi_device* spi, unsigned, u32 word, u8 bits, unsigned)
{
    return spi_gpio_txrx(spi, 1, true, spi->controller->flags, word, bits);
}

void spi_gpio_chipselect(spi_device* spi, int is_active)
{
    spi_gpio* g = spi_to_spi_gpio(spi);
    // The clock must be idle before the chip select goes active.
    if (is_active)
        setsck(spi, (spi->mode & SPI_CPOL) != 0);
    // Without platform data there is no descriptor array, and this function then only sets the
    // idle clock level. The value written is the physical level: an active-low select is driven to
    // 0 when active.
    if (g->cs_gpios)
        gpiod_set_value_cansleep(g->cs_gpios[spi->chip_select],
                                 (spi->mode & SPI_CS_HIGH) ? is_active : !is_active);
}

int spi_gpio_setup(spi_device* spi)
{
    spi_gpio* g = spi_to_spi_gpio(spi);
    // controller_state is still empty on the first set-up of a device only. Later calls must not
    // force the select back to its inactive level.
    if (g->cs_gpios && !spi->controller_state) {
        int status = gpiod_direction_output(g->cs_gpios[spi->chip_select], !(spi->mode & SPI_CS_HIGH));
        if (status)
            return status;
    }
    return spi_bitbang_setup(spi);
}

// 3-wire receive: the data-out line turns into an input, with one
// high-impedance turnaround cycle when asked.
int spi_gpio_set_direction(spi_device* spi, bool output)
{
    spi_gpio* g = spi_to_spi_gpio(spi);
    // Sending again after a 3-wire receive makes the line an output, starting high.
    if (output)
        return gpiod_direction_output(g->mosi, 1);
    // The line is released before the clock moves, so that the device can start driving it without
    // both ends doing so.
    if (spi->mode & SPI_3WIRE) {
        int ret = gpiod_direction_input(g->mosi);
        if (ret)
            return ret;
    }
    if (spi->mode & SPI_3WIRE_HIZ) {
        // One full pulse, away from the idle level and back. With CPOL clear this is high and then
        // low.
        setsck(spi, !(spi->mode & SPI_CPOL));
        setsck(spi, (spi->mode & SPI_CPOL) != 0);
    }
    return 0;
}

void spi_gpio_cleanup(spi_device* spi) { spi_bitbang_cleanup(spi); }

// Both data lines are optional: an absent one yields null and the probe goes on, while a real
// error is passed up. The clock is required.
int spi_gpio_request(device* dev, spi_gpio* g)
{
    g->mosi = devm_gpiod_get_optional(dev, "mosi", GPIOD_OUT_LOW);
    if (IS_ERR(g->mosi))
        return int(PTR_ERR(g->mosi));
    g->miso = devm_gpiod_get_optional(dev, "miso", GPIOD_IN);
    if (IS_ERR(g->miso))
        return int(PTR_ERR(g->miso));
    g->sck = devm_gpiod_get(dev, "sck", GPIOD_OUT_LOW);
    return int(PTR_ERR_OR_ZERO(g->sck));
}

// Used when there is no device tree node. It fills in the chip select count and descriptors, which
// in the other case are left to the SPI core.
int spi_gpio_probe_pdata(platform_device* pdev, spi_controller* host)
{
    auto* pdata = static_cast<spi_gpio_platform_data*>(dev_get_platdata(&pdev->dev));
    auto* g = static_cast<spi_gpio*>(spi_controller_get_devdata(host));
    if (!pdata || !pdata->num_chipselect)
        return -ENODEV;
    host->num_chipselect = pdata->num_chipselect;
    g->cs_gpios = static_cast<gpio_desc**>(
        devm_kzalloc(&pdev->dev, pdata->num_chipselect * sizeof(gpio_desc*), GFP_KERNEL));
    if (!g->cs_gpios)
        return -ENOMEM;
    for (unsigned i = 0; i < pdata->num_chipselect; i++) {
        // Requested high, the inactive level for an active-low select; spi_gpio_setup corrects it
        // for devices that use SPI_CS_HIGH. Earlier descriptors are device-managed, so an error
        // can simply return.
        g->cs_gpios[i] = devm_gpiod_get_index(&pdev->dev, "cs", i, GPIOD_OUT_HIGH);
        if (IS_ERR(g->cs_gpios[i]))
            return int(PTR_ERR(g->cs_gpios[i]));
    }
    return 0;
}

int spi_gpio_probe(platform_device* pdev)
{
    device* dev = &pdev->dev;
    spi_controller* host = devm_spi_alloc_master(dev, sizeof(spi_gpio));
    if (!host)
        return -ENOMEM;
    auto* g = static_cast<spi_gpio*>(spi_controller_get_devdata(host));
    int status;
    if (dev->of_node) {
        host->dev.of_node = dev->of_node;
        host->use_gpio_descriptors = true;
    } else {
        status = spi_gpio_probe_pdata(pdev, host);
        if (status)
            return status;
    }
    status = spi_gpio_request(dev, g);
    if (status)
        return status;
    host->bits_per_word_mask = SPI_BPW_RANGE_MASK(1, 32);
    host->mode_bits = SPI_3WIRE | SPI_3WIRE_HIZ | SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST;
    // This is a plain assignment, so it has to come before GPIO_SS is added to the flags below.
    if (!g->mosi)
        host->flags = SPI_CONTROLLER_NO_TX;
    // The casts keep the low 16 bits as a signed number, so an id of -1 stays -1.
    host->bus_num = s16(u16(pdev->id));
    host->setup = spi_gpio_setup;
    host->cleanup = spi_gpio_cleanup;
    spi_bitbang* bb = &g->bitbang;
    bb->master = host;
    host->flags |= SPI_CONTROLLER_GPIO_SS;
    bb->chipselect = spi_gpio_chipselect;
    bb->set_line_direction = spi_gpio_set_direction;
    // The table is indexed by SPI mode and must be complete before spi_bitbang_init. A bus without
    // a data-out line gets the variants that ignore the caller's flags.
    if (host->flags & SPI_CONTROLLER_NO_TX) {
        bb->txrx_word[SPI_MODE_0] = spi_gpio_spec_txrx_word_mode0;
        bb->txrx_word[SPI_MODE_1] = spi_gpio_spec_txrx_word_mode1;
        bb->txrx_word[SPI_MODE_2] = spi_gpio_spec_txrx_word_mode2;
        bb->txrx_word[SPI_MODE_3] = spi_gpio_spec_txrx_word_mode3;
    } else {
        bb->txrx_word[SPI_MODE_0] = spi_gpio_txrx_word_mode0;
        bb->txrx_word[SPI_MODE_1] = spi_gpio_txrx_word_mode1;
        bb->txrx_word[SPI_MODE_2] = spi_gpio_txrx_word_mode2;
        bb->txrx_word[SPI_MODE_3] = spi_gpio_txrx_word_mode3;
    }
    bb->setup_transfer = spi_bitbang_setup_transfer;
    status = spi_bitbang_init(bb);
    if (status)
        return status;
    // Registration is last, since devices on the bus may be set up and used from then on.
    return devm_spi_register_controller(dev, host);
}

const of_device_id spi_gpio_dt_ids[] = {
    {"", "", "spi-gpio", nullptr},
    {"", "", "", nullptr},
};

platform_driver spi_gpio_driver = {
    .probe = spi_gpio_probe,
    .driver = {.name = "spi_gpio", .of_match_table = spi_gpio_dt_ids},
    .no_probe_deferral = false,
};

builtin_platform_driver(spi_gpio_driver);

}  // namespace

}  // namespace orvek
