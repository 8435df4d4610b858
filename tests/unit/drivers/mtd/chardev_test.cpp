// The character devices through the system calls: nodes of major 90 on a
// tmpfs root, opened, read, written and controlled with open, read, write,
// lseek and ioctl as user programs call them.
#include <orvek/blkdev_abi.h>
#include <orvek/capability.h>
#include <orvek/kdev_t.h>
#include <orvek/mtd/mtd-abi.h>

#include "fs/open/tmpfs_root.h"
#include "mtd_support.h"

namespace {

using namespace mtdtest;
using namespace orvek;

// System call numbers of the 32-bit x86 ABI. The calls return a negative error code directly
// instead of setting errno, which is what the tests compare with.
constexpr unsigned long NR_read = 3, NR_write = 4, NR_open = 5, NR_close = 6, NR_lseek = 19, NR_ioctl = 54;

class Chardev : public opentest::TmpfsRoot, public chip_set {
protected:
    // User memory of 96 pages: records in the first, data from the second, OOB bytes from page 80.
    // That leaves 79 pages for data, and the largest transfer, 0x20000 bytes, takes 32 pages of
    // 4096.
    static constexpr unsigned long UMEM = 0x20000000;
    static constexpr unsigned long UMEM_SIZE = 96 * PAGE_SIZE;
    // First address past the mapping. It has to stay unmapped, as the tests use it, or a few bytes
    // before it, to provoke -EFAULT.
    static constexpr unsigned long HOLE = UMEM + UMEM_SIZE;
    static constexpr unsigned long REC = UMEM;                 // request records
    static constexpr unsigned long DATA = UMEM + PAGE_SIZE;    // data buffers
    static constexpr unsigned long OOB = UMEM + 80 * PAGE_SIZE;

    ram_flash* nand = nullptr;  // mtd0
    ram_flash* nor = nullptr;   // mtd1 "rw" and mtd2 "ro" partitions
    // Successful opens only, closed in TearDown() so that no file still refers to a chip when it
    // is removed.
    std::vector<int> fds;

    void SetUp() override
    {
        // The base fixture goes first: the nodes made below need its root directory.
        TmpfsRoot::SetUp();
        ASSERT_EQ(host_user_map(pgdir, UMEM, UMEM_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED), 0);
        // Sixteen erase blocks of 128 KiB make 2 MiB, with 64 pages of 2048 bytes in each block
        // and 64 OOB bytes for each page.
        flash_geometry g;
        g.size = 16 * 0x20000;
        g.erasesize = 0x20000;
        g.writesize = 2048;
        g.oobsize = 64;
        g.nand = true;
        g.ecc_strength = 4;
        nand = chip(g, "nand");
        ASSERT_EQ(register_chip(nand), 0);
        nor = chip({}, "nor");
        // "rw" takes the first 0x80000 bytes. "ro" starts where it ends and, with size 0, runs to
        // the end of the chip; its mask removes MTD_WRITEABLE. The NAND chip is registered before
        // this, which makes it mtd0 and the partitions mtd1 and mtd2.
        const mtd_partition parts[] = {{"rw", nullptr, 0x80000, 0, 0, 0, nullptr},
                                       {"ro", nullptr, 0, MTDPART_OFS_APPEND, MTD_WRITEABLE, 0, nullptr}};
        ASSERT_EQ(register_chip(nor, parts, 2), 0);
        for (unsigned n = 0; n < 3; n++) {
            // Each device has two minors, 2n for reading and writing and 2n + 1 for reading only:
            // mtd1 has 2 and 3. Mode 0666 leaves any refusal to the driver and not to the file
            // permissions.
            ASSERT_EQ(mknod("/mtd" + std::to_string(n), umode_t(S_IFCHR | 0666), MKDEV(90, 2 * n)), 0);
            ASSERT_EQ(mknod("/mtd" + std::to_string(n) + "ro", umode_t(S_IFCHR | 0666), MKDEV(90, 2 * n + 1)), 0);
        }
    }
    void TearDown() override
    {
        // Files are closed and pending work settles before the chips go, and the root file system
        // is taken down last.
        for (int fd : fds)
            host_syscall(NR_close, unsigned(fd));
        fds.clear();
        settle();
        remove_chips();
        TmpfsRoot::TearDown();
    }

    // Returns the descriptor or the negative error code. The caller need not close it.
    int open_node(const std::string& name, unsigned flags)
    {
        long fd = host_syscall(NR_open, uname(name), flags, 0);
        if (fd >= 0)
            fds.push_back(int(fd));
        return int(fd);
    }
    static long ioctl(int fd, unsigned cmd, unsigned long arg)
    {
        return host_syscall(NR_ioctl, unsigned(fd), cmd, arg);
    }
    // copy_to_user() returns the number of bytes it could not copy, so 0 is success. A failed
    // ASSERT leaves only this helper; the test itself goes on.
    template <typename T>
    static void put(unsigned long at, const T& v)
    {
        ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(at), &v, sizeof v), 0u);
    }
    // Uses EXPECT because ASSERT cannot return from a function with a result.
    template <typename T>
    static T get(unsigned long at)
    {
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

TEST_F(Chardev, OpeningForWritingNeedsTheWriteNodeOfAWriteableDevice)
{
    EXPECT_EQ(open_node("/mtd0ro", O_RDWR), -EACCES);
    EXPECT_EQ(open_node("/mtd2", O_WRONLY), -EACCES) << "the read-only partition";
    EXPECT_GE(open_node("/mtd2", O_RDONLY), 0);
    EXPECT_GE(open_node("/mtd0ro", O_RDONLY), 0);
    EXPECT_GE(open_node("/mtd1", O_RDWR), 0);
    // Minor 18 stands for device 9, which does not exist. Making the node works all the same; the
    // error comes from opening it.
    ASSERT_EQ(mknod("/mtd9", umode_t(S_IFCHR | 0666), MKDEV(90, 18)), 0);
    EXPECT_EQ(open_node("/mtd9", O_RDONLY), -ENODEV);
}

TEST_F(Chardev, ReadsAndWritesAtTheEndAndAcrossIt)
{
    int fd = open_node("/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    // Seeking exactly to the end is allowed. There a read returns 0, as at the end of a file,
    // while a write has no room and fails.
    EXPECT_EQ(host_syscall(NR_lseek, unsigned(fd), 0x80000, 0), 0x80000);
    EXPECT_EQ(host_syscall(NR_read, unsigned(fd), DATA, 16), 0);
    EXPECT_EQ(host_syscall(NR_write, unsigned(fd), DATA, 16), -ENOSPC);
    EXPECT_EQ(host_syscall(NR_lseek, unsigned(fd), 0x80000 - 4, 0), 0x80000 - 4);
    // Stored little-endian, so the bytes go out as 08 07 06 05 and the first lands at 0x7fffc. The
    // fifth, 04, would fall on 0x80000, the first byte of "ro".
    put(DATA, u64(0x0102030405060708ull));
    EXPECT_EQ(host_syscall(NR_write, unsigned(fd), DATA, 8), 4) << "cut at the end of the device";
    EXPECT_EQ(nor->data[0x80000 - 4], 0x08);
    EXPECT_EQ(nor->data[0x80000], 0xff) << "the next partition is untouched";
    EXPECT_EQ(host_syscall(NR_lseek, unsigned(fd), 0, 0), 0);
    // Only the first 8 of the 16 bytes have a mapped target.
    EXPECT_EQ(host_syscall(NR_read, unsigned(fd), HOLE - 8, 16), -EFAULT);
    EXPECT_EQ(host_syscall(NR_lseek, unsigned(fd), 1, 4), -EINVAL);
}

TEST_F(Chardev, AReadOverAnUncorrectablePageReturnsTheData)
{
    int fd = open_node("/mtd0", O_RDONLY);
    ASSERT_GE(fd, 0);
    nand->data[2048] = 0x42;
    // flips is keyed by page, and -1 marks the page as uncorrectable. Page 1 covers bytes 2048 to
    // 4095, the second half of the read, which still returns the full count and no error.
    nand->flips[1] = -1;
    EXPECT_EQ(host_syscall(NR_read, unsigned(fd), DATA, 4096), 4096);
    EXPECT_EQ(get<u8>(DATA + 2048), 0x42);
}

TEST_F(Chardev, OobRequestsReportTheirCountInTheirOwnField)
{
    int fd = open_node("/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    // These are the OOB bytes of page 1, each holding its own position, so a wrong starting offset
    // shows in the values read.
    for (int i = 0; i < 64; i++)
        nand->oob[64 + size_t(i)] = u8(i);
    // The offset combines page and OOB position: 2048 + 8 is byte 8 of page 1's OOB area, hence
    // the 8 and 9 read back.
    put(REC, mtdchar_oob_req{2048 + 8, 16, u32(OOB)});
    EXPECT_EQ(ioctl(fd, MTDIOC_READ_OOB, REC), 0);
    EXPECT_EQ(get<mtdchar_oob_req>(REC).start, 16u) << "the count goes to the first field";
    EXPECT_EQ(get_bytes(OOB, 2), (std::vector<u8>{8, 9}));
    // The 64-bit record reports its count in length and leaves start as it was, unlike the read
    // request above.
    put(REC, mtdchar_oob_req64{2048, 0, 10, OOB});
    EXPECT_EQ(ioctl(fd, MTDIOC_READ_OOB64, REC), 0);
    EXPECT_EQ(get<mtdchar_oob_req64>(REC).length, 10u);
    EXPECT_EQ(get<mtdchar_oob_req64>(REC).start, 2048u);

    // One byte above 4096 is refused before anything reaches the chip, so the OOB area stays
    // erased.
    put(REC, mtdchar_oob_req{0, 4097, u32(OOB)});
    EXPECT_EQ(ioctl(fd, MTDIOC_WRITE_OOB, REC), -EINVAL);
    EXPECT_EQ(nand->oob[0], 0xff);
    put(OOB, u32(0));
    // Writes OOB bytes 4 to 7 of page 0. Here the count goes to length, not to start as for the
    // matching read.
    put(REC, mtdchar_oob_req{4, 4, u32(OOB)});
    EXPECT_EQ(ioctl(fd, MTDIOC_WRITE_OOB, REC), 0);
    EXPECT_EQ(get<mtdchar_oob_req>(REC).length, 4u);
    EXPECT_EQ(nand->oob[4], 0);
    EXPECT_EQ(nand->oob[3], 0xff);
    // 60 + 8 is 68, past the 64 OOB bytes of a page.
    put(REC, mtdchar_oob_req{60, 8, u32(OOB)});
    EXPECT_EQ(ioctl(fd, MTDIOC_WRITE_OOB, REC), -EINVAL) << "beyond the page's OOB area";
}

TEST_F(Chardev, EraseNeedsAWritableFileBadBlockQueriesDoNot)
{
    int ro = open_node("/mtd0", O_RDONLY);
    int rw = open_node("/mtd0", O_RDWR);
    ASSERT_GE(ro, 0);
    ASSERT_GE(rw, 0);
    // A programmed byte in the second block makes the erase visible: it must stay 0 after the
    // refused request and become 0xff after the accepted one.
    nand->data[0x20000] = 0;
    put(REC, mtdchar_range{0x20000, 0x20000});
    EXPECT_EQ(ioctl(ro, MTDIOC_ERASE, REC), -EPERM);
    EXPECT_EQ(nand->data[0x20000], 0);
    EXPECT_EQ(ioctl(rw, MTDIOC_ERASE, REC), 0);
    EXPECT_EQ(nand->data[0x20000], 0xff);
    put(REC, mtdchar_range64{0x10000, 0x20000});
    EXPECT_EQ(ioctl(rw, MTDIOC_ERASE64, REC), -EINVAL) << "not on an erase block";
    nand->bad.insert(0x40000);
    put(REC, u64(0x40000));
    // The answer is the return value of the call, 1 or 0, and not something written to the record.
    EXPECT_EQ(ioctl(ro, MTDIOC_IS_BAD, REC), 1);
    put(REC, u64(0x60000));
    EXPECT_EQ(ioctl(ro, MTDIOC_IS_BAD, REC), 0);
    // REC still holds 0x60000 from the query before, so that is the block both of these requests
    // name.
    EXPECT_EQ(ioctl(ro, MTDIOC_MARK_BAD, REC), -EPERM);
    EXPECT_EQ(ioctl(rw, MTDIOC_MARK_BAD, REC), 0);
    EXPECT_TRUE(nand->bad.count(0x60000));
}

TEST_F(Chardev, ModesAndOtpRequests)
{
    int fd = open_node("/mtd1", O_RDWR);
    ASSERT_GE(fd, 0);
    // The mode is passed as the argument itself, not through a record.
    EXPECT_EQ(ioctl(fd, MTDIOC_FILE_MODE, MTD_FILE_MODE_RAW), -EOPNOTSUPP) << "NOR has no OOB hooks";
    // OTP requests work only in an OTP file mode. As selecting one fails on this chip, locking and
    // counting keep returning -EINVAL.
    put(REC, otp_region_info{0, 16, 0});
    EXPECT_EQ(ioctl(fd, MTDIOC_OTP_LOCK, REC), -EINVAL) << "the mode stayed normal";
    put(REC, s32(MTD_FILE_MODE_OTP_USER));
    EXPECT_EQ(ioctl(fd, MTDIOC_OTP_SELECT, REC), -EOPNOTSUPP) << "no OTP hooks";
    EXPECT_EQ(ioctl(fd, MTDIOC_OTP_COUNT, REC), -EINVAL);
    EXPECT_EQ(ioctl(fd, MTDIOC_FILE_MODE, 7), -EINVAL);

    int nfd = open_node("/mtd0", O_RDWR);
    ASSERT_GE(nfd, 0);
    EXPECT_EQ(ioctl(nfd, MTDIOC_FILE_MODE, MTD_FILE_MODE_RAW), 0);
    nand->flips[0] = -1;
    EXPECT_EQ(host_syscall(NR_read, unsigned(nfd), DATA, 2048), 2048) << "raw reads see no ECC";
}

TEST_F(Chardev, GeometryRegionsLayoutsAndStatistics)
{
    int fd = open_node("/mtd0", O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ioctl(fd, MTDIOC_GET_INFO, REC), 0);
    mtdchar_info info = get<mtdchar_info>(REC);
    EXPECT_EQ(info.type, MTD_NANDFLASH);
    EXPECT_EQ(info.flags, MTD_WRITEABLE);
    EXPECT_EQ(info.size, 16u * 0x20000);
    EXPECT_EQ(info.erasesize, 0x20000u);
    EXPECT_EQ(info.writesize, 2048u);
    EXPECT_EQ(info.oobsize, 64u);
    // The record is copied out whole, so its padding must be zeroed as well.
    EXPECT_EQ(info.padding, 0u);
    ASSERT_EQ(ioctl(fd, MTDIOC_REGION_COUNT, REC), 0);
    EXPECT_EQ(get<s32>(REC), 0);
    put(REC, mtdchar_region_req{0, 0, 0, 0});
    // With no erase regions even index 0 is out of range.
    EXPECT_EQ(ioctl(fd, MTDIOC_REGION_INFO, REC), -EINVAL);

    ASSERT_EQ(ioctl(fd, MTDIOC_OOB_SEL, REC), 0);
    mtdchar_oobsel sel = get<mtdchar_oobsel>(REC);
    EXPECT_EQ(sel.useecc, 2u);
    // The ECC bytes fill the end of the 64-byte OOB area: 24 of them starting at 40 reach 63.
    EXPECT_EQ(sel.eccbytes, 24u);
    EXPECT_EQ(sel.eccpos[0], 40u);
    EXPECT_EQ(sel.eccpos[23], 63u);
    EXPECT_EQ(sel.oobfree[1][0], 16u);
    EXPECT_EQ(sel.oobfree[1][1], 8u);
    ASSERT_EQ(ioctl(fd, MTDIOC_ECC_LAYOUT, REC), 0);
    mtdchar_ecclayout lay = get<mtdchar_ecclayout>(REC);
    EXPECT_EQ(lay.eccbytes, 24u);
    EXPECT_EQ(lay.oobavail, 14u);
    EXPECT_EQ(lay.oobfree[0].offset, 2u);

    // A positive entry is a count of corrected flips. The read adds it to the statistics that are
    // fetched next.
    nand->flips[0] = 2;
    EXPECT_EQ(host_syscall(NR_read, unsigned(fd), DATA, 2048), 2048);
    ASSERT_EQ(ioctl(fd, MTDIOC_ECC_STATS, REC), 0);
    EXPECT_EQ(get<mtd_ecc_stats>(REC).corrected, 2u);

    int nor_fd = open_node("/mtd1", O_RDONLY);
    EXPECT_EQ(ioctl(nor_fd, MTDIOC_OOB_SEL, REC), -EOPNOTSUPP);
}

TEST_F(Chardev, ReadRequestsSummariseTheirEccResults)
{
    int fd = open_node("/mtd0", O_RDONLY);
    ASSERT_GE(fd, 0);
    // Page 2 has three corrected flips and page 3 cannot be corrected; the request covers just
    // these two pages.
    nand->flips[2] = 3;
    nand->flips[3] = -1;
    mtdchar_read_req req = {};
    req.start = 2 * 2048;
    req.len = 2 * 2048;
    req.ooblen = 0;
    req.usr_data = DATA;
    put(REC, req);
    // The uncorrectable page decides the result, but the record still comes back with both counts
    // and the full length.
    EXPECT_EQ(ioctl(fd, MTDIOC_READ, REC), -EBADMSG);
    mtdchar_read_req back = get<mtdchar_read_req>(REC);
    EXPECT_EQ(back.ecc_stats.uncorrectable_errors, 1u);
    EXPECT_EQ(back.ecc_stats.corrected_bitflips, 3u);
    EXPECT_EQ(back.len, 4096u);

    nand->flips.erase(3);
    // The request writes its results into the record, so it is filled in again before each call.
    put(REC, req);
    EXPECT_EQ(ioctl(fd, MTDIOC_READ, REC), -EUCLEAN) << "corrected flips alone";
    nand->flips.clear();
    put(REC, req);
    EXPECT_EQ(ioctl(fd, MTDIOC_READ, REC), 0);

    // Starts on the last page and asks for two, so it runs 2048 bytes past the end.
    req.start = nand->mtd.size - 2048;
    req.len = 4096;
    put(REC, req);
    EXPECT_EQ(ioctl(fd, MTDIOC_READ, REC), -EINVAL);
    EXPECT_EQ(get<mtdchar_read_req>(REC).len, 0u) << "copied back with nothing transferred";
}

// The lengths each OOB write of the chip was asked for.
std::vector<size_t> write_lens;
int recording_write_oob(mtd_device* mtd, loff_t to, mtd_oob_ops* ops)
{
    write_lens.push_back(ops->len);
    return ram_flash::write_oob(mtd, to, ops);
}

TEST_F(Chardev, AnEraseBlockSizedWriteFromInsideAPageEndsItsFirstStepOnAPage)
{
    int fd = open_node("/mtd0", O_RDWR);
    ASSERT_GE(fd, 0);
    nand->mtd._write_oob = recording_write_oob;
    write_lens.clear();
    // One erase block of data, but starting at offset 512, so the write spans two blocks.
    std::vector<u8> pattern(0x20000, 0x5a);
    ASSERT_EQ(copy_to_user(reinterpret_cast<void __user*>(DATA), pattern.data(), 0x20000), 0u);
    mtdchar_write_req req = {};
    req.start = 512;
    req.len = 0x20000;
    req.usr_data = DATA;
    put(REC, req);
    EXPECT_EQ(ioctl(fd, MTDIOC_WRITE, REC), 0);
    ASSERT_GE(write_lens.size(), 2u);
    // The first step stops at 512 + 130560 = 131072, a page boundary, and leaves 512 bytes for the
    // second. Without the shortening, both the end of the first step and the start of the next
    // would fall inside a page.
    EXPECT_EQ(write_lens[0], 131072u - 512);
    EXPECT_EQ(write_lens[1], 512u);
    // The bytes on either side of both ends show that exactly the range 512 to 131583 was written.
    EXPECT_EQ(nand->data[511], 0xff);
    EXPECT_EQ(nand->data[512], 0x5a);
    EXPECT_EQ(nand->data[0x20000 + 511], 0x5a);
    EXPECT_EQ(nand->data[0x20000 + 512], 0xff);
}

TEST_F(Chardev, PartitionRequests)
{
    int nand_fd = open_node("/mtd0", O_RDONLY);
    int part_fd = open_node("/mtd1", O_RDONLY);
    ASSERT_GE(nand_fd, 0);
    ASSERT_GE(part_fd, 0);
    blk_ioc_partition p = {};
    p.start = 0x40000;
    p.length = 0x40000;
    std::strcpy(p.devname, "added");
    // The partition record sits 64 bytes into the record page, clear of the argument record at REC
    // that points to it.
    put(REC + 64, p);
    put(REC, blk_ioc_part_arg{BLK_IOC_PART_ADD, 0, 0, u32(REC + 64)});
    EXPECT_EQ(ioctl(part_fd, BLK_IOC_PARTITION, REC), -EINVAL) << "not on a partition";
    // Works on a copy of the credentials with one capability removed. The old ones are restored
    // before the copy is released and before the request that has to succeed.
    cred* c = prepare_creds();
    c->cap_effective &= ~(u64(1) << CAP_SYS_ADMIN);
    const cred* old = override_creds(c);
    EXPECT_EQ(ioctl(nand_fd, BLK_IOC_PARTITION, REC), -EPERM);
    revert_creds(old);
    put_cred(c);
    EXPECT_EQ(ioctl(nand_fd, BLK_IOC_PARTITION, REC), 0);
    mtd_device* added = find("added");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(mtd_get_master_ofs(added, 0), 0x40000u);
    EXPECT_EQ(added->size, 0x40000u);
    // Deletion finds the partition by its device index, which is known only after it has been
    // added.
    p.pno = added->index;
    put(REC + 64, p);
    put(REC, blk_ioc_part_arg{BLK_IOC_PART_DEL, 0, 0, u32(REC + 64)});
    EXPECT_EQ(ioctl(nand_fd, BLK_IOC_PARTITION, REC), 0);
    EXPECT_EQ(find("added"), nullptr);
    put(REC, blk_ioc_part_arg{BLK_IOC_PART_RESIZE, 0, 0, u32(REC + 64)});
    EXPECT_EQ(ioctl(nand_fd, BLK_IOC_PARTITION, REC), -EINVAL);
    EXPECT_EQ(ioctl(nand_fd, BLK_IOC_RESCAN, 0), 0);
}

// Every request: the ones that write refuse a read-only file, and a record
// address in the hole faults.
struct request_row {
    unsigned cmd;
    bool writes;
    // For the OTP rows this is -EINVAL, as the file is in normal mode and that is checked before
    // the record is read.
    long bad_pointer;  // the result with the record in unmapped memory
};

// BLK_IOC_PARTITION is not marked as writing although it changes partitions: it depends on
// CAP_SYS_ADMIN, and PartitionRequests uses it on a read-only file.
const request_row requests[] = {
    {MTDIOC_GET_INFO, false, -EFAULT},      {MTDIOC_ERASE, true, -EFAULT},
    {MTDIOC_WRITE_OOB, true, -EFAULT},      {MTDIOC_READ_OOB, false, -EFAULT},
    {MTDIOC_LOCK, true, -EFAULT},           {MTDIOC_UNLOCK, true, -EFAULT},
    {MTDIOC_REGION_COUNT, false, -EFAULT},  {MTDIOC_REGION_INFO, false, -EFAULT},
    {MTDIOC_OOB_SEL, false, -EFAULT},       {MTDIOC_IS_BAD, false, -EFAULT},
    {MTDIOC_MARK_BAD, true, -EFAULT},       {MTDIOC_OTP_SELECT, false, -EFAULT},
    {MTDIOC_OTP_COUNT, false, -EINVAL},     {MTDIOC_OTP_INFO, false, -EINVAL},
    {MTDIOC_OTP_LOCK, true, -EINVAL},       {MTDIOC_ECC_LAYOUT, false, -EFAULT},
    {MTDIOC_ECC_STATS, false, -EFAULT},     {MTDIOC_ERASE64, true, -EFAULT},
    {MTDIOC_WRITE_OOB64, true, -EFAULT},    {MTDIOC_READ_OOB64, false, -EFAULT},
    {MTDIOC_IS_LOCKED, false, -EFAULT},     {MTDIOC_WRITE, true, -EFAULT},
    {MTDIOC_OTP_ERASE, true, -EINVAL},      {MTDIOC_READ, false, -EFAULT},
    {BLK_IOC_PARTITION, false, -EFAULT},
};

TEST_F(Chardev, EveryRequestChecksWriteAccessAndItsPointer)
{
    int ro = open_node("/mtd0", O_RDONLY);
    int rw = open_node("/mtd0", O_RDWR);
    ASSERT_GE(ro, 0);
    ASSERT_GE(rw, 0);
    // The whole chip is compared afterwards, since the table includes erase and write requests and
    // none of them may have touched the data.
    std::vector<u8> before = nand->data;
    for (const request_row& r : requests) {
        SCOPED_TRACE(testing::Message() << std::hex << r.cmd);
        // The record address is bad as well, so -EPERM shows that write access is checked before
        // the record is read.
        if (r.writes) {
            EXPECT_EQ(ioctl(ro, r.cmd, HOLE), -EPERM);
        }
        // Two bytes of the record are mapped and the rest is not, so a partly readable or writable
        // record has to fail too.
        EXPECT_EQ(ioctl(rw, r.cmd, HOLE - 2), r.bad_pointer);
    }
    EXPECT_EQ(nand->data, before);
    // Numbers that match no request are turned down as unknown, here with a mapped record so that
    // the address cannot be the cause.
    for (unsigned cmd : {0u, 0x40204d00u, 0x40204d1bu, 0x40214d01u, 0x00004d01u, 0x20001268u, 0xc0404d1au + 1})
        EXPECT_EQ(ioctl(rw, cmd, REC), -ENOTTY) << std::hex << cmd;
}

}  // namespace
