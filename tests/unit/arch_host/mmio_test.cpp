// The device bus, the 16550 UART model and the MPIC model.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/io.h>
#include <orvek/arch/io.h>
#include <orvek/arch/time.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/irqflags.h>

namespace {

// One write as the model saw it. The offset counts from the start of the registered range, not
// from the mapped pointer, and the defaulted comparison lets whole logs be compared.
struct access {
    orvek::u32 offset;
    unsigned size;
    orvek::u32 value;
    bool operator==(const access&) const = default;
};

// A device without behaviour: writes are logged in order, and a read returns next_read plus the
// offset, so the value read shows which register was reached.
struct recorder {
    std::vector<access> writes;
    orvek::u32 next_read = 0;
};

const orvek::host_mmio_ops recorder_ops = {
    .read = [](void* dev, orvek::u32 offset, unsigned) { return static_cast<recorder*>(dev)->next_read + offset; },
    .write = [](void* dev, orvek::u32 offset, unsigned size, orvek::u32 value) {
        static_cast<recorder*>(dev)->writes.push_back({offset, size, value});
    },
};

template <typename T>
T* reg(void __iomem* base, unsigned offset)
{
    // The offset is added in bytes before the cast; adding it to a T pointer would scale it,
    // turning 8 into 32 for a u32.
    return reinterpret_cast<T*>(static_cast<char*>(base) + offset);
}

TEST(MmioBus, AccessesReachTheirModel)
{
    recorder rec;
    ASSERT_EQ(orvek::host_mmio_register(0xf0000000, 0x100, &recorder_ops, &rec), 0);
    // The mapping starts 0x10 into the model's range, so base + 8 arrives at the model as offset
    // 0x18.
    void __iomem* base = orvek::ioremap(0xf0000010, 0x20);
    ASSERT_NE(base, nullptr);
    orvek::out_be32(reg<orvek::u32>(base, 8), 0x12345678);
    orvek::out_8(reg<orvek::u8>(base, 1), 0xab);
    orvek::out_le16(reg<orvek::u16>(base, 2), 0x1234);
    // The little-endian store swaps its bytes on the way, so 0x1234 reaches the model as 0x3412.
    std::vector<access> want = {{0x18, 4, 0x12345678}, {0x11, 1, 0xab}, {0x12, 2, 0x3412}};
    EXPECT_EQ(rec.writes, want);
    rec.next_read = 0x11223300;
    // Offset 4 of the mapping is 0x14 in the model, and 0x11223300 + 0x14 is 0x11223314. The
    // little-endian read of the same register returns those bytes reversed.
    EXPECT_EQ(orvek::in_be32(reg<orvek::u32>(base, 4)), 0x11223314u);
    EXPECT_EQ(orvek::in_le32(reg<orvek::u32>(base, 4)), 0x14332211u);
    orvek::iounmap(base);
    orvek::host_mmio_unregister(0xf0000000);
}

TEST(MmioBus, OverlappingModelsAreRefused)
{
    recorder rec;
    ASSERT_EQ(orvek::host_mmio_register(0xf0100000, 0x100, &recorder_ops, &rec), 0);
    EXPECT_EQ(orvek::host_mmio_register(0xf01000f0, 0x100, &recorder_ops, &rec), -EBUSY);
    // This range ends at 0xf0100000 inclusive, so it shares a single byte with the first model.
    // The next one starts right after the first model's last byte and is accepted.
    EXPECT_EQ(orvek::host_mmio_register(0xf00fff00, 0x101, &recorder_ops, &rec), -EBUSY);
    EXPECT_EQ(orvek::host_mmio_register(0xf0100100, 0x100, &recorder_ops, &rec), 0);
    orvek::host_mmio_unregister(0xf0100000);
    orvek::host_mmio_unregister(0xf0100100);
    EXPECT_EQ(orvek::ioremap(0xf0100000, 0), nullptr);
}

TEST(MmioBusDeathTest, UnmappedAccessesFailLoudly)
{
    static orvek::u32 plain_memory;
    EXPECT_DEATH(orvek::in_be32(&plain_memory), "4-byte read .* of unmapped device address");
    // Mapping an address without a model succeeds; the access is what fails. The statement runs in
    // a child process, so its mapping does not exist in the parent.
    EXPECT_DEATH(
        {
            void __iomem* base = orvek::ioremap(0xf0200000, 0x100);
            orvek::out_8(reg<orvek::u8>(base, 3), 1);
        },
        "1-byte write \\(value 0x1\\) at physical 0xf0200003 reaches no device model");
    // A plain dereference that bypasses the accessors must die as well. The volatile type makes
    // the compiler perform the load although its value is unused.
    EXPECT_DEATH(
        {
            void __iomem* base = orvek::ioremap(0xf0200000, 0x100);
            (void)*static_cast<volatile int*>(base);
        },
        "");
}

// The UART is set up without an interrupt controller, so these tests read its state through
// registers. Each test registers the model at the same address, which is why TearDown has to
// remove it: a leftover model would make the next registration overlap.
class Uart : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(orvek::host_uart16550_init(&uart_, 0xf1000000, nullptr, 0), 0);
        regs_ = static_cast<orvek::u8*>(orvek::ioremap(0xf1000000, 8));
    }
    void TearDown() override
    {
        orvek::iounmap(regs_);
        orvek::host_mmio_unregister(0xf1000000);
    }
    void put(const char* s)
    {
        for (; *s; ++s) {
            while (!(orvek::in_8(regs_ + 5) & 0x20))  // transmitter empty
                ;
            orvek::out_8(regs_, orvek::u8(*s));
        }
    }
    orvek::host_uart16550 uart_;
    orvek::u8* regs_;
};

TEST_F(Uart, CapturesTransmittedBytes)
{
    // While bit 0x80 of the line control register is set, offsets 0 and 1 are the divisor. The
    // 0x36 written next is therefore not transmitted, and the captured output starts with the
    // greeting.
    orvek::out_8(regs_ + 3, 0x83);  // divisor latch access
    orvek::out_8(regs_ + 0, 0x36);
    orvek::out_8(regs_ + 1, 0x00);
    orvek::out_8(regs_ + 3, 0x03);  // 8N1
    EXPECT_EQ(orvek::in_8(regs_ + 3), 0x03);
    put("hello, board\n");
    EXPECT_STREQ(orvek::host_uart16550_output(&uart_), "hello, board\n");
    orvek::host_uart16550_clear_output(&uart_);
    put("x");
    EXPECT_STREQ(orvek::host_uart16550_output(&uart_), "x");
}

TEST_F(Uart, ReceivedBytesAreReadInOrder)
{
    EXPECT_EQ(orvek::in_8(regs_ + 5) & 0x01, 0);
    EXPECT_EQ(orvek::host_uart16550_receive(&uart_, "ok", 2), 2u);
    EXPECT_EQ(orvek::in_8(regs_ + 5) & 0x01, 1);
    EXPECT_EQ(orvek::in_8(regs_), 'o');
    EXPECT_EQ(orvek::in_8(regs_), 'k');
    EXPECT_EQ(orvek::in_8(regs_ + 5) & 0x01, 0);
    std::string many(40, 'm');
    // Both earlier bytes have been read, so the FIFO is empty here. The result is the number of
    // bytes accepted, which is capped at the FIFO's size although 40 were offered.
    EXPECT_EQ(orvek::host_uart16550_receive(&uart_, many.data(), 40), orvek::HOST_UART_RX_FIFO);
}

TEST_F(Uart, LoopbackAnswersThePortProbe)
{
    orvek::out_8(regs_ + 4, 0x10 | 0x0a);  // loopback, RTS, OUT2
    // Loopback feeds the modem outputs back as inputs: RTS appears as CTS (0x10) and OUT2 as
    // carrier detect (0x80), giving 0x90. The byte sent below comes back as received data and
    // stays out of the captured output.
    EXPECT_EQ(orvek::in_8(regs_ + 6) & 0xf0, 0x90);
    orvek::out_8(regs_, 'L');
    EXPECT_EQ(orvek::in_8(regs_ + 5) & 0x01, 1);
    EXPECT_EQ(orvek::in_8(regs_), 'L');
    EXPECT_STREQ(orvek::host_uart16550_output(&uart_), "");
    orvek::out_8(regs_ + 4, 0);
    // Outside loopback the model reports CTS, DSR and carrier detect: 0x10 | 0x20 | 0x80 is 0xb0.
    EXPECT_EQ(orvek::in_8(regs_ + 6) & 0xf0, 0xb0);
}

TEST_F(Uart, LineErrorsShowWhileTheirByteIsAtTheHead)
{
    orvek::out_8(regs_ + 2, 0x01);  // FIFO on
    orvek::out_8(regs_ + 1, 0x05);  // received data and line status interrupts
    ASSERT_EQ(orvek::host_uart16550_receive(&uart_, "a", 1), 1u);
    // The byte with the parity error queues behind 'a'. Its parity bit 0x04 shows once 'a' has
    // been read, while 0x80 already tells that an error is somewhere in the FIFO.
    ASSERT_TRUE(orvek::host_uart16550_receive_error(&uart_, 'p', 0x04));
    orvek::host_uart16550_inject_overrun(&uart_);
    EXPECT_EQ(orvek::in_8(regs_ + 2), 0xc6);  // FIFO bits, line status
    EXPECT_EQ(orvek::in_8(regs_ + 5), 0x80 | 0x60 | 0x02 | 0x01);  // FIFO error, empty, overrun, data
    EXPECT_EQ(orvek::in_8(regs_ + 5), 0x80 | 0x60 | 0x01) << "reading the status clears the overrun";
    EXPECT_EQ(orvek::in_8(regs_ + 2), 0xc4);  // received data only
    EXPECT_EQ(orvek::in_8(regs_), 'a');
    EXPECT_EQ(orvek::in_8(regs_ + 5), 0x80 | 0x60 | 0x04 | 0x01);
    EXPECT_EQ(orvek::in_8(regs_), 'p');
    EXPECT_EQ(orvek::in_8(regs_ + 5), 0x60);
    // The low bit set means that no interrupt is pending; the two top bits still report the FIFO
    // as on.
    EXPECT_EQ(orvek::in_8(regs_ + 2), 0xc1);
}

TEST_F(Uart, TimedTransmitterDrainsOneBytePerByteTime)
{
    orvek::out_8(regs_ + 2, 0x01);
    orvek::host_uart16550_set_tx_timing(&uart_, 100000);  // 100 us a byte
    // No time passes between these writes. One byte goes to the shift register and 16 fill the
    // FIFO, so 17 are held and the last 3 of the 20 are dropped.
    for (int i = 0; i < 20; ++i)
        orvek::out_8(regs_, orvek::u8('a' + i));
    EXPECT_EQ(orvek::host_uart16550_tx_pending(&uart_), 17u) << "a 16-byte FIFO behind the shift register";
    EXPECT_EQ(uart_.tx_dropped, 3u);
    EXPECT_EQ(orvek::in_8(regs_ + 5) & 0x60, 0);
    // 1 ms at 100 us a byte sends 10 bytes, 'a' to 'j', and leaves 7.
    orvek::host_time_advance_ns(1000000);
    EXPECT_STREQ(orvek::host_uart16550_output(&uart_), "abcdefghij");
    // A stalled transmitter keeps its 7 bytes however far time moves. Once released, they need 700
    // us, so the next 1 ms step empties it.
    orvek::host_uart16550_stall_tx(&uart_, true);
    orvek::host_time_advance_ns(1000000);
    EXPECT_EQ(orvek::host_uart16550_tx_pending(&uart_), 7u);
    orvek::host_uart16550_stall_tx(&uart_, false);
    orvek::host_time_advance_ns(1000000);
    EXPECT_STREQ(orvek::host_uart16550_output(&uart_), "abcdefghijklmnopq");
    EXPECT_EQ(orvek::in_8(regs_ + 5) & 0x60, 0x60);
    orvek::host_uart16550_set_tx_timing(&uart_, 0);
}

// The MPIC programmed as its driver programs it, with the board's get_irq
// and the interrupt core's dispatch standing in as hooks.
class Mpic : public ::testing::Test {
protected:
    static constexpr orvek::phys_addr_t BASE = 0xf2000000;
    static constexpr unsigned SPURIOUS = 0x7ff;
    static constexpr orvek::u32 LEVEL = 0x00400000;

    void SetUp() override
    {
        // The interrupt hooks are plain functions without a context argument, so they find the
        // running fixture through this pointer. It must be set before the hooks are installed.
        self = this;
        ASSERT_EQ(orvek::host_mpic_init(&mpic_, BASE), 0);
        global_ = static_cast<orvek::u32*>(orvek::ioremap(BASE + 0x1000, 0x1000));
        sources_ = static_cast<orvek::u32*>(orvek::ioremap(BASE + 0x10000, 256 * 0x20));
        cpu_ = static_cast<orvek::u32*>(orvek::ioremap(BASE + 0x20000, 0x1000));
        // The reset bit clears itself. The register offsets are divided by 4 throughout because
        // the pointers count 32-bit words.
        orvek::out_be32(global_ + 0x20 / 4, 0x80000000);  // reset
        EXPECT_EQ(orvek::in_be32(global_ + 0x20 / 4) & 0x80000000, 0u);
        EXPECT_EQ((orvek::in_be32(global_) >> 16) & 0x7ff, 255u);  // last source
        // Task priority 15 holds back delivery while the sources are being programmed; it drops to
        // 0 once the table and the spurious vector are in place.
        orvek::out_be32(cpu_ + 0x80 / 4, 0xf);
        for (unsigned s = 0; s < 256; ++s) {
            // Each source starts masked at priority 8 with its own number as vector, so the number
            // a handler receives is the source number.
            orvek::out_be32(vp(s), 0x80000000 | (8 << 16) | s);
            orvek::out_be32(vp(s) + 4, 1);  // destination: CPU 0
        }
        orvek::out_be32(global_ + 0xe0 / 4, SPURIOUS);
        orvek::out_be32(cpu_ + 0x80 / 4, 0);
        orvek::host_irq = {.get_irq = get_irq, .handle_irq = handle_irq};
        flags_ = orvek::local_irq_save();
    }
    void TearDown() override
    {
        // The interrupt state is restored while the hooks are still installed, so an interrupt
        // taken at that moment still finds its handler.
        orvek::local_irq_restore(flags_);
        orvek::host_irq = {};
        orvek::iounmap(global_);
        orvek::iounmap(sources_);
        orvek::iounmap(cpu_);
        orvek::host_mmio_unregister(BASE);
    }
    // Sources lie 0x20 bytes apart: source 42 is at byte 0x540, which is word 336. The destination
    // register is 4 words further on.
    orvek::u32* vp(unsigned s) { return sources_ + s * 0x20 / 4; }

    static unsigned get_irq()
    {
        // Reading this register acknowledges the interrupt. The spurious vector becomes 0, the
        // hook's answer for no interrupt, so a test must not use source 0.
        unsigned v = orvek::in_be32(self->cpu_ + 0xa0 / 4) & 0x7ff;
        return v == SPURIOUS ? 0 : v;
    }
    static void handle_irq(unsigned virq)
    {
        self->handled.push_back(virq);
        // The test's callback runs before the end of interrupt. A level source has to be dropped
        // there, or it is still pending when the controller may deliver it again.
        if (self->on_irq)
            self->on_irq(virq);
        orvek::out_be32(self->cpu_ + 0xb0 / 4, 0);  // end of interrupt
    }

public:
    // These members are public because the tests' lambdas reach them through a Mpic pointer, which
    // protected access from a derived class does not allow.
    static Mpic* self;
    orvek::host_mpic mpic_;
    orvek::u32 *global_, *sources_, *cpu_;
    std::vector<unsigned> handled;
    void (*on_irq)(unsigned) = nullptr;
    unsigned long flags_;
};
Mpic* Mpic::self;

TEST_F(Mpic, RaisedSourceReachesItsHandler)
{
    orvek::out_be32(vp(42), LEVEL | (5 << 16) | 42);  // unmasked, level, priority 5
    on_irq = [](unsigned s) { orvek::host_mpic_set_line(&self->mpic_, s, false); };
    orvek::host_mpic_set_line(&mpic_, 42, true);
    EXPECT_TRUE(handled.empty());  // interrupts are off
    // The source has been pending since its line went up; enabling interrupts runs the handler
    // before this call returns.
    orvek::local_irq_enable();
    EXPECT_EQ(handled, std::vector<unsigned>{42});
    EXPECT_FALSE(mpic_.output);
}

TEST_F(Mpic, MaskedOrLowPrioritySourcesWait)
{
    orvek::local_irq_enable();
    orvek::host_mpic_set_line(&mpic_, 10, true);  // masked since reset
    orvek::out_be32(cpu_ + 0x80 / 4, 8);          // current task priority 8
    // A source must have a higher priority than the current task, so 8 against 8 waits. Lowering
    // the task priority to 0 releases source 11, while source 10 stays masked.
    orvek::out_be32(vp(11), LEVEL | (8 << 16) | 11);
    orvek::host_mpic_set_line(&mpic_, 11, true);
    EXPECT_TRUE(handled.empty());
    EXPECT_NE(orvek::in_be32(vp(11)) & 0x40000000, 0u);  // pending shows as activity
    on_irq = [](unsigned s) { orvek::host_mpic_set_line(&self->mpic_, s, false); };
    orvek::out_be32(cpu_ + 0x80 / 4, 0);
    EXPECT_EQ(handled, std::vector<unsigned>{11});
}

TEST_F(Mpic, EdgeSourceIsDeliveredOncePerActivation)
{
    orvek::out_be32(vp(7), (3 << 16) | 7);  // edge
    orvek::local_irq_enable();
    orvek::host_mpic_set_line(&mpic_, 7, true);
    // The line is already high, so there is no new edge and no second delivery. It has to go low
    // before it can trigger again.
    orvek::host_mpic_set_line(&mpic_, 7, true);
    EXPECT_EQ(handled, std::vector<unsigned>{7});
    orvek::host_mpic_set_line(&mpic_, 7, false);
    orvek::host_mpic_set_line(&mpic_, 7, true);
    EXPECT_EQ(handled, (std::vector<unsigned>{7, 7}));
}

TEST_F(Mpic, NothingPendingAcknowledgesAsSpurious)
{
    EXPECT_EQ(orvek::in_be32(cpu_ + 0xa0 / 4) & 0x7ff, SPURIOUS);
    EXPECT_FALSE(mpic_.output);
    // A source that is pending but masked is not acknowledged either.
    orvek::host_mpic_set_line(&mpic_, 12, true);
    EXPECT_EQ(orvek::in_be32(cpu_ + 0xa0 / 4) & 0x7ff, SPURIOUS);
    orvek::host_mpic_set_line(&mpic_, 12, false);
}

TEST_F(Mpic, DeviceEventRaisesTheLineAtItsTime)
{
    // Static, as are the event and the register pointer in the UART test below, because lambdas
    // without captures can be used as plain function pointers.
    static orvek::u64 raised_at;
    orvek::out_be32(vp(30), LEVEL | (4 << 16) | 30);
    on_irq = [](unsigned s) {
        raised_at = orvek::get_tb();
        orvek::host_mpic_set_line(&self->mpic_, s, false);
    };
    static orvek::host_event ev{};
    ev.fn = [](orvek::host_event*) { orvek::host_mpic_set_line(&self->mpic_, 30, true); };
    orvek::u64 start = orvek::get_tb();
    orvek::host_event_schedule(&ev, start + 50);
    orvek::local_irq_enable();
    // The advance goes 50 ticks beyond the event. The recorded time shows that the handler ran at
    // the event's own tick rather than at the end of the advance.
    orvek::host_time_advance(100);
    EXPECT_EQ(handled, std::vector<unsigned>{30});
    EXPECT_EQ(raised_at, start + 50);
}

using MpicDeathTest = Mpic;

// No callback is set, so nothing lowers the line and the end of interrupt leaves the source
// pending.
TEST_F(MpicDeathTest, LevelSourceThatIsNeverClearedFailsAsAStorm)
{
    orvek::out_be32(vp(42), LEVEL | (5 << 16) | 42);
    EXPECT_DEATH(
        {
            orvek::host_mpic_set_line(&mpic_, 42, true);
            orvek::local_irq_enable();
        },
        "interrupt storm: the external interrupt is still pending");
}

TEST_F(Mpic, UartInterruptThroughTheController)
{
    orvek::host_uart16550 uart;
    ASSERT_EQ(orvek::host_uart16550_init(&uart, 0xf3000000, &mpic_, 42), 0);
    auto* u = static_cast<orvek::u8*>(orvek::ioremap(0xf3000000, 8));
    static orvek::u8* uart_regs;
    static unsigned iir;
    uart_regs = u;
    orvek::out_be32(vp(42), LEVEL | (5 << 16) | 42);
    on_irq = [](unsigned) {
        iir = orvek::in_8(uart_regs + 2);
        orvek::in_8(uart_regs);  // reading the byte clears the request
    };
    orvek::local_irq_enable();
    orvek::host_uart16550_receive(&uart, "r", 1);
    // The byte is already waiting, so turning the interrupt on raises the line at once. The second
    // byte below arrives with it on and needs no such write.
    orvek::out_8(u + 1, 0x01);  // received-data interrupt on
    ASSERT_EQ(handled.size(), 1u);
    // The mask drops the FIFO bits; 0x04 identifies received data.
    EXPECT_EQ(iir & 0x0f, 0x04u);
    on_irq = [](unsigned) { orvek::in_8(uart_regs); };
    handled.clear();
    orvek::host_uart16550_receive(&uart, "s", 1);
    EXPECT_EQ(handled.size(), 1u);
    EXPECT_FALSE(mpic_.output);
    orvek::local_irq_disable();
    orvek::iounmap(u);
    orvek::host_mmio_unregister(0xf3000000);
}

}  // namespace
