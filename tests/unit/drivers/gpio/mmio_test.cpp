// The generic memory-mapped provider against a bit-level oracle: every
// flag combination, register widths of 1, 2 and 4 bytes and every set of
// registers (data alone, with a set register, with set and clear; no,
// output, input or both direction registers). Random operations run on the
// chip the provider fills and on the oracle, which follows the provider's
// rules; register contents, shadows and results must agree after each.
#include <cstring>
#include <random>

#include "gpio_support.h"

#include <orvek/host/platform.h>
#include <orvek/io.h>

using namespace orvek;
using namespace gpio_test;

namespace {

constexpr phys_addr_t REGS_BASE = 0xe00f8000;
// The order fixes the layout: register r lies at offset 8 * r, so R_DIROUT, index 3, is at offset
// 24.
enum reg_index { R_DAT, R_SET, R_CLR, R_DIROUT, R_DIRIN, R_COUNT };

// Five plain registers of one width, 8 bytes apart; values as the bus
// carries them.
struct reg_file {
    // Indexed by reg_index and kept in bus byte order; logical() turns an entry into the value the
    // provider works with.
    u32 raw[R_COUNT];
    // The access size in bytes that the callbacks insist on. It has to be set before the provider
    // touches the registers.
    unsigned width = 4;
};
// One instance behind the mapped window, shared by the access callbacks and the tests, which
// preset and inspect it directly.
reg_file regs;

u32 regs_read(void* dev, u32 offset, unsigned size)
{
    auto* r = static_cast<reg_file*>(dev);
    // Checks the size of each access, so a provider that used the wrong width for a register would
    // be caught even if the value came out right.
    EXPECT_EQ(size, r->width) << "offset " << offset;
    return r->raw[offset / 8];
}

void regs_write(void* dev, u32 offset, unsigned size, u32 value)
{
    auto* r = static_cast<reg_file*>(dev);
    EXPECT_EQ(size, r->width) << "offset " << offset;
    // A plain store without set or clear semantics: after a write to R_SET the entry holds just
    // the mask last written.
    r->raw[offset / 8] = value;
}

constexpr host_mmio_ops regs_ops = {regs_read, regs_write};

struct config {
    // Register width in bytes; the four booleans say which registers exist beside the data
    // register.
    unsigned sz;
    bool set, clr, dirout, dirin;
    unsigned long flags;
};

// The provider's rules, bit by bit, over logical register values.
struct oracle {
    config c;
    u32 reg[R_COUNT];
    unsigned width, ngpio;
    // Kept in full unsigned longs like the chip's own shadows, and compared whole, including bits
    // above the register width.
    unsigned long data_shadow = 0, dir_shadow = 0;
    bool dir_unreadable = false;

    // The 32-bit case stands apart because shifting a 32-bit value by 32 is undefined.
    u32 wmask() const { return width == 32 ? 0xffffffffu : (1u << width) - 1; }
    bool reversed() const { return c.flags & MMIO_GPIO_BITS_REVERSED; }
    unsigned long m(unsigned line) const { return reversed() ? 1ul << (width - 1 - line) : 1ul << line; }
    bool set_clear() const { return c.set && c.clr; }
    bool set_only() const { return c.set && !c.clr; }
    // The flag counts here only when there is no set register; with one, values are still written.
    bool no_output() const { return !c.set && (c.flags & MMIO_GPIO_NO_OUTPUT); }
    bool get_from_set() const
    {
        // Reading back from the set register needs that register, the request to do so and the
        // absence of the unreadable flag.
        return !(c.flags & MMIO_GPIO_SET_UNREADABLE) && (c.flags & MMIO_GPIO_READ_OUTPUT_FROM_SET) && c.set;
    }
    bool has_dir() const { return c.dirout || c.dirin; }
    // Cuts the value to the register width. The complemented direction shadow has ones above it,
    // which a real register of that width cannot hold.
    void wr(reg_index r, unsigned long v) { reg[r] = u32(v) & wmask(); }

    void init(const u32* initial, unsigned lines)
    {
        width = c.sz * 8;
        ngpio = lines;
        std::memcpy(reg, initial, sizeof reg);
        // The shadow starts from the data register, or from the set register if that is the sole
        // output register and may be read.
        data_shadow = reg[R_DAT];
        if (set_only() && !(c.flags & MMIO_GPIO_SET_UNREADABLE))
            data_shadow = reg[R_SET];
        // With unreadable direction registers nothing is read or synchronised: the shadow stays 0,
        // which means all lines are inputs.
        if (c.flags & MMIO_GPIO_DIR_UNREADABLE) {
            dir_unreadable = true;
            return;
        }
        // A one in the shadow means output. The output register is taken as it is, the input
        // register is complemented, and the output register wins if both exist.
        if (c.dirout)
            dir_shadow = reg[R_DIROUT];
        else if (c.dirin)
            dir_shadow = ~(unsigned long)reg[R_DIRIN];
        // The two registers started with unrelated contents; the input register is rewritten as
        // the complement of the output register.
        if (c.dirout && c.dirin)
            wr(R_DIRIN, ~dir_shadow);
    }
    void set(unsigned line, int v)
    {
        // With a set and a clear register a write names just the one line, so no shadow is needed
        // and data_shadow stays as it was.
        if (set_clear()) {
            wr(v ? R_SET : R_CLR, m(line));
        } else if (!no_output()) {
            data_shadow = v ? data_shadow | m(line) : data_shadow & ~m(line);
            wr(set_only() ? R_SET : R_DAT, data_shadow);
        }
    }
    void set_multiple(unsigned long mask, unsigned long bits)
    {
        // Sorts the masked lines by their new value into one set mask and one clear mask, already
        // in register bits. Mask 0x3 with bits 0x1 at width 8, not reversed, gives sm 0x1 and cm
        // 0x2.
        unsigned long sm = 0, cm = 0;
        for (unsigned i = 0; i < width; i++)
            if (mask >> i & 1)
                (bits >> i & 1 ? sm : cm) |= m(i);
        // An empty mask causes no write. As the registers are plain storage, writing 0 would wipe
        // the previous mask and show up as a difference.
        if (set_clear()) {
            if (sm)
                wr(R_SET, sm);
            if (cm)
                wr(R_CLR, cm);
        } else {
            data_shadow = (data_shadow | sm) & ~cm;
            wr(set_only() ? R_SET : R_DAT, data_shadow);
        }
    }
    int get(unsigned line) const
    {
        // An output is read from the register it was written to; an input still comes from the
        // data register.
        if (get_from_set() && (dir_shadow & m(line)))
            return !!(reg[R_SET] & m(line));
        return !!(reg[R_DAT] & m(line));
    }
    unsigned long get_multiple(unsigned long mask, unsigned long bits) const
    {
        // Bits outside the mask keep what the caller had in them.
        bits &= ~mask;
        // Register bits are used as line numbers without mapping, which holds only where the two
        // are the same.
        if (get_from_set())
            return bits | (reg[R_SET] & mask & dir_shadow) | (reg[R_DAT] & mask & ~dir_shadow);
        if (!reversed())
            return bits | (reg[R_DAT] & mask);
        for (unsigned line = 0; line < ngpio; line++)
            if ((mask >> line & 1) && (reg[R_DAT] & m(line)))
                bits |= 1ul << line;
        return bits;
    }
    void write_dir()
    {
        if (c.dirin)
            wr(R_DIRIN, ~dir_shadow);
        if (c.dirout)
            wr(R_DIROUT, dir_shadow);
    }
    int dir_in(unsigned line)
    {
        // Without a direction register there is nothing to switch, and the call still reports
        // success.
        if (has_dir()) {
            dir_shadow &= ~m(line);
            write_dir();
        }
        return 0;
    }
    int dir_out(unsigned line, int v)
    {
        if (!has_dir()) {
            // With no direction register to write, an output is possible only if the configuration
            // allows outputs; the refusal comes before the value is touched.
            if (c.flags & MMIO_GPIO_NO_OUTPUT)
                return -EINVAL;
            set(line, v);
            return 0;
        }
        // Normally the value goes first, so that the line already carries it when it becomes an
        // output. The flag reverses this for hardware that ignores values written to an input.
        bool dir_first = c.flags & MMIO_GPIO_NO_SET_ON_INPUT;
        if (!dir_first)
            set(line, v);
        dir_shadow |= m(line);
        write_dir();
        if (dir_first)
            set(line, v);
        return 0;
    }
    int get_direction(unsigned line) const
    {
        // The result is 1 for an input and 0 for an output, so the shadow and the output register
        // are negated while the input register is used directly.
        if (dir_unreadable)
            return !(dir_shadow & m(line));
        if (c.dirout)
            return !(reg[R_DIROUT] & m(line));
        return !!(reg[R_DIRIN] & m(line));
    }
};

// Converts a value from the bus to the register's meaning. Registers are little endian unless the
// flag says otherwise: with 4 bytes, 0x12345678 becomes 0x78563412. A single byte has no order to
// change.
u32 logical(const config& c, u32 raw)
{
    if (c.sz == 2 && !(c.flags & MMIO_GPIO_BIG_ENDIAN_REGS))
        return __builtin_bswap16(u16(raw));
    if (c.sz == 4 && !(c.flags & MMIO_GPIO_BIG_ENDIAN_REGS))
        return __builtin_bswap32(raw);
    return raw;
}

// Swapping bytes is its own inverse, so the same function serves both directions.
u32 bus(const config& c, u32 value) { return logical(c, value); }

struct Mmio : ::testing::Test {
    u8* base = nullptr;
    void SetUp() override
    {
        ASSERT_EQ(host_mmio_register(REGS_BASE, 0x100, &regs_ops, &regs), 0);
        base = static_cast<u8*>(ioremap(REGS_BASE, 0x100));
    }
    void TearDown() override
    {
        // The mapping is dropped before the device behind it disappears.
        iounmap(base);
        host_mmio_unregister(REGS_BASE);
    }
    int init(gpio_chip* gc, device* dev, const config& c)
    {
        // Set first, since bgpio_init() already reads registers and the callbacks compare the
        // access size.
        regs.width = c.sz;
        // A register the configuration lacks is passed as null, which is how the provider learns
        // which scheme to use.
        auto at = [&](reg_index r, bool present) { return present ? base + 8 * r : nullptr; };
        return bgpio_init(gc, dev, c.sz, base, at(R_SET, c.set), at(R_CLR, c.clr), at(R_DIROUT, c.dirout),
                          at(R_DIRIN, c.dirin), c.flags);
    }
};

TEST_F(Mmio, EveryConfigurationAgreesWithTheOracle)
{
    // The seed is fixed, so each run draws the same values and a failure can be repeated.
    std::mt19937 rng(3);
    consumer dev("mmio-block");
    unsigned configs = 0;
    for (unsigned sz : {1u, 2u, 4u})
        for (unsigned regset = 0; regset < 3; regset++)
            for (unsigned dirs = 0; dirs < 4; dirs++)
                for (unsigned long flags = 0; flags < 128; flags++) {
                    // regset 0 is data alone, 1 adds the set register and 2 the clear register as
                    // well. Bit 0 of dirs stands for the output direction register and bit 1 for
                    // the input one.
                    config c = {sz, regset >= 1, regset == 2, bool(dirs & 1), bool(dirs & 2), flags};
                    SCOPED_TRACE(testing::Message() << "sz " << sz << " regs " << regset << " dirs " << dirs
                                                    << " flags 0x" << std::hex << flags);
                    oracle o{c};
                    u32 initial[R_COUNT];
                    u32 wmask = sz == 4 ? 0xffffffffu : (1u << (8 * sz)) - 1;
                    for (u32& v : initial)
                        v = u32(rng()) & wmask;
                    // The registers are filled before the provider starts, because it takes its
                    // shadows from what it finds there.
                    for (unsigned r = 0; r < R_COUNT; r++)
                        regs.raw[r] = bus(c, initial[r]);
                    gpio_chip gc{};
                    ASSERT_EQ(init(&gc, dev, c), 0);
                    configs++;
                    ASSERT_EQ(gc.ngpio, 8 * sz);
                    EXPECT_EQ(gc.base, -1);
                    EXPECT_STREQ(gc.label, "mmio-block");
                    EXPECT_EQ(gc.parent, &dev.dev);
                    o.init(initial, gc.ngpio);
                    auto check = [&](const char* op) {
                        // Compares all five registers, including those the configuration lacks:
                        // they must still hold their initial values.
                        for (unsigned r = 0; r < R_COUNT; r++)
                            ASSERT_EQ(logical(c, regs.raw[r]) & wmask, o.reg[r]) << op << " register " << r;
                        ASSERT_EQ(gc.data_shadow, o.data_shadow) << op;
                        ASSERT_EQ(gc.dir_shadow, o.dir_shadow) << op;
                    };
                    check("init");
                    EXPECT_EQ(gc.request(&gc, gc.ngpio - 1), 0);
                    EXPECT_EQ(gc.request(&gc, gc.ngpio), -EINVAL);
                    // The provider leaves out callbacks that a configuration cannot serve; the
                    // steps below test for the missing ones before they call them.
                    EXPECT_EQ(gc.get_direction != nullptr, o.has_dir());
                    EXPECT_EQ(gc.set_multiple != nullptr, !o.no_output());
                    for (int step = 0; step < 24; step++) {
                        unsigned line = rng() % gc.ngpio;
                        int v = int(rng() % 2);
                        switch (rng() % 7) {
                        case 0:
                            gc.set(&gc, line, v);
                            o.set(line, v);
                            check("set");
                            break;
                        case 1: {
                            if (!gc.set_multiple)
                                break;
                            unsigned long mask = rng() & wmask, bits = rng() & wmask;
                            gc.set_multiple(&gc, &mask, &bits);
                            o.set_multiple(mask, bits);
                            check("set_multiple");
                            break;
                        }
                        case 2:
                            ASSERT_EQ(gc.get(&gc, line), o.get(line)) << "get " << line;
                            break;
                        case 3: {
                            if (!gc.get_multiple) {
                                EXPECT_TRUE(o.get_from_set() && o.reversed());
                                break;
                            }
                            // bits starts with random content outside the mask too, to show that
                            // it is left alone. The expected value is worked out first, since the
                            // call overwrites bits.
                            unsigned long mask = rng() & wmask, bits = rng(), want = o.get_multiple(mask, bits);
                            ASSERT_EQ(gc.get_multiple(&gc, &mask, &bits), 0);
                            ASSERT_EQ(bits, want) << "get_multiple";
                            break;
                        }
                        case 4:
                            ASSERT_EQ(gc.direction_input(&gc, line), o.dir_in(line));
                            check("direction_input");
                            break;
                        case 5:
                            ASSERT_EQ(gc.direction_output(&gc, line, v), o.dir_out(line, v));
                            check("direction_output");
                            break;
                        case 6:
                            if (gc.get_direction) {
                                ASSERT_EQ(gc.get_direction(&gc, line), o.get_direction(line)) << "get_direction";
                            }
                            break;
                        }
                    }
                }
    // 4608 configurations; the count guards against a loop that quietly skips some.
    EXPECT_EQ(configs, 3u * 3 * 4 * 128);
}

TEST_F(Mmio, RegisterSizesAndLineCounts)
{
    consumer dev("mmio-sizes");
    // A size must be non-zero and a power of two, and 8 is refused too although it is one.
    for (unsigned long sz : {0ul, 3ul, 8ul}) {
        gpio_chip gc{};
        EXPECT_EQ(bgpio_init(&gc, dev, sz, base, nullptr, nullptr, nullptr, nullptr, 0), -EINVAL) << sz;
    }
    gpio_chip nodat{};
    EXPECT_EQ(bgpio_init(&nodat, dev, 4, nullptr, nullptr, nullptr, nullptr, nullptr, 0), -EINVAL);

    // These calls bypass the fixture's init(), so the expected access size has to be set by hand.
    regs.width = 4;
    // The node asks for 8 lines on a register with 32 bits, so the line count and the register
    // width differ, which matters once the bits are reversed.
    consumer eight("mmio-8", node("/gpio-tests/ngpios-8"));
    gpio_chip gc{};
    ASSERT_EQ(bgpio_init(&gc, eight, 4, base, nullptr, nullptr, nullptr, nullptr, MMIO_GPIO_BITS_REVERSED), 0);
    EXPECT_EQ(gc.ngpio, 8) << "from \"ngpios\"";
    // Reversed bits on a 32-bit register: line 0 is bit 31, and lines below
    // the count are mirrored back from their register bits.
    regs.raw[R_DAT] = bus({4, false, false, false, false, MMIO_GPIO_BITS_REVERSED}, 0xc0000000);
    unsigned long mask = 0x3, bits = 0;
    ASSERT_EQ(gc.get_multiple(&gc, &mask, &bits), 0);
    EXPECT_EQ(bits, 0x3ul);

    consumer wide("mmio-600", node("/gpio-tests/ngpios-600"));
    gpio_chip too_many{};
    EXPECT_EQ(bgpio_init(&too_many, wide, 4, base, nullptr, nullptr, nullptr, nullptr, 0), -EINVAL)
        << "a register has no bit for line 32";
}

}  // namespace
