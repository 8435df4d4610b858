// Attaching UBI to a fuzzed flash image: the input is the contents of a
// CFI NOR chip model of 32 eraseblocks of 64 KiB (shorter inputs leave the
// rest erased), which UBI takes as one partition, as on the board. Each input is attached, every LEB of every volume found is
// read, wear levelling runs its pending work, and the device is detached.
// Nothing may crash, and every attach that fails must leave the MTD device
// free to be attached again.
#include <cstdlib>
#include <cstring>

#include <orvek/io.h>
#include <orvek/mtd/map.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mtd/partitions.h>

#include <orvek/host/models.h>
#include <orvek/vmalloc.h>

#include "ubi/ubi.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr phys_addr_t BASE = 0xb0000000;
constexpr u32 PEBS = 32, PEB = 65536, SIZE = PEBS * PEB;

// A 2 MiB chip of 64 KiB blocks with a 32-byte write buffer. Its word and
// buffer programs take 2 us and a block erase 2 ms, so that the driver's
// polls of the status register while UBI writes its volume table or formats
// every block stay few and an input runs in milliseconds.
constexpr host_cfi_chip_type small_chip = {
    "ubi_fuzz", 0x0001, 0x89, 0x18, 21, 5, 1, 1, 1, 4, 4, 4, 1, {{PEBS, PEB}}, '1', 0x02, 0x01, 1, false};

host_cfi_flash chip;
map_info map;
// The partition UBI attaches to, as on the board: the chip itself keeps its
// erase region, which UBI refuses.
mtd_device* mtd;

void setup(void*)
{
    // Erases and programs are waited for by the chip driver's sleeps.
    if (host_cfi_flash_init(&chip, BASE, &small_chip, 1, 2, false, 1, nullptr))
        std::abort();
    map.name = "ubi-fuzz";
    map.size = chip.size;
    map.phys = u32(BASE);
    map.bankwidth = 2;
    map.virt = ioremap(BASE, chip.size);
    simple_map_init(&map);
    mtd_device* master = do_map_probe("cfi_probe", &map);
    if (!master || master->size != SIZE)
        std::abort();
    if (master->_unlock)
        master->_unlock(master, 0, master->size);
    static const mtd_partition whole = {"ubi-fuzz-part", nullptr, MTDPART_SIZ_FULL, 0, 0, 0, nullptr};
    if (mtd_device_parse_register(master, nullptr, nullptr, &whole, 1))
        std::abort();
    mtd = get_mtd_device_nm("ubi-fuzz-part");
    if (IS_ERR(mtd) || mtd->size != SIZE)
        std::abort();
    put_mtd_device(mtd);
}

struct input {
    const u8* data;
    size_t size;
};

void one(void* arg)
{
    auto* in = static_cast<input*>(arg);
    std::memset(chip.data, 0xff, SIZE);
    std::memcpy(chip.data, in->data, in->size < SIZE ? in->size : SIZE);
    if (__get_mtd_device(mtd))
        std::abort();
    int num;
    {
        mutex_guard guard(&ubi_devices_mutex);
        num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, false, false);
    }
    if (num < 0) {
        __put_mtd_device(mtd);
        return;
    }
    ubi_device* ubi = ubi_get_device(num);
    void* buf = vmalloc(PEB);
    for (int i = 0; buf && i < ubi->vtbl_slots; i++) {
        ubi_volume* vol = ubi->volumes[i];
        if (!vol)
            continue;
        for (int l = 0; l < vol->reserved_pebs; l++) {
            if (vol->vol_type == UBI_STATIC_VOLUME && l >= vol->used_ebs)
                break;
            int len = vol->vol_type == UBI_STATIC_VOLUME && l == vol->used_ebs - 1 ? vol->last_eb_bytes
                                                                                    : vol->usable_leb_size;
            if (len > 0)
                (void)ubi_eba_read_leb(ubi, vol, l, buf, 0, len, vol->vol_type == UBI_STATIC_VOLUME);
        }
    }
    vfree(buf);
    (void)ubi_wl_flush(ubi, UBI_ALL, UBI_ALL);
    ubi_put_device(ubi);
    {
        mutex_guard guard(&ubi_devices_mutex);
        if (ubi_detach_mtd_dev(num, 0))
            std::abort();
    }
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
    orvek::input in{data, size};
    fuzz::run_in_kernel(orvek::one, &in);
    return 0;
}
