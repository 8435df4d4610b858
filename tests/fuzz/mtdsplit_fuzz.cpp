// Firmware images through the split hook: each input is laid into the
// "firmware" partition of a 512 KiB flash chip (its first byte picks the
// erase block where the second half of the rest goes), the chip registers
// with the boards' kind of partition table, and the split parsers cut it.
// Every partition they make lies inside "firmware" and is not empty, and
// no read reaches past the chip.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/mtd/mtd.h>
#include <orvek/mtd/partitions.h>
#include <orvek/mutex.h>
#include <orvek/start.h>

#include "fuzz_boot.h"
#include "mtdcore.h"

namespace orvek {
namespace {

constexpr u64 CHIP = 0x80000;
constexpr u32 BLOCK = 0x10000;
constexpr u64 FW_START = 0x10000, FW_END = 0x70000;

struct chip_image {
    mtd_device mtd;
    u8 data[CHIP];
};

chip_image* chip;

int chip_read(mtd_device*, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    if (from < 0 || u64(from) + len > CHIP)
        std::abort();  // a read past the device
    std::memcpy(buf, chip->data + from, len);
    *retlen = len;
    return 0;
}

int chip_write(mtd_device*, loff_t, size_t, size_t*, const u8*)
{
    std::abort();  // parsing never writes
}

int chip_erase(mtd_device*, erase_info*) { std::abort(); }

struct fuzz_input {
    const u8* data;
    size_t size;
};

void check_partitions()
{
    mutex_guard guard(&mtd_table_mutex);
    for (int i = 0; mtd_device* mtd = __mtd_next_device(i); i = mtd->index + 1) {
        if (!strcmp(mtd->name, "before") || !strcmp(mtd->name, "firmware") || !strcmp(mtd->name, "after"))
            continue;
        u64 start = mtd_get_master_ofs(mtd, 0);
        if (!mtd->size || start < FW_START || start + mtd->size > FW_END)
            std::abort();  // a split partition outside the split one
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    std::memset(chip, 0, sizeof *chip);
    std::memset(chip->data, 0xff, CHIP);
    size_t rest = in->size - 1;
    size_t first = rest / 2;
    u64 second_at = FW_START + u64(in->data[0] % 6) * BLOCK;
    std::memcpy(chip->data + FW_START, in->data + 1, std::min<size_t>(first, FW_END - FW_START));
    std::memcpy(chip->data + second_at, in->data + 1 + first, std::min<size_t>(rest - first, FW_END - second_at));
    mtd_device* mtd = &chip->mtd;
    mtd->name = "fuzz-flash";
    mtd->type = MTD_NORFLASH;
    mtd->flags = MTD_WRITEABLE;
    mtd->size = CHIP;
    mtd->erasesize = BLOCK;
    mtd->writesize = 1;
    mtd->_read = chip_read;
    mtd->_write = chip_write;
    mtd->_erase = chip_erase;
    static const mtd_partition parts[] = {
        {"before", nullptr, FW_START, 0, 0, 0, nullptr},
        {"firmware", nullptr, FW_END - FW_START, MTDPART_OFS_APPEND, 0, 0, nullptr},
        {"after", nullptr, 0, MTDPART_OFS_APPEND, 0, 0, nullptr},
    };
    if (mtd_device_parse_register(mtd, nullptr, nullptr, parts, 3))
        std::abort();
    check_partitions();
    if (mtd_device_unregister(mtd))
        std::abort();
    mtd_rootfs_split_done = false;
    root_dev_number = 0;
    fuzz::settle();
}

void setup(void*) { chip = static_cast<chip_image*>(std::malloc(sizeof(chip_image))); }

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (!size)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
