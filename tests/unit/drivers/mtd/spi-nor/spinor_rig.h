// The SPI-NOR tests' rig: serial NOR chip models on the eSPI model's chip
// selects, the eSPI controller brought up from the board tree (which binds
// "spi-nor" to its flash nodes), SFDP images laid out byte by byte as the
// tables are specified, a byte array that follows the flash rules to
// compare with, and the kernel log.
#pragma once

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/irq.h>
#include <orvek/irqdomain.h>
#include <orvek/mtd/mtd.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/platform_device.h>
#include <orvek/spi/spi-mem.h>
#include <orvek/spi/spi.h>
#include <orvek/sysfs.h>

#include "core.h"

namespace spinor_test {

using namespace orvek;

// Runs the SPI NOR driver against in-memory chips. A test attaches up to four of them and calls
// up(), which puts them on the chip selects, creates the controller's platform device and keeps
// the console output of the probe; nor() then leads to the driver's record of a chip, and down()
// or the destructor removes the device. The controller model, the interrupt path and the log
// buffer are shared by the whole process, so one rig at a time may be up. The image helpers turn
// table descriptions into the bytes that a chip model returns.
constexpr u64 KiB = 1 << 10;
constexpr u64 MiB = 1 << 20;

constexpr phys_addr_t ESPI_BASE = HOST_CCSR_BASE + 0x7000;
constexpr unsigned ESPI_SOURCE = 59;
constexpr unsigned SPURIOUS = 0xff;

inline std::string log_text;
inline void capture(console*, const char* text, unsigned len) { log_text.append(text, len); }

// Collects console output while it lives. Construction empties the shared buffer, so a second
// capture discards the text of the first; after destruction the text stays readable.
struct console_capture {
    console con = {"snorcap", capture, CON_ENABLED, 0, nullptr};
    console_capture()
    {
        log_text.clear();
        register_console(&con);
    }
    ~console_capture() { unregister_console(&con); }
    static bool has(const std::string& s) { return log_text.find(s) != std::string::npos; }
};

// ---- SFDP images -------------------------------------------------------------

struct sfdp_table {
    u16 id;
    u8 major, minor;
    std::vector<u32> dwords;
    u32 pointer = 0;  // 0: placed after the previous table
};

// Lays out the header, the parameter headers and the tables (little-endian).
inline std::vector<u8> sfdp_image(const std::vector<sfdp_table>& tables, u8 nph_override = 0xff)
{
    // Gaps between tables read 0xff, as erased flash does.
    std::vector<u8> img(8 + 8 * tables.size(), 0xff);
    img[0] = 'S';
    img[1] = 'F';
    img[2] = 'D';
    img[3] = 'P';
    img[4] = 6;
    img[5] = 1;
    // The header holds the count less one, so two tables give 1. 0xff as the override means none.
    img[6] = nph_override != 0xff ? nph_override : u8(tables.size() - 1);
    img[7] = 0xff;
    u32 next = u32(img.size());
    for (size_t i = 0; i < tables.size(); i++) {
        const sfdp_table& t = tables[i];
        // A table given an address may lie far behind the others; the space before it stays 0xff.
        u32 ptr = t.pointer ? t.pointer : next;
        // Points into img and goes stale when the resize below moves the buffer, so the header
        // bytes have to be written before that.
        u8* h = &img[8 + 8 * i];
        h[0] = u8(t.id);
        h[1] = t.minor;
        h[2] = t.major;
        // The length is one byte, counted in DWORDs, so a table can have at most 255 of them.
        h[3] = u8(t.dwords.size());
        h[4] = u8(ptr);
        h[5] = u8(ptr >> 8);
        h[6] = u8(ptr >> 16);
        // The ID is split: its low byte opens the header and its high byte closes it.
        h[7] = u8(t.id >> 8);
        if (img.size() < ptr + 4 * t.dwords.size())
            img.resize(ptr + 4 * t.dwords.size(), 0xff);
        for (size_t j = 0; j < t.dwords.size(); j++)
            for (unsigned b = 0; b < 4; b++)
                img[ptr + 4 * j + b] = u8(t.dwords[j] >> (8 * b));
        // Moves forward only, so a table placed at an earlier address doesn't make the next one
        // overwrite what is there.
        if (ptr + 4 * t.dwords.size() > next)
            next = u32(ptr + 4 * t.dwords.size());
    }
    return img;
}

// A basic flash parameter table: size in bytes, erase types as
// (exponent, opcode) pairs, 1S-1S-2S fast read (0x3b, 8 dummy) when dual.
struct bfpt_desc {
    u64 size;
    std::vector<std::pair<u8, u8>> erases;
    bool dual = false;
    bool quad = false;
    u32 page_shift = 8;
    u32 addr_bytes = 0;     // DWORD1 bits 17-18
    u32 qer = 0;            // DWORD15 quad enable requirement
    u32 dword5 = 0;
    u32 dword16 = 0;
    // In DWORDs. Eight is the least for up to two erase types and nine for four, since these are
    // written without a length check.
    unsigned length = 16;
};

inline std::vector<u32> bfpt_dwords(const bfpt_desc& d)
{
    std::vector<u32> w(d.length, 0);
    // Starts with the fast read bits clear. The opcodes for the dual and quad modes are filled in
    // either way; these bits decide whether a mode is offered.
    w[0] = 0xfff00000u & ~((1u << 16) | (1u << 20) | (1u << 21) | (1u << 22));
    w[0] |= (d.addr_bytes & 3) << 17;
    if (d.dual)
        w[0] |= 1u << 16;
    if (d.quad)
        w[0] |= 1u << 22;
    u64 bits = d.size * 8;
    // Up to 2^31 bits the field is the count less one: 16 MiB gives 0x07ffffff. Above that it is
    // bit 31 and the exponent: 512 MiB gives 0x80000020. A size there that is no power of two is
    // rounded down.
    w[1] = bits > 0x80000000ull ? (1u << 31) | u32(63 - __builtin_clzll(bits)) : u32(bits - 1);
    w[2] = 0x6b08u << 16;  // 1S-1S-4S: opcode 0x6b, 8 wait states
    w[3] = 0x3b08u;        // 1S-1S-2S: opcode 0x3b, 8 wait states
    w[4] = d.dword5;
    for (size_t i = 0; i < d.erases.size() && i < 4; i++) {
        // Two types share a DWORD, exponent in the low byte and opcode above it: {12, 0x20} and
        // {16, 0xd8} make 0xd810200c. Types past the fourth are left out.
        u32 half = u32(d.erases[i].first) | u32(d.erases[i].second) << 8;
        w[7 + i / 2] |= half << ((i & 1) * 16);
    }
    // Fields beyond the chosen length are skipped, which also keeps the writes inside w.
    if (d.length > 10)
        w[10] = d.page_shift << 4;
    if (d.length > 14)
        w[14] = d.qer << 20;
    if (d.length > 15)
        w[15] = d.dword16;
    return w;
}

// ---- the byte oracle ---------------------------------------------------------

struct oracle {
    std::vector<u8> bytes;
    u32 page;
    // Programming can clear bits but not set them, hence the AND: 0xf0 over 0x3c leaves 0x30. The
    // caller keeps the range within bytes.
    void program(u64 to, const u8* data, size_t len)
    {
        for (size_t i = 0; i < len; i++)
            bytes[to + i] &= data[i];
    }
    void erase(u64 addr, u64 len) { memset(&bytes[addr], 0xff, len); }
};

// ---- the rig -------------------------------------------------------------------

struct rig {
    static inline host_espi espi;
    static inline irq_domain* domain;
    static inline u32 *sources, *cpu;
    static inline bool ready;

    // Value-initialised and on the heap, so the pointers handed to the controller and to tests
    // hold as long as the rig.
    std::unique_ptr<host_spinor[]> chips{new host_spinor[4]()};
    std::vector<u8> mem[4];
    std::vector<u8> sfdp[4];
    host_spinor_type types[4] = {};
    platform_device* pdev = nullptr;
    std::string probe_log;

    // Source registers are 0x20 bytes apart, and the division turns that into an index of 32-bit
    // words.
    static u32* vp(unsigned s) { return sources + s * 0x20 / 4; }
    static void mask(irq_data* d) { out_be32(vp(unsigned(d->hwirq)), in_be32(vp(unsigned(d->hwirq))) | 0x80000000); }
    static void unmask(irq_data* d)
    {
        out_be32(vp(unsigned(d->hwirq)), in_be32(vp(unsigned(d->hwirq))) & ~0x80000000u);
    }
    static void eoi(irq_data*) { out_be32(cpu + 0xb0 / 4, 0); }
    static int set_type(irq_data*, unsigned) { return 0; }
    static constexpr irq_chip chip = {
        .name = "snor-test-pic", .startup = nullptr, .mask = mask, .unmask = unmask, .eoi = eoi, .set_type = set_type};
    static int map(irq_domain*, unsigned virq, unsigned long)
    {
        irq_set_chip_and_handler(virq, &chip, handle_fasteoi_irq);
        return 0;
    }
    static constexpr irq_domain_ops ops = {.map = map, .xlate = irq_domain_xlate_twocell};
    // Reading the acknowledge register gives the vector in its low 11 bits. The spurious vector
    // becomes 0, no interrupt; any other is looked up as a hardware number in the domain.
    static unsigned get_irq()
    {
        unsigned v = in_be32(cpu + 0xa0 / 4) & 0x7ff;
        return v == SPURIOUS ? 0 : irq_find_mapping(domain, v);
    }

    // The interrupt path from the eSPI model to its driver, once.
    static void board_once()
    {
        // The mappings and the domain outlive a single rig, so they are made for the first one and
        // reused.
        if (ready)
            return;
        sources = static_cast<u32*>(ioremap(HOST_MPIC_BASE + 0x10000, 256 * 0x20));
        cpu = static_cast<u32*>(ioremap(HOST_MPIC_BASE + 0x20000, 0x1000));
        auto* global = static_cast<u32*>(ioremap(HOST_MPIC_BASE + 0x1000, 0x1000));
        out_be32(global + 0xe0 / 4, SPURIOUS);
        iounmap(global);
        // The source starts masked (top bit) and is opened through unmask(). Its vector is set to
        // its own number, which lets get_irq() look the vector up directly.
        out_be32(vp(ESPI_SOURCE), 0x80000000 | 0x00400000 | (8 << 16) | ESPI_SOURCE);
        out_be32(vp(ESPI_SOURCE) + 4, 1);
        out_be32(cpu + 0x80 / 4, 0);
        // Hung on the tree's interrupt controller node, so that the controller's interrupt
        // specifier resolves to this domain.
        domain = irq_domain_add_linear(of_find_node_by_path("/soc@e0000000/pic@40000"), 256, &ops, nullptr);
        host_irq = {.get_irq = get_irq, .handle_irq = nullptr};
        ready = true;
    }

    // A chip on cs: the type (copied), its SFDP image (or none), erased array.
    host_spinor* attach(unsigned cs, const host_spinor_type& type, std::vector<u8> sfdp_bytes = {})
    {
        // The copy lets callers pass a temporary, and the SFDP pointer is then aimed at the rig's
        // own bytes.
        types[cs] = type;
        sfdp[cs] = std::move(sfdp_bytes);
        types[cs].sfdp = sfdp[cs].empty() ? nullptr : sfdp[cs].data();
        types[cs].sfdp_len = u32(sfdp[cs].size());
        mem[cs].assign(type.size, 0xff);
        host_spinor_init(&chips[cs], &types[cs], mem[cs].data());
        return &chips[cs];
    }

    // Brings the controller up; its flash nodes probe.
    void up()
    {
        board_once();
        // Sets all four selects, with null for the unused ones, because the shared controller
        // would otherwise keep chips of an earlier rig.
        for (unsigned cs = 0; cs < 4; cs++)
            host_espi_attach(&espi, cs, types[cs].name ? &chips[cs].hw : nullptr);
        // The register model has to be in place before the device is created, as the probe already
        // uses it.
        ASSERT_EQ(host_espi_init(&espi, ESPI_BASE, host_board_mpic(), ESPI_SOURCE), 0);
        console_capture log;
        device_node* np = of_find_node_by_path("/soc@e0000000/spi@7000");
        ASSERT_NE(np, nullptr);
        pdev = of_platform_device_create(np, nullptr, nullptr);
        ASSERT_NE(pdev, nullptr);
        // Copied, since the next console_capture empties the shared buffer.
        probe_log = log_text;
    }

    // May run twice, by hand and from the destructor: the cleared pdev keeps the device from being
    // destroyed again.
    void down()
    {
        if (pdev)
            of_platform_device_destroy(&pdev->dev, nullptr);
        pdev = nullptr;
        host_mmio_unregister(ESPI_BASE);
    }

    ~rig() { down(); }

    spi_device* spi(unsigned cs)
    {
        auto* ctlr = static_cast<spi_controller*>(platform_get_drvdata(pdev));
        if (!ctlr)
            return nullptr;
        std::string name = std::string(dev_name(&ctlr->dev)) + "." + std::to_string(cs);
        device* dev = bus_find_device(&spi_bus_type, nullptr, name.c_str(), [](device* d, const void* n) {
            return int(!strcmp(dev_name(d), static_cast<const char*>(n)));
        });
        if (!dev)
            return nullptr;
        // Gives back the lookup's reference, so the pointer is good only while the device stays
        // registered, that is until down().
        put_device(dev);
        return to_spi_device(dev);
    }

    // The chip's driver record, or null when nothing bound.
    spi_nor* nor(unsigned cs)
    {
        spi_device* s = spi(cs);
        if (!s || !s->dev.driver)
            return nullptr;
        // The record is two steps away: the SPI device's driver data is the spi_mem, whose own
        // driver data is the spi_nor.
        auto* m = static_cast<spi_mem*>(spi_get_drvdata(s));
        return m ? static_cast<spi_nor*>(spi_mem_get_drvdata(m)) : nullptr;
    }

    std::string sys(unsigned cs, const std::string& file)
    {
        char buf[8192];
        std::string path = std::string("/sys/bus/spi/devices/") + dev_name(&spi(cs)->dev) + "/" + file;
        ssize_t n = sysfs_read_file(path.c_str(), buf, sizeof buf);
        // A failed read comes back as text such as "error -5", which a comparison in a test then
        // shows.
        return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
    }
};

// Chip types the tests use; their IDs are the parts' JEDEC IDs.
inline host_spinor_type chip_type(const char* name, std::initializer_list<u8> id, u64 size, u32 flags,
                                  u32 page = 256, u32 sector = 65536, u32 prot_unit = 65536)
{
    // Zeroed first, so an ID shorter than the array ends in zeros and optional fields stay off.
    host_spinor_type t = {};
    t.name = name;
    size_t i = 0;
    for (u8 b : id)
        t.id[i++] = b;
    t.size = size;
    t.page_size = page;
    t.sector_size = sector;
    t.prot_unit = prot_unit;
    t.flags = flags;
    t.program_ticks = 2500;     // 20 us
    t.erase_ticks = 12500;      // 100 us
    t.chip_erase_ticks = 125000;  // 1 ms
    return t;
}

inline int mtd_erase_range(mtd_device* mtd, u64 addr, u64 len)
{
    erase_info ei = {};
    ei.addr = addr;
    ei.len = len;
    return mtd_erase(mtd, &ei);
}

}  // namespace spinor_test
