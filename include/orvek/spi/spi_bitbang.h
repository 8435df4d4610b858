// Software-driven SPI buses: a driver that can shift single words (one
// routine per SPI mode) gets the core's per-transfer interface from the
// bit-banging framework, which picks the word routine by mode, the loop by
// word size and the half clock period from the clock, and drives the chip
// select through the driver. Embedded at the start of the driver's private
// data.
#pragma once

#include <orvek/mutex.h>
#include <orvek/spi/spi.h>

namespace orvek {

constexpr int BITBANG_CS_ACTIVE = 1;
constexpr int BITBANG_CS_INACTIVE = 0;

// One word: shifts `bits` bits of word out and returns the bits received;
// flags may hold SPI_CONTROLLER_NO_TX and SPI_CONTROLLER_NO_RX.
using spi_bitbang_txrx_word_t = u32 (*)(spi_device* spi, unsigned nsecs, u32 word, u8 bits, unsigned flags);

struct spi_bitbang {
    mutex lock;  // guards busy
    u8 busy;
    u8 use_dma;
    u16 flags;  // extra mode bits on top of SPI_CPOL and SPI_CPHA
    spi_controller* master;
    int (*setup_transfer)(spi_device* spi, spi_transfer* t);
    void (*chipselect)(spi_device* spi, int is_on);
    int (*txrx_bufs)(spi_device* spi, spi_transfer* t);
    spi_bitbang_txrx_word_t txrx_word[4];
    int (*set_line_direction)(spi_device* spi, bool output);
};

// Platform data of a GPIO bus described without a device-tree node.
struct spi_gpio_platform_data {
    u16 num_chipselect;
};

ORVEK_C_BEGIN
int spi_bitbang_init(spi_bitbang* spi);
int spi_bitbang_start(spi_bitbang* spi);
void spi_bitbang_stop(spi_bitbang* spi);
int spi_bitbang_setup(spi_device* spi);
void spi_bitbang_cleanup(spi_device* spi);
int spi_bitbang_setup_transfer(spi_device* spi, spi_transfer* t);
ORVEK_C_END

}  // namespace orvek
