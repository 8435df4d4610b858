// The 74x164 driver: a chain of serial-in/parallel-out shift registers
// (74HC595, 74LVC594) on an SPI bus as output lines. The chain cannot be
// read back, so the driver keeps the last state written: line k is bit
// k % 8 of buffer byte N - 1 - k / 8, since the first byte sent ends up in
// the last register of the chain. Every change sends all N bytes under the
// chip's mutex, so the operations sleep.
#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_driver.h>
#include <orvek/init.h>
#include <orvek/mutex.h>
#include <orvek/of.h>
#include <orvek/property.h>
#include <orvek/slab.h>
#include <orvek/spi/spi.h>

namespace orvek {

namespace {

// At most this many registers, so that the line count fits the chip's
// 16-bit count.
constexpr u32 GEN_74X164_MAX_REGISTERS = 8191;

struct gen_74x164_chip {
    gpio_chip gc;
    struct mutex lock;  // guards buffer and the writes of it
    gpio_desc* gpiod_oe;
    spi_device* spi;
    u32 registers;
    u8 buffer[];
};

gen_74x164_chip* to_74x164(gpio_chip* gc) { return static_cast<gen_74x164_chip*>(gpiochip_get_data(gc)); }

int __gen_74x164_write_config(gen_74x164_chip* chip) { return spi_write(chip->spi, chip->buffer, chip->registers); }

int gen_74x164_get_value(gpio_chip* gc, unsigned offset)
{
    gen_74x164_chip* chip = to_74x164(gc);
    u32 bank = chip->registers - 1 - offset / 8;
    mutex_guard guard(&chip->lock);
    return (chip->buffer[bank] >> (offset % 8)) & 1;
}

void gen_74x164_set_value(gpio_chip* gc, unsigned offset, int val)
{
    gen_74x164_chip* chip = to_74x164(gc);
    u32 bank = chip->registers - 1 - offset / 8;
    u8 pin = u8(1u << (offset % 8));
    mutex_guard guard(&chip->lock);
    if (val)
        chip->buffer[bank] |= pin;
    else
        chip->buffer[bank] &= u8(~pin);
    __gen_74x164_write_config(chip);
}

// Byte k of a bitmap: lines 8k to 8k + 7.
u8 bitmap_byte(const unsigned long* map, u32 k)
{
    return u8(map[k * 8 / BITS_PER_LONG] >> ((k * 8) % BITS_PER_LONG));
}

void gen_74x164_set_multiple(gpio_chip* gc, unsigned long* mask, unsigned long* bits)
{
    gen_74x164_chip* chip = to_74x164(gc);
    mutex_guard guard(&chip->lock);
    for (u32 k = 0; k < chip->registers; k++) {
        u8 bankmask = bitmap_byte(mask, k);
        if (!bankmask)
            continue;
        u32 bank = chip->registers - 1 - k;
        chip->buffer[bank] = u8((chip->buffer[bank] & ~bankmask) | (bitmap_byte(bits, k) & bankmask));
    }
    __gen_74x164_write_config(chip);
}

int gen_74x164_direction_output(gpio_chip* gc, unsigned offset, int val)
{
    gen_74x164_set_value(gc, offset, val);
    return 0;
}

int gen_74x164_probe(spi_device* spi)
{
    spi->bits_per_word = 8;
    int ret = spi_setup(spi);
    if (ret < 0)
        return ret;
    u32 nregs;
    ret = device_property_read_u32_array(&spi->dev, "registers-number", &nregs, 1);
    if (ret) {
        dev_err(&spi->dev, "Missing 'registers-number' property.\n");
        return -EINVAL;
    }
    // The line count is 8 per register in 16 bits.
    if (nregs == 0 || nregs > GEN_74X164_MAX_REGISTERS)
        return -EINVAL;
    auto* chip = static_cast<gen_74x164_chip*>(devm_kzalloc(&spi->dev, sizeof(gen_74x164_chip) + nregs, GFP_KERNEL));
    if (!chip)
        return -ENOMEM;
    chip->gpiod_oe = devm_gpiod_get_optional(&spi->dev, "enable", GPIOD_OUT_LOW);
    if (IS_ERR(chip->gpiod_oe))
        return int(PTR_ERR(chip->gpiod_oe));
    spi_set_drvdata(spi, chip);
    chip->spi = spi;
    chip->registers = nregs;
    gpio_chip* gc = &chip->gc;
    gc->label = spi->modalias;
    gc->direction_output = gen_74x164_direction_output;
    gc->get = gen_74x164_get_value;
    gc->set = gen_74x164_set_value;
    gc->set_multiple = gen_74x164_set_multiple;
    gc->base = -1;
    gc->ngpio = u16(8 * nregs);
    gc->can_sleep = true;
    gc->parent = &spi->dev;
    mutex_init(&chip->lock);
    ret = __gen_74x164_write_config(chip);
    if (ret) {
        dev_err(&spi->dev, "Failed writing: %d\n", ret);
        return ret;
    }
    gpiod_set_value_cansleep(chip->gpiod_oe, 1);
    return gpiochip_add_data(gc, chip);
}

void gen_74x164_remove(spi_device* spi)
{
    auto* chip = static_cast<gen_74x164_chip*>(spi_get_drvdata(spi));
    gpiod_set_value_cansleep(chip->gpiod_oe, 0);
    gpiochip_remove(&chip->gc);
}

const spi_device_id gen_74x164_spi_ids[] = {
    {"74hc595", 0},
    {"74lvc594", 0},
    {"", 0},
};

const of_device_id gen_74x164_dt_ids[] = {
    {"", "", "fairchild,74hc595", nullptr},
    {"", "", "nxp,74lvc594", nullptr},
    {"", "", "", nullptr},
};

spi_driver gen_74x164_driver = {
    .id_table = gen_74x164_spi_ids,
    .probe = gen_74x164_probe,
    .remove = gen_74x164_remove,
    .driver = {.name = "74x164", .of_match_table = gen_74x164_dt_ids},
};

__init int gen_74x164_init() { return spi_register_driver(&gen_74x164_driver); }
device_initcall(gen_74x164_init);

}  // namespace

}  // namespace orvek
