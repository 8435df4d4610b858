// Control requests, reads, writes and seeks on the MTD character node of a
// partition: each input is a sequence of calls with request numbers taken
// from the node's table or from the input, and records from the input in
// user memory (a word whose top byte is 0xaa becomes a pointer into the
// user buffer). Nothing of the flash outside the partition changes, data
// or OOB, and no read reaches past the chip.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/blkdev_abi.h>
#include <orvek/cdev.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/mtd/mtd-abi.h>
#include <orvek/uaccess.h>

#include "drivers/mtd/ram_flash.h"
#include "fuzz_boot.h"
#include "mtdcore.h"

namespace orvek {
namespace {

constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long USIZE = 0x40000;
constexpr unsigned long UREC = UBASE;            // the record of a request
constexpr unsigned long UBUF = UBASE + 0x1000;   // buffers records point to
constexpr u64 PART_START = 0x20000, PART_END = 0xe0000;

mtdtest::ram_flash* chip;
std::vector<u8> data_snapshot, oob_snapshot;
unsigned long page_dir;

constexpr unsigned requests[] = {
    MTDIOC_GET_INFO, MTDIOC_ERASE, MTDIOC_WRITE_OOB, MTDIOC_READ_OOB, MTDIOC_LOCK, MTDIOC_UNLOCK,
    MTDIOC_REGION_COUNT, MTDIOC_REGION_INFO, MTDIOC_OOB_SEL, MTDIOC_IS_BAD, MTDIOC_MARK_BAD, MTDIOC_OTP_SELECT,
    MTDIOC_OTP_COUNT, MTDIOC_OTP_INFO, MTDIOC_OTP_LOCK, MTDIOC_ECC_LAYOUT, MTDIOC_ECC_STATS, MTDIOC_FILE_MODE,
    MTDIOC_ERASE64, MTDIOC_WRITE_OOB64, MTDIOC_READ_OOB64, MTDIOC_IS_LOCKED, MTDIOC_WRITE, MTDIOC_OTP_ERASE,
    MTDIOC_READ, BLK_IOC_PARTITION, BLK_IOC_RESCAN,
};

void setup(void*)
{
    mtdtest::flash_geometry g;
    g.size = 0x100000;
    g.erasesize = 0x20000;
    g.writesize = 2048;
    g.oobsize = 64;
    g.nand = true;
    g.ecc_strength = 4;
    chip = new mtdtest::ram_flash(g);
    for (size_t i = 0; i < chip->data.size(); i++)
        chip->data[i] = u8(i * 7 + 3);
    static const mtd_partition parts[] = {
        {"dev", nullptr, PART_END - PART_START, PART_START, 0, 0, nullptr},
        {"guard", nullptr, 0, MTDPART_OFS_APPEND, 0, 0, nullptr},
    };
    if (mtd_device_parse_register(&chip->mtd, nullptr, nullptr, parts, 2))
        std::abort();
    data_snapshot = chip->data;
    oob_snapshot = chip->oob;
    page_dir = host_pgdir_alloc();
    if (host_user_map(page_dir, UBASE, USIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

using reader = fuzz::byte_reader;

void put_record(reader& in)
{
    u8 rec[64] = {};
    size_t n = in.take(rec, in.byte() % (sizeof rec + 1));
    for (size_t i = 0; i + 4 <= n; i += 4)
        if (rec[i] == 0xaa) {
            // Big-endian on the board, little-endian here: the word as the
            // machine reads it.
            u32 ptr = u32(UBUF + ((rec[i + 2] << 8 | rec[i + 3]) & 0x3fff));
            std::memcpy(rec + i, &ptr, 4);
        }
    if (copy_to_user(reinterpret_cast<void __user*>(UREC), rec, sizeof rec))
        std::abort();
}

// The bytes of [from, to) of a and b differ.
bool changed(const std::vector<u8>& a, const std::vector<u8>& b, size_t from, size_t to)
{
    return std::memcmp(a.data() + from, b.data() + from, to - from) != 0;
}

void check_outside()
{
    constexpr size_t OOB_START = PART_START / 2048 * 64, OOB_END = PART_END / 2048 * 64;
    if (changed(chip->data, data_snapshot, 0, PART_START) ||
        changed(chip->data, data_snapshot, PART_END, chip->data.size()))
        std::abort();  // a byte outside the partition changed
    if (changed(chip->oob, oob_snapshot, 0, OOB_START) || changed(chip->oob, oob_snapshot, OOB_END, chip->oob.size()))
        std::abort();  // OOB outside the partition changed
}

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    reader in{input->data, input->size};
    unsigned long saved_dir = current->thread.page_dir;
    current->thread.page_dir = page_dir;
    inode ino{};
    inode_init_once(&ino);
    init_special_inode(&ino, umode_t(S_IFCHR | 0666), MKDEV(MTD_CHAR_MAJOR, 0));
    file f{};
    f.f_inode = &ino;
    f.f_flags = O_RDWR;
    f.f_mode = FMODE_READ | FMODE_WRITE;
    f.f_op = ino.i_fop;
    if (f.f_op->open(&ino, &f))
        std::abort();
    for (int step = 0; step < 16 && in.left; step++) {
        u8 op = in.byte();
        if (op < 0xe0) {
            unsigned cmd = requests[op % (sizeof requests / sizeof requests[0])];
            if (op >= 0xc0)
                in.take(&cmd, 4);
            put_record(in);
            unsigned long arg = UREC;
            if (cmd == MTDIOC_FILE_MODE)
                arg = in.byte() % 5;
            f.f_op->unlocked_ioctl(&f, cmd, arg);
        } else if (op < 0xf0) {
            u32 len = 0;
            in.take(&len, 4);
            f.f_op->read(&f, reinterpret_cast<char __user*>(UBUF), len % 0x20000, &f.f_pos);
        } else if (op < 0xf8) {
            u32 len = 0;
            in.take(&len, 4);
            f.f_op->write(&f, reinterpret_cast<const char __user*>(UBUF), len % 0x20000, &f.f_pos);
        } else {
            s32 pos = 0;
            in.take(&pos, 4);
            f.f_op->llseek(&f, pos, op & 3);
        }
        check_outside();
    }
    f.f_op->release(&ino, &f);
    if (ino.i_cdev)
        cd_forget(&ino);
    current->thread.page_dir = saved_dir;
    // The next input starts from the same flash.
    chip->data = data_snapshot;
    chip->oob = oob_snapshot;
    chip->bad.clear();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
