// Data and OOB transfer requests from the input, through the MTD character
// device, onto a raw NAND chip model with software Hamming ECC: each input
// is a few MTDIOC_READ, MTDIOC_WRITE, MTDIOC_READ_OOB and MTDIOC_WRITE_OOB
// requests whose mode, offsets, lengths and OOB offset come from the input.
// No transfer reaches past the buffers of the request (guard bytes around
// them stay), and no page outside the pages the request names changes, in
// its data or its OOB.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/cdev.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/mtd/mtd-abi.h>
#include <orvek/uaccess.h>

#include "drivers/mtd/nand/nand_rig.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long USIZE = 0x20000;
constexpr unsigned long UREC = UBASE;
constexpr unsigned long UDATA = UBASE + 0x1000;    // data buffer, 4 pages
constexpr unsigned long UDATA_LEN = 4 * 2048;
constexpr unsigned long UOOB = UBASE + 0x4000 + 2048 * 4;  // OOB buffer
constexpr unsigned long UOOB_LEN = 512;
constexpr unsigned long GUARD = 256;
constexpr u8 GUARD_BYTE = 0x6b;

nandtest::rig* chip;
std::vector<u8> flash_snapshot;
unsigned long page_dir;
unsigned minor;

void setup(void*)
{
    nandtest::chip_config c;
    c.g.blocks = 8;
    chip = new nandtest::rig(c);
    chip->start();
    const u32 pb = chip->page_bytes();
    for (u32 p = 0; p < 8 * 64; p += 3)  // some pages hold data, some are erased
        for (u32 i = 0; i < pb; ++i)
            chip->page(p)[i] = u8(p * 31 + i * 7);
    if (mtd_device_parse_register(chip->mtd(), nullptr, nullptr, nullptr, 0))
        std::abort();
    minor = 2 * unsigned(chip->mtd()->index);
    flash_snapshot.assign(chip->model.array, chip->model.array + size_t(8) * 64 * pb);
    page_dir = host_pgdir_alloc();
    if (host_user_map(page_dir, UBASE, USIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct reader {
    const u8* p;
    size_t left;
    template <typename T>
    T get()
    {
        T v{};
        size_t n = std::min(sizeof v, left);
        std::memcpy(&v, p, n);
        p += n;
        left -= n;
        return v;
    }
};

void fill_user(unsigned long at, size_t n, u8 byte)
{
    std::vector<u8> v(n, byte);
    if (copy_to_user(reinterpret_cast<void __user*>(at), v.data(), n))
        std::abort();
}

bool user_is(unsigned long at, size_t n, u8 byte)
{
    std::vector<u8> v(n);
    if (copy_from_user(v.data(), reinterpret_cast<const void __user*>(at), n))
        std::abort();
    for (u8 b : v)
        if (b != byte)
            return false;
    return true;
}

// Pages [first, last] may change; every other page must be as before.
void check_pages(const std::vector<u8>& before, u64 first, u64 last)
{
    const u32 pb = chip->page_bytes();
    for (u64 p = 0; p < 8 * 64; ++p) {
        if (p >= first && p <= last)
            continue;
        if (std::memcmp(chip->page(u32(p)), before.data() + p * pb, pb))
            std::abort();  // a page outside the request changed
    }
}

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    reader in{input->data, input->size};
    unsigned long saved_dir = current->thread.page_dir;
    current->thread.page_dir = page_dir;
    inode ino{};
    inode_init_once(&ino);
    init_special_inode(&ino, umode_t(S_IFCHR | 0666), MKDEV(MTD_CHAR_MAJOR, minor));
    file f{};
    f.f_inode = &ino;
    f.f_flags = O_RDWR;
    f.f_mode = FMODE_READ | FMODE_WRITE;
    f.f_op = ino.i_fop;
    if (f.f_op->open(&ino, &f))
        std::abort();
    for (int step = 0; step < 6 && in.left; step++) {
        u8 op = in.get<u8>();
        u8 mode = in.get<u8>();
        u32 start = in.get<u32>() % (8 * 64 * 2048 + 4096);
        u32 len = in.get<u16>() % (UDATA_LEN + 1);
        u32 ooblen = in.get<u16>() % (UOOB_LEN + 1);
        std::vector<u8> before(chip->model.array, chip->model.array + flash_snapshot.size());
        fill_user(UDATA - GUARD, GUARD, GUARD_BYTE);
        fill_user(UDATA + len, GUARD, GUARD_BYTE);
        fill_user(UOOB - GUARD, GUARD, GUARD_BYTE);
        fill_user(UOOB + ooblen, GUARD, GUARD_BYTE);
        u64 first = start / 2048, last = first;
        switch (op % 4) {
        case 0:
        case 1: {
            mtdchar_read_req rq{};
            rq.start = start;
            rq.len = len;
            rq.ooblen = ooblen;
            rq.usr_data = UDATA;
            rq.usr_oob = UOOB;
            rq.mode = mode;
            if (op % 4 == 1) {
                mtdchar_write_req w{};
                std::memcpy(&w, &rq, sizeof w);
                if (copy_to_user(reinterpret_cast<void __user*>(UREC), &w, sizeof w))
                    std::abort();
                f.f_op->unlocked_ioctl(&f, MTDIOC_WRITE, UREC);
                // The data pages, and as many more as the OOB fills.
                last = (u64(start) + (len ? len - 1 : 0)) / 2048 + ooblen / 38 + 1;
            } else {
                if (copy_to_user(reinterpret_cast<void __user*>(UREC), &rq, sizeof rq))
                    std::abort();
                f.f_op->unlocked_ioctl(&f, MTDIOC_READ, UREC);
            }
            break;
        }
        case 2:
        case 3: {
            mtdchar_oob_req rq{start, ooblen, u32(UOOB)};
            if (copy_to_user(reinterpret_cast<void __user*>(UREC), &rq, sizeof rq))
                std::abort();
            f.f_op->unlocked_ioctl(&f, op % 4 == 2 ? MTDIOC_READ_OOB : MTDIOC_WRITE_OOB, UREC);
            break;
        }
        }
        if (!user_is(UDATA - GUARD, GUARD, GUARD_BYTE) || !user_is(UDATA + len, GUARD, GUARD_BYTE) ||
            !user_is(UOOB - GUARD, GUARD, GUARD_BYTE) || !user_is(UOOB + ooblen, GUARD, GUARD_BYTE))
            std::abort();  // a transfer ran past the request's buffers
        check_pages(before, first, last);
    }
    f.f_op->release(&ino, &f);
    if (ino.i_cdev)
        cd_forget(&ino);
    current->thread.page_dir = saved_dir;
    // The next input starts from the same flash.
    std::memcpy(chip->model.array, flash_snapshot.data(), flash_snapshot.size());
    std::memset(chip->model.programs, 0, sizeof(u32) * 8 * 64);
    chip->chip.pagecache.page = -1;
    chip->mtd()->ecc_stats = {};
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
