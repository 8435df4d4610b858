// Expansion ROMs mapped through the ROM BAR of a model function: the image
// walk over ROM windows that pci-images built (lengths, last-image flags,
// bad signatures and data structures), the decoder left as it was found,
// and the "rom" file.
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "bin_file.h"
#include "pci_support.h"

#include <orvek/cred.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/pci_regs.h>

#include "lib/sysfs_text.h"

using namespace orvek;
using namespace pci_test;

namespace {

const std::string NIC = "/sys/bus/pci/devices/0000:00:02.0/";

std::vector<u8> image(const char* name)
{
    std::ifstream in(std::string(ORVEK_PCI_IMAGES) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The ROM's bytes on the device bus, in memory order; the board's
// little-endian accessors see them as the PCI firmware layout says.
struct rom_model {
    std::vector<u8> bytes;
    unsigned reads_while_off = 0;
    host_pci_function* fn = nullptr;
};

u32 rom_read(void* dev, u32 offset, unsigned size)
{
    auto* m = static_cast<rom_model*>(dev);
    if (!(host_pci_get(m->fn, PCI_ROM_ADDRESS, 4) & PCI_ROM_ADDRESS_ENABLE))
        m->reads_while_off++;
    u32 v = 0;
    for (unsigned i = 0; i < size; i++)
        v = v << 8 | (offset + i < m->bytes.size() ? m->bytes[offset + i] : 0xff);
    return v;
}
void rom_write(void*, u32, unsigned, u32) { ADD_FAILURE() << "write to a ROM"; }
const host_mmio_ops rom_ops = {rom_read, rom_write};

// A network function at 00:02.0 with a 64 KiB ROM BAR, the ROM placed and
// its bytes answering on the device bus.
class PciRom : public assigned_bus_test {
protected:
    host_pci_function* nic = nullptr;
    rom_model model;
    pci_dev* d = nullptr;
    resource* rom = nullptr;

    void SetUp() override
    {
        assigned_bus_test::SetUp();
        nic = t.function(t.root, PCI_DEVFN(2, 0), 0x8086, 0x100e, 0x02000003);
        host_pci_set_bar(nic, 0, 128 * KB, 0);
        host_pci_set_rom(nic, 64 * KB);
        t.function(t.root, PCI_DEVFN(3, 0), 0x1234, 0x1111, 0x03000002);
        model.fn = nic;
        scan();
        d = dev(0, PCI_DEVFN(2, 0));
        rom = &d->resource[PCI_ROM_RESOURCE];
        if (!rom->parent) {
            ASSERT_EQ(0, pci_assign_resource(d, PCI_ROM_RESOURCE));
        }
        ASSERT_EQ(0, host_mmio_register(phys_addr_t(rom->start), 64 * KB, &rom_ops, &model));
    }
    void TearDown() override
    {
        host_mmio_unregister(phys_addr_t(rom->start));
        assigned_bus_test::TearDown();
    }
    bool decoder_on() { return host_pci_get(nic, PCI_ROM_ADDRESS, 4) & PCI_ROM_ADDRESS_ENABLE; }
};

TEST_F(PciRom, TheImageWalkFindsTheLengthOfTheCodeAndLeavesTheDecoderAsFound)
{
    struct {
        const char* image;
        size_t size;      // 0: nothing is mapped
        const char* log;  // a line the walk logs, or null
    } cases[] = {
        {"rom_last_32k", 32 * KB, nullptr},
        {"rom_two_images", 24 * KB, nullptr},
        {"rom_no_second", 16 * KB, "No more images in PCI ROM"},
        {"rom_length_0", 0, nullptr},
        {"rom_past_window", 64 * KB, nullptr},
        {"rom_sig_ffff", 0, "Invalid PCI ROM header signature: expecting 0xaa55, got 0xffff"},
        {"rom_bad_data", 0, "Invalid PCI ROM data signature: expecting 0x52494350, got 0x58494350"},
        {"rom_short_data", 0, nullptr},
        {"rom_odd_data", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        model.bytes = image(c.image);
        ASSERT_EQ(64 * KB, model.bytes.size());
        console_capture log;
        size_t size = 12345;
        void __iomem* p = pci_map_rom(d, &size);
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << log_text;
        }
        EXPECT_EQ(0u, model.reads_while_off);
        if (!c.size) {
            EXPECT_EQ(nullptr, p);
            EXPECT_FALSE(decoder_on()) << "the decoder is off again";
            continue;
        }
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(c.size, size);
        EXPECT_TRUE(decoder_on());
        EXPECT_EQ(u32(rom->start) | PCI_ROM_ADDRESS_ENABLE, host_pci_get(nic, PCI_ROM_ADDRESS, 4));
        EXPECT_EQ(0xaa55, in_le16(static_cast<const volatile u16*>(p)));
        pci_unmap_rom(d, p);
        EXPECT_FALSE(decoder_on());
    }
}

TEST_F(PciRom, ARomTheFirmwareLeftOnOrShadowedIsNotSwitchedOff)
{
    model.bytes = image("rom_last_32k");
    rom->flags |= IORESOURCE_ROM_ENABLE;
    size_t size = 0;
    void __iomem* p = pci_map_rom(d, &size);
    ASSERT_NE(nullptr, p);
    pci_unmap_rom(d, p);
    EXPECT_TRUE(decoder_on()) << "the firmware's setting stays";
    rom->flags &= ~IORESOURCE_ROM_ENABLE;
    pci_disable_rom(d);

    // A copy in RAM: the BAR is never written.
    rom->flags |= IORESOURCE_ROM_SHADOW;
    u32 bar = host_pci_get(nic, PCI_ROM_ADDRESS, 4);
    EXPECT_EQ(0, pci_enable_rom(d));
    pci_disable_rom(d);
    EXPECT_EQ(bar, host_pci_get(nic, PCI_ROM_ADDRESS, 4));
    rom->flags &= ~IORESOURCE_ROM_SHADOW;

    // Without a ROM resource there is nothing to enable.
    unsigned long flags = rom->flags;
    rom->flags = 0;
    EXPECT_EQ(-1, pci_enable_rom(d));
    rom->flags = flags;
}

TEST_F(PciRom, TheRomFileReadsTheImageOnlyOnceSwitchedOn)
{
    model.bytes = image("rom_last_32k");
    bin_file f(d, "rom", current_cred());
    ASSERT_NE(nullptr, f.kn);
    EXPECT_EQ(loff_t(64 * KB), f.ino.i_size) << "the file is the ROM BAR's size";
    std::vector<u8> buf(64 * KB);
    EXPECT_EQ(-EINVAL, f.read(buf.data(), buf.size(), 0)) << "off until written";
    const u8 bad[] = {'x', '\n'};
    EXPECT_EQ(-EINVAL, f.write(bad, sizeof bad, 0));
    const u8 on[] = {'1', '\n'};
    EXPECT_EQ(2, f.write(on, sizeof on, 0));
    // The read is cut to the code's length, not the window's.
    ASSERT_EQ(ssize_t(32 * KB), f.read(buf.data(), buf.size(), 0));
    EXPECT_EQ(0, std::memcmp(buf.data(), model.bytes.data(), 32 * KB));
    ASSERT_EQ(16, f.read(buf.data(), 64, 32 * KB - 16));
    EXPECT_EQ(0, std::memcmp(buf.data(), model.bytes.data() + 32 * KB - 16, 16));
    EXPECT_EQ(0, f.read(buf.data(), 64, 32 * KB));
    EXPECT_FALSE(decoder_on());
    const u8 off[] = {'n'};
    EXPECT_EQ(1, f.write(off, sizeof off, 0));
    EXPECT_EQ(-EINVAL, f.read(buf.data(), 16, 0));

    // A ROM without code reads as an I/O error.
    model.bytes = image("rom_sig_ffff");
    EXPECT_EQ(2, f.write(on, sizeof on, 0));
    EXPECT_EQ(-EIO, f.read(buf.data(), 16, 0));
}

TEST_F(PciRom, OnlyFunctionsWithARomHaveTheFile)
{
    EXPECT_TRUE(sysfs_text::exists(NIC + "rom"));
    EXPECT_TRUE(sysfs_text::exists("/sys/bus/pci/devices/0000:00:03.0/vendor"));
    EXPECT_FALSE(sysfs_text::exists("/sys/bus/pci/devices/0000:00:03.0/rom"));
}

}  // namespace
