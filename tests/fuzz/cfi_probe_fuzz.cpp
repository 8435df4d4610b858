// CFI probing of fuzzed query and extended tables: each input's first byte
// picks the chips' command set and the bus layout, the rest is what the
// chips answer from CFI address 0x10 on (query structure, extended table).
// A device the probe makes has erase regions inside its chips, none empty,
// and the probe's accesses stay inside the window (the simulated bus stops
// at any access outside it).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/host/models.h>
#include <orvek/io.h>
#include <orvek/mtd/cfi.h>
#include <orvek/mtd/map.h>
#include <orvek/mtd/mtd.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr phys_addr_t BASE = 0xb0000000;

// Two 1 MiB chips whose command behaviour the model follows; their query
// answer is the input's.
const host_cfi_chip_type intel = {"fuzz_intel", 0x0001, 0x89, 0x18, 20, 5, 7, 9, 10, 4, 4, 4, 1,
                                  {{16, 0x10000}}, '1', 0x02, 0x01, 1, false, {0, 0}, 0};
const host_cfi_chip_type amd = {"fuzz_amd", 0x0002, 0x01, 0x227e, 20, 5, 7, 9, 10, 4, 4, 4, 1,
                                {{16, 0x10000}}, '3', 0, 0, 1, false, {0x22, 0x01}, 2};

struct layout {
    int interleave, device_width;
};
constexpr layout layouts[] = {{1, 2}, {2, 1}, {2, 2}, {1, 1}};

host_cfi_flash flash;

struct fuzz_input {
    const u8* data;
    size_t size;
};

void check_geometry(mtd_device* mtd, const map_info* map)
{
    auto* cfi = static_cast<const cfi_array*>(map->chip_priv);
    u64 chips = u64(cfi->numchips) << cfi->chipshift;
    if (!mtd->size || !mtd->erasesize || !mtd->numeraseregions)
        std::abort();  // a device without geometry
    for (int i = 0; i < mtd->numeraseregions; ++i) {
        const mtd_erase_region_info& r = mtd->eraseregions[i];
        if (!r.erasesize || !r.numblocks || r.offset + u64(r.erasesize) * r.numblocks > chips)
            std::abort();  // a region beyond the chips, or an empty one
    }
}

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    const u8 flags = input->data[0];
    const layout& l = layouts[(flags >> 1) & 3];
    if (host_cfi_flash_init(&flash, BASE, (flags & 1) ? &amd : &intel, l.interleave, l.device_width, flags & 8, 1,
                            nullptr))
        std::abort();
    for (size_t i = 1; i < input->size && 0x10 + i - 1 < 0x400; ++i)
        host_cfi_flash_patch_query(&flash, unsigned(0x10 + i - 1), input->data[i]);
    map_info map{};
    map.name = "fuzz";
    map.size = flash.size;
    map.phys = u32(BASE);
    map.bankwidth = l.interleave * l.device_width;
    map.swap = (flags & 8) ? CFI_LITTLE_ENDIAN : 0;
    map.virt = ioremap(BASE, flash.size);
    simple_map_init(&map);
    mtd_device* mtd = cfi_probe(&map);
    if (mtd) {
        check_geometry(mtd, &map);
        map_destroy(mtd);
    }
    iounmap(map.virt);
    host_cfi_flash_exit(&flash);
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 2)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
