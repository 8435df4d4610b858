// The 8250 port engine on the 16550 model: type probing, line settings,
// reception with line errors, transmission draining in virtual time, the
// console writer and the receive-trigger attribute.
#include <cstring>
#include <functional>

#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/ioport.h>
#include <orvek/irqflags.h>
#include <orvek/pci.h>
#include <orvek/termios.h>

#include "engine_fixture.h"

namespace {

using namespace orvek;
using namespace engine_test;

// A bus slot where something answers but holds no 16550: IER reads 0x0f
// whatever is written, every other register reads all ones.
constexpr phys_addr_t NOT_A_UART = 0xf1000000;

// Two cases use this model: probing sees an IER that ignores writes, and startup sees a line
// status of 0xff.
u32 not_a_uart_read(void*, u32 offset, unsigned) { return offset == UART_IER ? 0x0f : 0xff; }
void not_a_uart_write(void*, u32, unsigned, u32) {}
constexpr host_mmio_ops not_a_uart_ops = {.read = not_a_uart_read, .write = not_a_uart_write};

// A 16550A whose FIFO grows to 64 bytes through FCR bit 5 and shows it in
// IIR, without an EFR: what the Freescale 64-byte variant looks like to the
// probe.
constexpr phys_addr_t FSL64_UART = 0xf1001000;
// The state is global because the access callbacks are registered with a null context.
// Autoconfig::SetUp clears it, so no test sees registers left by another.
struct fsl64_regs {
    u8 ier, fcr, lcr, mcr, scr;
} fsl64;

u32 fsl64_read(void*, u32 offset, unsigned)
{
    switch (offset) {
    case UART_IER:
        return fsl64.lcr & UART_LCR_DLAB ? 0 : fsl64.ier;
    case UART_IIR:
        // LCR 0xBF, which opens the EFR on chips that have one, also has the latch bit set, so
        // this test covers that mode too and the probe reads 0 there.
        if (fsl64.lcr & UART_LCR_DLAB)
            return 0;  // no EFR behind it
        // The identification is built from the last FCR write. FCR 0x01 gives 0xc1, and FCR 0x21,
        // with bit 5 set, gives 0xe1; that difference is how the probe can recognise the larger
        // FIFO.
        return UART_IIR_NO_INT | (fsl64.fcr & UART_FCR_ENABLE_FIFO ? 0xc0 : 0) | (fsl64.fcr & UART_FCR_7_64BYTE);
    case UART_LCR:
        return fsl64.lcr;
    case UART_MCR:
        return fsl64.mcr;
    case UART_LSR:
        // Data ready is never shown, so no looped-back byte can be counted on this model; waits
        // for an empty transmitter end at once.
        return UART_LSR_THRE | UART_LSR_TEMT;
    case UART_MSR:
        // In loopback the answer is fixed at DCD and CTS, the inputs that OUT2 and RTS drive,
        // whichever outputs are really set. That is enough to pass a loopback test using those
        // two.
        return fsl64.mcr & UART_MCR_LOOP ? (UART_MSR_DCD | UART_MSR_CTS) : 0xb0;
    case UART_SCR:
        return fsl64.scr;
    default:
        return 0;
    }
}

// While the latch bit is set, writes to offsets 1 and 2 are dropped, so setting a divisor or
// trying an EFR cannot disturb the stored IER and FCR. Offsets without a case are ignored.
void fsl64_write(void*, u32 offset, unsigned, u32 value)
{
    u8 v = u8(value);
    switch (offset) {
    case UART_IER:
        if (!(fsl64.lcr & UART_LCR_DLAB))
            fsl64.ier = v & 0x0f;
        break;
    case UART_FCR:
        if (!(fsl64.lcr & UART_LCR_DLAB))
            fsl64.fcr = v;
        break;
    case UART_LCR:
        fsl64.lcr = v;
        break;
    case UART_MCR:
        fsl64.mcr = v;
        break;
    case UART_SCR:
        fsl64.scr = v;
        break;
    default:
        break;
    }
}
constexpr host_mmio_ops fsl64_ops = {.read = fsl64_read, .write = fsl64_write};

// The board's second 16550 seen through a window whose line status never
// shows the transmitter empty.
constexpr phys_addr_t BUSY_TX_UART = 0xf1002000;

// The context pointer is the fixture's mapping of the real second UART, given at registration.
// Every read goes through to it, and only TEMT is masked out of the line status: 0x60 becomes
// 0x20, so THRE stays visible.
u32 busy_tx_read(void* regs, u32 offset, unsigned)
{
    u8 v = in_8(static_cast<u8*>(regs) + offset);
    return offset == UART_LSR ? v & ~UART_LSR_TEMT : v;
}

void busy_tx_write(void* regs, u32 offset, unsigned, u32 value) { out_8(static_cast<u8*>(regs) + offset, u8(value)); }
constexpr host_mmio_ops busy_tx_ops = {.read = busy_tx_read, .write = busy_tx_write};

// Three extra register windows stand beside the board's UART. A case points the port at one with
// use_device and must afterwards unmap other and set it to null.
class Autoconfig : public Engine {
public:
    void SetUp() override
    {
        // The base fixture comes first because regs, which it maps, is the context of the
        // BUSY_TX_UART window registered below.
        Engine::SetUp();
        ASSERT_EQ(host_mmio_register(NOT_A_UART, 0x100, &not_a_uart_ops, nullptr), 0);
        fsl64 = {};
        ASSERT_EQ(host_mmio_register(FSL64_UART, 0x100, &fsl64_ops, nullptr), 0);
        ASSERT_EQ(host_mmio_register(BUSY_TX_UART, 0x100, &busy_tx_ops, regs), 0);
    }
    void TearDown() override
    {
        // The windows go before the base fixture's clean-up, since BUSY_TX_UART still reaches the
        // UART through regs, which Engine::TearDown unmaps.
        host_mmio_unregister(BUSY_TX_UART);
        host_mmio_unregister(FSL64_UART);
        host_mmio_unregister(NOT_A_UART);
        Engine::TearDown();
    }
    void use_not_a_uart() { use_device(NOT_A_UART); }
    // The previous value of other is overwritten without being unmapped, so a mapping made by an
    // earlier call has to be released before this is called again.
    void use_device(phys_addr_t base)
    {
        other = static_cast<u8*>(ioremap(base, 8));
        up.port.mem_base = other;
        up.port.phys_base = base;
    }
    u8* other = nullptr;
};

struct probe_case {
    const char* name;
    std::function<void(Autoconfig*)> setup;
    unsigned int type;
    u32 capabilities;
    unsigned int fifo_size;
    const char* warning;  // none: no capability warning
};

TEST_F(Autoconfig, EdgeList)
{
    // In the last row the probe finds 0x100 and the table row adds 0x40000, giving 0x40100; the
    // difference is what produces the expected message. The row without a base address also skips
    // the region check below.
    const probe_case cases[] = {
        {"a 16550A with nothing more", [](Autoconfig*) {}, PORT_16550A, UART_CAP_FIFO, 16, nullptr},
        {"IER reads 0x0f after 0 is written", [](Autoconfig* t) { t->use_not_a_uart(); }, PORT_TYPE_UNKNOWN, 0, 0,
         nullptr},
        {"no register base at all",
         [](Autoconfig* t) {
             t->up.port.mem_base = nullptr;
             t->up.port.phys_base = 0;
         },
         PORT_TYPE_UNKNOWN, 0, 0, nullptr},
        // Probing finds the FIFO only; the row adds the missing TEMT bit.
        {"a 64-byte FIFO shown in IIR", [](Autoconfig* t) { t->use_device(FSL64_UART); }, PORT_16550A_FSL64,
         UART_CAP_FIFO | UART_CAP_NOTEMT, 64, "detected caps 00000100 should be 00040100\n"},
    };
    for (const probe_case& c : cases) {
        SCOPED_TRACE(c.name);
        // One port object serves all rows, so the results of the previous row are cleared. The
        // rows that expect no UART would otherwise still show the old type, size or capabilities.
        up.port.type = PORT_TYPE_UNKNOWN;
        up.port.fifo_size = 0;
        up.capabilities = 0;
        c.setup(this);
        libtest::log_capture log;
        probe();
        EXPECT_EQ(up.port.type, c.type);
        EXPECT_EQ(up.capabilities, c.capabilities);
        EXPECT_EQ(up.port.fifo_size, c.fifo_size);
        if (c.warning)
            EXPECT_NE(log.text().find(c.warning), std::string::npos) << log.text();
        else
            EXPECT_EQ(log.text().find("detected caps"), std::string::npos) << log.text();
        // The register region is given back unless a UART was found.
        if (up.port.phys_base) {
            // Asking for the region shows who holds it: success means that the probe gave it back,
            // null that the port still claims it. Either way the claim is undone, so that the next
            // row starts with the region free.
            resource* r = request_mem_region(up.port.phys_base, 8, "probe check");
            EXPECT_EQ(r != nullptr, c.type == PORT_TYPE_UNKNOWN);
            if (r)
                release_mem_region(up.port.phys_base, 8);
            else
                serial8250_release_port(&up.port);
        }
        if (other) {
            iounmap(other);
            other = nullptr;
        }
        // The row may have moved the port to another window or cleared its addresses; the next one
        // starts from the board's UART again.
        up.port.mem_base = regs;
        up.port.phys_base = HOST_UART1_BASE;
    }
}

TEST_F(Autoconfig, A16550AGetsItsRowSettingsAndTheTriggerAttribute)
{
    probe();
    ASSERT_EQ(up.port.type, PORT_16550A);
    EXPECT_EQ(up.tx_load_size, 16u);
    // 0x81 is the FIFO enable bit 0x01 together with the receive trigger level 0x80, which stands
    // for 8 bytes on a 16-byte FIFO.
    EXPECT_EQ(up.fcr, 0x81);
    EXPECT_EQ(up.port.attr_group, &serial8250_dev_attr_group);
    EXPECT_STREQ(serial8250_type(&up.port), "16550A");
    // The probe leaves the model as it found it: no loopback, no latch.
    EXPECT_EQ(uart->mcr & UART_MCR_LOOP, 0);
    EXPECT_EQ(uart->lcr & UART_LCR_DLAB, 0);
    serial8250_release_port(&up.port);
}

// The FIFO measurement waits for the looped-back bytes, not for a slow
// clock's 20 ms; a transmitter that never empties still gets the whole wait.
TEST_F(Autoconfig, FifoMeasurementWaitsUntilTheTransmitterIsEmpty)
{
    u64 start = get_tb();
    probe();
    EXPECT_EQ(up.port.type, PORT_16550A);
    // A thousandth of the timebase frequency is one millisecond, far below the 20 ms bound that
    // the stalled transmitter has to reach further down.
    EXPECT_LT(get_tb() - start, u64(HOST_TB_FREQ / 1000));
    serial8250_release_port(&up.port);

    // This window leads to the same UART, so type and FIFO size must come out as before and only
    // the time differs. The region was released and the type reset so that the second probe starts
    // afresh.
    use_device(BUSY_TX_UART);
    up.port.type = PORT_TYPE_UNKNOWN;
    start = get_tb();
    probe();
    EXPECT_EQ(up.port.type, PORT_16550A);
    EXPECT_EQ(up.port.fifo_size, 16u);
    EXPECT_GE(get_tb() - start, u64(HOST_TB_FREQ / 50));
    serial8250_release_port(&up.port);
    iounmap(other);
    other = nullptr;
}

TEST_F(Autoconfig, StartupRefusesAnAddressWhoseLineStatusReadsAllOnes)
{
    use_not_a_uart();
    // The type is set by hand because a probe of this address would find no UART; startup then
    // gets as far as its line status check.
    up.port.type = PORT_16550A;
    libtest::log_capture log;
    EXPECT_EQ(serial8250_do_startup(&up.port), -ENODEV);
    EXPECT_NE(log.text().find("LSR safety check engaged!\n"), std::string::npos) << log.text();
    // With this flag the port is started although the line status still reads 0xff, so the same
    // address that was refused above is now accepted.
    up.port.flags |= UPORT_BUGGY_UART;
    EXPECT_EQ(serial8250_do_startup(&up.port), 0);
    iounmap(other);
    other = nullptr;
}

// A port of a memory kind (2 to 7, the two no driver selects included)
// claims its memory region and needs a physical base; port I/O and HUB6
// claim I/O ports; any other kind claims nothing.
TEST_F(Engine, TheRegisterRegionIsClaimedByAccessKind)
{
    constexpr phys_addr_t MEM = 0xf1004000;
    constexpr unsigned long IO = 0x2e8;
    struct row {
        u8 io_type;
        phys_addr_t phys;
        int ret;
        bool mem, io;  // which region the port holds afterwards
    } rows[] = {
        {IO_MEM, MEM, 0, true, false},   {IO_MEM32, MEM, 0, true, false},  {4, MEM, 0, true, false},
        {5, MEM, 0, true, false},        {IO_MEM32BE, MEM, 0, true, false}, {IO_MEM16, MEM, 0, true, false},
        {4, 0, -EINVAL, false, false},   {IO_MEM16, 0, -EINVAL, false, false},
        {IO_PORT, MEM, 0, false, true},  {IO_HUB6, MEM, 0, false, true},    {IO_UNKNOWN, MEM, 0, false, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(int(r.io_type));
        up.port.io_type = r.io_type;
        up.port.phys_base = r.phys;
        // Each row gets both an I/O base and a memory base where it has one, so the regions held
        // afterwards show which address the access kind really uses. The IO_PORT row leaves the
        // memory region free.
        up.port.io_base = IO;
        up.port.flags = 0;
        ASSERT_EQ(serial8250_request_port(&up.port), r.ret);
        // A second claim on each region fails exactly when the port holds it. The claims that
        // succeed are given back before the port is released.
        resource* mem = request_mem_region(MEM, 8, "region check");
        resource* io = request_region(IO, 8, "region check");
        EXPECT_EQ(mem == nullptr, r.mem);
        EXPECT_EQ(io == nullptr, r.io);
        if (mem)
            release_mem_region(MEM, 8);
        if (io)
            release_region(IO, 8);
        // A refused request has claimed nothing and must not be released. The IO_UNKNOWN row
        // returns 0 and passes through the release although it holds no region.
        if (!r.ret)
            serial8250_release_port(&up.port);
        // Released, both regions are free again.
        mem = request_mem_region(MEM, 8, "region check");
        io = request_region(IO, 8, "region check");
        EXPECT_NE(mem, nullptr);
        EXPECT_NE(io, nullptr);
        if (mem)
            release_mem_region(MEM, 8);
        if (io)
            release_region(IO, 8);
    }
    // A region another owner holds is refused.
    ASSERT_NE(request_mem_region(MEM, 8, "other"), nullptr);
    // Kind 5 is claimed like the other memory kinds, so a region that is already taken gives
    // -EBUSY and not the -EINVAL of a missing base.
    up.port.io_type = 5;
    up.port.phys_base = MEM;
    EXPECT_EQ(serial8250_request_port(&up.port), -EBUSY);
    release_mem_region(MEM, 8);
    up.port.io_type = IO_MEM;
    up.port.phys_base = HOST_UART1_BASE;
}

TEST_F(Engine, TypeNamesAndUserSettingChecks)
{
    // A null name and "unknown" are different answers: types 16 and 50 give a null pointer, while
    // 122 gives the same string as type 0.
    const struct {
        unsigned int type;
        const char* name;
    } names[] = {{0, "unknown"}, {PORT_16550A, "16550A"}, {PORT_16550A_FSL64, "16550A_FSL64"}, {16, nullptr},
                 {50, nullptr},  {PORT_SUNIX, "Sunix"},   {122, "unknown"}};
    for (const auto& n : names) {
        up.port.type = n.type;
        if (n.name)
            EXPECT_STREQ(serial8250_type(&up.port), n.name) << n.type;
        else
            EXPECT_EQ(serial8250_type(&up.port), nullptr) << n.type;
    }

    // The rows sit on both sides of each limit: interrupt 511 passes and 512 fails, a base rate of
    // 9600 passes and 9599 fails. In each of the refused rows one field alone is out of bounds.
    const struct {
        int type, irq, base_baud, result;
    } checks[] = {
        {PORT_SUNIX, 0, 115200, 0},      {122, 0, 115200, -EINVAL},        {PORT_CIRRUS, 0, 115200, -EINVAL},
        {PORT_STARTECH, 0, 115200, -EINVAL}, {PORT_16550A, 511, 9600, 0}, {PORT_16550A, 512, 115200, -EINVAL},
        {PORT_16550A, -1, 115200, -EINVAL}, {PORT_16550A, 0, 9599, -EINVAL},
    };
    for (const auto& c : checks) {
        serial_info ser{};
        ser.type = c.type;
        ser.irq = c.irq;
        ser.base_baud = c.base_baud;
        EXPECT_EQ(serial8250_verify_port(&up.port, &ser), c.result) << c.type << " " << c.irq << " " << c.base_baud;
    }
}

// ---- Line settings ------------------------------------------------------------------------

class Settings : public Engine {
protected:
    // Probing gives every test a typed port that holds its register region. The tests start the
    // port themselves where they need it.
    void SetUp() override
    {
        Engine::SetUp();
        probe();
        ASSERT_EQ(up.port.type, PORT_16550A);
    }
    void TearDown() override
    {
        // Shutdown also runs for tests that never started the port or already stopped it. It must
        // come before the base clean-up, which unmaps the registers it writes to.
        serial8250_do_shutdown(&up.port);
        serial8250_release_port(&up.port);
        Engine::TearDown();
    }
    // The settings are built from nothing on each call, so no flag carries over from an earlier
    // one. Whatever a test needs, such as CREAD or CLOCAL, has to be in its arguments.
    void set(unsigned int cflag, unsigned int bps, unsigned int iflag = 0)
    {
        termios = kernel_termios{};
        termios.c_cflag = cflag;
        termios.c_iflag = iflag;
        termios.c_ispeed = termios.c_ospeed = bps;
        serial8250_do_set_termios(&up.port, &termios, nullptr);
    }
    // This reads the model's latch bytes directly, without opening the latch: 2604 is 0x0a2c, held
    // as 0x2c in dll and 0x0a in dlm.
    unsigned int divisor() const { return uart->dll | (uart->dlm << 8); }
};

TEST_F(Settings, DivisorAndLineControlForEachSpeed)
{
    // The divisor is the clock over 16 times the rate, rounded: 400000000 / (16 x 115200) is
    // 217.01, hence 217. LCR 0x13 is eight bits (0x03) plus the even parity bit 0x10, which is set
    // whenever PARODD is absent, even with parity off. 0x0e is seven bits (0x02), two stop bits
    // (0x04) and parity (0x08).
    const struct {
        unsigned int clock, cflag, bps, divisor;
        u8 lcr;
    } cases[] = {
        {400000000, B115200 | CS8 | CREAD, 115200, 217, 0x13},  // the board's platform clock
        {400000000, B9600 | CS8 | CREAD, 9600, 2604, 0x13},
        {1843200, B9600 | CS8 | CREAD, 9600, 12, 0x13},
        {1843200, B115200 | CS7 | PARENB | PARODD | CSTOPB | CREAD, 115200, 1, 0x0e},
        {1843200, B38400 | CS5 | PARENB | CREAD, 38400, 3, 0x18},
        {1843200, B1200 | CS6 | CREAD, 1200, 96, 0x11},
    };
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bps);
        up.port.uartclk = c.clock;
        set(c.cflag, c.bps);
        EXPECT_EQ(divisor(), c.divisor);
        EXPECT_EQ(uart->lcr, c.lcr);  // latch closed again
        EXPECT_EQ(up.lcr, c.lcr);
        // The rate is read back from the termios to show that the request was kept and not
        // replaced by a fallback.
        EXPECT_EQ(tty_termios_baud_rate(&termios), c.bps);
    }
}

TEST_F(Settings, SlowRatesTriggerTheReceiverAtOneByte)
{
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B2400 | CS8 | CREAD, 2400);
    // 2400 baud still keeps the level chosen by the probe, and 1200 falls to level 0. Comparing
    // the model's FCR with the cached value shows that the change also reached the register.
    EXPECT_EQ(up.fcr & UART_FCR_R_TRIG_MASK, 0x80);
    EXPECT_EQ(uart->fcr, up.fcr);
    set(B1200 | CS8 | CREAD, 1200);
    EXPECT_EQ(up.fcr & UART_FCR_R_TRIG_MASK, 0);
    EXPECT_EQ(uart->fcr, up.fcr);
}

TEST_F(Settings, MiniUartTakesSevenBitsWithoutParity)
{
    up.capabilities |= UART_CAP_MINI;
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B115200 | CS5 | PARENB | PARODD | CMSPAR | CSTOPB | CREAD, 115200);
    // The termios itself is rewritten, so the caller can see that the requested five bits, parity
    // and second stop bit were not granted.
    EXPECT_EQ(termios.c_cflag & CSIZE, CS7);
    EXPECT_EQ(termios.c_cflag & (PARENB | PARODD | CMSPAR | CSTOPB), 0u);
    // 0x12 is seven data bits (0x02) plus the even parity bit (0x10). The latter appears because
    // PARODD has been cleared; parity itself is off.
    EXPECT_EQ(uart->lcr, 0x12);
}

TEST_F(Settings, StickParityFixesTheParityBit)
{
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B9600 | CS8 | PARENB | CMSPAR | CREAD, 9600);  // always 0 (space)
    // With the stick bit set, the even parity bit selects a constant 0 and its absence a constant
    // 1, so the two settings give 0x3b and 0x2b.
    EXPECT_EQ(uart->lcr, UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_EPAR | UART_LCR_SPAR);
    set(B9600 | CS8 | PARENB | PARODD | CMSPAR | CREAD, 9600);  // always 1 (mark)
    EXPECT_EQ(uart->lcr, UART_LCR_WLEN8 | UART_LCR_PARITY | UART_LCR_SPAR);
}

TEST_F(Settings, InputFlagsChooseReportedAndIgnoredLineStatus)
{
    // The base mask 0x23 is data ready, overrun and THRE. INPCK adds parity and framing errors
    // (0x0c), and BRKINT or IGNBRK adds break (0x10). The ignored 0x1e is break, framing, parity
    // and overrun together, and 0x01 drops received data altogether.
    const struct {
        unsigned int iflag, cflag_extra;
        unsigned int report, ignore;
    } cases[] = {
        {0, CREAD, 0x23, 0x00},
        {INPCK, CREAD, 0x2f, 0x00},
        {BRKINT, CREAD, 0x33, 0x00},
        {IGNPAR, CREAD, 0x23, 0x0c},
        {IGNBRK, CREAD, 0x33, 0x10},
        {IGNBRK | IGNPAR, CREAD, 0x33, 0x1e},  // overruns are ignored too
        {0, 0, 0x23, 0x01},                     // receiver off
    };
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.iflag);
        set(B9600 | CS8 | c.cflag_extra, 9600, c.iflag);
        EXPECT_EQ(up.port.status_report_mask, c.report);
        EXPECT_EQ(up.port.status_ignore_mask, c.ignore);
    }
}

TEST_F(Settings, StartupEnablesReceptionAndOut2OnlyWithTheNextSettings)
{
    up.port.irq = 0;
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    // After startup the wanted interrupts exist only in the cached value; the register stays 0
    // until line settings are applied, so no reception interrupt comes at a rate not yet set.
    EXPECT_EQ(up.ier, UART_IER_RLSI | UART_IER_RDI);
    EXPECT_EQ(uart->ier, 0);
    EXPECT_EQ(uart->lcr, UART_LCR_WLEN8);
    set(B115200 | CS8 | CREAD | CLOCAL, 115200);
    EXPECT_EQ(uart->ier, UART_IER_RLSI | UART_IER_RDI);
    // Without CLOCAL the modem-status interrupt is wanted as well.
    set(B115200 | CS8 | CREAD, 115200);
    EXPECT_EQ(uart->ier, UART_IER_RLSI | UART_IER_RDI | UART_IER_MSI);
    serial8250_do_shutdown(&up.port);
    EXPECT_EQ(uart->ier, 0);
}

// ---- Reception ----------------------------------------------------------------------------

TEST_F(Settings, ReceivedBytesReachTheFlipBufferWithTheirLineErrors)
{
    // The expected text has an explicit length because it holds two NUL bytes: one stands for the
    // overrun, which is queued as an entry of its own after 'a', the other is the break.
    const struct {
        const char* name;
        unsigned int iflag;
        std::string chars;
        std::vector<u8> flags;
    } cases[] = {
        {"errors reported", INPCK | BRKINT, std::string("a\0bpf\0", 6),
         {TTY_NORMAL, TTY_OVERRUN, TTY_NORMAL, TTY_PARITY, TTY_FRAME, TTY_BREAK}},
        {"errors ignored", INPCK | BRKINT | IGNPAR | IGNBRK, "ab", {TTY_NORMAL, TTY_NORMAL}},
    };
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set(B115200 | CS8 | CREAD | CLOCAL, 115200, c.iflag);
        // The port is not restarted between rows, so counters and buffered characters of the first
        // row would add to those of the second.
        up.port.icount = {};
        tty_buffer_free_all(&state.tport);
        host_uart16550_inject_overrun(uart);
        ASSERT_EQ(host_uart16550_receive(uart, "ab", 2), 2u);
        ASSERT_TRUE(host_uart16550_receive_error(uart, 'p', UART_LSR_PE));
        ASSERT_TRUE(host_uart16550_receive_error(uart, 'f', UART_LSR_FE));
        ASSERT_TRUE(host_uart16550_receive_error(uart, 0, UART_LSR_BI));

        // One call takes all five bytes and returns 1 for work done.
        EXPECT_EQ(serial8250_default_handle_irq(&up.port), 1);
        // Nothing left: the identification shows no interrupt pending.
        EXPECT_EQ(serial8250_default_handle_irq(&up.port), 0);

        received r = flip_contents();
        EXPECT_EQ(r.chars, c.chars);
        EXPECT_EQ(r.flags, c.flags);
        // Both rows expect the same counts, since ignoring errors affects what is delivered and
        // not what is counted. The overrun adds a flip buffer entry but no received byte, hence 5
        // and not 6.
        EXPECT_EQ(up.port.icount.rx, 5u);
        EXPECT_EQ(up.port.icount.parity, 1u);
        EXPECT_EQ(up.port.icount.frame, 1u);
        EXPECT_EQ(up.port.icount.brk, 1u);
        EXPECT_EQ(up.port.icount.overrun, 1u);
    }
}

// ---- Transmission -------------------------------------------------------------------------

constexpr u64 FRAME_NS_115200 = 86806;  // ten bits at 115200 baud

u64 elapsed_ns(u64 since) { return (get_tb() - since) * 1000000000ull / HOST_TB_FREQ; }

TEST_F(Settings, TransmitRingDrainsAtTheLineRateWithoutOverfillingTheFifo)
{
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B115200 | CS8 | CREAD | CLOCAL, 115200);
    host_uart16550_set_tx_timing(uart, FRAME_NS_115200);
    std::string text;
    // The repeating alphabet makes a lost, doubled or reordered byte show up in the comparison of
    // the whole text.
    for (int i = 0; i < 300; ++i)
        text += char('A' + i % 26);
    queue_tx(text);

    u64 start = get_tb();
    {
        // Transmission is started with interrupts off, and the scope ends before the loop so that
        // they are on again while time advances.
        irq_save_guard guard;
        serial8250_start_tx(&up.port);
    }
    EXPECT_TRUE(uart->ier & UART_IER_THRI);
    // Serve the port whenever the model's transmitter interrupt is up.
    for (int step = 0; step < 10000 && (host_uart16550_tx_pending(uart) || up.ier & UART_IER_THRI); ++step) {
        // Each step serves the port once and then lets one frame time pass. The bound of 10000
        // steps, far above the 300 frames needed, ends the loop if the transmit interrupt never
        // goes off.
        serial8250_default_handle_irq(&up.port);
        host_time_advance_ns(FRAME_NS_115200);
    }
    EXPECT_EQ(std::string(host_uart16550_output(uart)), text);
    // A byte written to a full FIFO would be counted here, so zero shows that no load exceeded the
    // free space.
    EXPECT_EQ(uart->tx_dropped, 0u);
    EXPECT_EQ(up.port.icount.tx, 300u);
    EXPECT_EQ(state.tx_ring.tail, state.tx_ring.head);
    // 300 bytes leave at least 299 whole frames between the first and the last, about 26 ms; a
    // shorter time would mean that the line rate was not respected.
    EXPECT_GE(elapsed_ns(start), 299 * FRAME_NS_115200);
    // The ring is empty, so the transmit interrupt is off again.
    EXPECT_EQ(up.ier & UART_IER_THRI, 0);
    EXPECT_EQ(uart->ier & UART_IER_THRI, 0);
}

TEST_F(Settings, TxEmptyFollowsTheShiftRegister)
{
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B115200 | CS8 | CREAD | CLOCAL, 115200);
    host_uart16550_set_tx_timing(uart, FRAME_NS_115200);
    EXPECT_EQ(serial8250_tx_empty(&up.port), 1u);
    // The byte is written straight to the register, past the ring, so the result depends on the
    // hardware state alone. Two frame times then cover the one frame it needs.
    serial_out(&up, UART_TX, 'x');
    EXPECT_EQ(serial8250_tx_empty(&up.port), 0u);
    host_time_advance_ns(2 * FRAME_NS_115200);
    EXPECT_EQ(serial8250_tx_empty(&up.port), 1u);
}

TEST_F(Settings, FlowCharacterGoesAheadOfTheRingAlone)
{
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B115200 | CS8 | CREAD | CLOCAL, 115200);
    queue_tx("data");
    // The text is already in the ring when the flow character is set, so the order of the output
    // proves which goes first. The first service sends the flow character by itself and clears it,
    // and the second sends the ring.
    up.port.flow_char = 0x13;
    {
        irq_save_guard guard;
        serial8250_start_tx(&up.port);
    }
    EXPECT_EQ(serial8250_default_handle_irq(&up.port), 1);
    EXPECT_STREQ(host_uart16550_output(uart), "\x13");
    EXPECT_EQ(up.port.flow_char, 0);
    EXPECT_EQ(up.port.icount.tx, 1u);
    EXPECT_EQ(serial8250_default_handle_irq(&up.port), 1);
    // The literal is split because a hexadecimal escape takes in every hex digit that follows, and
    // the 'd' and 'a' of "data" would become part of it.
    EXPECT_STREQ(host_uart16550_output(uart), "\x13"
                                              "data");
}

TEST_F(Settings, ModemLinesTranslateBetweenTiocmBitsAndRegisters)
{
    const struct {
        unsigned int tiocm;
        u8 mcr;
    } outputs[] = {
        {TIOCM_DTR, UART_MCR_DTR},
        {TIOCM_RTS, UART_MCR_RTS},
        {TIOCM_OUT1 | TIOCM_OUT2, UART_MCR_OUT1 | UART_MCR_OUT2},
        {TIOCM_DTR | TIOCM_RTS | TIOCM_OUT2, 0x0b},
    };
    for (const auto& o : outputs) {
        serial8250_set_mctrl(&up.port, o.tiocm);
        EXPECT_EQ(uart->mcr, o.mcr) << o.tiocm;
    }
    // In loopback the inputs follow the outputs: RTS -> CTS, DTR -> DSR,
    // OUT1 -> RI, OUT2 -> DCD.
    const struct {
        unsigned int outputs, inputs;
    } loops[] = {
        {TIOCM_RTS, TIOCM_CTS},
        {TIOCM_DTR, TIOCM_DSR},
        {TIOCM_OUT1, TIOCM_RNG},
        {TIOCM_OUT2, TIOCM_CAR},
        {TIOCM_DTR | TIOCM_RTS | TIOCM_OUT1 | TIOCM_OUT2, TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CAR},
    };
    for (const auto& l : loops) {
        serial8250_set_mctrl(&up.port, l.outputs | TIOCM_LOOP);
        // The whole result is compared, so a crossed line or an additional input fails as well as
        // a missing one.
        EXPECT_EQ(serial8250_get_mctrl(&up.port), l.inputs) << l.outputs;
    }
    // This takes the model out of loopback and drops all outputs before the clean-up runs.
    serial8250_set_mctrl(&up.port, 0);
}

TEST_F(Settings, BreakAndDisciplineChangesReachLcrAndIer)
{
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B115200 | CS8 | CREAD | CLOCAL, 115200);
    serial8250_break_ctl(&up.port, -1);
    // The break bit is added to the current settings, 0x13 | 0x40 = 0x53, and clearing it must
    // bring back the same character format.
    EXPECT_EQ(uart->lcr, 0x13 | UART_LCR_SBC);
    serial8250_break_ctl(&up.port, 0);
    EXPECT_EQ(uart->lcr, 0x13);

    // The pulse-per-second discipline watches DCD; leaving it with CLOCAL
    // set stops watching the modem lines.
    termios.c_line = 18;
    // The settings above had CLOCAL, which leaves the modem-status interrupt off, so finding it on
    // afterwards is the work of the discipline change.
    serial8250_do_set_ldisc(&up.port, &termios);
    EXPECT_TRUE(up.port.flags & UPORT_HARDPPS_CD);
    EXPECT_EQ(uart->ier & UART_IER_MSI, UART_IER_MSI);
    termios.c_line = N_TTY;
    serial8250_do_set_ldisc(&up.port, &termios);
    EXPECT_FALSE(up.port.flags & UPORT_HARDPPS_CD);
    EXPECT_EQ(uart->ier & UART_IER_MSI, 0);
}

// ---- Console ------------------------------------------------------------------------------

TEST_F(Settings, ConsoleTextGetsCarriageReturnsOnEitherPath)
{
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B115200 | CS8 | CREAD | CLOCAL, 115200);
    host_uart16550_set_tx_timing(uart, FRAME_NS_115200);
    // The initialised flag of the tty port decides which path the console writer takes; both must
    // produce the same bytes.
    for (bool fifo_path : {true, false}) {
        SCOPED_TRACE(fifo_path ? "FIFO" : "one character at a time");
        if (fifo_path)
            set_bit(TTY_PORT_INITIALIZED, &state.tport.iflags);
        else
            clear_bit(TTY_PORT_INITIALIZED, &state.tport.iflags);
        host_uart16550_clear_output(uart);
        // The enable register is given a known value directly, because the writer has to put back
        // what it found there when it has finished.
        serial_out(&up, UART_IER, UART_IER_RLSI | UART_IER_RDI);
        serial8250_console_write(&up, "a\nb", 3);
        // The writer waits until the transmitter is empty.
        EXPECT_EQ(host_uart16550_tx_pending(uart), 0u);
        EXPECT_STREQ(host_uart16550_output(uart), "a\r\nb");
        EXPECT_EQ(uart->ier, UART_IER_RLSI | UART_IER_RDI);
    }
}

TEST_F(Settings, ConsoleWriteGivesUpOnATransmitterThatNeverDrains)
{
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B115200 | CS8 | CREAD | CLOCAL, 115200);
    set_bit(TTY_PORT_INITIALIZED, &state.tport.iflags);
    host_uart16550_set_tx_timing(uart, FRAME_NS_115200);
    // Stalling keeps the bytes already taken from leaving, so every wait of the writer runs to its
    // time limit.
    host_uart16550_stall_tx(uart, true);
    serial_out(&up, UART_IER, UART_IER_RDI);

    const std::string text = "0123456789abcdefghij";  // 20 characters
    u64 start = get_tb();
    serial8250_console_write(&up, text.data(), unsigned(text.size()));
    u64 ns = elapsed_ns(start);
    // The second chunk of 16 waited 16 x 10 ms for THRE, the last four
    // characters 10 ms each and the end of the write 10 ms more.
    EXPECT_GE(ns, 200000000u);
    // The waits add up to 160 + 40 + 10 = 210 ms. The upper bound shows that the writer gives up
    // after them and does not wait without end.
    EXPECT_LT(ns, 300000000u);
    EXPECT_EQ(uart->ier, UART_IER_RDI);

    // Released, the transmitter sends what it took: the first 17 bytes.
    host_uart16550_stall_tx(uart, false);
    host_time_advance_ns(40 * FRAME_NS_115200);
    // The 17 bytes are 16 in the FIFO and one in the shift register. The characters written after
    // that found no room and are lost, and 40 frame times are more than enough for the rest.
    EXPECT_EQ(std::string(host_uart16550_output(uart)), text.substr(0, 17));
}

TEST_F(Settings, ConsoleSetupReadsTheRateBackWhenProbing)
{
    console co{};
    up.port.console_rec = &co;
    up.port.uartclk = 1843200;
    set(B9600 | CS8 | CREAD | CLOCAL, 9600);
    EXPECT_EQ(divisor(), 12u);
    // With probing and no options the rate comes from the divisor latch.
    EXPECT_EQ(serial8250_console_setup(&up.port, nullptr, true), 0);
    // The rate is worked back from the latch: 1843200 / 16 / 12 = 9600.
    EXPECT_EQ(co.cflag & CBAUD, B9600);
    char options[] = "115200n8";
    EXPECT_EQ(serial8250_console_setup(&up.port, options, false), 0);
    EXPECT_EQ(divisor(), 1u);
    up.port.mem_base = nullptr;
    EXPECT_EQ(serial8250_console_setup(&up.port, options, false), -ENODEV);
    // The base is needed again by the shutdown in TearDown, and the console record is a local
    // object that the port must not keep after the test.
    up.port.mem_base = regs;
    up.port.console_rec = nullptr;
}

TEST_F(Settings, ConsoleRestoresALineThatLostPowerBeforeWriting)
{
    console co{};
    co.cflag = B115200 | CS8 | CREAD | CLOCAL;
    co.ispeed = co.ospeed = 115200;
    up.port.console_rec = &co;
    up.port.uartclk = 1843200;
    set(B9600 | CS8 | CREAD | CLOCAL, 9600);
    // A non-zero canary marks a port that was suspended. The scratch register, zeroed below, no
    // longer matches it, which tells the writer that the registers were lost.
    up.suspend_canary = 0xa5;
    // The UART came back from suspend with its registers reset.
    uart->dll = uart->dlm = uart->lcr = uart->mcr = uart->scr = 0;

    serial8250_console_write(&up, "x", 1);
    // The divisor 1 belongs to the console's 115200 baud. The value before the loss was 12, so the
    // settings come from the console record.
    EXPECT_EQ(divisor(), 1u);
    EXPECT_EQ(uart->lcr, up.lcr);
    EXPECT_EQ(uart->mcr & (UART_MCR_DTR | UART_MCR_RTS), UART_MCR_DTR | UART_MCR_RTS);
    // Clearing the canary ends the restore, so later writes do not set up the line again.
    EXPECT_EQ(up.suspend_canary, 0);
    EXPECT_STREQ(host_uart16550_output(uart), "x");
    up.port.console_rec = nullptr;
}

// ---- RS-485 ---------------------------------------------------------------------------------

TEST_F(Settings, Rs485DropsRtsOnlyAfterTheDelayAfterSend)
{
    // The timer's clock reads in ticks: the case starts just after one, as
    // the program's first case does, wherever earlier cases left the time.
    for (unsigned long tick = jiffies; jiffies == tick;)
        host_time_advance_ns(100000);
    ASSERT_EQ(serial8250_do_startup(&up.port), 0);
    set(B115200 | CS8 | CREAD | CLOCAL, 115200);
    // The hooks make serial8250_start_tx and its counterpart go through the emulation, which
    // handles RTS around the data.
    up.rs485_start_tx_hook = serial8250_em485_start_tx;
    up.rs485_stop_tx_hook = serial8250_em485_stop_tx;
    up.port.rs485 = rs485_settings{};
    up.port.rs485.flags = RS485_ENABLED | RS485_RTS_ON_SEND;
    up.port.rs485.rts_delay_after_ms = 5;
    {
        irq_save_guard guard;
        // Only RTS_ON_SEND is set, so RTS is high while sending and low when idle, which the check
        // of MCR below confirms right after configuration.
        ASSERT_EQ(serial8250_em485_config(&up.port, nullptr, &up.port.rs485), 0);
    }
    ASSERT_NE(up.rs485_emulation, nullptr);
    EXPECT_EQ(uart->mcr & UART_MCR_RTS, 0) << "idle level";

    queue_tx("hi");
    {
        irq_save_guard guard;
        serial8250_start_tx(&up.port);
    }
    // RTS is already up before a single byte has been written, since no delay before sending was
    // asked for.
    EXPECT_EQ(uart->mcr & UART_MCR_RTS, UART_MCR_RTS);
    EXPECT_EQ(uart->ier & UART_IER_RDI, 0) << "no reception while sending";
    EXPECT_EQ(serial8250_default_handle_irq(&up.port), 1);
    EXPECT_STREQ(host_uart16550_output(uart), "hi");

    // The transmitter is empty at once; RTS stays up for the 5 ms.
    host_time_advance_ns(4000000);
    EXPECT_EQ(uart->mcr & UART_MCR_RTS, UART_MCR_RTS);
    // Timers expire at the next tick after their time.
    host_time_advance_ns(20000000);
    // By now 24 ms have passed, which spans at least two ticks of 10 ms, so the 5 ms timer has run
    // even with its expiry rounded up. Reception is switched on again with it.
    EXPECT_EQ(uart->mcr & UART_MCR_RTS, 0);
    EXPECT_EQ(uart->ier & (UART_IER_RDI | UART_IER_RLSI), UART_IER_RDI | UART_IER_RLSI);

    // Modem-control writes leave RTS to the emulation.
    serial8250_set_mctrl(&up.port, TIOCM_RTS | TIOCM_DTR);
    EXPECT_EQ(uart->mcr & UART_MCR_RTS, 0);
    {
        irq_save_guard guard;
        up.port.rs485.flags = 0;
        // Configuring with the enable flag cleared takes the emulation down, and the pointer
        // checked below becomes null.
        EXPECT_EQ(serial8250_em485_config(&up.port, nullptr, &up.port.rs485), 0);
    }
    EXPECT_EQ(up.rs485_emulation, nullptr);
}

// ---- "rx_trig_bytes" -------------------------------------------------------------------------

TEST_F(Settings, ReceiveTriggerAttributeChoosesTheDeepestLevelNotAboveTheValue)
{
    device dev{};
    libtest::init_device(&dev, "ttyS1");
    // The attribute routines are handed only the device, so its driver data leads them to the tty
    // port inside the line record, whose attached field names the port.
    dev_set_drvdata(&dev, &state.tport);
    state.attached = &up.port;
    // The group lists plain attributes, and the cast back is valid because attr is the first
    // member of device_attribute. The name is checked before either routine is called.
    auto* attr = reinterpret_cast<device_attribute*>(serial8250_dev_attr_group.attrs[0]);
    ASSERT_STREQ(attr->attr.name, "rx_trig_bytes");
    alignas(4096) static char buf[4096];  // a show routine fills a page

    // The levels are 1, 4, 8 and 14 bytes, so 9 gives 8 and 200 gives 14. 300 does not fit a byte
    // and is a range error. The order matters: the refused rows expect the level 0x40 that "4"
    // left behind.
    const struct {
        const char* written;
        ssize_t result;
        u8 fcr_level;
        const char* shown;
    } cases[] = {
        {"9", 1, 0x80, "8\n"}, {"0", 1, 0x00, "1\n"}, {"200", 3, 0xc0, "14\n"}, {"4", 1, 0x40, "4\n"},
        {"", -EINVAL, 0x40, "4\n"}, {"x", -EINVAL, 0x40, "4\n"}, {"300", -ERANGE, 0x40, "4\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.written);
        EXPECT_EQ(attr->store(&dev, attr, c.written, strlen(c.written)), c.result);
        EXPECT_EQ(up.fcr & UART_FCR_R_TRIG_MASK, c.fcr_level);
        EXPECT_EQ(uart->fcr, up.fcr);
        ssize_t n = attr->show(&dev, attr, buf);
        ASSERT_GT(n, 0);
        EXPECT_EQ(std::string(buf, size_t(n)), c.shown);
    }

    // A FIFO of one byte has no trigger levels to choose from, so both reading and writing are
    // refused.
    up.port.fifo_size = 1;
    EXPECT_EQ(attr->show(&dev, attr, buf), -EINVAL);
    EXPECT_EQ(attr->store(&dev, attr, "8", 1), -EINVAL);
    state.attached = nullptr;
}

}  // namespace

namespace {

TEST(PciSetup, AnIoBarGivesPortIoAtItsStartAndABarAboveFiveIsRefused)
{
    orvek::pci_dev pdev{};
    pdev.resource[2].start = 0x1000;
    pdev.resource[2].end = 0x103f;
    pdev.resource[2].flags = orvek::IORESOURCE_IO;
    orvek::serial8250_port up{};
    up.port.reg_shift = 2;
    // The port starts at 0x1000 + 8 = 0x1008. The register shift is both preset and passed as 2
    // but must end as 0, because port I/O registers lie next to each other.
    EXPECT_EQ(orvek::serial8250_pci_setup_port(&pdev, &up, 2, 8, 2), 0);
    EXPECT_EQ(up.port.io_type, orvek::IO_PORT);
    EXPECT_EQ(up.port.io_base, 0x1008u);
    EXPECT_EQ(up.port.phys_base, 0u);
    EXPECT_EQ(up.port.mem_base, nullptr);
    EXPECT_EQ(up.port.reg_shift, 0);
    EXPECT_EQ(orvek::serial8250_pci_setup_port(&pdev, &up, 6, 0, 0), -EINVAL);
}


// An EFR port on the sleep path: its EFR shares offset 2 with IIR and reads
// back only in configuration mode B (LCR 0xBF), so it is saved there, not
// read as IIR and written back into EFR.
struct efr_regs {
    // IIR starts at 0xC1 and EFR at 0, so that confusing the two shows: an IIR value written back
    // as EFR would leave 0xC1 there.
    u8 lcr = 0x03, ier = 0, efr = 0, iir = 0xC1;
};
efr_regs efr_model;
unsigned int efr_read(uart_port*, int offset)
{
    if (offset == UART_LCR)
        return efr_model.lcr;
    // The current LCR decides what offset 2 means, so a read in the wrong mode silently yields the
    // other register.
    if (offset == 2)
        return efr_model.lcr == 0xBF ? efr_model.efr : efr_model.iir;
    return offset == UART_IER ? efr_model.ier : 0;
}
// Writes to offset 2 outside mode B are dropped, as are IER writes inside it. A sleep bit written
// before LCR is put back would therefore be missing from the model.
void efr_write(uart_port*, int offset, int value)
{
    if (offset == UART_LCR)
        efr_model.lcr = u8(value);
    else if (offset == 2 && efr_model.lcr == 0xBF)
        efr_model.efr = u8(value);
    else if (offset == UART_IER && efr_model.lcr != 0xBF)
        efr_model.ier = u8(value);
}

TEST(EfrSleep, SleepingAndWakingLeaveTheEnhancedFeaturesAsTheyWere)
{
    efr_model = {};
    serial8250_port up{};
    up.capabilities = UART_CAP_EFR | UART_CAP_SLEEP;
    // The hooks stand in for hardware, so this port needs neither a mapping nor a probe; the two
    // capabilities are enough to choose the sleep path.
    up.port.reg_read = efr_read;
    up.port.reg_write = efr_write;
    // The new power state comes first and the old one second. Any non-zero state means sleep,
    // which sets bit 0x10 in IER.
    serial8250_do_pm(&up.port, 3, 0);
    EXPECT_EQ(efr_model.ier, 0x10) << "asleep";
    serial8250_do_pm(&up.port, 0, 3);
    EXPECT_EQ(efr_model.ier, 0);
    EXPECT_EQ(efr_model.efr, 0) << "no automatic flow control switched on";
    // Both passes switch LCR to 0xBF to reach EFR, and the original 0x03 has to be back
    // afterwards, or later accesses would hit the wrong registers.
    EXPECT_EQ(efr_model.lcr, 0x03);
}

}  // namespace
