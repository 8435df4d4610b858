// The parallel I/O ports: pin fields, the device tree's pin maps, the pin
// banks as GPIO chips and pins switched between GPIO use and their
// dedicated function.
#include "qe_support.h"

#include <orvek/err.h>
#include <orvek/gpio.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_driver.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>

using namespace orvek;
using namespace qe_test;

namespace {

// Tests the parallel ports at three levels over one register model: direct pin configuration, pin
// maps from the device tree, and the banks as GPIO chips with pins that change between GPIO and
// dedicated use. The suite's set-up runs in a fixed order, because some results can be had only
// once: a configuration tried before the ports are initialised, then the initialisation, the boot
// values, the banks, a foreign GPIO chip and the device whose lines the tests request. Later tests
// read these saved results and share the registers, so each presets the ones it compares.
constexpr u32 PORTS = 0x1400;
// ODR and DATA hold one bit per pin, with pin 0 at the top. Direction and function take two bits
// per pin, pins 0 to 15 in the first register and 16 to 31 in the second.
constexpr u32 ODR = 0x00, DATA = 0x04, DIR1 = 0x08, DIR2 = 0x0c, PAR1 = 0x10, PAR2 = 0x14;
// Ports are 0x20 bytes apart: DIR2 of port 1 is at 0x1400 + 0x20 + 0x0c = 0x142c.
constexpr u32 port_reg(unsigned port, u32 reg) { return PORTS + 0x20 * port + reg; }
// A mix of ones and zeros, so that bits wrongly set and bits wrongly cleared both show.
constexpr u32 PRESET = 0x5a5a5a5a;

// The boot loader's set-up of port 1: pin 17 on function 1 as an
// input/output (3), open drain and high.
constexpr u32 BOOT_ODR = 0x00004000, BOOT_DATA = 0x00004001, BOOT_DIR2 = 0x30000000, BOOT_PAR2 = 0x10000000;

class QeIoTest : public ::testing::Test {
protected:
    static inline host_qe model;
    // The result of configuring pins before par_io_init, which cannot be had again once the ports
    // are up.
    static inline int early_config;
    static inline std::string early_log, banks_log;
    // Starts as a failure, so SetUp stops every test if the suite's set-up ends before the
    // initialisation.
    static inline int init_ret = -1;
    // Static because the chip stays registered after the suite ends, and gpiolib goes on using it.
    static inline gpio_chip soc_chip;
    // Set last in the set-up, so a non-null value also tells a later run that the rest is done.
    static inline platform_device* pin_user;

    static device_node* node(const char* name)
    {
        device_node* np = of_find_node_by_path((std::string("/qe@e0100000/") + name).c_str());
        EXPECT_NE(np, nullptr) << name;
        return np;
    }
    // Just enough operations for a chip that is not a QE bank; the tests need one of its lines to
    // see it refused as a QE pin.
    static int soc_get(gpio_chip*, unsigned) { return 0; }
    static int soc_dir_in(gpio_chip*, unsigned) { return 0; }

    // The ports, banks and test chip are set up once for the program (the
    // banks stay registered); later runs reuse them.
    static void SetUpTestSuite()
    {
        // Detached after each run, so it is attached again even when the rest is skipped.
        ASSERT_EQ(host_qe_attach(&model, QE_PHYS, MURAM_OFFSET, MURAM_SIZE), 0);
        if (pin_user)
            return;
        {
            console_capture cap;
            // Has to come before par_io_init, as it records how an uninitialised port refuses.
            early_config = par_io_of_config(node("pio-user-good"));
            early_log = test_support::console_text;
        }
        init_ret = par_io_init(node("par_io@1400"));
        // Written after the initialisation and before the banks are added, so the banks find port
        // 1 as a boot loader would have left it. DedicatedUseRestoresTheBootSetUp expects these
        // values back.
        host_qe_write(&model, port_reg(1, ODR), 4, BOOT_ODR);
        host_qe_write(&model, port_reg(1, DATA), 4, BOOT_DATA);
        host_qe_write(&model, port_reg(1, DIR2), 4, BOOT_DIR2);
        host_qe_write(&model, port_reg(1, PAR2), 4, BOOT_PAR2);
        {
            console_capture cap;
            // Returns 0 although one bank fails to register; that failure shows only in the saved
            // log.
            EXPECT_EQ(qe_add_gpiochips(), 0);
            banks_log = test_support::console_text;
        }
        soc_chip.label = "soc-gpio";
        // Ties the chip to its tree node, through which a consumer's GPIO reference finds it.
        soc_chip.fwnode = of_fwnode_handle(of_find_node_by_path("/gpio-test"));
        soc_chip.ngpio = 8;
        // A negative base lets gpiolib choose the numbers.
        soc_chip.base = -1;
        soc_chip.get = soc_get;
        soc_chip.direction_input = soc_dir_in;
        ASSERT_EQ(gpiochip_add_data(&soc_chip, nullptr), 0);
        pin_user = of_platform_device_create(node("pin-user"), nullptr, nullptr);
        ASSERT_NE(pin_user, nullptr);
    }
    static void TearDownTestSuite() { host_qe_detach(&model); }
    void SetUp() override { ASSERT_EQ(init_ret, 0); }

    static void preset_ports()
    {
        for (unsigned port = 0; port < 3; ++port)
            for (u32 reg : {ODR, DATA, DIR1, DIR2, PAR1, PAR2})
                host_qe_write(&model, port_reg(port, reg), 4, PRESET);
    }
    // The two-bit field of a pin within its register: pin 17 is the second of its half, so the
    // shift is 28 and the field is bits 29-28.
    static u32 field(u32 v, unsigned pin) { return (v >> (30 - 2 * (pin % 16))) & 3; }
};

TEST_F(QeIoTest, ConfiguringAPinWritesOnlyItsFields)
{
    // Pins 15 and 16 test the border between the two registers. The refused rows go just past each
    // limit: port 3, pin 32, direction 4 and -1, function 4.
    struct {
        u8 port, pin;
        int dir, od, par, ret;
    } cases[] = {
        {1, 17, 1, 1, 2, 0}, {0, 0, 2, 0, 3, 0}, {2, 15, 3, 1, 0, 0}, {2, 31, 1, 0, 1, 0}, {0, 16, 0, 1, 1, 0},
        {3, 0, 1, 0, 0, -EINVAL},  // three ports
        {0, 32, 1, 0, 0, -EINVAL}, {0, 255, 1, 0, 0, -EINVAL}, {0, 1, 4, 0, 0, -EINVAL},
        {0, 1, -1, 0, 0, -EINVAL}, {0, 1, 1, 0, 4, -EINVAL},
    };
    for (auto& c : cases) {
        preset_ports();
        EXPECT_EQ(par_io_config_pin(c.port, c.pin, c.dir, c.od, c.par), c.ret) << int(c.port) << " " << int(c.pin);
        for (unsigned port = 0; port < 3; ++port) {
            // A refused call, or a port other than the one addressed, must leave the preset in all
            // six registers.
            bool mine = c.ret == 0 && port == c.port;
            // The mask keeps the shift below 32 for the refused pins 32 and 255, whose bit is
            // computed but not used.
            u32 bit = 0x80000000u >> (c.pin & 31);
            u32 f = 3u << (30 - 2 * (c.pin % 16));
            u32 hi = c.pin > 15 ? DIR2 : DIR1, hpar = c.pin > 15 ? PAR2 : PAR1;
            // DATA has no case of its own below, so it must keep the preset in every row. For pin
            // 17 with function 2, PAR2 goes from 0x5a5a5a5a to 0x6a5a5a5a.
            for (u32 reg : {ODR, DATA, DIR1, DIR2, PAR1, PAR2}) {
                u32 want = PRESET;
                if (mine && reg == ODR)
                    want = c.od ? PRESET | bit : PRESET & ~bit;
                if (mine && reg == hi)
                    want = (PRESET & ~f) | u32(c.dir) << (30 - 2 * (c.pin % 16));
                if (mine && reg == hpar)
                    want = (PRESET & ~f) | u32(c.par) << (30 - 2 * (c.pin % 16));
                EXPECT_EQ(host_qe_reg(&model, port_reg(port, reg)), want)
                    << int(c.port) << " " << int(c.pin) << " port " << port << " reg " << reg;
            }
        }
    }
    // Pin 17: bits 29-28 of the second registers and bit 14 of the open
    // drain register.
    preset_ports();
    // The preset already has pin 17 open drain with direction 1, so only cleared registers show
    // that these fields are really written.
    host_qe_write(&model, port_reg(1, ODR), 4, 0);
    host_qe_write(&model, port_reg(1, DIR2), 4, 0);
    host_qe_write(&model, port_reg(1, PAR2), 4, 0);
    EXPECT_EQ(par_io_config_pin(1, 17, 1, 1, 2), 0);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, ODR)), 0x00004000u);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DIR2)), 0x10000000u);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, PAR2)), 0x20000000u);
}

TEST_F(QeIoTest, DataSetChangesOneBit)
{
    preset_ports();
    EXPECT_EQ(par_io_data_set(2, 0, 1), 0);
    // Pin 0 is the top bit: 0x5a5a5a5a becomes 0xda5a5a5a. Pin 30 is bit 1, and clearing it gives
    // 0xda5a5a58.
    EXPECT_EQ(host_qe_reg(&model, port_reg(2, DATA)), PRESET | 0x80000000);
    EXPECT_EQ(par_io_data_set(2, 30, 0), 0);
    EXPECT_EQ(host_qe_reg(&model, port_reg(2, DATA)), (PRESET | 0x80000000) & ~2u);
    EXPECT_EQ(par_io_data_set(3, 0, 1), -EINVAL);
    EXPECT_EQ(par_io_data_set(0, 32, 1), -EINVAL);
    EXPECT_EQ(host_qe_reg(&model, port_reg(0, DATA)), PRESET);
}

TEST_F(QeIoTest, PinMapsConfigureTheirRowsOrNothing)
{
    // Both values were saved by SetUpTestSuite before the ports were initialised.
    EXPECT_EQ(early_config, -1);
    EXPECT_NE(early_log.find("par_io not initialized"), std::string::npos);
    struct {
        const char* user;
        int ret;
        const char* message;
    } refused[] = {
        {"pio-user-bad", -1, "pio-map format wrong!"},
        {"pio-user-nomap", -1, "pio-map is not set!"},
        {"pio-user-none", -1, "pio-handle not available"},
    };
    for (auto& c : refused) {
        preset_ports();
        // Counted after the preset, whose own writes must not be included.
        unsigned long writes = model.writes;
        console_capture cap;
        EXPECT_EQ(par_io_of_config(node(c.user)), c.ret) << c.user;
        EXPECT_TRUE(cap.has(c.message)) << c.user;
        EXPECT_EQ(model.writes, writes) << c.user;
    }

    // From zero, a register shows just what the map's rows put there.
    for (unsigned port = 0; port < 3; ++port)
        for (u32 reg : {ODR, DATA, DIR1, DIR2, PAR1, PAR2})
            host_qe_write(&model, port_reg(port, reg), 4, 0);
    EXPECT_EQ(par_io_of_config(node("pio-user-good")), 0);
    // Port 1 pin 17: output, open drain, function 2.
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, ODR)), 0x00004000u);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DIR2)), 0x10000000u);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, PAR2)), 0x20000000u);
    // Port 0 pin 3: input, function 1.
    EXPECT_EQ(host_qe_reg(&model, port_reg(0, DIR1)), 0x02000000u);
    // Pin 3 has its field at bit 24, so direction 2 gives 0x02000000 and function 1 gives
    // 0x01000000.
    EXPECT_EQ(host_qe_reg(&model, port_reg(0, PAR1)), 0x01000000u);
    // Port 2 takes only the row whose port is 0x102 (its low 8 bits): pin 6.
    // The rows of port 5, pin 32, direction 4 and assignment 7 are skipped.
    EXPECT_EQ(host_qe_reg(&model, port_reg(2, DIR1)), 0x00040000u);
    // Pin 6 has its field at bit 18, so direction 1 and function 1 both give 0x00040000.
    EXPECT_EQ(host_qe_reg(&model, port_reg(2, PAR1)), 0x00040000u);
    EXPECT_EQ(host_qe_reg(&model, port_reg(2, DIR2)), 0u);
    EXPECT_EQ(host_qe_reg(&model, port_reg(2, PAR2)), 0u);
}

TEST_F(QeIoTest, ABankThatFailsLeavesTheNextRegistered)
{
    // Status -12 is -ENOMEM. The bank at 1440 is port 2's; port 1's at 1420 must still work, which
    // the pin request below confirms.
    EXPECT_NE(banks_log.find("/qe@e0100000/gpio-controller@1440: registration failed with status -12"),
              std::string::npos)
        << banks_log;
    EXPECT_EQ(banks_log.find("gpio-controller@1420: registration failed"), std::string::npos) << banks_log;
    qe_pin* pin = qe_pin_request(&pin_user->dev, 0);
    ASSERT_FALSE(IS_ERR(pin)) << PTR_ERR(pin);
    qe_pin_free(pin);
    // A line of another controller is no QE pin; a missing one is the
    // look-up's error.
    EXPECT_EQ(PTR_ERR(qe_pin_request(&pin_user->dev, 1)), -EINVAL);
    EXPECT_TRUE(IS_ERR(qe_pin_request(&pin_user->dev, 2)));
}

// A pin whose line a driver holds can still be switched: the look-up
// shares the line and gives it back without taking it from the driver.
TEST_F(QeIoTest, APinRequestLeavesTheLineToTheDriverThatHoldsIt)
{
    gpio_desc* d = gpiod_get_index(&pin_user->dev, nullptr, 0, GPIOD_ASIS);
    ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
    gpio_chip* gc = gpiod_to_chip(d);
    // The line's number within its chip, from its global number less the chip's base.
    unsigned offset = unsigned(desc_to_gpio(d) - gc->base);
    // The label identifies the holder: a look-up that took the line over or released it would
    // change or remove the name checked below.
    ASSERT_EQ(gpiod_set_consumer_name(d, "driver"), 0);
    qe_pin* pin = qe_pin_request(&pin_user->dev, 0);
    ASSERT_FALSE(IS_ERR(pin)) << PTR_ERR(pin);
    qe_pin_free(pin);
    ASSERT_NE(gpiochip_is_requested(gc, offset), nullptr);
    EXPECT_STREQ(gpiochip_is_requested(gc, offset), "driver");
    gpiod_put(d);
    // Once its holder has put it, the line is free; an extra reference left by the look-up would
    // show here.
    EXPECT_EQ(gpiochip_is_requested(gc, offset), nullptr);
    // Free, the line is taken for the look-up and given back.
    pin = qe_pin_request(&pin_user->dev, 0);
    ASSERT_FALSE(IS_ERR(pin)) << PTR_ERR(pin);
    qe_pin_free(pin);
    EXPECT_EQ(gpiochip_is_requested(gc, offset), nullptr);
}

TEST_F(QeIoTest, BankLinesDriveTheirPins)
{
    gpio_desc* d = gpiod_get_index(&pin_user->dev, nullptr, 0, GPIOD_ASIS);
    ASSERT_FALSE(IS_ERR(d)) << PTR_ERR(d);
    gpio_chip* gc = gpiod_to_chip(d);
    ASSERT_NE(gc, nullptr);
    // Each register starts with the opposite of what an output needs, so all three changes to pin
    // 17 are visible.
    host_qe_write(&model, port_reg(1, ODR), 4, 0xffffffff);
    host_qe_write(&model, port_reg(1, DIR2), 4, 0);
    host_qe_write(&model, port_reg(1, PAR2), 4, 0xffffffff);

    EXPECT_EQ(gpiod_direction_output_raw(d, 0), 0);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DIR2)), 0x10000000u);
    // Function 0 in bits 29-28 is GPIO use; the other pins keep their ones.
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, PAR2)), 0xcfffffffu);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, ODR)), 0xffffbfffu);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DATA)) & 0x4000, 0u);
    gpiod_set_raw_value(d, 1);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DATA)) & 0x4000, 0x4000u);
    EXPECT_EQ(gpiod_direction_input(d), 0);
    // Direction 2 is input, as 1 is output.
    EXPECT_EQ(field(host_qe_reg(&model, port_reg(1, DIR2)), 17), 2u);

    // get reads the pins, set writes the shadow over what the port showed.
    host_qe_write(&model, port_reg(1, DATA), 4, 0x00000001);
    // The registers are changed behind the driver's back, so only a real read of the port can
    // return 0 and then 1.
    EXPECT_EQ(gpiod_get_raw_value(d), 0);
    host_qe_write(&model, port_reg(1, DATA), 4, 0x00004000);
    EXPECT_EQ(gpiod_get_raw_value(d), 1);
    unsigned long all = 0xffffffff, none = 0;
    gc->set_multiple(gc, &all, &none);  // the shadow cleared
    host_qe_write(&model, port_reg(1, DATA), 4, 0x00000001);
    gc->set(gc, 17, 1);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DATA)), 0x00004000u);

    unsigned long mask = 1ul << 0 | 1ul << 31 | 1ul << 17;
    unsigned long bits = 1ul << 0;
    gc->set_multiple(gc, &mask, &bits);
    // The call clears each line it has handled from the caller's mask, so a mask must be filled
    // again before it is reused.
    EXPECT_EQ(mask, 0ul);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DATA)), 0x80000000u);
    gpiod_put(d);
}

TEST_F(QeIoTest, DedicatedUseRestoresTheBootSetUp)
{
    qe_pin* pin = qe_pin_request(&pin_user->dev, 0);
    ASSERT_FALSE(IS_ERR(pin)) << PTR_ERR(pin);
    // The extra low bits belong to pin 31, and must outlast both changes of pin 17.
    host_qe_write(&model, port_reg(1, ODR), 4, BOOT_ODR | 0x1);
    host_qe_write(&model, port_reg(1, DATA), 4, BOOT_DATA);
    host_qe_write(&model, port_reg(1, DIR2), 4, BOOT_DIR2 | 0x3);
    host_qe_write(&model, port_reg(1, PAR2), 4, BOOT_PAR2 | 0x2);
    qe_pin_set_gpio(pin);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, ODR)), 0x1u);
    // Pin 17 goes from input/output, 3, to plain input, 2, and its function to 0.
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DIR2)), 0x20000003u);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, PAR2)), 0x2u);

    gpio_desc* d = gpiod_get_index(&pin_user->dev, nullptr, 0, GPIOD_ASIS);
    ASSERT_FALSE(IS_ERR(d));
    // Driving the pin low makes the data bit differ from the boot value, so its return to high can
    // be seen.
    gpiod_direction_output_raw(d, 0);
    gpiod_put(d);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DATA)) & 0x4000, 0u);
    // Direction and function are overwritten as well, so the switch back cannot pass on values
    // that were merely left in place.
    host_qe_write(&model, port_reg(1, DIR2), 4, 0xffffffff);
    host_qe_write(&model, port_reg(1, PAR2), 4, 0);

    qe_pin_set_dedicated(pin);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, ODR)), 0x00004001u);
    // The boot direction is 3, so the field ends as it was in 0xffffffff; it is PAR2 that shows
    // the field being replaced.
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DIR2)), (0xffffffffu & ~0x30000000u) | BOOT_DIR2);
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, PAR2)), BOOT_PAR2);
    // The boot data had this pin high, and the switch brings back that level along with the
    // function.
    EXPECT_EQ(host_qe_reg(&model, port_reg(1, DATA)) & 0x4000, 0x4000u);
    qe_pin_free(pin);
}

}  // namespace
