// The SoC GPIO driver on the GPIO block models (a PQ3 block, a
// little-endian QorIQ block, an 8572 block) with their interrupts through
// the board's MPIC model, a line's edges through its sysfs files, and the
// 74x164 driver on chains behind the eSPI controller model.
#include <cstring>
#include <vector>

#include "gpio_support.h"
#include "support/board_mpic.h"

#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/init_syscalls.h>
#include <orvek/interrupt.h>
#include <orvek/irqflags.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/poll.h>
#include <orvek/spi/spi.h>
#include <orvek/sysfs.h>

using namespace orvek;
using namespace gpio_test;

namespace {

constexpr unsigned SOURCES[] = {47, 48, 49, 59};

// One row per GPIO block: the node its device is created from, and the address and interrupt
// source its model answers on. Model and node must agree, or the driver would probe registers that
// no model serves.
struct block_spec {
    const char* path;
    phys_addr_t base;
    unsigned source;
    host_gpio_block_kind kind;
    bool little_endian;
};
// The index of a row is also the index into `models` and `pdevs`, and the block number that line()
// takes.
constexpr block_spec blocks[] = {
    {"/soc@e0000000/gpio-controller@f000", HOST_CCSR_BASE + 0xf000, 47, host_gpio_block_kind::mpc8xxx, false},
    {"/soc@e0000000/gpio-controller@f100", HOST_CCSR_BASE + 0xf100, 48, host_gpio_block_kind::qoriq, true},
    {"/soc@e0000000/gpio-controller@f200", HOST_CCSR_BASE + 0xf200, 49, host_gpio_block_kind::mpc8572, false},
};

// The handler of a line's interrupt counts its calls.
irqreturn_t count_edge(int, void* data)
{
    // `data` is the counter given to request_irq; the same pointer identifies the handler to
    // free_irq.
    ++*static_cast<int*>(data);
    return IRQ_RET_HANDLED;
}

// Models and devices are set up once for the suite, so register state carries over between cases.
// The cases therefore work on different lines or compare with a state read beforehand, and free
// the lines they request.
struct Soc : ::testing::Test {
    using mpic = test_support::board_mpic;
    static inline host_gpio_block models[3];
    static inline platform_device* pdevs[3];
    static inline host_espi espi;
    static inline host_74x164_chain chain;
    static inline platform_device* espi_pdev;
    static inline std::string probe_log;

    static void SetUpTestSuite()
    {
        ASSERT_TRUE(mpic::start({47, 48, 49, 59}));
        console_capture log;
        for (unsigned i = 0; i < 3; i++) {
            const block_spec& b = blocks[i];
            ASSERT_EQ(host_gpio_block_init(&models[i], b.base, host_board_mpic(), b.source, b.kind, b.little_endian), 0);
        }
        // What a boot loader left on the QorIQ block: line 5 an output, high.
        models[1].dir = 0x80000000u >> 5;
        models[1].dat = 0x80000000u >> 5;
        for (unsigned i = 0; i < 3; i++) {
            pdevs[i] = of_platform_device_create(node(blocks[i].path), nullptr, nullptr);
            ASSERT_NE(pdevs[i], nullptr);
        }
        // Two 8-bit registers make 16 outputs. The chain is attached before the controller's
        // device is created, because its driver already sends a transfer while probing, which a
        // later case reads from the log.
        host_74x164_init(&chain, 2);
        host_espi_attach(&espi, 0, &chain.hw);
        ASSERT_EQ(host_espi_init(&espi, HOST_CCSR_BASE + 0x7000, host_board_mpic(), 59), 0);
        espi_pdev = of_platform_device_create(node("/soc@e0000000/spi@7000"), nullptr, nullptr);
        ASSERT_NE(espi_pdev, nullptr);
        // The capture ends with this function, so its text is kept for the cases that check probe
        // messages or print them on failure.
        probe_log = log_text;
    }

    // Undone in reverse: the SPI controller first, as its chain uses a line of the first block,
    // then the blocks, then the register models, and the interrupt controller last. The null tests
    // cover a setup that an ASSERT left early.
    static void TearDownTestSuite()
    {
        if (espi_pdev)
            of_platform_device_destroy(&espi_pdev->dev, nullptr);
        for (platform_device* p : pdevs)
            if (p)
                of_platform_device_destroy(&p->dev, nullptr);
        host_mmio_unregister(HOST_CCSR_BASE + 0x7000);
        for (const block_spec& b : blocks)
            host_mmio_unregister(b.base);
        mpic::stop({47, 48, 49, 59});
    }

    static gpio_chip* chip_of(unsigned i)
    {
        // This relies on the driver storing its gpio_chip as the platform device's driver data.
        gpio_chip* gc = static_cast<gpio_chip*>(platform_get_drvdata(pdevs[i]));
        EXPECT_NE(gc, nullptr) << probe_log;
        return gc;
    }
    static gpio_desc* line(unsigned block, unsigned l) { return gpiochip_get_desc(chip_of(block), l); }
};

TEST_F(Soc, TheBlocksRegisterAsChipsOf32Lines)
{
    for (unsigned i = 0; i < 3; i++) {
        ASSERT_NE(pdevs[i]->dev.driver, nullptr) << i << probe_log;
        EXPECT_STREQ(pdevs[i]->dev.driver->name, "gpio-mpc8xxx");
        gpio_chip* gc = chip_of(i);
        EXPECT_EQ(gc->ngpio, 32);
        EXPECT_EQ(gc->parent, &pdevs[i]->dev);
        EXPECT_STREQ(gc->label, dev_name(&pdevs[i]->dev));
    }
    EXPECT_EQ(models[0].imr, 0u) << "every event masked";
}

// Line 0 is register bit 31, whatever the byte order of the registers.
TEST_F(Soc, LineZeroIsBit31InEitherByteOrder)
{
    for (unsigned i : {0u, 1u}) {
        gpio_desc* d = line(i, 0);
        ASSERT_EQ(gpiod_request(d, "bit"), 0);
        ASSERT_EQ(gpiod_direction_output(d, 1), 0);
        // True exactly when bit 31 is set, whatever the other bits are; a failure prints both
        // register values.
        EXPECT_EQ(models[i].dir, models[i].dir | 0x80000000u) << i;
        EXPECT_TRUE(host_gpio_block_output(&models[i], 0)) << i;
        gpiod_set_value(d, 0);
        EXPECT_FALSE(host_gpio_block_output(&models[i], 0)) << i;
        // The line becomes an input before the pin is driven from outside, so both reads below
        // show the pin and not the level written above.
        ASSERT_EQ(gpiod_direction_input(d), 0);
        host_gpio_block_set_pin(&models[i], 0, true);
        EXPECT_EQ(gpiod_get_value(d), 1) << i;
        host_gpio_block_set_pin(&models[i], 0, false);
        EXPECT_EQ(gpiod_get_value(d), 0) << i;
        gpiod_free(d);
    }
}

// The QorIQ block's inputs read 0 until their buffers are on (the driver
// turns them all on), and the outputs the boot loader set keep their levels.
TEST_F(Soc, QorIQInputBuffersAndBootLoaderOutputs)
{
    EXPECT_EQ(models[1].ibe, 0xffffffffu);
    gpio_desc* d = line(1, 6);
    ASSERT_EQ(gpiod_request(d, "next"), 0);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_TRUE(host_gpio_block_output(&models[1], 5)) << "the boot loader's level survives a write of the shadow";
    EXPECT_TRUE(host_gpio_block_output(&models[1], 6));
    gpiod_free(d);
}

TEST_F(Soc, The8572ReadsOutputsFromItsShadow)
{
    gpio_desc* d = line(2, 4);
    ASSERT_EQ(gpiod_request(d, "out"), 0);
    ASSERT_EQ(gpiod_direction_output(d, 1), 0);
    EXPECT_EQ(gpiod_get_value(d), 1) << "the data register reads 0 for outputs";
    gpiod_set_value(d, 0);
    EXPECT_EQ(gpiod_get_value(d), 0);
    // The shadow is left at 1 and the pin then pulled low, so a read of 0 shows that the source
    // follows the line's direction.
    gpiod_set_value(d, 1);
    ASSERT_EQ(gpiod_direction_input(d), 0);
    host_gpio_block_set_pin(&models[2], 4, false);
    EXPECT_EQ(gpiod_get_value(d), 0) << "an input reads its pin";
    gpiod_free(d);
}

TEST_F(Soc, EdgeTriggersAndTheCascade)
{
    gpio_desc* d = line(0, 10);
    int irq = gpiod_to_irq(d);
    ASSERT_GT(irq, 0);
    EXPECT_EQ(gpiod_to_irq(d), irq) << "one mapping";
    int count = 0;
    // The block detects falling edges or both, so rising alone is refused, and the failed request
    // leaves nothing to free.
    EXPECT_EQ(request_irq(unsigned(irq), count_edge, IRQ_TYPE_EDGE_RISING, "rising", &count), -EINVAL);
    ASSERT_EQ(request_irq(unsigned(irq), count_edge, IRQ_TYPE_EDGE_FALLING, "falling", &count), 0);
    u32 bit = 0x80000000u >> 10;
    EXPECT_TRUE(models[0].icr & bit);
    EXPECT_TRUE(models[0].imr & bit) << "unmasked";
    host_gpio_block_set_pin(&models[0], 10, true);
    EXPECT_EQ(count, 0) << "a rising edge on a falling-only line";
    host_gpio_block_set_pin(&models[0], 10, false);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(models[0].ier & bit, 0u) << "acknowledged";
    free_irq(unsigned(irq), &count);
    EXPECT_FALSE(models[0].imr & bit) << "masked again";

    ASSERT_EQ(request_irq(unsigned(irq), count_edge, IRQ_TYPE_EDGE_BOTH, "both", &count), 0);
    EXPECT_FALSE(models[0].icr & bit) << "both edges clear the control bit";
    // The pin was left low, so this is a rising edge, which the earlier falling-only trigger
    // ignored; the count goes on from 1.
    host_gpio_block_set_pin(&models[0], 10, true);
    EXPECT_EQ(count, 2);

    // Two events pending at once are served by one cascade.
    gpio_desc* e = line(0, 11);
    int other = 0;
    int irq2 = gpiod_to_irq(e);
    ASSERT_EQ(request_irq(unsigned(irq2), count_edge, IRQ_TYPE_EDGE_BOTH, "other", &other), 0);
    unsigned cascades = host_irq_counts.external_count;
    {
        // With interrupts off, both events are latched before a handler can run. When the guard
        // ends, one external interrupt is taken and the cascade has to serve both pending bits;
        // one bit per interrupt would raise the count by 2.
        irq_save_guard off;
        host_gpio_block_set_pin(&models[0], 10, false);
        host_gpio_block_set_pin(&models[0], 11, true);
    }
    EXPECT_EQ(count, 3);
    EXPECT_EQ(other, 1);
    EXPECT_EQ(host_irq_counts.external_count - cascades, 1u);
    // The handlers write through pointers to locals, so both are freed before the function
    // returns.
    free_irq(unsigned(irq), &count);
    free_irq(unsigned(irq2), &other);
}

// ---- Edges through sysfs ----

std::string read_sys_short(const std::string& path)
{
    char buf[64];
    ssize_t n = sysfs_read_file(path.c_str(), buf, sizeof buf);
    // The buffer is not taken as terminated, so the length comes from n. An error turns into text
    // such as "error -22", which matches no expected content and shows the code.
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// An open "value" file: read once, then polled for the priority event its
// edge notification gives.
struct value_file {
    file* f = nullptr;
    explicit value_file(const std::string& path)
    {
        // The file is opened by path, so sysfs has to be mounted on /sys. The results are not
        // checked here; a missing mount shows up in the open below.
        init_mkdir("/sys", 0755);
        init_mount("sysfs", "/sys", "sysfs", 0, nullptr);
        f = filp_open(path.c_str(), O_RDONLY, 0);
        EXPECT_FALSE(IS_ERR(f)) << path << " " << PTR_ERR(f);
        // A null f marks a failed open, which the other members test for. After a good open the
        // first read takes in the current value, so a later poll reports new edges.
        if (IS_ERR(f))
            f = nullptr;
        else
            reread();
    }
    ~value_file()
    {
        if (f)
            filp_close(f, nullptr);
    }
    std::string reread()
    {
        char buf[8];
        // Each read starts at offset 0, so the attribute is produced anew and the pending event is
        // consumed.
        loff_t pos = 0;
        ssize_t n = f ? kernel_read(f, buf, sizeof buf, &pos) : -EBADF;
        return n < 0 ? "error" : std::string(buf, size_t(n));
    }
    // The null poll table makes this a query of the current state that does not wait.
    bool pri() { return f && (vfs_poll(f, nullptr) & EPOLLPRI); }
};

TEST_F(Soc, SysfsEdgesNotifyTheValueFileAndFollowThePolarity)
{
    gpio_desc* d = line(0, 12);
    // sysfs names a line by its global number, not its offset in the chip. A successful write
    // returns the bytes taken, hence n.size() here and 7, 6 or 4 for the edge names below.
    std::string n = std::to_string(desc_to_gpio(d));
    ASSERT_EQ(write_sys("/sys/class/gpio/export", n), ssize_t(n.size()));
    std::string dir = "/sys/class/gpio/gpio" + n;
    EXPECT_EQ(sysfs_path_mode((dir + "/edge").c_str()), 0644) << "the line has an interrupt";
    EXPECT_EQ(read_sys_short(dir + "/edge"), "none\n");
    EXPECT_EQ(write_sys(dir + "/edge", "sideways"), -EINVAL);
    u32 bit = 0x80000000u >> 12;

    ASSERT_EQ(write_sys(dir + "/edge", "falling"), 7);
    EXPECT_EQ(read_sys_short(dir + "/edge"), "falling\n");
    EXPECT_TRUE(models[0].icr & bit) << "falling edges only";
    EXPECT_TRUE(models[0].imr & bit);
    EXPECT_TRUE(flag(d, DESC_USED_AS_IRQ));
    {
        value_file v(dir + "/value");
        EXPECT_FALSE(v.pri());
        host_gpio_block_set_pin(&models[0], 12, true);
        EXPECT_FALSE(v.pri()) << "a rising edge";
        host_gpio_block_set_pin(&models[0], 12, false);
        EXPECT_TRUE(v.pri()) << "a falling edge";
        EXPECT_EQ(v.reread(), "0\n");
        EXPECT_FALSE(v.pri()) << "seen once until read again";
        host_gpio_block_set_pin(&models[0], 12, true);
        host_gpio_block_set_pin(&models[0], 12, false);
        EXPECT_TRUE(v.pri()) << "per edge";
    }
    // Active-low: "falling" means the physical rising edge, which this
    // block cannot trigger on alone; the request fails and leaves none.
    EXPECT_EQ(write_sys(dir + "/active_low", "1"), -EINVAL);
    EXPECT_EQ(read_sys_short(dir + "/edge"), "none\n");
    EXPECT_FALSE(models[0].imr & bit) << "masked again";
    EXPECT_FALSE(flag(d, DESC_USED_AS_IRQ)) << "unlocked";
    // The refused write still left the line active-low, so logical rising is now physical falling,
    // the one single edge this block detects, and icr gets the same bit as for "falling" before.
    ASSERT_EQ(write_sys(dir + "/edge", "rising"), 6) << "the physical falling edge";
    EXPECT_TRUE(models[0].icr & bit);
    EXPECT_TRUE(models[0].imr & bit);
    ASSERT_EQ(write_sys(dir + "/edge", "both"), 4);
    EXPECT_FALSE(models[0].icr & bit) << "both edges";
    // Inverting the polarity swaps rising and falling; with both enabled the trigger stays the
    // same, so this write succeeds where the earlier one failed.
    EXPECT_EQ(write_sys(dir + "/active_low", "0"), 1);
    EXPECT_EQ(read_sys_short(dir + "/edge"), "both\n") << "both edges need no new request";
    EXPECT_TRUE(models[0].imr & bit);
    ASSERT_EQ(write_sys(dir + "/edge", "none"), 4);
    EXPECT_FALSE(models[0].imr & bit);
    EXPECT_FALSE(flag(d, DESC_USED_AS_IRQ));

    // Unexporting with an edge enabled releases the interrupt.
    ASSERT_EQ(write_sys(dir + "/edge", "both"), 4);
    ASSERT_EQ(write_sys("/sys/class/gpio/unexport", n), ssize_t(n.size()));
    EXPECT_FALSE(models[0].imr & bit);
    EXPECT_FALSE(flag(d, DESC_USED_AS_IRQ));
    EXPECT_FALSE(flag(d, DESC_REQUESTED));
}

// ---- 74x164 ----

gpio_chip* shift_chip()
{
    gpio_chip* found = nullptr;
    // The list is walked under gpio_lock, and gdev.chip is tested because a device can outlive its
    // chip. The result is used after the lock is released, which relies on the SPI device staying
    // until teardown.
    spin_irqsave_guard guard(&gpio_lock);
    for (gpio_device& gdev : list_entries<&gpio_device::list>(&gpio_devices))
        if (gdev.chip && gdev.chip->label && !std::strcmp(gdev.chip->label, "74hc595"))
            found = gdev.chip;
    return found;
}

TEST_F(Soc, AChainOfTwoRegistersHas16OutputLines)
{
    gpio_chip* gc = shift_chip();
    ASSERT_NE(gc, nullptr) << probe_log;
    EXPECT_EQ(gc->ngpio, 16);
    EXPECT_TRUE(gc->can_sleep);
    EXPECT_TRUE(host_gpio_block_output(&models[0], 7)) << "the enable line is driven active";
    ASSERT_GE(chain.log_len, 1u);
    EXPECT_EQ(chain.log[0][0], 0);
    EXPECT_EQ(chain.log[0][1], 0) << "the chain starts cleared";

    gpio_desc* l0 = gpiochip_get_desc(gc, 0);
    gpio_desc* l8 = gpiochip_get_desc(gc, 8);
    ASSERT_EQ(gpiod_request(l0, "l0"), 0);
    ASSERT_EQ(gpiod_request(l8, "l8"), 0);
    // A latch ends a transfer of the whole chain, so changing one line raises the count by exactly
    // 1.
    unsigned latches = chain.latches;
    // The other lines keep what earlier cases left on them.
    const unsigned char low = chain.outputs[0] & ~1u, high = chain.outputs[1] & ~1u;
    ASSERT_EQ(gpiod_direction_output(l0, 1), 0);
    EXPECT_EQ(chain.latches, latches + 1);
    EXPECT_TRUE(host_74x164_output(&chain, 0));
    EXPECT_EQ(chain.outputs[0], low | 0x01) << "line 0 is bit 0 of the second byte sent";
    // The chip sits behind SPI, where a transfer may sleep, hence the cansleep calls.
    gpiod_set_value_cansleep(l8, 1);
    EXPECT_EQ(chain.outputs[1], high | 0x01) << "line 8 is bit 0 of the first byte sent";
    EXPECT_EQ(gpiod_get_value_cansleep(l8), 1) << "the last state written";
    gpiod_set_value_cansleep(l0, 0);
    EXPECT_EQ(chain.outputs[0], low);
    gpiod_free(l0);
    gpiod_free(l8);
}

TEST_F(Soc, OneSetMultipleSendsTheChainOnce)
{
    gpio_chip* gc = shift_chip();
    ASSERT_NE(gc, nullptr);
    gpio_desc* lines[2] = {gpiochip_get_desc(gc, 3), gpiochip_get_desc(gc, 12)};
    unsigned latches = chain.latches;
    unsigned long bits[1] = {0x3};
    ASSERT_EQ(gpiod_set_raw_array_value_cansleep(2, lines, nullptr, bits), 0);
    EXPECT_EQ(chain.latches, latches + 1);
    EXPECT_TRUE(host_74x164_output(&chain, 3));
    EXPECT_TRUE(host_74x164_output(&chain, 12));
    u8 before[2] = {chain.outputs[0], chain.outputs[1]};
    bits[0] = 0x1;
    ASSERT_EQ(gpiod_set_raw_array_value_cansleep(2, lines, nullptr, bits), 0);
    EXPECT_EQ(chain.outputs[1], before[1] & ~0x10) << "only line 12 changed";
    EXPECT_EQ(chain.outputs[0], before[0]);
}

TEST_F(Soc, ChainsWithoutAUsableRegisterCountAreRefused)
{
    EXPECT_TRUE(probe_log.find("Missing 'registers-number' property.") != std::string::npos) << probe_log;
    // Both labels are counted, so a refused node that registered under either one would be
    // noticed. The one chip expected is the two-register chain from the setup.
    unsigned chips = 0;
    spin_irqsave_guard guard(&gpio_lock);
    for (gpio_device& gdev : list_entries<&gpio_device::list>(&gpio_devices))
        if (gdev.chip && gdev.chip->label &&
            (!std::strcmp(gdev.chip->label, "74hc595") || !std::strcmp(gdev.chip->label, "74lvc594")))
            chips++;
    EXPECT_EQ(chips, 1u) << "0 and 8193 registers and a missing count give no chip";
}

}  // namespace
