// The SPI-NOR scan over fuzzed ID and SFDP bytes: the input's first six
// bytes are what a serial NOR chip model answers to the JEDEC ID command,
// the rest its SFDP space. The chip is driven through controller hooks that
// clock every command through the model. The scan reads no SFDP byte beyond
// the headers and tables the input declares, shifts nothing out of range
// (the sanitizer stops it), and every erase region it keeps lies within the
// chip.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/host/models.h>
#include <orvek/platform_device.h>

#include "fuzz_boot.h"
#include "spi-nor/core.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

host_spinor chip;
host_spinor_type type;
u8 array[4096];
u32 sfdp_bound;  // SFDP bytes the input declares

void clock_out(u8 b) { chip.hw.exchange(&chip.hw, b, false); }

void command(u8 opcode, u8 naddr, u32 addr, u8 ndummy)
{
    chip.hw.select(&chip.hw, true);
    clock_out(opcode);
    for (int i = naddr - 1; i >= 0; i--)
        clock_out(u8(addr >> (8 * i)));
    for (unsigned i = 0; i < ndummy; i++)
        clock_out(0);
}

int read_reg(spi_nor*, u8 opcode, u8* buf, size_t len)
{
    command(opcode, 0, 0, 0);
    for (size_t i = 0; i < len; i++)
        buf[i] = chip.hw.exchange(&chip.hw, 0, false);
    chip.hw.select(&chip.hw, false);
    return 0;
}

int write_reg(spi_nor*, u8 opcode, const u8* buf, size_t len)
{
    command(opcode, 0, 0, 0);
    for (size_t i = 0; i < len; i++)
        clock_out(buf[i]);
    chip.hw.select(&chip.hw, false);
    return 0;
}

ssize_t read(spi_nor* nor, loff_t from, size_t len, u8* buf)
{
    // Table reads move four bytes or more; a one-byte read is a sector-map
    // detection command, whose opcode and address the table chooses.
    if (nor->read_opcode == 0x5a && len > 1 && u64(from) + len > sfdp_bound)
        std::abort();  // an SFDP read beyond the declared tables
    command(nor->read_opcode, nor->addr_nbytes, u32(from), u8(nor->read_dummy / 8));
    for (size_t i = 0; i < len; i++)
        buf[i] = chip.hw.exchange(&chip.hw, 0, false);
    chip.hw.select(&chip.hw, false);
    return ssize_t(len);
}

ssize_t write(spi_nor* nor, loff_t to, size_t len, const u8* buf)
{
    command(nor->program_opcode, nor->addr_nbytes, u32(to), 0);
    for (size_t i = 0; i < len; i++)
        clock_out(buf[i]);
    chip.hw.select(&chip.hw, false);
    return ssize_t(len);
}

const spi_nor_controller_ops ops = {
    .prepare = nullptr, .unprepare = nullptr, .read_reg = read_reg, .write_reg = write_reg,
    .read = read, .write = write, .erase = nullptr,
};

// The headers and every table the parameter headers point to, as the chip
// serves them (0xff past the input).
u32 declared_extent(const u8* sfdp, size_t len)
{
    auto at = [&](size_t i) { return i < len ? sfdp[i] : u8(0xff); };
    u32 nph = at(6);
    u32 bound = 16 + 8 * nph;
    for (u32 i = 0; i <= nph; i++) {
        size_t h = 8 + 8 * size_t(i);
        u32 ptr = u32(at(h + 4)) | u32(at(h + 5)) << 8 | u32(at(h + 6)) << 16;
        u32 end = ptr + 4u * at(h + 3);
        if (end > bound)
            bound = end;
    }
    return bound;
}

void check_regions(const spi_nor* nor)
{
    const spi_nor_erase_map& map = nor->params->erase_map;
    unsigned n = 0;
    for (const spi_nor_erase_region* r = map.regions; r; r = spi_nor_region_next(const_cast<spi_nor_erase_region*>(r))) {
        if (spi_nor_region_end(r) > nor->params->size || ++n > 256)
            std::abort();  // a region beyond the chip
    }
}

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    type = {};
    type.name = "fuzz";
    memcpy(type.id, input->data, 6);
    type.size = sizeof array;
    type.page_size = 256;
    type.sector_size = 4096;
    type.prot_unit = 4096;
    type.flags = HOST_SPINOR_CR | HOST_SPINOR_EN4B | HOST_SPINOR_BANK_REG;
    type.sfdp = input->data + 6;
    type.sfdp_len = u32(input->size - 6);
    type.program_ticks = type.erase_ticks = type.chip_erase_ticks = 1;
    memset(array, 0xff, sizeof array);
    host_spinor_init(&chip, &type, array);
    sfdp_bound = declared_extent(type.sfdp, type.sfdp_len);

    platform_device* pdev = platform_device_alloc("sfdp-fuzz", 0);
    if (!pdev || platform_device_add(pdev))
        std::abort();
    auto* nor = static_cast<spi_nor*>(devm_kzalloc(&pdev->dev, sizeof(spi_nor), GFP_KERNEL));
    if (!nor)
        std::abort();
    nor->dev = &pdev->dev;
    nor->controller_ops = &ops;
    const u32 hwcaps = SNOR_HWCAPS_READ | SNOR_HWCAPS_READ_FAST | SNOR_HWCAPS_PP;
    if (!spi_nor_scan(nor, nullptr, &hwcaps)) {
        check_regions(nor);
        if (nor->mtd.erasesize == 0 || nor->mtd.size != nor->params->size)
            std::abort();
    }
    platform_device_unregister(pdev);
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
    if (size < 6 + 16)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
