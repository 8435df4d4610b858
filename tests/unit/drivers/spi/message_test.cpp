// SPI messages: validation, chip select and delays in virtual time,
// splitting, the fast path against the queue, bus locking, suspension,
// time-outs, statistics and completion under driver failures.
#include "spi_internal.h"
#include "spi_support.h"

#include <map>
#include <iterator>

#include <orvek/completion.h>
#include <orvek/errno.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/vmalloc.h>

#include "support/run_in_task.h"

using namespace orvek;
using namespace spi_test;

namespace {

// A registered recording controller with one device on chip select 0.
struct bus : ::testing::Test {
    recorder r;
    spi_device* spi = nullptr;
    // Calls customise() between creation and registration, so limits and callbacks set by a
    // derived fixture are in place when the core first sees the controller. The events of the
    // set-up are dropped at the end, which lets tests compare r.whats() with their own traffic
    // alone.
    void start(variant v, u32 mode = 0, u32 speed = 1000000)
    {
        make_controller(&r, v, "/spi-tests/bus@2");
        customise(r.ctlr);
        ASSERT_EQ(spi_register_controller(r.ctlr), 0);
        spi = add_device(r.ctlr, 0, mode, speed);
        ASSERT_NE(spi, nullptr);
        r.events.clear();
    }
    virtual void customise(spi_controller*) {}
    void TearDown() override { drop_controller(&r); }
};

// One transfer and the result that spi_sync must give for it. A zero word size, clock or line
// count means that the transfer leaves the choice to the core.
struct validate_case {
    const char* name;
    unsigned len;
    bool tx, rx;
    u8 bits_per_word;
    u32 speed_hz;
    unsigned tx_nbits, rx_nbits;
    int want;
};

// Sets the limits that the table probes from both sides: words of 8 or 16 bits, 10 kHz to 25 MHz,
// two lines out and four in.
struct SpiValidate : bus {
    void customise(spi_controller* c) override
    {
        c->bits_per_word_mask = SPI_BPW_MASK(8) | SPI_BPW_MASK(16);
        c->min_speed_hz = 10000;
        c->max_speed_hz = 25000000;
        c->mode_bits |= SPI_TX_DUAL | SPI_RX_QUAD;
    }
};

// Each row runs as a message of one transfer. The length must be a whole number of words: with
// 16-bit words 3 bytes fail and 4 pass. A wide receive mode covers the narrower one, so the quad
// device also takes a dual receive. The device asks for 50 MHz, twice what the controller allows,
// so that the clamping can be seen.
TEST_F(SpiValidate, TransfersAreCheckedAgainstDeviceAndController)
{
    start(variant::transfer_one, SPI_TX_DUAL | SPI_RX_QUAD, 50000000);
    const validate_case cases[] = {
        {"plain byte transfer", 4, true, true, 0, 0, 0, 0, 0},
        {"16-bit words of 3 bytes", 3, true, false, 16, 0, 0, 0, -EINVAL},
        {"16-bit words of 4 bytes", 4, true, false, 16, 0, 0, 0, 0},
        {"word size not in the mask", 4, true, false, 12, 0, 0, 0, -EINVAL},
        {"word size above 32", 8, true, false, 33, 0, 0, 0, -EINVAL},
        {"below the minimum clock", 1, true, false, 0, 9999, 0, 0, -EINVAL},
        {"dual transmit allowed", 2, true, false, 0, 0, 2, 0, 0},
        {"quad transmit not allowed", 2, true, false, 0, 0, 4, 0, -EINVAL},
        {"quad receive allowed", 2, false, true, 0, 0, 0, 4, 0},
        {"dual receive through quad", 2, false, true, 0, 0, 0, 2, 0},
        {"octal receive not allowed", 2, false, true, 0, 0, 0, 8, -EINVAL},
        {"three lines", 2, true, false, 0, 0, 3, 0, -EINVAL},
    };
    u8 tx[8] = {}, rx[8];
    for (const validate_case& c : cases) {
        spi_transfer x{};
        x.len = c.len;
        x.tx_buf = c.tx ? tx : nullptr;
        x.rx_buf = c.rx ? rx : nullptr;
        x.bits_per_word = c.bits_per_word;
        x.speed_hz = c.speed_hz;
        // Keeps the low four bits; the largest line count in the table is 8, so nothing is lost.
        x.tx_nbits = c.tx_nbits & 0xf;
        x.rx_nbits = c.rx_nbits & 0xf;
        spi_message m;
        spi_message_init_with_transfers(&m, &x, 1);
        EXPECT_EQ(spi_sync(spi, &m), c.want) << c.name;
        // The core writes the clock it chose back into the transfer: 0 first stands for the
        // device's 50 MHz and is then cut to 25 MHz.
        if (!c.want && !c.speed_hz) {
            EXPECT_EQ(x.speed_hz, 25000000u) << c.name << ": device clock clamped to the controller";
        }
    }
    spi_message empty;
    spi_message_init(&empty);
    EXPECT_EQ(spi_sync(spi, &empty), -EINVAL) << "no transfers";
    EXPECT_EQ(spi_async(spi, &empty), -EINVAL);

    // Half duplex: one direction per transfer.
    r.ctlr->flags = SPI_CONTROLLER_HALF_DUPLEX;
    spi_transfer both{};
    both.tx_buf = tx;
    both.rx_buf = rx;
    both.len = 1;
    spi_message m;
    spi_message_init_with_transfers(&m, &both, 1);
    EXPECT_EQ(spi_sync(spi, &m), -EINVAL);
    r.ctlr->flags = 0;

    // A device without a transmit line takes no transmit buffer.
    spi->mode |= SPI_NO_TX;
    spi_transfer send{};
    send.tx_buf = tx;
    send.len = 1;
    spi_message_init_with_transfers(&m, &send, 1);
    EXPECT_EQ(spi_sync(spi, &m), -EINVAL);
}

// with_xfer tells whether the conversion is given a transfer, which a delay counted in clock
// cycles needs in order to know how long a cycle is.
struct delay_case {
    spi_delay delay;
    bool with_xfer;
    u32 speed_hz, effective_hz;
    int want;
};

// Without an effective clock a cycle is taken as twice its nominal length: 3 cycles at 1 MHz give
// 3 * 2 * 1000 = 6000 ns. A known effective clock is used as it is and the result rounded up: one
// cycle at 3 MHz is 333.3 ns, so 334. A value of 0 needs no transfer whatever its unit, but a
// nonzero cycle count without a clock is an error, and so is the unknown unit 3.
TEST(SpiDelay, ConversionToNanoseconds)
{
    const delay_case cases[] = {
        {{0, SPI_DELAY_UNIT_SCK}, false, 0, 0, 0},
        {{5, SPI_DELAY_UNIT_USECS}, false, 0, 0, 5000},
        {{7, SPI_DELAY_UNIT_NSECS}, false, 0, 0, 7},
        {{3, SPI_DELAY_UNIT_SCK}, true, 1000000, 0, 6000},
        {{1, SPI_DELAY_UNIT_SCK}, true, 1000000, 3000000, 334},
        {{1, SPI_DELAY_UNIT_SCK}, false, 0, 0, -EINVAL},
        {{1, SPI_DELAY_UNIT_SCK}, true, 0, 0, -EINVAL},
        {{1, 3}, false, 0, 0, -EINVAL},
    };
    for (const delay_case& c : cases) {
        spi_transfer x{};
        x.speed_hz = c.speed_hz;
        x.effective_speed_hz = c.effective_hz;
        spi_delay d = c.delay;
        EXPECT_EQ(spi_delay_to_ns(&d, c.with_xfer ? &x : nullptr), c.want)
            << int(c.delay.value) << " unit " << int(c.delay.unit);
    }
    EXPECT_EQ(spi_delay_exec(nullptr, nullptr), -EINVAL);
    u64 t0 = now_ns();
    spi_delay d{100, SPI_DELAY_UNIT_USECS};
    EXPECT_EQ(spi_delay_exec(&d, nullptr), 0);
    u64 waited = now_ns() - t0;
    EXPECT_GE(waited, 100000u);
    EXPECT_LE(waited, 110000u + 10000000u) << "a sleep of 100 to 110 us, at most a tick late";
}

using SpiChipSelect = bus;

// Level 0 selects this device. cs_change between two transfers releases the select, waits and
// asserts it again; on the last transfer it means the opposite, leaving the select asserted, so
// the first list of events ends without "cs0=1".
TEST_F(SpiChipSelect, ChangesAndDelaysInVirtualTime)
{
    start(variant::transfer_one);
    u8 buf[4] = {};
    spi_transfer x[3] = {};
    for (spi_transfer& t : x) {
        t.tx_buf = buf;
        t.len = 2;
    }
    x[0].cs_change = 1;  // toggles, 10 us by default
    x[1].cs_change = 1;
    x[1].cs_change_delay = {3, SPI_DELAY_UNIT_USECS};
    x[2].cs_change = 1;  // on the last transfer: stays asserted
    spi_message m;
    spi_message_init_with_transfers(&m, x, 3);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(r.whats(), (std::vector<std::string>{"cs0=0", "xfer 2", "cs0=1", "cs0=0", "xfer 2", "cs0=1",
                                                   "cs0=0", "xfer 2"}));
    // Events 2 and 3 are the release and the new assertion after the first transfer, 5 and 6 those
    // after the second. The clock is virtual, so the gaps can be compared exactly.
    EXPECT_EQ(r.events[3].t - r.events[2].t, 10000u) << "default change delay";
    EXPECT_EQ(r.events[6].t - r.events[5].t, 3000u);
    EXPECT_EQ(m.actual_length, 6u);

    // The next message finds the chip select still asserted.
    r.events.clear();
    spi_transfer one{};
    one.tx_buf = buf;
    one.len = 1;
    spi_message_init_with_transfers(&m, &one, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(r.whats(), (std::vector<std::string>{"xfer 1", "cs0=1"}));

    // An unusable change delay falls back to 10 us, reported once.
    console_capture log;
    for (int round = 0; round < 2; round++) {
        r.events.clear();
        spi_transfer y[2] = {};
        y[0].tx_buf = y[1].tx_buf = buf;
        y[0].len = y[1].len = 1;
        y[0].cs_change = 1;
        y[0].cs_change_delay = {2, SPI_DELAY_UNIT_SCK};
        // With the transfer's and the device's clock both 0, a delay of two cycles cannot be
        // converted to time; that is what makes it unusable.
        y[0].speed_hz = y[1].speed_hz = 0;
        spi->max_speed_hz = 0;
        spi_message_init_with_transfers(&m, y, 2);
        ASSERT_EQ(spi_sync(spi, &m), 0);
        EXPECT_EQ(r.gap("cs0=1", "cs0=0"), 10000u);
    }
    EXPECT_EQ(log.count("Use of unsupported delay unit 2, using default of 10us"), 1u) << log_text;

    // The transfer's own delay runs after it, before the chip select moves.
    r.events.clear();
    // Puts back the clock that the rounds above took away.
    spi->max_speed_hz = 1000000;
    one.delay = {100, SPI_DELAY_UNIT_USECS};
    spi_message_init_with_transfers(&m, &one, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    u64 gap = r.gap("xfer 1", "cs0=1");
    EXPECT_GE(gap, 100000u);
    EXPECT_LE(gap, 110000u + 10000000u);
}

// A transfer with cs_off runs with the chip select released; the select
// moves between transfers whose cs_off differs.
TEST_F(SpiChipSelect, TransfersWithCsOffRunReleased)
{
    start(variant::transfer_one);
    struct row {
        bool off0, off1;
        std::vector<std::string> events;
    };
    // In the first row the select is already released for the second transfer, so the end of the
    // message adds no further edge. In the second row the first transfer runs before the select is
    // asserted at all.
    const row rows[] = {
        {false, true, {"cs0=0", "xfer 2", "cs0=1", "xfer 2"}},
        {true, false, {"xfer 2", "cs0=0", "xfer 2", "cs0=1"}},
    };
    u8 buf[2] = {};
    for (const row& c : rows) {
        SCOPED_TRACE(std::to_string(c.off0) + std::to_string(c.off1));
        r.events.clear();
        spi_transfer x[2] = {};
        for (spi_transfer& t : x) {
            t.tx_buf = buf;
            t.len = 2;
        }
        x[0].cs_off = c.off0;
        x[1].cs_off = c.off1;
        spi_message m;
        spi_message_init_with_transfers(&m, x, 2);
        ASSERT_EQ(spi_sync(spi, &m), 0);
        EXPECT_EQ(r.whats(), c.events);
    }
}

// SPI_CS_HIGH swaps the recorded levels: 1 now selects and 0 releases, while the order of events
// stays that of an ordinary device.
TEST_F(SpiChipSelect, ActiveHighDeviceSeesTheInverseLevel)
{
    start(variant::transfer_one, SPI_CS_HIGH);
    u8 b = 0;
    spi_transfer x{};
    x.tx_buf = &b;
    x.len = 1;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(r.whats(), (std::vector<std::string>{"cs0=1", "xfer 1", "cs0=0"}));
}

// A limit per transfer, not per message: 10000 bytes have to become pieces of 4096, 4096 and 1808.
size_t limit_4096(spi_device*) { return 4096; }

struct SpiSplit : bus {
    void customise(spi_controller* c) override { c->max_transfer_size = limit_4096; }
};

// While the message runs, pieces stand in for the caller's transfer in its list. The caller still
// owns x and may use it again, so afterwards the list must hold x alone, with its full length, and
// no resource of the split may remain. The comparison of rx with tx relies on the recording
// controller looping the data back.
TEST_F(SpiSplit, LongTransferRunsInPiecesAndIsRestored)
{
    start(variant::transfer_one);
    std::vector<u8> tx(10000), rx(10000);
    for (size_t i = 0; i < tx.size(); i++)
        tx[i] = u8(i * 7);
    spi_transfer x{};
    x.tx_buf = tx.data();
    x.rx_buf = rx.data();
    x.len = 10000;
    x.delay = {5, SPI_DELAY_UNIT_USECS};
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    // Read beforehand so that only the increase counts: one long transfer adds 1, not one for each
    // of its pieces.
    u64 before = spi_stats_read(r.ctlr->pcpu_statistics, &spi_statistics::transfers_split_maxsize);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(r.whats(), (std::vector<std::string>{"cs0=0", "xfer 4096", "xfer 4096", "xfer 1808", "cs0=1"}));
    EXPECT_EQ(rx, tx) << "each piece moved its own part of the buffers";
    EXPECT_EQ(m.actual_length, 10000u);
    ASSERT_EQ(m.transfers.next, &x.transfer_list) << "the original transfer is back";
    // Next and previous both pointing at x means that it is the only entry in the list.
    EXPECT_EQ(m.transfers.prev, &x.transfer_list);
    EXPECT_EQ(x.len, 10000u);
    EXPECT_TRUE(list_empty(&m.resources));
    EXPECT_EQ(spi_stats_read(r.ctlr->pcpu_statistics, &spi_statistics::transfers_split_maxsize), before + 1);
    EXPECT_EQ(read_sys("/sys/bus/spi/devices/spi2.0/statistics/transfers_split_maxsize"), "1\n");
}

// Adds nothing to bus; it gives the tests below a suite name of their own.
struct SpiQueue : bus {};

// Lengths 1, 2 and 3 identify the messages through frame_length, and the running task tells who
// executed them. While two messages wait, a synchronous one may not overtake them: it runs third,
// in the pump. Once the queue is empty, the same call runs in the caller's own task. Losing this
// rule would reorder messages on the bus.
TEST_F(SpiQueue, FastPathRunsInTheCallerOnlyWhenTheQueueIsEmpty)
{
    start(variant::transfer_one_message);
    std::vector<std::string> order;
    r.on_message = [&](spi_message* msg) {
        order.push_back(std::to_string(msg->frame_length) + (current == r.ctlr->kworker->task ? " pump" : " caller"));
        return 0;
    };
    u8 buf[8] = {};
    spi_transfer a{}, b{}, c{};
    a.tx_buf = b.tx_buf = c.tx_buf = buf;
    a.len = 1;
    b.len = 2;
    c.len = 3;
    spi_message ma, mb, mc;
    spi_message_init_with_transfers(&ma, &a, 1);
    spi_message_init_with_transfers(&mb, &b, 1);
    spi_message_init_with_transfers(&mc, &c, 1);
    int completions = 0;
    // Counts through the context pointer. mc gets no callback, because spi_sync does the waiting
    // for it.
    ma.complete = mb.complete = [](void* ctx) { ++*static_cast<int*>(ctx); };
    ma.context = mb.context = &completions;
    // One client queues two messages; another synchronous client arrives
    // before the pump has run and must wait its turn.
    ASSERT_EQ(spi_async(spi, &ma), 0);
    ASSERT_EQ(spi_async(spi, &mb), 0);
    spi_device* other = add_device(r.ctlr, 1);
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(spi_sync(other, &mc), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"1 pump", "2 pump", "3 pump"}));
    EXPECT_EQ(completions, 2);
    // Lets other tasks run, so that the pump can finish. The direct path needs queue_empty, which
    // is asserted below.
    test_support::run_in_task([] {});
    host_run_tasks();

    // With the queue drained, a synchronous message runs in the caller.
    order.clear();
    ASSERT_TRUE(r.ctlr->queue_empty);
    ASSERT_EQ(spi_sync(spi, &ma), 0);
    EXPECT_EQ(order, (std::vector<std::string>{"1 caller"}));
    // The counters are kept per device: two asynchronous calls and one direct run for spi, and for
    // other one synchronous call that went through the queue and so must not count as immediate.
    EXPECT_EQ(spi_stats_read(spi->pcpu_statistics, &spi_statistics::spi_sync_immediate), 1u);
    EXPECT_EQ(spi_stats_read(spi->pcpu_statistics, &spi_statistics::spi_async), 2u);
    EXPECT_EQ(spi_stats_read(other->pcpu_statistics, &spi_statistics::spi_sync), 1u);
    EXPECT_EQ(spi_stats_read(other->pcpu_statistics, &spi_statistics::spi_sync_immediate), 0u);
}

// Holding the bus lock does not make others wait in spi_async: they get -EBUSY at once, and only
// the _locked call goes through. A suspended controller answers both kinds of call with
// -ESHUTDOWN, and two synchronous attempts print one warning. A refused message stays usable: the
// same m runs after the resume.
TEST_F(SpiQueue, BusLockAndSuspension)
{
    start(variant::transfer_one_message);
    u8 buf[1] = {};
    spi_transfer x{};
    x.tx_buf = buf;
    x.len = 1;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_bus_lock(r.ctlr), 0);
    EXPECT_EQ(spi_async(spi, &m), -EBUSY) << "another client holds the bus";
    EXPECT_EQ(spi_sync_locked(spi, &m), 0) << "the holder still runs its messages";
    EXPECT_EQ(spi_bus_unlock(r.ctlr), 0);

    ASSERT_EQ(spi_controller_suspend(r.ctlr), 0);
    {
        console_capture log;
        EXPECT_EQ(spi_sync(spi, &m), -ESHUTDOWN);
        EXPECT_EQ(spi_sync(spi, &m), -ESHUTDOWN);
        EXPECT_EQ(log.count("Attempted to sync while suspend"), 1u) << log_text;
    }
    EXPECT_EQ(spi_async(spi, &m), -ESHUTDOWN) << "the stopped queue refuses";
    ASSERT_EQ(spi_controller_resume(r.ctlr), 0);
    EXPECT_EQ(spi_sync(spi, &m), 0);
}

struct timeout_case {
    unsigned len;
    u32 speed_hz;
    u64 want_ms;
};

// The wire time is 8 bits per byte divided by the clock. 12500 bytes at 1 MHz take 100 ms, so the
// limit is 2 * 100 + 200 = 400 ms. One byte at 100 kHz takes 0.08 ms, which leaves about 200. In
// the last row neither transfer nor device names a clock, and the core must still arrive at about
// 200 ms instead of dividing by zero.
TEST_F(SpiQueue, TransferTimeOutIsTwiceTheWireTimePlus200ms)
{
    start(variant::transfer_one, 0, 0);
    // Returning 1 says that the transfer is still in progress. Nothing ever reports its end, so
    // the core can only leave by its time-out.
    r.on_transfer = [](spi_device*, spi_transfer*) { return 1; };  // never finishes
    const timeout_case cases[] = {{1, 100000, 200}, {12500, 1000000, 400}, {1, 0, 200}};
    std::vector<u8> buf(12500);
    for (const timeout_case& c : cases) {
        console_capture log;
        spi_transfer x{};
        x.tx_buf = buf.data();
        x.len = c.len;
        x.speed_hz = c.speed_hz;
        spi_message m;
        spi_message_init_with_transfers(&m, &x, 1);
        u64 t0 = now_ns();
        EXPECT_EQ(spi_sync(spi, &m), -ETIMEDOUT);
        u64 ms = (now_ns() - t0) / 1000000;
        EXPECT_GE(ms, c.want_ms) << c.len;
        EXPECT_LE(ms, c.want_ms + 20) << c.len;
        EXPECT_TRUE(log.has("SPI transfer timed out")) << log_text;
    }
    // One for each row of the table; the controller's counter keeps adding up across messages.
    EXPECT_EQ(read_sys("/sys/class/spi_master/spi2/statistics/timedout"), "3\n");
}

// Each bucket spans a power of two, except that the first also takes 0 and the last has no upper
// end. The lengths sit on both sides of the borders: 4095 belongs to 2048-4095 and 4096 to
// 4096-8191, 65535 to the last closed bucket and 65536 to the open one.
TEST_F(SpiQueue, HistogramBucketsAndByteCounters)
{
    start(variant::transfer_one);
    const unsigned lens[] = {1, 2, 3, 4, 4095, 4096, 65535, 65536, 70000};
    const char* buckets[] = {"0-1", "2-3", "2-3", "4-7", "2048-4095", "4096-8191", "32768-65535", "65536+",
                             "65536+"};
    // All transfers share one receive buffer, as only their lengths matter. None has a transmit
    // buffer, which is why bytes_tx must stay 0.
    std::vector<u8> buf(70000);
    // Sized once and not grown afterwards: the message links the transfers themselves, so moving
    // them would leave its list pointing at freed memory.
    std::vector<spi_transfer> x(std::size(lens));
    spi_message m;
    spi_message_init(&m);
    u64 bytes = 0;
    for (size_t i = 0; i < x.size(); i++) {
        x[i] = spi_transfer{};
        x[i].rx_buf = buf.data();
        x[i].len = lens[i];
        bytes += lens[i];
        spi_message_add_tail(&x[i], &m);
    }
    ASSERT_EQ(spi_sync(spi, &m), 0);
    std::string base = "/sys/bus/spi/devices/spi2.0/statistics/";
    // Folds repeated names into counts, so "2-3" and "65536+" are expected to hold 2 and the
    // others 1.
    std::map<std::string, int> want;
    for (const char* b : buckets)
        want[b]++;
    for (auto& [bucket, n] : want)
        EXPECT_EQ(read_sys(base + "transfer_bytes_histo_" + bucket), std::to_string(n) + "\n") << bucket;
    EXPECT_EQ(read_sys(base + "transfer_bytes_histo_8-15"), "0\n");
    EXPECT_EQ(read_sys(base + "bytes"), std::to_string(bytes) + "\n");
    EXPECT_EQ(read_sys(base + "bytes_rx"), std::to_string(bytes) + "\n");
    EXPECT_EQ(read_sys(base + "bytes_tx"), "0\n");
    EXPECT_EQ(read_sys(base + "messages"), "1\n");
    EXPECT_EQ(read_sys(base + "transfers"), std::to_string(x.size()) + "\n");
}

// Every third call of the driver fails, counted across messages. The test does not fix which
// messages fail but checks what must hold for each: its callback runs exactly once, its status is
// 0 or -EIO, and on success both bytes are counted. A callback that is missed would leave a client
// waiting; a second one could touch a message already reused.
TEST_F(SpiQueue, EveryAcceptedMessageCompletesOnceUnderDriverFailures)
{
    start(variant::transfer_one);
    int calls = 0;
    r.on_transfer = [&](spi_device*, spi_transfer*) { return ++calls % 3 == 0 ? -EIO : 0; };
    constexpr int N = 12;
    u8 buf[2] = {};
    spi_transfer x[N][2] = {};
    spi_message m[N];
    int done[N] = {};
    for (int i = 0; i < N; i++) {
        x[i][0].tx_buf = x[i][1].tx_buf = buf;
        x[i][0].len = x[i][1].len = 1;
        spi_message_init_with_transfers(&m[i], x[i], 2);
        m[i].complete = [](void* ctx) { ++*static_cast<int*>(ctx); };
        m[i].context = &done[i];
    }
    console_capture log;
    for (int i = 0; i < N; i++)
        ASSERT_EQ(spi_async(spi, &m[i]), 0);
    host_run_tasks();
    test_support::run_in_task([] {});
    int failed = 0;
    for (int i = 0; i < N; i++) {
        EXPECT_EQ(done[i], 1) << i;
        EXPECT_TRUE(m[i].status == 0 || m[i].status == -EIO) << m[i].status;
        failed += m[i].status == -EIO;
        if (!m[i].status) {
            EXPECT_EQ(m[i].actual_length, 2u);
        }
    }
    // Makes sure that the failure path was taken at all; otherwise the checks above would pass on
    // successes alone.
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(log.has("SPI transfer failed: -5")) << log_text;
    // The statistic must rise once per failed message.
    EXPECT_EQ(read_sys("/sys/bus/spi/devices/spi2.0/statistics/errors"), std::to_string(failed) + "\n");
    EXPECT_TRUE(r.ctlr->queue_empty);
}

int fail_prepare(spi_controller*) { return -EIO; }

struct SpiPrepare : bus {
    void customise(spi_controller* c) override { c->prepare_transfer_hardware = fail_prepare; }
};

// spi_async only queues, so it returns 0 although the preparation is bound to fail. The error can
// reach the client only through m.status and the callback, so a failure this early still has to
// complete the message.
TEST_F(SpiPrepare, PreparationFailureFailsTheMessageAndCompletesIt)
{
    start(variant::transfer_one_message);
    console_capture log;
    u8 buf[1] = {};
    spi_transfer x{};
    x.tx_buf = buf;
    x.len = 1;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    int done = 0;
    m.complete = [](void* ctx) { ++*static_cast<int*>(ctx); };
    m.context = &done;
    ASSERT_EQ(spi_async(spi, &m), 0);
    host_run_tasks();
    EXPECT_EQ(done, 1);
    EXPECT_EQ(m.status, -EIO);
    EXPECT_TRUE(log.has("failed to prepare transfer hardware: -5")) << log_text;
    EXPECT_TRUE(r.events.empty()) << "the driver never saw the message";
}

// The core copies through a buffer of its own, so the caller's buffers need not be fit for DMA.
// The two rounds exchange 8 and 40 bytes in total, and each must show one transmit followed by one
// receive. The bytes a0, a1 and so on, written by the driver, have to arrive in rx by way of that
// copy.
TEST_F(SpiQueue, WriteThenReadBouncesShortAndLongExchanges)
{
    start(variant::transfer_one);
    std::vector<std::string> seen;
    r.on_transfer = [&](spi_device*, spi_transfer* t) {
        if (t->rx_buf)
            for (unsigned i = 0; i < t->len; i++)
                static_cast<u8*>(t->rx_buf)[i] = u8(0xa0 + i);
        seen.push_back(std::string(t->tx_buf ? "tx " : "rx ") + std::to_string(t->len));
        return 0;
    };
    for (unsigned n : {4u, 20u}) {
        seen.clear();
        std::vector<u8> tx(n, 0x5a), rx(n, 0);
        ASSERT_EQ(spi_write_then_read(spi, tx.data(), n, rx.data(), n), 0);
        EXPECT_EQ(seen, (std::vector<std::string>{"tx " + std::to_string(n), "rx " + std::to_string(n)}));
        for (unsigned i = 0; i < n; i++)
            EXPECT_EQ(rx[i], u8(0xa0 + i));
    }
}

}  // namespace

namespace {

// DMA for transfers of 16 bytes or more, in segments of at most 4096 bytes.
bool can_dma_16(spi_controller*, spi_device*, spi_transfer* xfer) { return xfer->len >= 16; }

struct SpiDma : bus {
    void customise(spi_controller* c) override
    {
        c->can_dma = can_dma_16;
        c->max_dma_len = 4096;
    }
};

// Reads the lengths as the table was built, going by alloc_nents and sg->length, not the DMA
// addresses. A table with no entries gives an empty list, which is how the tests recognise a
// transfer that was not mapped.
std::vector<unsigned> segment_lengths(const sg_table& t)
{
    std::vector<unsigned> v;
    scatterlist* sg = t.sgl;
    for (unsigned i = 0; i < t.alloc_nents; i++, sg = sg_next(sg))
        v.push_back(sg->length);
    return v;
}

// kmalloc memory is contiguous, so only max_dma_len cuts it: 4096 + 4096 + 1808 = 10000. A vmalloc
// area is contiguous only within a page, so the buffer that starts 100 bytes into one gives 4096 -
// 100 = 3996, then 4096, then the remaining 908 of its 9000 bytes.
TEST_F(SpiDma, BuffersAreMappedInSegmentsWhileTheDriverRunsThem)
{
    start(variant::transfer_one);
    u8* direct = static_cast<u8*>(kmalloc(10000, GFP_KERNEL));
    u8* vbuf = static_cast<u8*>(vmalloc(3 * 4096));
    ASSERT_NE(direct, nullptr);
    ASSERT_NE(vbuf, nullptr);
    std::vector<std::vector<unsigned>> tx_segments, rx_segments;
    std::vector<bool> mapped;
    // The segments are noted while the driver runs, because the tables are gone again when
    // spi_sync returns.
    r.on_transfer = [&](spi_device*, spi_transfer* t) {
        mapped.push_back(r.ctlr->cur_msg_mapped);
        tx_segments.push_back(segment_lengths(t->tx_sg));
        rx_segments.push_back(segment_lengths(t->rx_sg));
        return 0;
    };
    u8 small[4] = {};
    spi_transfer x[3] = {};
    x[0].tx_buf = direct;
    x[0].len = 10000;
    x[1].rx_buf = vbuf + 100;
    x[1].len = 9000;
    x[2].tx_buf = small;
    x[2].len = 4;
    spi_message m;
    spi_message_init_with_transfers(&m, x, 3);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    // The flag stands for the message as a whole, so it is also true during the third transfer,
    // which has no table. A driver cannot tell from the flag alone that a given transfer is
    // mapped.
    ASSERT_EQ(mapped, (std::vector<bool>{true, true, true}));
    EXPECT_EQ(tx_segments[0], (std::vector<unsigned>{4096, 4096, 1808})) << "direct map: max_dma_len pieces";
    EXPECT_EQ(rx_segments[1], (std::vector<unsigned>{3996, 4096, 908})) << "vmalloc area: one page each";
    EXPECT_TRUE(tx_segments[2].empty()) << "a transfer can_dma refuses stays unmapped";
    EXPECT_FALSE(r.ctlr->cur_msg_mapped);
    EXPECT_EQ(x[0].tx_sg.alloc_nents, 0u) << "unmapped at finalisation";
    EXPECT_EQ(x[1].rx_sg.alloc_nents, 0u);

    // A DMA transfer that never started is retried by programmed I/O.
    mapped.clear();
    // SPI_TRANS_FAIL_NO_START says that nothing went out on the wire, which is what makes a repeat
    // harmless. The second call must find the message unmapped, and after its success neither
    // x[0].error nor the error statistic may show the first attempt.
    r.on_transfer = [&](spi_device*, spi_transfer* t) {
        mapped.push_back(r.ctlr->cur_msg_mapped);
        if (r.ctlr->cur_msg_mapped) {
            t->error |= SPI_TRANS_FAIL_NO_START;
            return -EIO;
        }
        return 0;
    };
    spi_message_init_with_transfers(&m, x, 1);
    EXPECT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(mapped, (std::vector<bool>{true, false}));
    EXPECT_EQ(x[0].error, 0);
    EXPECT_EQ(read_sys("/sys/bus/spi/devices/spi2.0/statistics/errors"), "0\n");
    vfree(vbuf);
    kfree(direct);
}

// A buffer that cannot be mapped fails the message before the driver sees
// it, and the transfers mapped before it are unmapped again.
TEST_F(SpiDma, AMappingFailureUnmapsWhatWasMappedBefore)
{
    start(variant::transfer_one);
    u8* direct = static_cast<u8*>(kmalloc(8192, GFP_KERNEL));
    ASSERT_NE(direct, nullptr);
    int driver_calls = 0;
    r.on_transfer = [&](spi_device*, spi_transfer*) {
        driver_calls++;
        return 0;
    };
    spi_transfer x[3] = {};
    // The first transfer is mapped in both directions and the second in one, before the third
    // fails, so undoing has to cover transmit and receive tables of more than one transfer.
    x[0].tx_buf = direct;
    x[0].rx_buf = direct + 4096;
    x[0].len = 4096;
    x[1].tx_buf = direct;
    x[1].len = 16;
    // Neither in the direct map nor in the vmalloc area.
    x[2].rx_buf = reinterpret_cast<void*>(PAGE_OFFSET - 4096);
    // 16 is the shortest length that can_dma_16 accepts; a shorter transfer would not be mapped,
    // and the bad address would go unnoticed.
    x[2].len = 16;
    spi_message m;
    spi_message_init_with_transfers(&m, x, 3);
    EXPECT_EQ(spi_sync(spi, &m), -EINVAL);
    EXPECT_EQ(driver_calls, 0);
    EXPECT_FALSE(r.ctlr->cur_msg_mapped);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(x[i].tx_sg.alloc_nents, 0u) << i;
        EXPECT_EQ(x[i].rx_sg.alloc_nents, 0u) << i;
    }

    // A DMA device that reaches no RAM: the table of the buffer it failed
    // to map is freed and left empty.
    u64 no_ram = 0xfff;
    device blind = {};
    blind.dma_mask = &no_ram;
    blind.coherent_dma_mask = no_ram;
    // Makes the core map buffers for this device, whose mask admits no address above 0xfff. The
    // buffer itself is a good one this time, so the failure comes from the DMA mapping and is
    // reported as -EIO, not -EINVAL.
    r.ctlr->dma_map_dev = &blind;
    spi_message_init_with_transfers(&m, x, 1);
    EXPECT_EQ(spi_sync(spi, &m), -EIO);
    // blind is a local variable, and the controller lives on until TearDown, so it must not keep
    // this pointer.
    r.ctlr->dma_map_dev = nullptr;
    EXPECT_EQ(driver_calls, 0);
    EXPECT_EQ(x[0].tx_sg.alloc_nents, 0u);
    EXPECT_EQ(x[0].tx_sg.sgl, nullptr);
    kfree(direct);
}

}  // namespace

namespace {

// The device wants its select to toggle around each word. With the default 8-bit words, three
// bytes become three transfers of one byte with a release and a new assertion between them. As
// with splitting by size, the pieces are temporary and the caller's transfer returns to the list.
TEST_F(SpiChipSelect, WordChipSelectSplitsIntoWordsWhenTheControllerCannot)
{
    start(variant::transfer_one, SPI_CS_WORD);
    u8 tx[3] = {1, 2, 3};
    spi_transfer x{};
    x.tx_buf = tx;
    x.len = 3;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(r.whats(), (std::vector<std::string>{"cs0=0", "xfer 1", "cs0=1", "cs0=0", "xfer 1", "cs0=1", "cs0=0",
                                                   "xfer 1", "cs0=1"}));
    EXPECT_EQ(m.transfers.next, &x.transfer_list) << "the original transfer is back";
    EXPECT_EQ(m.actual_length, 3u);
}

struct SpiMustRx : bus {
    void customise(spi_controller* c) override { c->flags = SPI_CONTROLLER_MUST_RX; }
};

// Such a controller cannot send without receiving, so the core lends a buffer to a transfer that
// has none. It has to be taken back afterwards: a caller who reuses x would otherwise hand in a
// pointer to freed memory.
TEST_F(SpiMustRx, TransmitOnlyTransfersGetAScratchReceiveBuffer)
{
    start(variant::transfer_one);
    std::vector<bool> had_rx;
    r.on_transfer = [&](spi_device*, spi_transfer* t) {
        had_rx.push_back(t->rx_buf != nullptr);
        return 0;
    };
    u8 tx[8] = {};
    spi_transfer x{};
    x.tx_buf = tx;
    x.len = 8;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_EQ(had_rx, (std::vector<bool>{true}));
    EXPECT_EQ(x.rx_buf, nullptr) << "the scratch buffer is taken back";
    EXPECT_EQ(read_sys("/sys/bus/spi/devices/spi2.0/statistics/bytes_rx"), "0\n") << "scratch bytes are not counted";
    EXPECT_EQ(r.ctlr->dummy_rx, nullptr) << "freed once the controller is idle again";
}

// A non-null ptp_sts asks for the stamps. Positions count words, so 4 bytes in 8-bit words run
// from 0 to 4. The two times are compared as nanoseconds and may be equal, since virtual time need
// not advance during the transfer.
TEST_F(SpiQueue, TransfersWithTimestampStorageAreStamped)
{
    start(variant::transfer_one);
    u8 tx[4] = {};
    ptp_system_timestamp sts{};
    spi_transfer x{};
    x.tx_buf = tx;
    x.len = 4;
    x.ptp_sts = &sts;
    spi_message m;
    spi_message_init_with_transfers(&m, &x, 1);
    ASSERT_EQ(spi_sync(spi, &m), 0);
    EXPECT_TRUE(x.timestamped);
    EXPECT_EQ(x.ptp_sts_word_pre, 0u);
    EXPECT_EQ(x.ptp_sts_word_post, 4u);
    EXPECT_LE(sts.pre_ts.tv_sec * 1000000000ll + sts.pre_ts.tv_nsec, sts.post_ts.tv_sec * 1000000000ll + sts.post_ts.tv_nsec);
}

// One real-time device is enough to raise the pump that all devices of the controller share. The
// device is built by hand so that rt is already set when spi_add_device sees it, and it takes chip
// select 1 because the fixture's device holds 0.
TEST_F(SpiQueue, RealTimeDeviceMakesTheWholePumpRealTime)
{
    start(variant::transfer_one);
    console_capture log;
    spi_device* rt = spi_alloc_device(r.ctlr);
    ASSERT_NE(rt, nullptr);
    rt->chip_select = 1;
    rt->rt = true;
    strscpy(rt->modalias, "rt-dev", sizeof rt->modalias);
    ASSERT_EQ(spi_add_device(rt), 0);
    EXPECT_TRUE(r.ctlr->rt);
    EXPECT_TRUE(log.has("will run message pump with realtime priority")) << log_text;
}

}  // namespace
