// Vital Product Data through the VPD capability of model functions whose
// EEPROMs pci-images wrote: the length walk over the resource tags, word
// accesses through the address and data registers, the 32 KiB bound, the
// searches and checksum of a copy, the "vpd" file, and the fixups of
// Chelsio, LSI and Intel functions.
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "bin_file.h"
#include "pci_support.h"

#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/pci_regs.h>
#include <orvek/slab.h>

#include "lib/sysfs_text.h"

using namespace orvek;
using namespace pci_test;

namespace {

// A VPD address has 15 bits, so offsets run from 0 to 32767; the sixteenth bit of the address
// register, 0x8000, is the completion flag and also gives the direction.
constexpr unsigned VPD_SIZE = 32768;

// Reads a whole image file. The checks are EXPECTs because the ASSERT forms need a function
// returning void, so a missing or short file is reported and then padded with zeros, which keeps
// later indexing within VPD_SIZE.
std::vector<u8> image(const char* name)
{
    std::ifstream in(std::string(ORVEK_PCI_IMAGES) + "/" + name + ".bin", std::ios::binary);
    EXPECT_TRUE(in.good()) << name;
    std::vector<u8> v{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(VPD_SIZE, v.size()) << name;
    v.resize(VPD_SIZE);
    return v;
}

// A network function at 00:02.0 with a VPD EEPROM holding "vpd_good", and
// whatever functions a test adds before scanning.
class PciVpd : public assigned_bus_test {
protected:
    std::vector<u8> eeprom = image("vpd_good");
    host_pci_function* nic = nullptr;

    void SetUp() override
    {
        assigned_bus_test::SetUp();
        nic = t.function(t.root, PCI_DEVFN(2, 0), 0x1af4, 0x1000, 0x02000001);
        // The model works directly on this vector's storage: a test that changes eeprom changes
        // what the device returns, and a VPD write shows up in eeprom. The vector must not be
        // reallocated without setting vpd_rom again.
        host_pci_add_vpd_cap(nic, eeprom.data(), VPD_SIZE);
    }
    // A function of the given IDs with its own EEPROM.
    host_pci_function* vpd_function(unsigned devfn, u16 vendor, u16 device, std::vector<u8>* rom, u8 hdr = 0)
    {
        host_pci_function* f = t.function(t.root, devfn, vendor, device, 0x02000001, hdr);
        host_pci_add_vpd_cap(f, rom->data(), VPD_SIZE);
        return f;
    }
    pci_dev* nicdev() { return dev(0, PCI_DEVFN(2, 0)); }
    // Starts over with another EEPROM image, the length not yet known.
    void load(pci_dev* d, const char* name)
    {
        eeprom = image(name);
        // Assigning a new vector can move the storage, so the model's pointer is refreshed.
        nic->vpd_rom = eeprom.data();
        d->vpd.len = 0;
        // A failed length walk zeroes the capability offset, as the blank image does; without this
        // line every later access would give -ENODEV.
        d->vpd.cap = nic->vpd_cap;
    }
};

TEST_F(PciVpd, TheLengthComesFromTheTagsAndTheCopyIsChecksummed)
{
    scan();
    pci_dev* d = nicdev();
    ASSERT_EQ(nic->vpd_cap, d->vpd.cap);
    struct {
        const char* image;
        unsigned len;  // 0: no usable VPD
        // What the checksum check returns: 0 for a match, -EILSEQ for a mismatch, 1 when the copy
        // holds no checksum to check.
        int csum;
        const char* log;
    } cases[] = {
        // Identifier string (3 + 10), read-only area (3 + 32), end tag (1).
        {"vpd_good", 49, 0, nullptr},
        {"vpd_bad_csum", 49, -EILSEQ, nullptr},
        {"vpd_no_ro", 14, 1, nullptr},
        {"vpd_overlong", 13, 1, "invalid VPD tag 0x91 (size 65520) at offset 13\n"},
        {"vpd_cut_header", 32767, 1, "failed VPD read at offset 32768\n"},
        // The walk ends at 32769; reading past the address space would turn
        // the last word's read into a write of the EEPROM's first word.
        {"vpd_past_end", 32768, 1, nullptr},
        {"vpd_blank", 0, 0, "invalid VPD tag 0xff (size 0) at offset 0; assume missing optional EEPROM\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.image);
        load(d, c.image);
        console_capture log;
        unsigned size = 0;
        void* buf = pci_vpd_alloc(d, &size);
        if (c.log) {
            EXPECT_TRUE(log.has(c.log)) << log_text;
        }
        if (!c.len) {
            EXPECT_EQ(-ENODEV, PTR_ERR(buf));
            EXPECT_EQ(0, d->vpd.cap) << "unusable for good";
            u8 b[4];
            // Even the unbounded read, which ignores the length, is refused once the capability is
            // zeroed.
            EXPECT_EQ(-ENODEV, pci_read_vpd_any(d, 0, 4, b));
            continue;
        }
        ASSERT_FALSE(IS_ERR_OR_NULL(buf)) << PTR_ERR(buf);
        EXPECT_EQ(c.len, size);
        // The whole image is compared, not just the copied part: address 32768 is 0x8000, which
        // the device takes as the write flag with address 0.
        EXPECT_EQ(image(c.image), eeprom) << "nothing written";
        EXPECT_EQ(0, std::memcmp(buf, eeprom.data(), size));
        EXPECT_EQ(c.csum, pci_vpd_check_csum(buf, size));
        kfree(buf);
    }
}

TEST_F(PciVpd, ReadsMoveWholeWordsAndWritesOnlyAlignedOnes)
{
    scan();
    pci_dev* d = nicdev();
    u8 buf[16] = {};
    // The first bounded read also runs the tag walk. It is done here so that the length is known
    // and the accesses counted below belong to the call under test alone.
    ASSERT_EQ(16, pci_read_vpd(d, 0, sizeof buf, buf));
    ASSERT_EQ(49u, d->vpd.len);
    nic->vpd_accesses = 0;
    // Bytes 6 to 10 lie in the words at 4 and 8, so two accesses are expected, and the unwanted
    // bytes 4, 5 and 11 must not reach the buffer.
    ASSERT_EQ(5, pci_read_vpd(d, 6, 5, buf));
    EXPECT_EQ(0, std::memcmp(buf, &eeprom[6], 5));
    ASSERT_EQ(2u, nic->vpd_accesses);
    EXPECT_EQ(4, nic->vpd_trace[0]);
    EXPECT_EQ(8, nic->vpd_trace[1]);

    // Bounded by the length the tags give: cut, then nothing.
    EXPECT_EQ(1, pci_read_vpd(d, 48, 8, buf));
    EXPECT_EQ(0, pci_read_vpd(d, 49, 8, buf));
    EXPECT_EQ(-EINVAL, pci_read_vpd(d, -1, 1, buf));

    nic->vpd_accesses = 0;
    const u8 word[4] = {0xde, 0xad, 0xbe, 0xef};
    // Three refusals: a count that is no multiple of 4, an offset that is not aligned, and an end
    // of 48 + 4 = 52 beyond the length of 49.
    EXPECT_EQ(-EINVAL, pci_write_vpd(d, 4, 2, word));
    EXPECT_EQ(-EINVAL, pci_write_vpd(d, 2, 4, word));
    EXPECT_EQ(-EINVAL, pci_write_vpd(d, 48, 4, word)) << "past the length";
    EXPECT_EQ(0u, nic->vpd_accesses) << "the device is not touched";
    ASSERT_EQ(4, pci_write_vpd(d, 40, 4, word));
    EXPECT_EQ(0, std::memcmp(&eeprom[40], word, 4));
    ASSERT_EQ(1u, nic->vpd_accesses);
    // The trace holds the value put in the address register: a write carries the 0x8000 flag,
    // while the reads above were traced as the plain addresses 4 and 8.
    EXPECT_EQ(0x8000 | 40, nic->vpd_trace[0]);
    // The unbounded form goes up to the address space's end.
    ASSERT_EQ(4, pci_write_vpd_any(d, 1000, 4, word));
    EXPECT_EQ(0, std::memcmp(&eeprom[1000], word, 4));
}

TEST_F(PciVpd, TheUnboundedAccessesStopAtTheAddressSpace)
{
    scan();
    pci_dev* d = nicdev();
    eeprom[VPD_SIZE - 2] = 0x12;
    eeprom[VPD_SIZE - 1] = 0x34;
    u8 buf[8] = {};
    // Offset 32766 is in the middle of the last word, at 32764, so two of the eight bytes asked
    // for remain.
    ASSERT_EQ(2, pci_read_vpd_any(d, VPD_SIZE - 2, 8, buf));
    EXPECT_EQ(0x12, buf[0]);
    EXPECT_EQ(0x34, buf[1]);
    EXPECT_EQ(0, pci_read_vpd_any(d, VPD_SIZE, 8, buf));
    // Reads are cut at the end but writes are refused whole: 32764 + 8 is 32772, past 32768.
    EXPECT_EQ(-EINVAL, pci_write_vpd_any(d, VPD_SIZE - 4, 8, buf));
}

TEST_F(PciVpd, ACompletionFlagThatNeverComesTimesOut)
{
    scan();
    pci_dev* d = nicdev();
    nic->vpd_stuck = true;
    console_capture log;
    u8 buf[4];
    EXPECT_EQ(-ETIMEDOUT, pci_read_vpd_any(d, 0, 4, buf));
    EXPECT_TRUE(log.has("VPD access failed.  This is likely a firmware bug on this device.  Contact the card vendor "
                        "for a firmware update\n"))
        << log_text;
    // The address did reach the device, so the error comes from waiting for the flag and not from
    // an early refusal.
    EXPECT_GT(nic->vpd_accesses, 0u);
}

TEST_F(PciVpd, TheSearchesFindTheIdentifierAndKeywordsInsideTheBuffer)
{
    const std::vector<u8> good = image("vpd_good");
    unsigned size = 0;
    // No scan is needed, as the searches work on a plain buffer. The result is the offset of the
    // text after the three-byte tag header, and size receives its length, 10.
    ASSERT_EQ(3, pci_vpd_find_id_string(good.data(), 49, &size));
    EXPECT_EQ("Router NIC", std::string(reinterpret_cast<const char*>(&good[3]), size));
    struct {
        const char* kw;
        unsigned len;  // of the buffer searched
        int result;    // the data's offset or an error
        const char* data;
    } cases[] = {
        {"PN", 49, 19, "OR-1010"},
        {"SN", 49, 29, "0123456789"},
        {"EC", 49, 42, "A1"},
        {"XX", 49, -ENOENT, nullptr},
        // The buffer ends inside the serial number's data.
        {"SN", 33, -EINVAL, nullptr},
        // No read-only area fits.
        {"PN", 15, -ENOENT, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.kw) + " in " + std::to_string(c.len));
        size = 0;
        int at = pci_vpd_find_ro_info_keyword(good.data(), c.len, c.kw, &size);
        EXPECT_EQ(c.result, at);
        if (c.data) {
            EXPECT_EQ(c.data, std::string(reinterpret_cast<const char*>(&good[size_t(at)]), size));
        }
    }
    const std::vector<u8> no_ro = image("vpd_no_ro");
    EXPECT_EQ(-ENOENT, pci_vpd_find_ro_info_keyword(no_ro.data(), 14, "PN", &size));
    EXPECT_EQ(1, pci_vpd_check_csum(no_ro.data(), 14));
    // An "RV" field without data.
    std::vector<u8> empty_rv = good;
    // EC's data ends at 43, so "RV" is at 44 and 45 and its length byte at 46. A field present but
    // empty is an error, unlike a missing one, which gives 1.
    empty_rv[46] = 0;
    EXPECT_EQ(-EINVAL, pci_vpd_check_csum(empty_rv.data(), 49));
}

TEST_F(PciVpd, TheVpdFileReadsAndWritesTheBoundedData)
{
    // A function without a VPD capability, to show that the file appears only where there is one.
    t.function(t.root, PCI_DEVFN(3, 0), 0x1234, 0x1111, 0x03000002);
    scan();
    pci_dev* d = nicdev();
    EXPECT_TRUE(sysfs_text::exists("/sys/bus/pci/devices/0000:00:02.0/vpd"));
    EXPECT_FALSE(sysfs_text::exists("/sys/bus/pci/devices/0000:00:03.0/vpd"));
    bin_file f(d, "vpd", current_cred());
    ASSERT_NE(nullptr, f.kn);
    u8 buf[64] = {};
    ASSERT_EQ(49, f.read(buf, sizeof buf, 0));
    EXPECT_EQ(0, std::memcmp(buf, eeprom.data(), 49));
    EXPECT_EQ(0, f.read(buf, sizeof buf, 49));
    const u8 word[4] = {1, 2, 3, 4};
    // Bytes 8 to 11 are identifier text, so the write leaves the tag headers intact.
    EXPECT_EQ(4, f.write(word, 4, 8));
    EXPECT_EQ(0, std::memcmp(&eeprom[8], word, 4));
    EXPECT_EQ(-EINVAL, f.write(word, 3, 8));
}

TEST_F(PciVpd, ChelsioAdaptersGetTheirLengthWithoutTheTagWalk)
{
    std::vector<u8> t5 = image("vpd_blank"), t4vf = image("vpd_good"), t3 = image("vpd_blank");
    host_pci_function* pf = vpd_function(PCI_DEVFN(4, 0), 0x1425, 0x5401, &t5);
    host_pci_function* vf = vpd_function(PCI_DEVFN(5, 0), 0x1425, 0x4801, &t4vf);
    vpd_function(PCI_DEVFN(6, 0), 0x1425, 0x0020, &t3);
    scan();
    pci_dev* t5dev = dev(0, PCI_DEVFN(4, 0));
    EXPECT_EQ(2048u, t5dev->vpd.len);
    u8 buf[8];
    // A blank EEPROM would make the walk give up; the length set stands.
    EXPECT_EQ(4, pci_read_vpd(t5dev, 2044, 8, buf));
    EXPECT_EQ(1u, pf->vpd_accesses);
    // Zero means not yet known: this function gets no preset length, and the read below finds 49
    // by walking the tags.
    EXPECT_EQ(0u, dev(0, PCI_DEVFN(5, 0))->vpd.len);
    EXPECT_EQ(49, pci_read_vpd(dev(0, PCI_DEVFN(5, 0)), 0, 64, std::vector<u8>(64).data()));
    EXPECT_GT(vf->vpd_accesses, 0u);
    EXPECT_EQ(8192u, dev(0, PCI_DEVFN(6, 0))->vpd.len);
}

TEST_F(PciVpd, ListedDevicesHaveTheirVpdTurnedOff)
{
    std::vector<u8> lsi = image("vpd_good"), atl = image("vpd_good"), bridge = image("vpd_good");
    vpd_function(PCI_DEVFN(4, 0), 0x1000, 0x005f, &lsi);
    vpd_function(PCI_DEVFN(5, 0), 0x1969, 0x1083, &atl);
    host_pci_function* al = t.function(t.root, PCI_DEVFN(6, 0), 0x1c36, 0x0031, 0x06040000, 1);
    host_pci_add_vpd_cap(al, bridge.data(), VPD_SIZE);
    // The capture starts before the scan because the fixups log while devices are being found.
    console_capture log;
    scan();
    for (unsigned slot : {4u, 5u, 6u}) {
        SCOPED_TRACE(slot);
        pci_dev* d = dev(0, PCI_DEVFN(slot, 0));
        ASSERT_NE(nullptr, d);
        EXPECT_EQ(0, d->vpd.cap);
        u8 buf[4];
        EXPECT_EQ(-ENODEV, pci_read_vpd(d, 0, 4, buf));
        EXPECT_FALSE(sysfs_text::exists(std::string("/sys/bus/pci/devices/") + pci_name(d) + "/vpd"));
    }
    EXPECT_TRUE(log.has("0000:00:04.0: [Firmware Bug]: disabling VPD access (can't determine size of non-standard "
                        "VPD format)\n"))
        << log_text;
    EXPECT_NE(0, nicdev()->vpd.cap) << "other vendors keep theirs";
}

TEST_F(PciVpd, LaterFunctionsOfAnIntelEthernetCardUseFunctionZerosVpd)
{
    std::vector<u8> f0rom = image("vpd_good"), f1rom = image("vpd_blank"), other = image("vpd_blank");
    // Bit 0x80 of the header type marks a multi-function device; without it the scan would not
    // look for functions 1 and 2.
    host_pci_function* f0 = vpd_function(PCI_DEVFN(4, 0), 0x8086, 0x10c9, &f0rom, 0x80);
    host_pci_function* f1 = vpd_function(PCI_DEVFN(4, 1), 0x8086, 0x10c9, &f1rom);
    // A function of another device in the same slot keeps its own.
    vpd_function(PCI_DEVFN(4, 2), 0x8086, 0x10e6, &other);
    scan();
    pci_dev* d1 = dev(0, PCI_DEVFN(4, 1));
    EXPECT_TRUE(d1->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0);
    EXPECT_FALSE(dev(0, PCI_DEVFN(4, 0))->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0);
    EXPECT_FALSE(dev(0, PCI_DEVFN(4, 2))->dev_flags & PCI_DEV_FLAGS_VPD_REF_F0);
    u8 buf[64];
    // Function 1's own EEPROM is blank and would give an error, so 49 bytes can only come from
    // function 0.
    ASSERT_EQ(49, pci_read_vpd(d1, 0, sizeof buf, buf));
    EXPECT_EQ(0, std::memcmp(buf, f0rom.data(), 49));
    EXPECT_GT(f0->vpd_accesses, 0u);
    EXPECT_EQ(0u, f1->vpd_accesses);
}

}  // namespace
