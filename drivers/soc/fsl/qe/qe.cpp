// The QUICC Engine core: the register space, commands, the reset at start-up,
// the serial-number (SNUM) threads, the baud-rate generators and the QE's
// configuration as the device tree gives it.
#include "qe_private.h"

#include <orvek/arch/fsl_soc.h>
#include <orvek/bitmap.h>
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/io.h>
#include <orvek/ioport.h>
#include <orvek/irqflags.h>
#include <orvek/of_address.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

qe_core_state qe_core = {nullptr, ~phys_addr_t(0), 0, false, -1, {}, {}, 0};

namespace {


constexpr u8 snum_init_76[] = {
    0x04, 0x05, 0x0C, 0x0D, 0x14, 0x15, 0x1C, 0x1D, 0x24, 0x25, 0x2C, 0x2D, 0x34, 0x35, 0x88, 0x89, 0x98, 0x99, 0xA8,
    0xA9, 0xB8, 0xB9, 0xC8, 0xC9, 0xD8, 0xD9, 0xE8, 0xE9, 0x44, 0x45, 0x4C, 0x4D, 0x54, 0x55, 0x5C, 0x5D, 0x64, 0x65,
    0x6C, 0x6D, 0x74, 0x75, 0x7C, 0x7D, 0x84, 0x85, 0x8C, 0x8D, 0x94, 0x95, 0x9C, 0x9D, 0xA4, 0xA5, 0xAC, 0xAD, 0xB4,
    0xB5, 0xBC, 0xBD, 0xC4, 0xC5, 0xCC, 0xCD, 0xD4, 0xD5, 0xDC, 0xDD, 0xE4, 0xE5, 0xEC, 0xED, 0xF4, 0xF5, 0xFC, 0xFD,
};

constexpr u8 snum_init_46[] = {
    0x04, 0x05, 0x0C, 0x0D, 0x14, 0x15, 0x1C, 0x1D, 0x24, 0x25, 0x2C, 0x2D, 0x34, 0x35, 0x88, 0x89,
    0x98, 0x99, 0xA8, 0xA9, 0xB8, 0xB9, 0xC8, 0xC9, 0xD8, 0xD9, 0xE8, 0xE9, 0x08, 0x09, 0x18, 0x19,
    0x28, 0x29, 0x38, 0x39, 0x48, 0x49, 0x58, 0x59, 0x68, 0x69, 0x78, 0x79, 0x80, 0x81,
};

u32 __iomem* reg32(u32 offset) { return reinterpret_cast<u32 __iomem*>(qe_core.immr + offset); }

phys_addr_t get_qe_base()
{
    if (qe_core.base != ~phys_addr_t(0))
        return qe_core.base;
    device_node* qe = qe_find_node();
    if (!qe)
        return qe_core.base;
    resource res;
    if (of_address_to_resource(qe, 0, &res) == 0)
        qe_core.base = phys_addr_t(res.start);
    of_node_put(qe);
    return qe_core.base;
}

void qe_snums_init()
{
    bitmap_zero(qe_core.snum_state, QE_NUM_OF_SNUM);
    qe_core.num_snums = 28;
    device_node* qe = qe_find_node();
    if (qe) {
        int len = 0;
        const void* table = of_get_property(qe, "fsl,qe-snums", &len);
        if (table && len > 0 && len <= int(QE_NUM_OF_SNUM)) {
            memcpy(qe_core.snums, table, size_t(len));
            qe_core.num_snums = unsigned(len);
            of_node_put(qe);
            return;
        }
        of_property_read_u32(qe, "fsl,qe-num-snums", &qe_core.num_snums);
        of_node_put(qe);
    }
    if (qe_core.num_snums == 76) {
        memcpy(qe_core.snums, snum_init_76, sizeof(snum_init_76));
    } else if (qe_core.num_snums == 28 || qe_core.num_snums == 46) {
        memcpy(qe_core.snums, snum_init_46, qe_core.num_snums);
    } else {
        pr_err("QE: unsupported value of fsl,qe-num-snums: %u\n", qe_core.num_snums);
        // No table holds that many: hand out none rather than unfilled
        // entries or bits past the map.
        qe_core.num_snums = 0;
    }
}

void qe_sdma_init()
{
    if (qe_core.sdma_offset < 0) {
        // Two temporary 512-byte buffers.
        qe_core.sdma_offset = cpm_muram_alloc(512 * 2, 4096);
        if (qe_core.sdma_offset < 0)
            panic("sdma init failed!");
    }
    out_be32(reg32(QE_SDMA_SDEBCR), u32(qe_core.sdma_offset) & QE_SDEBCR_BA_MASK);
    out_be32(reg32(QE_SDMA_SDMR), QE_SDMR_GLB_1_MSK | (0x1 << QE_SDMR_CEN_SHIFT));
}

bool name_is(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (x != y)
            return false;
        if (!x)
            return true;
    }
    return true;
}

// A decimal number from lo to hi filling the whole text; -1 otherwise.
int clock_number(const char* s, int lo, int hi)
{
    if (!*s)
        return -1;
    int v = 0;
    for (; *s; ++s) {
        if (*s < '0' || *s > '9' || v > hi)
            return -1;
        v = v * 10 + (*s - '0');
    }
    return v >= lo && v <= hi ? v : -1;
}

int qe_init()
{
    device_node* np = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    if (!np)
        return -ENODEV;
    qe_reset();
    of_node_put(np);
    return 0;
}
subsys_initcall(qe_init);

}  // namespace

device_node* qe_find_node()
{
    device_node* qe = of_find_compatible_node(nullptr, nullptr, "fsl,qe");
    if (qe)
        return qe;
    return of_find_node_by_type(nullptr, "qe");
}

u8 __iomem* qe_space() { return qe_core.immr; }

int qe_issue_cmd(u32 cmd, u32 device, u8 mcn_protocol, u32 cmd_input)
{
    irq_save_guard irqs;
    if (cmd == QE_RESET) {
        out_be32(reg32(QE_CP_CECR), cmd | QE_CR_FLG);
    } else {
        u8 dev_shift, proto_shift;
        if (cmd == QE_ASSIGN_PAGE) {
            dev_shift = 17;
            proto_shift = 0;
        } else if (cmd == QE_ASSIGN_RISC) {
            dev_shift = 17;
            proto_shift = 8;
        } else {
            dev_shift = 0;
            proto_shift = device == QE_CR_SUBBLOCK_USB ? 4 : 6;
        }
        out_be32(reg32(QE_CP_CECDR), cmd_input);
        out_be32(reg32(QE_CP_CECR), cmd | QE_CR_FLG | (device << dev_shift) | (u32(mcn_protocol) << proto_shift));
    }
    // Busy-polls without delay; the 100 us time-out is counted down by one
    // nanosecond per poll.
    s64 left_ns = 100 * 1000;
    u32 val;
    for (;;) {
        val = in_be32(reg32(QE_CP_CECR));
        if (!(val & QE_CR_FLG))
            break;
        if (left_ns < 0) {
            val = in_be32(reg32(QE_CP_CECR));
            break;
        }
        --left_ns;
    }
    return (val & QE_CR_FLG) ? 0 : 1;
}

void qe_reset()
{
    if (!qe_core.immr) {
        qe_core.immr = static_cast<u8 __iomem*>(ioremap(get_qe_base(), QE_SPACE_SIZE));
        if (!qe_core.immr)
            panic("QE:ioremap failed!");
    }
    qe_snums_init();
    qe_issue_cmd(QE_RESET, 0, 0, 0);
    cpm_muram_init();
    qe_sdma_init();
}

int qe_get_snum()
{
    irq_save_guard irqs;
    for (unsigned i = 0; i < qe_core.num_snums; ++i) {
        if (!test_bit(i, qe_core.snum_state)) {
            set_bit(i, qe_core.snum_state);
            return qe_core.snums[i];
        }
    }
    return -EBUSY;
}

void qe_put_snum(u8 snum)
{
    irq_save_guard irqs;
    for (unsigned i = 0; i < qe_core.num_snums; ++i) {
        if (qe_core.snums[i] == snum) {
            clear_bit(i, qe_core.snum_state);
            return;
        }
    }
}

unsigned int qe_get_num_of_snums() { return qe_core.num_snums; }

unsigned int qe_get_num_of_risc()
{
    device_node* qe = qe_find_node();
    if (!qe)
        return 0;
    u32 n = 0;
    if (of_property_read_u32(qe, "fsl,qe-num-riscs", &n))
        n = 0;
    of_node_put(qe);
    return n;
}

unsigned int qe_get_brg_clk()
{
    if (qe_core.brg_clk_found)
        return qe_core.brg_clk;
    device_node* qe = qe_find_node();
    if (!qe)
        return qe_core.brg_clk;
    u32 v;
    if (of_property_read_u32(qe, "brg-frequency", &v) == 0) {
        qe_core.brg_clk = v;
        qe_core.brg_clk_found = true;
    }
    of_node_put(qe);
    // A clock within 4 Hz of a whole kHz is taken as that kHz.
    unsigned int mod = qe_core.brg_clk % 1000;
    if (mod < 5)
        qe_core.brg_clk -= mod;
    else if (mod > 995)
        qe_core.brg_clk += 1000 - mod;
    return qe_core.brg_clk;
}

int qe_setbrg(int brg, unsigned int rate, unsigned int multiplier)
{
    if (brg < 1 || brg > int(QE_NUM_OF_BRGS))
        return -EINVAL;
    // A product above the clock (or of 0) leaves no divisor; below it, the
    // product fits 32 bits.
    u64 den = u64(rate) * multiplier;
    unsigned int clk = qe_get_brg_clk();
    if (!den || den > clk)
        return -EINVAL;
    u32 divisor = clk / u32(den);
    u32 div16 = 0;
    if (divisor > 4096) {
        div16 = QE_BRGC_DIV16;
        divisor /= 16;
    }
    // The divisor field holds 1 .. 4096: anything else would spill into
    // the neighbouring fields.
    if (divisor == 0 || divisor > 4096)
        return -EINVAL;
    // Errata on these cores: an odd divisor above 3 runs fast without the
    // prescaler.
    u32 pvr_ver = fsl_read_pvr() >> 16;
    if ((pvr_ver == 0x8083 || pvr_ver == 0x8084) && !div16 && (divisor & 1) && divisor > 3)
        ++divisor;
    u32 val = ((divisor - 1) << 1) | QE_BRGC_ENABLE | div16;
    irq_save_guard irqs;
    out_be32(reg32(QE_BRG_BASE + 4 * u32(brg - 1)), val);
    return 0;
}

int qe_clock_source(const char* source)
{
    if (name_is(source, "none", 5))
        return QE_CLK_NONE;
    if (strcmp(source, "tsync_pin") == 0)
        return QE_TSYNC_PIN;
    if (strcmp(source, "rsync_pin") == 0)
        return QE_RSYNC_PIN;
    if (name_is(source, "brg", 3)) {
        int i = clock_number(source + 3, 1, 16);
        return i < 0 ? QE_CLK_DUMMY : QE_BRG1 + i - 1;
    }
    if (name_is(source, "clk", 3)) {
        int i = clock_number(source + 3, 1, 24);
        return i < 0 ? QE_CLK_DUMMY : QE_CLK1 + i - 1;
    }
    return QE_CLK_DUMMY;
}

}  // namespace orvek
