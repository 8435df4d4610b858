// Microcode images made by make_firmware.py: valid ones land exactly, and
// every refusal leaves the instruction RAM, the traps and the recorded
// information as they were.
#include <cstdio>
#include <cstring>

#include "qe_support.h"

#include <orvek/byteorder.h>

using namespace orvek;
using namespace qe_test;

namespace {

// Uploads prebuilt microcode images to a modelled QE and compares its registers, its instruction
// RAM and the recorded information with what each image holds. The fixture resets the QE before
// every test. Accepted images are checked word by word; for refused ones expect_refused takes a
// snapshot, uploads, and compares the error, the console text and the state afterwards. The last
// tests follow the record itself: it comes from the device tree until an upload replaces it, and a
// failed look-up in the tree is remembered.
std::vector<u8> fixture(const char* name)
{
    std::string path = std::string(ORVEK_QE_FIXTURES "/") + name;
    std::vector<u8> data;
    FILE* f = fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr) << path;
    // A file that cannot be opened fails the test but returns an empty vector, so a caller that
    // indexes the image has to check for that first.
    if (!f)
        return data;
    // The int keeps EOF apart from a data byte of 0xff.
    for (int c; (c = fgetc(f)) != EOF;)
        data.push_back(u8(c));
    fclose(f);
    return data;
}

// Each engine has a block of 0x100 bytes that begins with its traps as 32-bit words: trap 1 of
// engine 1 is at QE_RSP_BASE + 0x104.
u32 trap(const host_qe& qe, unsigned risc, unsigned t) { return host_qe_reg(&qe, QE_RSP_BASE + 0x100 * risc + 4 * t); }
u32 eccr(const host_qe& qe, unsigned risc) { return host_qe_reg(&qe, QE_RSP_BASE + 0x100 * risc + 0xf0); }

class FirmwareTest : public QeTest {
protected:
    void SetUp() override
    {
        QeTest::SetUp();
        qe_reset();
    }
    // Expects image (of len bytes) refused with err and message, and nothing
    // of the QE or the information changed.
    void expect_refused(const void* image, size_t len, int err, const char* message, const std::string& what)
    {
        // The snapshots must come before the upload. The write count also shows a write that
        // stores the value already there, which the RAM comparison cannot.
        unsigned long writes = qe.writes;
        std::vector<u32> iram(qe.iram, qe.iram + HOST_QE_IRAM_WORDS);
        qe_firmware_state info = qe_fw;
        console_capture cap;
        EXPECT_EQ(qe_upload_firmware(image, len), err) << what;
        EXPECT_TRUE(cap.has(message)) << what << ": " << test_support::console_text;
        EXPECT_EQ(qe.writes, writes) << what;
        EXPECT_TRUE(std::equal(iram.begin(), iram.end(), qe.iram)) << what;
        EXPECT_EQ(::memcmp(&info, &qe_fw, sizeof(info)), 0) << what;
    }
};

TEST_F(FirmwareTest, SharedCodeLoadsOnceAndProgramsBothEngines)
{
    std::vector<u8> fw = fixture("shared.bin");
    // A header of 124 bytes, two records of 120, five code words and the four CRC bytes.
    ASSERT_EQ(fw.size(), 124u + 240 + 20 + 4);
    host_qe_write(&qe, QE_RSP_BASE + 4 * 2, 4, 0x77);  // a zero trap leaves this alone
    unsigned long ready_before = host_qe_reg(&qe, QE_IRAM_IREADY);
    EXPECT_EQ(ready_before, 0u);
    console_capture cap;
    ASSERT_EQ(qe_upload_firmware(fw.data(), fw.size()), 0);
    EXPECT_TRUE(cap.has("qe-firmware: firmware 'P1021 Ethernet microcode' for 1021 V1.0"));
    EXPECT_TRUE(cap.has("qe-firmware: uploading microcode 'ucode-a' version 1.2.3"));
    // Both engines are checked below, yet the code they share may be announced only once.
    EXPECT_EQ(cap.count("uploading microcode"), 1u);
    const u32 code[] = {0xdeadbeef, 0x01234567, 0x89abcdef, 0x00000001, 0xfedcba98};
    // Byte offset 0x40 is word 16, so the code fills words 16 to 20. Words 15 and 21 must still be
    // zero, which shows a load that starts early or runs long.
    for (unsigned i = 0; i < 5; ++i)
        EXPECT_EQ(qe.iram[0x40 / 4 + i], code[i]) << i;
    EXPECT_EQ(qe.iram[0x40 / 4 + 5], 0u);
    EXPECT_EQ(qe.iram[0x40 / 4 - 1], 0u);
    EXPECT_EQ(host_qe_reg(&qe, QE_IRAM_IADD), 0x40u | 0x80080000u);
    EXPECT_EQ(host_qe_reg(&qe, QE_IRAM_IREADY), 0x80000000u);
    EXPECT_EQ(trap(qe, 0, 0), 0x100u);
    EXPECT_EQ(trap(qe, 0, 3), 0x2040u);
    EXPECT_EQ(trap(qe, 0, 2), 0x77u);
    EXPECT_EQ(trap(qe, 1, 1), 0x300u);
    EXPECT_EQ(eccr(qe, 0), 0x12345678u);
    EXPECT_EQ(eccr(qe, 1), 0x9abcdef0u);
    EXPECT_EQ(host_qe_read(&qe, QE_CP_CERCR, 2) & QE_CP_CERCR_CIR, QE_CP_CERCR_CIR);
    qe_firmware_info* info = qe_get_firmware_info();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "P1021 Ethernet microcode");
    EXPECT_EQ(info->extended_modes, 0x0102030405060708ull);
    for (unsigned i = 0; i < 8; ++i)
        EXPECT_EQ(info->vtraps[i], 0x100u + i);
}

TEST_F(FirmwareTest, SplitRamAndPlainMessages)
{
    std::vector<u8> fw = fixture("split.bin");
    console_capture cap;
    ASSERT_EQ(qe_upload_firmware(fw.data(), fw.size()), 0);
    // The newline in the expected text shows that nothing follows the name: this image has no SoC
    // to report, and the next message has no version.
    EXPECT_TRUE(cap.has("qe-firmware: firmware 'test microcode'\n"));
    EXPECT_TRUE(cap.has("qe-firmware: uploading microcode 'solo'\n"));
    EXPECT_EQ(host_qe_read(&qe, QE_CP_CERCR, 2) & QE_CP_CERCR_CIR, 0u);
    EXPECT_EQ(qe.iram[0x100 / 4 + 2], 0x33333333u);
}

TEST_F(FirmwareTest, AnIdentifierWithoutItsNulIsCut)
{
    std::vector<u8> fw = fixture("long_id.bin");
    ASSERT_EQ(qe_upload_firmware(fw.data(), fw.size()), 0);
    // The string ends at the first NUL, so this checks the cut length and the terminator together.
    EXPECT_EQ(std::string(qe_get_firmware_info()->id), std::string(62, 'X'));
}

TEST_F(FirmwareTest, BadImagesAreRefusedBeforeAnyWrite)
{
    const std::vector<u8> good = fixture("shared.bin");
    ASSERT_FALSE(good.empty());
    // The CRC is not recomputed after the change. Cases that expect an error other than -EIO
    // therefore also show that their check runs before the CRC's.
    auto with = [&](size_t at, u8 value) {
        std::vector<u8> v = good;
        v[at] = value;
        return v;
    };
    // The length field is the image's first four bytes, big-endian.
    auto length = [&](u32 value) {
        std::vector<u8> v = good;
        put_unaligned_be32(value, v.data());
        return v;
    };
    // A wrong length field gives -EPERM, even when it claims four bytes more than the buffer
    // holds. An intact header over a buffer one byte short gives -EINVAL instead.
    struct {
        const char* what;
        std::vector<u8> image;
        size_t len;  // 0: the whole image
        int err;
        const char* message;
    } cases[] = {
        {"magic", with(4, 'X'), 0, -EPERM, "qe-firmware: not a microcode"},
        {"magic F", with(6, 'G'), 0, -EPERM, "qe-firmware: not a microcode"},
        {"layout 2", with(7, 2), 0, -EPERM, "qe-firmware: unsupported version"},
        {"count 0", with(71, 0), 0, -EINVAL, "qe-firmware: invalid data"},
        {"count 5", with(71, 5), 0, -EINVAL, "qe-firmware: invalid data"},
        {"length + 4", length(u32(good.size() + 4)), 0, -EPERM, "qe-firmware: invalid length"},
        {"length - 4", length(u32(good.size() - 4)), 0, -EPERM, "qe-firmware: invalid length"},
        {"short buffer", good, good.size() - 1, -EINVAL, "qe-firmware: invalid data"},
        {"header only", good, 100, -EINVAL, "qe-firmware: invalid data"},
        {"code in the header", fixture("code_in_header.bin"), 0, -EINVAL, "qe-firmware: invalid data"},
        {"code over the CRC", fixture("code_past_end.bin"), 0, -EINVAL, "qe-firmware: invalid data"},
        {"length wrapping 32 bits", fixture("wrapping_length.bin"), 0, -EPERM, "qe-firmware: invalid length"},
        {"CRC", with(good.size() - 1, good.back() ^ 1), 0, -EIO, "qe-firmware: firmware CRC is invalid"},
    };
    for (auto& c : cases)
        expect_refused(c.image.data(), c.len ? c.len : c.image.size(), c.err, c.message, c.what);
    expect_refused(nullptr, 0, -EINVAL, "qe-firmware: invalid pointer", "null");
}

TEST_F(FirmwareTest, EveryFlippedCoveredByteIsRefused)
{
    const std::vector<u8> good = fixture("shared.bin");
    // Flipped identifiers, records and code fail the CRC; flipped header
    // fields fail their own checks first. Nothing is written either way.
    for (size_t i = 0; i + 4 < good.size(); ++i) {
        std::vector<u8> v = good;
        // One bit changes in each byte, and a CRC detects every single-bit error.
        v[i] ^= 0x20;
        unsigned long writes = qe.writes;
        int err = qe_upload_firmware(v.data(), v.size());
        EXPECT_NE(err, 0) << i;
        // For these bytes any error will do, as which check refuses them depends on the field.
        // They are the first eight, the count at 71, and bytes 100 to 111 of both records: 224 to
        // 235 and 344 to 355.
        bool header = i < 8 || i == 71 || (i >= 124 && (i - 124) % 120 >= 100 && (i - 124) % 120 < 112 &&
                                            i < 124 + 240);
        if (!header) {
            EXPECT_EQ(err, -EIO) << i;
        }
        EXPECT_EQ(qe.writes, writes) << i;
    }
    EXPECT_EQ(qe_get_firmware_info()->id[0] == 'b', true) << "the tree's record";
}

TEST_F(FirmwareTest, TheTreesRecordUntilAnUpload)
{
    qe_firmware_info* info = qe_get_firmware_info();
    ASSERT_NE(info, nullptr);
    EXPECT_STREQ(info->id, "boot loader microcode");
    EXPECT_EQ(info->extended_modes, 0x1122334455667788ull);
    EXPECT_EQ(info->vtraps[0], 1u);
    EXPECT_EQ(info->vtraps[7], 8u);
    std::vector<u8> fw = fixture("split.bin");
    ASSERT_EQ(qe_upload_firmware(fw.data(), fw.size()), 0);
    // The record is fetched again after the upload, which has replaced the tree's identifier.
    EXPECT_STREQ(qe_get_firmware_info()->id, "test microcode");
}

TEST_F(FirmwareTest, WithoutAFirmwareNodeTheTreeIsAskedOnce)
{
    device_node* fwnode = of_get_child_by_name(qe_node(), "firmware");
    ASSERT_NE(fwnode, nullptr);
    // Both names are saved because the tree is shared with the other tests and must be put back.
    const char* name = fwnode->name;
    const char* node_name = fwnode->node_name;
    fwnode->name = "other";
    fwnode->node_name = "other";
    EXPECT_EQ(qe_get_firmware_info(), nullptr);
    fwnode->name = name;
    fwnode->node_name = node_name;
    // The names are restored by now, so a fresh look-up would find the node; the null has to come
    // from the remembered miss.
    EXPECT_EQ(qe_get_firmware_info(), nullptr) << "a second call does not look again";
}

}  // namespace
