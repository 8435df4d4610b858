// The MTD character device on a raw NAND chip model, through the system
// calls: MTDIOC_READ and MTDIOC_WRITE with their OOB and ECC results, the
// OOB requests, the OOB layout requests and the raw file mode.
#include <orvek/kdev_t.h>
#include <orvek/mtd/mtd-abi.h>

#include "fs/open/tmpfs_root.h"
#include "nand_support.h"

namespace {

using namespace orvek;
using namespace nandtest;

constexpr unsigned long NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6, NR_lseek = 19, NR_ioctl = 54;

// Fixture that puts a rig's chip behind an open character device node. A test places its request
// record at REC and its buffers at DATA and OOB in mapped user memory, issues the call, and reads
// results back from the same places.
class NandChardev : public opentest::TmpfsRoot {
protected:
    static constexpr unsigned long UMEM = 0x20000000;
    // Of the 64 pages REC has the first, DATA the next 39 and OOB the last 24. The addresses must
    // fit in 32 bits, since mtdchar_oob_req is given its pointer as a u32.
    static constexpr unsigned long UMEM_SIZE = 64 * PAGE_SIZE;
    static constexpr unsigned long REC = UMEM;
    static constexpr unsigned long DATA = UMEM + PAGE_SIZE;
    static constexpr unsigned long OOB = UMEM + 40 * PAGE_SIZE;

    std::unique_ptr<rig> r;
    // Stays negative until the open succeeds, which tells TearDown whether there is a file to
    // close.
    int fd = -1;

    void SetUp() override
    {
        TmpfsRoot::SetUp();
        ASSERT_EQ(host_user_map(pgdir, UMEM, UMEM_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        chip_config c;
        c.g.blocks = 16;
        r = std::make_unique<rig>(c);
        r->start();
        ASSERT_EQ(mtd_device_parse_register(r->mtd(), nullptr, nullptr, nullptr, 0), 0);
        // Each MTD device takes two character minors, and the even one is the writable one: index
        // 3 gives minor 6.
        unsigned minor = 2 * unsigned(r->mtd()->index);
        ASSERT_EQ(mknod("/nand", umode_t(S_IFCHR | 0666), MKDEV(90, minor)), 0);
        fd = int(host_syscall(NR_open, uname("/nand"), O_RDWR, 0));
        ASSERT_GE(fd, 0);
    }
    void TearDown() override
    {
        // The file is closed before the device is unregistered, since an open file would keep it
        // in use. The rig goes after that, because the mtd_device belongs to its chip record.
        if (fd >= 0)
            host_syscall(NR_close, unsigned(fd));
        settle();
        EXPECT_EQ(mtd_device_unregister(r->mtd()), 0);
        r.reset();
        TmpfsRoot::TearDown();
    }
    long ioctl(unsigned cmd, unsigned long arg) { return host_syscall(NR_ioctl, unsigned(fd), cmd, arg); }
    template <typename T>
    static void put(unsigned long at, const T& v)
    {
        // copy_to_user returns the number of bytes it could not copy, so 0 means all arrived. A
        // failed ASSERT leaves only this helper; the test that called it goes on.
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof v), 0u);
    }
    static void put_bytes(unsigned long at, const std::vector<u8>& v)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), v.data(), v.size()), 0u);
    }
    template <typename T>
    static T get(unsigned long at)
    {
        // A function that returns a value cannot use ASSERT, so a failed copy is reported by
        // EXPECT and the zeroed value is returned.
        T v{};
        EXPECT_EQ(copy_from_user(&v, reinterpret_cast<const void __user*>(at), sizeof v), 0u);
        return v;
    }
    static std::vector<u8> get_bytes(unsigned long at, size_t n)
    {
        std::vector<u8> v(n);
        EXPECT_EQ(copy_from_user(v.data(), reinterpret_cast<const void __user*>(at), n), 0u);
        return v;
    }
};

TEST_F(NandChardev, WriteAndReadRequestsWithOob)
{
    // Two pages of data, with 38 OOB bytes for each: the Hamming layout leaves bytes 2 to 39 of a
    // page's 64 free.
    auto data = pattern(2 * 2048, 1);
    auto oob = pattern(2 * 38, 2);
    put_bytes(DATA, data);
    put_bytes(OOB, oob);
    mtdchar_write_req w{};
    // The request starts at page 3, so the second half of both buffers belongs to page 4.
    w.start = 3 * 2048;
    w.len = data.size();
    w.ooblen = oob.size();
    w.usr_data = DATA;
    w.usr_oob = OOB;
    w.mode = MTD_OPS_AUTO_OOB;
    put(REC, w);
    ASSERT_EQ(ioctl(MTDIOC_WRITE, REC), 0);
    EXPECT_EQ(0, std::memcmp(r->page(3), data.data(), 2048));
    EXPECT_EQ(0, std::memcmp(r->page(4) + 2048 + 2, oob.data() + 38, 38)) << "the second page's free bytes";

    // Flips a single bit, which Hamming can correct. The rig's bitflip threshold is 1, so even one
    // corrected bit turns the result into -EUCLEAN.
    host_nand_inject_flip(&r->model, 4, 100, 0x08);
    // Clears the user buffer, so the comparison after the read cannot succeed on what the write
    // left there.
    put_bytes(DATA, std::vector<u8>(data.size(), 0));
    mtdchar_read_req rd{};
    rd.start = 3 * 2048;
    rd.len = data.size();
    rd.ooblen = oob.size();
    rd.usr_data = DATA;
    rd.usr_oob = OOB;
    rd.mode = MTD_OPS_AUTO_OOB;
    put(REC, rd);
    EXPECT_EQ(ioctl(MTDIOC_READ, REC), -EUCLEAN);
    // The ioctl writes its counts and ECC results into the record it was given, so the record is
    // fetched again here and put afresh before the next call.
    auto back = get<mtdchar_read_req>(REC);
    EXPECT_EQ(back.len, data.size());
    EXPECT_EQ(back.ooblen, oob.size());
    EXPECT_EQ(back.ecc_stats.corrected_bitflips, 1u);
    EXPECT_EQ(back.ecc_stats.uncorrectable_errors, 0u);
    EXPECT_EQ(get_bytes(DATA, data.size()), data);
    EXPECT_EQ(get_bytes(OOB, oob.size()), oob);

    // Two bits in one step: the data still arrives, the request says so.
    host_nand_inject_flip(&r->model, 3, 7, 0x03);
    // Mask 0x03 hits two bits of byte 7, in the first 256-byte step of page 3, one more than the
    // code can correct.
    put(REC, rd);
    EXPECT_EQ(ioctl(MTDIOC_READ, REC), -EBADMSG);
    back = get<mtdchar_read_req>(REC);
    EXPECT_EQ(back.ecc_stats.uncorrectable_errors, 1u);
    EXPECT_EQ(back.len, data.size());

    // A refused step adds nothing to the summary.
    mtdchar_read_req bad{};
    // Starts at the last page, which has 38 free OOB bytes, while 76 are asked for, so the request
    // would run past the end of the device.
    bad.start = r->mtd()->size - 2048;
    bad.ooblen = oob.size();
    bad.usr_oob = OOB;
    bad.mode = MTD_OPS_AUTO_OOB;
    put(REC, bad);
    EXPECT_EQ(ioctl(MTDIOC_READ, REC), -EINVAL);
    back = get<mtdchar_read_req>(REC);
    EXPECT_EQ(back.ecc_stats.uncorrectable_errors, 0u);
    EXPECT_EQ(back.ecc_stats.corrected_bitflips, 0u);
    EXPECT_EQ(back.ecc_stats.max_bitflips, 0u);
}

TEST_F(NandChardev, OobRequests)
{
    auto bytes = pattern(16, 3);
    put_bytes(OOB, bytes);
    // The start combines page and OOB offset: 5 * 2048 + 8 means byte 8 of page 5's OOB, not data
    // byte 8.
    put(REC, mtdchar_oob_req{5 * 2048 + 8, 16, u32(OOB)});
    ASSERT_EQ(ioctl(MTDIOC_WRITE_OOB, REC), 0);
    EXPECT_EQ(get<mtdchar_oob_req>(REC).length, 16u);
    // Points into the model's flash, so the check does not depend on the read requests tested
    // below. Bytes 8 to 23 hold the 16 written, and the rest stay erased.
    const u8* o = r->page(5) + 2048;
    for (u32 i = 0; i < 64; ++i)
        ASSERT_EQ(o[i], i >= 8 && i < 24 ? bytes[i - 8] : 0xff) << i;
    put_bytes(OOB, std::vector<u8>(64, 0));
    put(REC, mtdchar_oob_req64{5 * 2048, 0, 64, OOB});
    ASSERT_EQ(ioctl(MTDIOC_READ_OOB64, REC), 0);
    EXPECT_EQ(get<mtdchar_oob_req64>(REC).length, 64u);
    EXPECT_EQ(get_bytes(OOB, 64), std::vector<u8>(o, o + 64));
    // This request overwrites start with its result, whereas the write request above reported
    // through length.
    put(REC, mtdchar_oob_req{5 * 2048 + 8, 16, u32(OOB)});
    ASSERT_EQ(ioctl(MTDIOC_READ_OOB, REC), 0);
    EXPECT_EQ(get<mtdchar_oob_req>(REC).start, 16u) << "the count goes to the first field";
    EXPECT_EQ(get_bytes(OOB, 16), bytes);
    // Past one page's OOB with an offset: refused, nothing written.
    put(REC, mtdchar_oob_req{6 * 2048 + 60, 8, u32(OOB)});
    // Offset 60 plus 8 bytes ends at 68, beyond the 64 OOB bytes of a page. The zero program count
    // shows that the refusal came before the chip was programmed.
    EXPECT_EQ(ioctl(MTDIOC_WRITE_OOB, REC), -EINVAL);
    EXPECT_EQ(r->model.programs[6], 0u);
    put(REC, mtdchar_oob_req{6 * 2048 + 60, 8, u32(OOB)});
    EXPECT_EQ(ioctl(MTDIOC_READ_OOB, REC), -EINVAL);
}

// The expected numbers follow from the geometry: 2048 / 256 = 8 steps of 3 code bytes make 24,
// placed at the end of the 64 OOB bytes, from 40 to 63. Bytes 0 and 1 are kept out of the free
// area, which leaves 64 - 24 - 2 = 38 from offset 2.
TEST_F(NandChardev, LayoutRequestsDescribeTheHammingLayout)
{
    ASSERT_EQ(ioctl(MTDIOC_OOB_SEL, REC), 0);
    auto sel = get<mtdchar_oobsel>(REC);
    EXPECT_EQ(sel.eccbytes, 24u);
    EXPECT_EQ(sel.eccpos[0], 40u);
    EXPECT_EQ(sel.eccpos[23], 63u);
    EXPECT_EQ(sel.oobfree[0][0], 2u);
    EXPECT_EQ(sel.oobfree[0][1], 38u);
    ASSERT_EQ(ioctl(MTDIOC_ECC_LAYOUT, REC), 0);
    auto lay = get<mtdchar_ecclayout>(REC);
    EXPECT_EQ(lay.eccbytes, 24u);
    EXPECT_EQ(lay.eccpos[5], 45u);
    EXPECT_EQ(lay.oobavail, 38u);
    EXPECT_EQ(lay.oobfree[0].offset, 2u);
    EXPECT_EQ(lay.oobfree[0].length, 38u);
}

TEST_F(NandChardev, RawFileModeSkipsTheCorrection)
{
    auto data = pattern(2048, 4);
    put_bytes(DATA, data);
    EXPECT_EQ(host_syscall(NR_write, unsigned(fd), DATA, 2048), 2048);
    host_nand_inject_flip(&r->model, 0, 10, 0x01);
    // The write moved the file position to 2048, so each read of page 0 needs a seek back first.
    EXPECT_EQ(host_syscall(NR_lseek, unsigned(fd), 0, 0), 0);
    // Unlike MTDIOC_READ, a plain read returns the full count for a corrected bit and does not
    // fail.
    EXPECT_EQ(host_syscall(NR_read, unsigned(fd), DATA, 2048), 2048);
    EXPECT_EQ(get_bytes(DATA, 2048), data) << "corrected";
    // The mode is passed as the argument itself, not through a record in user memory.
    ASSERT_EQ(ioctl(MTDIOC_FILE_MODE, MTD_FILE_MODE_RAW), 0);
    EXPECT_EQ(host_syscall(NR_lseek, unsigned(fd), 0, 0), 0);
    EXPECT_EQ(host_syscall(NR_read, unsigned(fd), DATA, 2048), 2048);
    auto raw = get_bytes(DATA, 2048);
    // The flipped bit is still in the flash: the earlier read corrected only the copy it returned.
    EXPECT_EQ(raw[10], u8(data[10] ^ 0x01)) << "as the flash holds it";
    // A raw write puts no code in the OOB.
    put_bytes(DATA, data);
    EXPECT_EQ(host_syscall(NR_lseek, unsigned(fd), 2048, 0), 2048);
    EXPECT_EQ(host_syscall(NR_write, unsigned(fd), DATA, 2048), 2048);
    // Page 1 was erased before this write. With ECC on, bytes 40 to 63 would now hold the code, so
    // all 64 being 0xff shows that none was stored.
    for (u32 i = 0; i < 64; ++i)
        ASSERT_EQ(r->page(1)[2048 + i], 0xff) << i;
    EXPECT_EQ(0, std::memcmp(r->page(1), data.data(), 2048));
}

}  // namespace
