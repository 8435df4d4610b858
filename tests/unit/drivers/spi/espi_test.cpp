// The eSPI controller driver against the register model, with slaves on its
// chip selects: a loop-back on 0, a one-byte shift register on 1 and an
// echo (which answers with what it received in the previous transaction) on
// 2. The model's interrupt reaches the driver through the board's MPIC model
// behind the tests' minimal chip (support/board_mpic.h).
#include "spi_support.h"
#include "support/board_mpic.h"

#include <cstring>

#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/of_platform.h>
#include <orvek/slab.h>

using namespace orvek;
using namespace spi_test;

namespace {

// The offset agrees with the unit address of the spi@7000 node that the suite creates its device
// from; the driver finds the model's registers only if the two match.
constexpr phys_addr_t ESPI_BASE = HOST_CCSR_BASE + 0x7000;
// The same source number goes to the interrupt controller's start and stop and to the register
// model, which raises its interrupt on it.
constexpr unsigned ESPI_SOURCE = 59;

// A slave that records every transaction's bytes.
struct slave_model {
    // This must stay the first member: the model hands the callbacks a pointer to it, and they
    // cast that pointer back to the whole slave_model.
    host_espi_slave hw;
    // One inner vector for each time the slave was selected, the latest at the back.
    std::vector<std::vector<u8>> received;
    std::vector<bool> dual;  // per byte of the latest transaction
    std::vector<u8> previous;
    // Neither a new selection nor SetUp resets this, so the shift register's first answer is the
    // last byte of an earlier transaction.
    u8 last = 0;
    enum { loopback, shift, echo } kind;
};

// Exchanges one byte in both directions. It appends to the vector that slave_select opened, so the
// slave must have been selected first. The echo uses the count of bytes so far as its index: after
// a transaction of 5, 6 it answers 5, 6 and then 0 for each further byte.
u8 slave_exchange(host_espi_slave* hw, u8 out, bool dual)
{
    auto* s = reinterpret_cast<slave_model*>(hw);
    auto& cur = s->received.back();
    u8 in = 0;
    switch (s->kind) {
    case slave_model::loopback:
        in = out;
        break;
    case slave_model::shift:
        in = s->last;
        break;
    case slave_model::echo:
        in = cur.size() < s->previous.size() ? s->previous[cur.size()] : 0;
        break;
    }
    // This comes after the switch so that the shift register answers with the byte before this
    // one: sending 1, 2, 3 returns the old value, 1, 2.
    s->last = out;
    cur.push_back(out);
    s->dual.push_back(dual);
    return in;
}

// Selection opens a new record and deselection turns the finished one into what the echo will
// answer next. A deselect without an earlier select would call back() on an empty vector.
void slave_select(host_espi_slave* hw, bool active)
{
    auto* s = reinterpret_cast<slave_model*>(hw);
    if (active) {
        s->received.emplace_back();
        s->dual.clear();
    } else {
        s->previous = s->received.back();
    }
}

// The model, the slaves and the probed driver are shared by the whole suite, so a chip-select
// register keeps what one test wrote until another transfer or set-up changes it.
class Espi : public ::testing::Test {
public:
    static inline host_espi model;
    static inline slave_model slaves[3];
    static inline platform_device* pdev;
    static inline spi_controller* ctlr;
    static inline std::string probe_log;

    using mpic = test_support::board_mpic;

    // The order matters: the interrupt controller has to run before the model is connected to it,
    // and the model's registers must be in place before the device is created, because the driver
    // probes during that call. A failed assertion leaves this function early with ctlr null, which
    // SetUp then reports.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(mpic::start({ESPI_SOURCE}));

        slaves[0].kind = slave_model::loopback;
        slaves[1].kind = slave_model::shift;
        slaves[2].kind = slave_model::echo;
        for (unsigned cs = 0; cs < 3; cs++) {
            slaves[cs].hw = {slave_exchange, slave_select};
            host_espi_attach(&model, cs, &slaves[cs].hw);
        }
        ASSERT_EQ(host_espi_init(&model, ESPI_BASE, host_board_mpic(), ESPI_SOURCE), 0);

        // The probe messages are produced once, during device creation, so they are kept in
        // probe_log for the test that checks them.
        console_capture log;
        device_node* np = of_find_node_by_path("/soc@e0000000/spi@7000");
        ASSERT_NE(np, nullptr);
        pdev = of_platform_device_create(np, nullptr, nullptr);
        ASSERT_NE(pdev, nullptr);
        probe_log = log_text;
        ctlr = static_cast<spi_controller*>(platform_get_drvdata(pdev));
    }

    // Taken down in reverse: the driver is removed while its registers still answer and its
    // interrupt controller still runs.
    static void TearDownTestSuite()
    {
        if (pdev)
            of_platform_device_destroy(&pdev->dev, nullptr);
        host_mmio_unregister(ESPI_BASE);
        mpic::stop({ESPI_SOURCE});
    }

    void SetUp() override
    {
        ASSERT_NE(ctlr, nullptr) << probe_log;
        for (slave_model& s : slaves) {
            s.received.clear();
            s.previous.clear();
        }
    }

    // ASSERT macros need a function returning void, so a missing device is only noted here and a
    // null pointer is returned; callers that go on to use it may assert for themselves.
    spi_device* dev(unsigned cs)
    {
        spi_device* spi = find_device(ctlr, cs);
        EXPECT_NE(spi, nullptr) << cs;
        return spi;
    }
    u32 csmode(unsigned cs) const { return model.csmode[cs]; }
};

TEST_F(Espi, ProbeProgramsTheChipSelectsAndRegistersTheBus)
{
    EXPECT_NE(probe_log.find("cs=0, init_csmode=0x101208"), std::string::npos) << probe_log;
    EXPECT_NE(probe_log.find("cs=1, init_csmode=0x100008"), std::string::npos) << probe_log;
    EXPECT_EQ(probe_log.find("cs=5"), std::string::npos) << "reg beyond the chip-select count is skipped";
    EXPECT_NE(probe_log.find("cs5 >= max 4"), std::string::npos) << probe_log;
    EXPECT_NE(probe_log.find("irq = "), std::string::npos) << probe_log;
    EXPECT_EQ(model.spmode, 0x8000040fu);
    // The bit clock is 400 MHz / (4 * (PM + 1)), divided by 16 more with the prescaler. PM 15 with
    // the prescaler gives 400 MHz / 1024 = 390625 Hz, and PM 0 without it gives 100 MHz.
    EXPECT_EQ(ctlr->min_speed_hz, 390625u);
    EXPECT_EQ(ctlr->max_speed_hz, 100000000u);
    // 400 MHz: 50 MHz is PM 1 without the prescaler; 1 MHz needs divide-by-16 and PM 6.
    EXPECT_EQ(csmode(0), 0x21171208u) << std::hex << csmode(0);
    EXPECT_EQ(csmode(1), 0x36170008u) << std::hex << csmode(1);
    ASSERT_NE(pdev->dev.driver, nullptr);
    EXPECT_STREQ(pdev->dev.driver->name, "fsl_espi");
}

// A new mode with the same word size and clock reaches the chip select's
// mode register at once.
TEST_F(Espi, AModeChangeAloneIsWritten)
{
    spi_device* spi = dev(1);
    ASSERT_NE(spi, nullptr);
    u32 mode = spi->mode;
    spi->mode = mode | SPI_CPOL | SPI_CPHA;
    ASSERT_EQ(spi_setup(spi), 0);
    // The top two bits of the register carry clock polarity and phase, and both were just switched
    // on.
    EXPECT_EQ(csmode(1) & 0xc0000000u, 0xc0000000u) << std::hex << csmode(1);
    // Restoring the mode checks the way back and also leaves the shared device as the probe set it
    // up.
    spi->mode = mode;
    ASSERT_EQ(spi_setup(spi), 0);
    EXPECT_EQ(csmode(1), 0x36170008u) << std::hex << csmode(1);
}

TEST_F(Espi, LongestMessageRunsThroughInterruptRefills)
{
    spi_device* spi = dev(0);
    std::vector<u8> tx(65536), rx(65536, 0);
    // i * 13 alone would repeat every 256 bytes. Adding the block number makes byte 256 a 1 where
    // byte 0 is 0, so a lost or repeated block shows up in the comparison.
    for (size_t i = 0; i < tx.size(); i++)
        tx[i] = u8(i * 13 + (i >> 8));
    spi_transfer x{};
    x.tx_buf = tx.data();
    x.rx_buf = rx.data();
    x.len = 65536;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(m.actual_length, 65536u);
    // The length field has 16 bits and holds the length less one, so 65536 is written as 0xffff
    // and is the longest message that fits.
    EXPECT_EQ(model.last_spcom & 0xffff, 0xffffu);
    EXPECT_EQ(model.last_spcom >> 30, 0u);
    ASSERT_EQ(slaves[0].received.size(), 1u);
    EXPECT_EQ(slaves[0].received[0], tx) << "the slave saw every byte in order";
    EXPECT_EQ(rx, tx);

    // Taken before the oversized message, so the comparison below shows that the refusal comes
    // before the bus is touched.
    unsigned before = model.transactions;
    console_capture log;
    std::vector<u8> big(65537);
    x.tx_buf = big.data();
    x.rx_buf = nullptr;
    x.len = 65537;
    spi_message_init_with_transfers(&m, &x, 1);
    EXPECT_EQ(spi_sync(spi, &m), -EMSGSIZE);
    EXPECT_TRUE(log.has("message too long, size is 65537 bytes")) << log_text;
    EXPECT_EQ(model.transactions, before) << "no bus activity";
    EXPECT_EQ(m.actual_length, 0u);
}

// The command length in bytes and the value expected in the skip field of the command register,
// bits 16 to 23.
struct rxskip_case {
    unsigned command;
    unsigned want_rxskip;
};

TEST_F(Espi, ShortCommandThenReceiveSkipsTheCommandBytes)
{
    spi_device* spi = dev(2);  // the echo slave, least significant bit first, 8-bit words
    // A 4-byte command is skipped by the controller itself. One of 33 bytes is too long for that
    // and the field stays 0, yet the caller must receive the same data, without the bytes clocked
    // in during the command.
    for (rxskip_case c : {rxskip_case{4, 4}, rxskip_case{33, 0}}) {
        // Load the echo with a pattern, then read it back behind a command.
        std::vector<u8> pattern(c.command + 100);
        // The values start at 0x40, so they differ from the command's 0x03 and from the zeros the
        // echo gives past its end. With a 4-byte command the first data byte must be pattern[4],
        // 0x44.
        for (size_t i = 0; i < pattern.size(); i++)
            pattern[i] = u8(0x40 + i);
        spi_transfer load{};
        load.tx_buf = pattern.data();
        load.len = unsigned(pattern.size());
        spi_message m;
        // The echo knows only the transaction directly before, so nothing else may go to this
        // slave between the load and the read.
        spi_message_init_with_transfers(&m, &load, 1);
        ASSERT_EQ(spi_sync(spi, &m), 0);

        std::vector<u8> cmd(c.command, 0x03), data(100, 0);
        spi_transfer x[2] = {};
        x[0].tx_buf = cmd.data();
        x[0].len = c.command;
        x[1].rx_buf = data.data();
        x[1].len = 100;
        spi_message_init_with_transfers(&m, x, 2);
        ASSERT_EQ(spi_sync(spi, &m), 0) << c.command;
        EXPECT_EQ((model.last_spcom >> 16) & 0xff, c.want_rxskip) << c.command;
        EXPECT_EQ(model.last_spcom & 0xffff, c.command + 100 - 1);
        EXPECT_EQ(m.actual_length, c.command + 100);
        EXPECT_EQ(std::vector<u8>(data.begin(), data.end()),
                  std::vector<u8>(pattern.begin() + c.command, pattern.end()))
            << "the bytes clocked during the command are not the data";
        const std::vector<u8>& wire = slaves[2].received.back();
        ASSERT_EQ(wire.size(), c.command + 100u);
        EXPECT_EQ(std::vector<u8>(wire.begin(), wire.begin() + c.command), cmd);
        // The receive half has no transmit buffer, and zeros go out on the wire in its place.
        EXPECT_EQ(std::vector<u8>(wire.begin() + c.command, wire.end()), std::vector<u8>(100, 0));
    }
}

TEST_F(Espi, DualReceiveNeedsReceiveSkip)
{
    spi_device* spi = dev(0);
    // Without dual receive in the device's mode, the two-line transfers below could fail for a
    // reason other than the one tested.
    ASSERT_TRUE(spi->mode & SPI_RX_DUAL);
    u8* cmd = static_cast<u8*>(kzalloc(8, GFP_KERNEL));
    std::vector<u8> data(64);
    // Five command bytes split over three transfers (1 + 3 + 1), then the read. Receive skip
    // applies to one command followed by one receive, so this shape can't use it and the dual read
    // is refused.
    spi_transfer x[4] = {};
    x[0].tx_buf = cmd;
    x[0].len = 1;
    x[1].tx_buf = cmd + 1;
    x[1].len = 3;
    x[2].tx_buf = cmd + 4;
    x[2].len = 1;
    x[3].rx_buf = data.data();
    x[3].len = 64;
    x[3].rx_nbits = 2;
    spi_message m;
    spi_message_init_with_transfers(&m, x, 4);
    {
        console_capture log;
        EXPECT_EQ(spi_sync(spi, &m), -EINVAL);
        EXPECT_TRUE(log.has("Dual output mode requires RXSKIP mode!")) << log_text;
    }
    // The same read as command and receive: dual after the skipped bytes.
    spi_transfer y[2] = {};
    y[0].tx_buf = cmd;
    y[0].len = 5;
    y[1].rx_buf = data.data();
    y[1].len = 64;
    y[1].rx_nbits = 2;
    spi_message_init_with_transfers(&m, y, 2);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_TRUE(model.last_spcom & (1u << 28)) << "dual-output bit";
    EXPECT_EQ((model.last_spcom >> 16) & 0xff, 5u);
    // 5 command bytes and 64 data bytes make 69 flags, so index 4 is the last command byte and
    // index 5 the first data byte.
    ASSERT_EQ(slaves[0].dual.size(), 69u);
    EXPECT_FALSE(slaves[0].dual[4]);
    EXPECT_TRUE(slaves[0].dual[5]) << "the data bytes came on two lines";
    kfree(cmd);
}

TEST_F(Espi, TwelveBitWordsNeedLeastSignificantBitFirst)
{
    spi_device* msb = dev(1);
    // Three 12-bit words, each held in two bytes of memory.
    u8 tx[6] = {1, 2, 3, 4, 5, 6}, rx[6];
    spi_transfer x{};
    x.tx_buf = tx;
    x.len = 6;
    x.bits_per_word = 12;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    {
        console_capture log;
        EXPECT_EQ(spi_sync(msb, &m), -EINVAL);
        EXPECT_TRUE(log.has("MSB-first transfer not supported for wordsize 12")) << log_text;
    }

    spi_device* lsb = dev(2);
    x.rx_buf = nullptr;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_sync(lsb, &m), 0);
    EXPECT_EQ(slaves[2].received.back(), (std::vector<u8>{2, 1, 4, 3, 6, 5})) << "16-bit halves byte-swapped";
    // The field holds the word length less one. The value comes from the transfer's own 12 bits,
    // not from the device's default word size.
    EXPECT_EQ((csmode(2) >> 16) & 0xf, 11u) << "word length 12";
    EXPECT_FALSE(csmode(2) & (1u << 29)) << "least significant bit first";
    // The echo answers the same bytes, swapped back on reception.
    spi_transfer y{};
    // The refused transfer never reached this slave, so the transaction before this one is the 2,
    // 1, 4, 3, 6, 5 above. Swapping each pair again gives back 1 to 6.
    y.rx_buf = rx;
    y.len = 6;
    y.bits_per_word = 12;
    spi_message_init_with_transfers(&m, &y, 1);
    ASSERT_EQ(spi_sync(lsb, &m), 0);
    EXPECT_EQ(std::vector<u8>(rx, rx + 6), std::vector<u8>(tx, tx + 6));

    // Mixed word sizes cannot share one transaction.
    spi_transfer z[2] = {};
    // The whole message runs as one transaction under a single chip-select mode register, which
    // holds one word length, so 8 and 16 bits can't both be served.
    z[0].tx_buf = tx;
    z[0].len = 2;
    z[0].bits_per_word = 8;
    z[1].tx_buf = tx;
    z[1].len = 2;
    z[1].bits_per_word = 16;
    spi_message_init_with_transfers(&m, z, 2);
    console_capture log;
    EXPECT_EQ(spi_sync(lsb, &m), -EINVAL);
    EXPECT_TRUE(log.has("bits_per_word/speed_hz should be the same for all transfers")) << log_text;
}

TEST_F(Espi, LongestTransferDelayIsKeptInMicroseconds)
{
    spi_device* spi = dev(0);
    u8 buf[4] = {};
    spi_transfer x[2] = {};
    x[0].tx_buf = buf;
    x[0].len = 2;
    // 100 us is 100000 ns, which doesn't fit the 16-bit delay value: cut to 16 bits it would be
    // 100000 - 65536 = 34464 ns, and the lower bound below would fail.
    x[0].delay = {100, SPI_DELAY_UNIT_USECS};
    x[1].tx_buf = buf;
    x[1].len = 2;
    x[1].delay = {30, SPI_DELAY_UNIT_USECS};
    spi_message m;
    spi_message_init_with_transfers(&m, x, 2);
    u64 t0 = now_ns();
    ASSERT_EQ(spi_sync(spi, &m), 0);
    u64 waited = now_ns() - t0;
    EXPECT_GE(waited, 100000u) << "100 us, not 34464 ns";
    // Only the lower bound is tight; the upper one allows 10.11 ms in all, so a busy host doesn't
    // fail the test.
    EXPECT_LE(waited, 110000u + 10000000u);
}

TEST_F(Espi, StalledBusTimesOutAfterTwoSecondsAndRecovers)
{
    spi_device* spi = dev(0);
    u8 tx[40] = {1, 2, 3}, rx[40];
    spi_transfer x{};
    x.tx_buf = tx;
    x.rx_buf = rx;
    x.len = 40;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    // While stalled, the model doesn't complete the transfer, so the driver's own timeout is what
    // ends spi_sync.
    host_espi_stall(&model, true);
    {
        console_capture log;
        u64 t0 = now_ns();
        EXPECT_EQ(spi_sync(spi, &m), -ETIMEDOUT);
        u64 ms = (now_ns() - t0) / 1000000;
        EXPECT_GE(ms, 2000u);
        EXPECT_LE(ms, 2100u) << "two seconds and a few ticks";
        EXPECT_TRUE(log.has("Transfer timed out!")) << log_text;
        EXPECT_EQ(m.actual_length, 0u);
        // The interrupt mask is cleared after the timeout, so a late event can't interrupt for a
        // transfer that has been given up.
        EXPECT_EQ(model.spim, 0u);
    }
    host_espi_stall(&model, false);
    // The buffer is cleared so that the 1, 2, 3 at its head can only come from the second run.
    std::memset(rx, 0, sizeof rx);
    spi_message_init_with_transfers(&m, &x, 1);
    EXPECT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(std::vector<u8>(rx, rx + 40), std::vector<u8>(tx, tx + 40));
    // Still 0 although the tests of this suite send their messages through this very controller.
    EXPECT_EQ(read_sys(std::string("/sys/class/spi_master/") + dev_name(&ctlr->dev) + "/statistics/messages"), "0\n")
        << "the driver's own message routine counts no messages";
}

}  // namespace
