// The GPIO SPI bus on test lines driving a bit-level slave: the four modes
// in both bit orders, 3-wire with and without the turnaround cycle, a bus
// without a data-out line, platform-data buses, and the framework's limits
// and its own start and stop of a controller.
#include "spi_support.h"
#include "support/gpio_test_chip.h"

#include <algorithm>
#include <cstdlib>

#include <orvek/errno.h>
#include <orvek/gpio_consumer.h>
#include <orvek/gpio_machine.h>
#include <orvek/of_platform.h>
#include <orvek/spi/spi_bitbang.h>

using namespace orvek;
using namespace spi_test;

namespace {

// Line offsets on the test chip. They also index bit_slave::value and appear in the lookup table
// for platform-data buses, so all of these must agree.
enum line_id : unsigned { SCK = 0, MOSI = 1, MISO = 2, CS = 3 };

// A slave on the lines: samples the data-out line and presents its own bits
// on the edges its mode says, and logs every line change and sample.
struct bit_slave {
    // Levels indexed by line_id. Chip select starts high, which is inactive.
    int value[4] = {0, 0, 0, 1};
    // The direction as the master set it: false while a 3-wire receive has turned the data line
    // round.
    bool mosi_output = true;
    bool selected = false;
    // hiz is set by a test to make the slave demand a turnaround cycle; skip_cycle is true while
    // that cycle is still to pass.
    bool hiz = false, skip_cycle = false;
    u32 mode = 0;
    unsigned bits = 8;
    u32 tx_word = 0;
    // Counts the bits presented since selection, across all transfers of a message; only a new
    // selection starts it again.
    unsigned sent = 0;
    int out_bit = 0;
    std::vector<int> received;
    std::vector<std::string> log;

    bool cpol() const { return mode & SPI_CPOL; }
    bool cpha() const { return mode & SPI_CPHA; }
    bool lsb() const { return mode & SPI_LSB_FIRST; }
    void present()
    {
        // Puts the next bit on the line, from whichever end the bit order says. For the 8-bit word
        // 0x3c, most significant bit first, the third call has i = 2 and shifts by 5, giving 1.
        // Past the end of the word the line reads 0.
        unsigned i = sent++;
        out_bit = i < bits ? int((tx_word >> (lsb() ? i : bits - 1 - i)) & 1) : 0;
    }
    void sample() { received.push_back(value[MOSI]); }
    void clock(int v)
    {
        // The leading edge is the one that leaves the idle level: rising when CPOL is 0, falling
        // when it is 1.
        bool leading = bool(v) != cpol();
        if (!selected)
            return;
        // The turnaround takes a whole clock cycle: both edges are swallowed and the flag falls on
        // the trailing one. Nothing is presented meanwhile, so the bit already on the line is
        // still there for the first real sample.
        if (skip_cycle) {
            if (!leading)
                skip_cycle = false;
            return;
        }
        // With CPHA 0 the slave samples on the leading edge and changes its output on the trailing
        // one; CPHA 1 swaps the two. In mode 3 the falling edge therefore presents and the rising
        // edge samples.
        if (leading == !cpha())
            sample();
        else
            present();
    }
    // The bits received, first one first, as a word of n bits in the slave's order.
    u32 word(size_t first, unsigned n) const
    {
        // Samples 1, 0, 1 with n = 3 give 5 in either bit order, while 1, 1, 0 gives 6 most
        // significant bit first and 3 the other way. Bits that were never received count as 0, so
        // a short transfer shows as a wrong word and not as a read past the end.
        u32 w = 0;
        for (unsigned i = 0; i < n && first + i < received.size(); i++)
            if (received[first + i])
                w |= lsb() ? 1u << i : 1u << (n - 1 - i);
        return w;
    }
    std::vector<std::string> after(const std::string& marker) const
    {
        // Searches for the first occurrence. A marker that isn't there gives an empty vector, so
        // callers check the size before they index or build ranges.
        auto it = std::find(log.begin(), log.end(), marker);
        return it == log.end() ? std::vector<std::string>{} : std::vector<std::string>(it + 1, log.end());
    }
};

bit_slave* slave_of(void* ctx) { return static_cast<bit_slave*>(ctx); }

// Takes each level the master writes. Clock writes are logged even when the level stays the same,
// but only a real change counts as an edge, or a repeated idle level would shift a bit.
void line_set(void* ctx, unsigned line, int v)
{
    bit_slave* s = slave_of(ctx);
    bool changed = s->value[line] != v;
    s->value[line] = v;
    switch (line) {
    case SCK:
        s->log.push_back("C" + std::to_string(v));
        if (changed)
            s->clock(v);
        break;
    case MOSI:
        s->log.push_back("D" + std::to_string(v));
        break;
    case CS:
        s->log.push_back("CS" + std::to_string(v));
        // Chip select is active low. Going inactive clears nothing, so a test can still look at
        // the received bits after the message has ended.
        s->selected = v == 0;
        if (s->selected) {
            s->sent = 0;
            s->received.clear();
            // With CPHA 0 the first edge already samples, so the first bit must be on the line as
            // soon as the slave is selected. With CPHA 1 the first edge presents it.
            if (!s->cpha())
                s->present();
        }
        break;
    default:
        break;
    }
}

int line_get(void* ctx, unsigned line)
{
    bit_slave* s = slave_of(ctx);
    // An S marks a read by the master; the slave's own samples go to received and leave no log
    // entry.
    s->log.push_back("S");
    // The data-out line reads back the master's own level while it drives the line, and the
    // slave's bit once the line is an input, as in 3-wire mode.
    if (line == MOSI)
        return s->mosi_output ? s->value[MOSI] : s->out_bit;
    return s->out_bit;
}

void line_direction(void* ctx, unsigned line, bool output)
{
    bit_slave* s = slave_of(ctx);
    if (line != MOSI)
        return;
    s->mosi_output = output;
    s->log.push_back(output ? "dir out" : "dir in");
    // Only the turn to input starts the turnaround, and only for a slave that asks for it.
    if (!output && s->hiz)
        s->skip_cycle = true;
}

// The slave's four lines as a chip of the test's: on the tree's controller
// node for the bus from the tree, found by a lookup table for buses from
// platform data.
struct slave_lines : test_support::gpio_test_chip {
    bool wire(bit_slave* s, const char* chip_label, device_node* np)
    {
        // The callbacks keep the plain pointer s, so the slave must outlive the chip.
        setup(chip_label, 4, np);
        on_set = [s](unsigned line, int v) { line_set(s, line, v); };
        on_get = [s](unsigned line) { return line_get(s, line); };
        on_direction = [s](unsigned line, bool output) { line_direction(s, line, output); };
        return add() == 0;
    }
};

class SpiGpio : public ::testing::Test {
public:
    static inline bit_slave slave;
    static inline platform_device* pdev;
    static inline spi_controller* ctlr;
    static inline device_node* np;
    static inline slave_lines* lines;

    // The chip is added before the bus device, because the driver looks up its lines while it
    // probes.
    static void SetUpTestSuite()
    {
        np = of_find_node_by_path("/spi-tests/spi-gpio");
        ASSERT_NE(np, nullptr);
        lines = new slave_lines;
        ASSERT_TRUE(lines->wire(&slave, "spi-gpio-lines", of_find_node_by_path("/spi-tests/spi-gpio-lines")));
        pdev = of_platform_device_create(np, nullptr, nullptr);
        ASSERT_NE(pdev, nullptr);
        ctlr = controller_under(&pdev->dev);
    }
    // The bus device goes before the chip, so that the driver gives its lines back while the chip
    // still exists.
    static void TearDownTestSuite()
    {
        if (pdev)
            of_platform_device_destroy(&pdev->dev, nullptr);
        delete lines;
    }
    void SetUp() override
    {
        ASSERT_NE(ctlr, nullptr);
        spi = find_device(ctlr, 0);
        ASSERT_NE(spi, nullptr);
    }
    // The bus and its slave are shared by the suite, so what a test may have changed is put back:
    // the turnaround flag, the mode, and the speed that FrameworkLimits lowers to 100 Hz.
    void TearDown() override
    {
        slave.hiz = false;
        spi->mode = 0;
        spi->max_speed_hz = 1000000;
        spi_setup(spi);
    }
    // Sets the device's (and the slave's) mode.
    void use_mode(u32 mode, unsigned slave_bits, u32 slave_word)
    {
        // The device is set up first, since a refused mode should leave the slave as it was. The
        // assertion ends only this helper, not the test that called it.
        spi->mode = mode;
        ASSERT_EQ(spi_setup(spi), 0);
        slave.mode = mode;
        slave.bits = slave_bits;
        slave.tx_word = slave_word;
        // Without this, the first write of the new idle level would look like a clock edge to the
        // slave and shift a bit.
        slave.value[SCK] = (mode & SPI_CPOL) ? 1 : 0;  // the clock already idles at the new level
        // Cleared last, so the log starts with the message and holds no line changes from the
        // set-up.
        slave.log.clear();
    }
    spi_device* spi = nullptr;
};

TEST_F(SpiGpio, ProbedFromTheTreeWithCoreChipSelects)
{
    EXPECT_STREQ(pdev->dev.driver->name, "spi_gpio");
    EXPECT_TRUE(ctlr->flags & SPI_CONTROLLER_GPIO_SS);
    EXPECT_FALSE(ctlr->flags & SPI_CONTROLLER_NO_TX);
    ASSERT_NE(ctlr->cs_gpiods, nullptr);
    // The controller and the device hold the same descriptor for chip select 0, and the label on
    // the chip's line names the controller as its user.
    EXPECT_EQ(ctlr->cs_gpiods[0], spi->cs_gpiod);
    EXPECT_EQ(std::string(gpiochip_is_requested(&lines->gc, CS)), std::string(dev_name(&ctlr->dev)) + " CS0");
    EXPECT_EQ(ctlr->mode_bits, SPI_3WIRE | SPI_3WIRE_HIZ | SPI_CPHA | SPI_CPOL | SPI_CS_HIGH | SPI_LSB_FIRST);
}

// master_word is what the slave must have received and slave_word what the master must read back,
// each checked as a number in the mode's own bit order.
struct mode_case {
    u32 mode;
    u8 bits;
    u32 master_word, slave_word;
};

TEST_F(SpiGpio, FourModesInBothBitOrders)
{
    // Some of the words read the same from both ends, like 0xa5 and 0x81. The others show a
    // reversed order: 0x0e would arrive as 0x70, and the 12-bit 0x5a3 as 0xc5a.
    const mode_case cases[] = {
        {SPI_MODE_0, 8, 0xa5, 0x3c},
        {SPI_MODE_1, 8, 0xa5, 0x3c},
        {SPI_MODE_2, 8, 0xa5, 0x3c},
        {SPI_MODE_3, 8, 0xa5, 0x3c},
        {SPI_MODE_0 | SPI_LSB_FIRST, 8, 0x81, 0x0e},
        {SPI_MODE_1 | SPI_LSB_FIRST, 8, 0x81, 0x0e},
        {SPI_MODE_2 | SPI_LSB_FIRST, 8, 0x81, 0x0e},
        {SPI_MODE_3 | SPI_LSB_FIRST, 8, 0x81, 0x0e},
        {SPI_MODE_0 | SPI_LSB_FIRST, 12, 0x5a3, 0x9c6},
        {SPI_MODE_3, 12, 0x5a3, 0x9c6},
    };
    for (const mode_case& c : cases) {
        use_mode(c.mode, c.bits, c.slave_word);
        u16 tx = u16(c.master_word), rx = 0;
        spi_transfer x{};
        x.tx_buf = &tx;
        x.rx_buf = &rx;
        // Words above 8 bits take two bytes in memory, so a 12-bit word is a transfer of length 2,
        // while an 8-bit one uses only the first byte of the u16.
        x.len = c.bits > 8 ? 2 : 1;
        x.bits_per_word = c.bits;
        spi_message m;
        spi_message_init_with_transfers(&m, &x, 1);
        ASSERT_EQ(spi_sync(spi, &m), 0) << std::hex << c.mode;
        u32 got = c.bits > 8 ? rx : (rx & 0xff);
        EXPECT_EQ(got, c.slave_word) << "mode " << std::hex << c.mode << " bits " << std::dec << int(c.bits);
        // Exactly one sample for each bit: a stray clock edge while selected would add one or
        // shift the word.
        EXPECT_EQ(slave.received.size(), c.bits);
        EXPECT_EQ(slave.word(0, c.bits), c.master_word) << "mode " << std::hex << c.mode;
        EXPECT_EQ(slave.value[CS], 1) << "deselected after the message";
        EXPECT_EQ(slave.value[SCK], (c.mode & SPI_CPOL) ? 1 : 0) << "clock idle";
    }
}

TEST_F(SpiGpio, ModeThreeLineSequence)
{
    // The slave answers zeros here, since only the order of the line changes matters.
    use_mode(SPI_MODE_3, 8, 0);
    u8 tx = 0xa5;
    spi_transfer x{};
    x.tx_buf = &tx;
    x.len = 1;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    // 1 0 1 0 0 1 0 1: the data line is written only when the bit changes.
    const std::vector<std::string> want = {
        "C0", "D1", "C1", "S", "C0", "D0", "C1", "S", "C0", "D1", "C1", "S", "C0", "D0", "C1", "S",
        "C0", "C1", "S",       "C0", "D1", "C1", "S", "C0", "D0", "C1", "S", "C0", "D1", "C1", "S"};
    // The log was emptied by use_mode, so this marker comes from the message itself and what
    // precedes it is left out. Only the beginning is compared, as the return to idle and the
    // deselect may follow.
    std::vector<std::string> seen = slave.after("dir out");
    ASSERT_GE(seen.size(), want.size());
    EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + long(want.size())), want);
}

TEST_F(SpiGpio, ThreeWireWithAndWithoutTurnaround)
{
    for (bool hiz : {false, true}) {
        // The slave's word spans both transfers. Its high byte, 0x00, passes unseen while the
        // master transmits, and by the eighth trailing edge the first bit of 0xc3 is already on
        // the line for the receive half.
        use_mode(SPI_MODE_0 | SPI_3WIRE | (hiz ? SPI_3WIRE_HIZ : 0), 16, 0x00c3);
        slave.hiz = hiz;
        u8 tx = 0x96, rx = 0;
        spi_transfer x[2] = {};
        x[0].tx_buf = &tx;
        x[0].len = 1;
        x[1].rx_buf = &rx;
        x[1].len = 1;
        spi_message m;
        spi_message_init_with_transfers(&m, x, 2);
        ASSERT_EQ(spi_sync(spi, &m), 0);
        // The slave goes on sampling during the receive half as well, so only its first eight bits
        // are the transmitted byte.
        EXPECT_EQ(slave.word(0, 8), 0x96u) << hiz;
        EXPECT_EQ(rx, 0xc3) << hiz;
        std::vector<std::string> turn = slave.after("dir in");
        ASSERT_GE(turn.size(), 4u);
        if (hiz) {
            EXPECT_EQ(std::vector<std::string>(turn.begin(), turn.begin() + 4),
                      (std::vector<std::string>{"C1", "C0", "C1", "S"}))
                << "one turnaround cycle before the first sample";
        } else {
            EXPECT_EQ(std::vector<std::string>(turn.begin(), turn.begin() + 2), (std::vector<std::string>{"C1", "S"}));
        }
        // The log was cleared at the start of this pass, so the eight reads all belong to the
        // receive half.
        size_t samples = std::count(slave.log.begin(), slave.log.end(), "S");
        EXPECT_EQ(samples, 8u) << "the transmit half samples nothing";
    }
}

TEST_F(SpiGpio, FrameworkLimits)
{
    // A tail shorter than a word is not moved.
    use_mode(SPI_MODE_0, 16, 0);
    u8 buf[3] = {1, 2, 3};
    spi_transfer x{};
    x.tx_buf = buf;
    x.len = 3;
    x.bits_per_word = 16;
    x.speed_hz = 1000000;
    // Calls the hook directly, without the core's message path. Of the 3 bytes one 16-bit word can
    // be moved; the single byte left over makes the result an error, although the first word did
    // go out.
    EXPECT_EQ(ctlr->transfer_one(ctlr, spi, &x), -EREMOTEIO);
    EXPECT_EQ(std::count(slave.log.begin(), slave.log.end(), "S"), 16) << "one 16-bit word moved";

    // A half period above 5 ms cannot be clocked.
    spi->max_speed_hz = 50;
    EXPECT_EQ(spi_setup(spi), -EINVAL);
    spi->max_speed_hz = 100;
    EXPECT_EQ(spi_setup(spi), 0);
}

// ---- The framework's own registration ----

namespace bitbang_start {

std::vector<int> selects;  // the chip-select hook's calls: 1 active, 0 inactive
void chipselect(spi_device*, int is_on) { selects.push_back(is_on); }
// Answers each word with its bits inverted.
u32 invert(spi_device*, unsigned, u32 word, u8 bits, unsigned) { return ~word & ((1u << bits) - 1); }

// Reads the controller's reference count, with which the test tells the framework's reference from
// the driver's own.
unsigned refs(spi_controller* ctlr) { return refcount_read(&ctlr->dev.kobj.kref); }

}  // namespace bitbang_start

// A driver that starts its controller through the framework gets it
// registered with a reference of the framework's, which a failed start
// gives back and a stop drops, leaving the driver's own.
TEST(SpiBitbang, StartRegistersTheControllerAndStopUnregistersIt)
{
    using namespace bitbang_start;
    platform_device* parent = platform_device_alloc("spi-bitbang-test", 0);
    ASSERT_NE(parent, nullptr);
    ASSERT_EQ(platform_device_add(parent), 0);
    // The framework's state lives in the controller's private data, so it is gone once the last
    // reference to the controller is dropped.
    spi_controller* ctlr = spi_alloc_master(&parent->dev, sizeof(spi_bitbang));
    ASSERT_NE(ctlr, nullptr);
    auto* bitbang = static_cast<spi_bitbang*>(spi_controller_get_devdata(ctlr));
    bitbang->master = ctlr;
    // Only mode 0 gets a word routine, so the device added below has to use mode 0.
    bitbang->txrx_word[SPI_MODE_0] = invert;
    ctlr->num_chipselect = 1;
    ctlr->bus_num = 1;
    EXPECT_EQ(spi_bitbang_start(bitbang), -EINVAL) << "no chip-select routine";
    EXPECT_EQ(refs(ctlr), 1u);

    bitbang->chipselect = chipselect;
    // Holds bus number 1, which its alias gives it, so that the start below gets past its own
    // checks and fails in the registration.
    recorder taken;
    make_controller(&taken, variant::transfer_one, "/spi-tests/bus@1");
    ASSERT_EQ(spi_register_controller(taken.ctlr), 0);
    EXPECT_EQ(spi_bitbang_start(bitbang), -EBUSY) << "bus 1 is taken";
    EXPECT_EQ(refs(ctlr), 1u) << "the framework's reference is given back";
    EXPECT_FALSE(device_is_registered(&ctlr->dev));
    // Frees number 1 again; the same bitbang structure can then be started although two earlier
    // starts failed.
    drop_controller(&taken);

    ASSERT_EQ(spi_bitbang_start(bitbang), 0);
    EXPECT_TRUE(device_is_registered(&ctlr->dev));
    EXPECT_NE(ctlr->transfer_one, nullptr) << "the framework carries the transfers";
    spi_device* spi = add_device(ctlr, 0);
    ASSERT_NE(spi, nullptr);
    // Emptied after the device was added, so that chip-select calls made during its set-up don't
    // count.
    selects.clear();
    u8 tx[2] = {0x5a, 0x0f}, rx[2] = {};
    spi_transfer x{};
    x.tx_buf = tx;
    x.rx_buf = rx;
    x.len = 2;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(rx[0], 0xa5);
    EXPECT_EQ(rx[1], 0xf0);
    // Selected once and released once for the whole message, although it holds two words.
    EXPECT_EQ(selects, (std::vector<int>{1, 0}));

    spi_bitbang_stop(bitbang);
    EXPECT_FALSE(device_is_registered(&ctlr->dev));
    EXPECT_EQ(refs(ctlr), 1u) << "the driver's own reference is left";
    // Gives up the last reference, after which neither ctlr nor bitbang may be used; the parent
    // device goes after its controller.
    spi_controller_put(ctlr);
    platform_device_unregister(parent);
}

// ---- Buses from platform data ----

struct pdata_bus {
    // Declared before lines and so destroyed after it, because the chip's callbacks point at this
    // slave.
    bit_slave slave;
    slave_lines lines;
    // The lookup table keeps pointers into both strings, so they must not change or go away while
    // the table is registered.
    std::string label, dev_id;
    gpio_lookup_table* table = nullptr;
    platform_device* pdev = nullptr;
    // A bus with the given lines (sck and cs always) and chip-select count.
    bool make(int id, bool with_mosi, const spi_gpio_platform_data* pdata)
    {
        label = "pdata-lines-" + std::to_string(id);
        dev_id = "spi_gpio." + std::to_string(id);
        // The chip comes first, then the lookup table, then the device: adding the device probes
        // the driver, which finds its lines through the other two.
        if (!lines.wire(&slave, label.c_str(), nullptr))
            return false;
        // Room for five entries of which at most four are filled. calloc leaves the rest zeroed,
        // and a zeroed entry ends the table.
        table = static_cast<gpio_lookup_table*>(calloc(1, sizeof(gpio_lookup_table) + 5 * sizeof(gpio_lookup_entry)));
        table->dev_id = dev_id.c_str();
        unsigned n = 0;
        table->table[n++] = {label.c_str(), SCK, "sck", 0, 0};
        if (with_mosi)
            table->table[n++] = {label.c_str(), MOSI, "mosi", 0, 0};
        table->table[n++] = {label.c_str(), MISO, "miso", 0, 0};
        table->table[n++] = {label.c_str(), CS, "cs", 0, 0};
        gpiod_add_lookup_table(table);
        pdev = platform_device_alloc("spi_gpio", id);
        if (!pdev)
            return false;
        if (pdata && platform_device_add_data(pdev, pdata, sizeof *pdata))
            return false;
        // True means only that the device was added. The driver may still have refused it, so
        // tests look at dev.driver as well.
        return platform_device_add(pdev) == 0;
    }
    spi_controller* ctlr() const { return controller_under(&pdev->dev); }
    // The device goes first, so the driver lets go of its lines before the table is removed and,
    // when the members are destroyed, the chip.
    ~pdata_bus()
    {
        if (pdev)
            platform_device_unregister(pdev);
        gpiod_remove_lookup_table(table);
        free(table);
    }
};

TEST(SpiGpioPdata, ChipSelectCountIsRequired)
{
    const spi_gpio_platform_data none = {0};
    pdata_bus zero, missing;
    // make succeeds in both cases because the device itself can be added; the refusal shows only
    // in the driver pointer that stays null.
    ASSERT_TRUE(zero.make(20, true, &none));
    EXPECT_EQ(zero.pdev->dev.driver, nullptr) << "-ENODEV: no chip selects";
    ASSERT_TRUE(missing.make(21, true, nullptr));
    EXPECT_EQ(missing.pdev->dev.driver, nullptr) << "-ENODEV: no platform data";
}

TEST(SpiGpioPdata, BusWithoutDataOutNeverWritesData)
{
    const spi_gpio_platform_data one = {1};
    pdata_bus bus;
    ASSERT_TRUE(bus.make(22, false, &one));
    ASSERT_NE(bus.pdev->dev.driver, nullptr);
    spi_controller* c = bus.ctlr();
    EXPECT_EQ(c->bus_num, 22) << "the platform device's id";
    EXPECT_TRUE(c->flags & SPI_CONTROLLER_NO_TX);
    // Zeroed, so the device gets chip select 0 and mode 0, the same mode the slave is given below.
    spi_board_info info{};
    strscpy(info.modalias, "bits", sizeof info.modalias);
    info.max_speed_hz = 1000000;
    spi_device* spi = spi_new_device(c, &info);
    ASSERT_NE(spi, nullptr);
    EXPECT_EQ(bus.slave.value[CS], 1) << "inactive (high) after set-up";
    bus.slave.mode = 0;
    bus.slave.bits = 8;
    bus.slave.tx_word = 0x6d;
    // Drops the entries from probe and set-up, so the counts below cover this one message.
    bus.slave.log.clear();
    // A transmit byte is offered even though the bus can't send it; the transfer must still
    // succeed and read all eight bits.
    u8 tx = 0xff, rx = 0;
    spi_transfer x{};
    x.tx_buf = &tx;
    x.rx_buf = &rx;
    x.len = 1;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(rx, 0x6d);
    EXPECT_EQ(std::count(bus.slave.log.begin(), bus.slave.log.end(), "S"), 8);
    for (const std::string& e : bus.slave.log) {
        // Data writes are logged with a capital D, while changes of direction start with a small d
        // and don't trip this check.
        EXPECT_NE(e[0], 'D') << "no data-out line to write";
    }
}

}  // namespace
