// The built-in ID table (full-ID rows, then device-ID rows of 512-byte-page
// chips, then device-ID rows whose geometry the chip gives) and the
// manufacturer table with each maker's operations.
#include <orvek/mtd/rawnand.h>

#include "nand_makers.h"

namespace orvek {

// Each row gives the name, ID bytes, page size, capacity in MiB, block size, options, number of ID
// bytes to compare, OOB size, and ECC strength and step. Row order matters to a front-to-back
// search: the 4G Toshiba rows share device code 0xdc with a generic 512 MiB row and have to come
// first. ID length 0 marks rows known by the device code alone, whose first byte is left 0. Page
// size 0 means that the geometry must come from the chip's own ID bytes. The row with a null name
// ends the table, so new rows go above it.
const nand_id_entry nand_flash_ids[] = {
    {"TC58NVG0S3E 1G 3.3V 8-bit", {0x98, 0xd1, 0x90, 0x15, 0x76, 0x14, 0x01, 0x00}, 2048, 128, 131072, 0, 8, 64, 1, 512},
    {"TC58NVG2S0F 4G 3.3V 8-bit", {0x98, 0xdc, 0x90, 0x26, 0x76, 0x15, 0x01, 0x08}, 4096, 512, 262144, 0, 8, 224, 4, 512},
    {"TC58NVG2S0H 4G 3.3V 8-bit", {0x98, 0xdc, 0x90, 0x26, 0x76, 0x16, 0x08, 0x00}, 4096, 512, 262144, 0, 8, 256, 8, 512},
    {"TC58NVG3S0F 8G 3.3V 8-bit", {0x98, 0xd3, 0x90, 0x26, 0x76, 0x15, 0x02, 0x08}, 4096, 1024, 262144, 0, 8, 232, 4, 512},
    {"TC58NVG5D2 32G 3.3V 8-bit", {0x98, 0xd7, 0x94, 0x32, 0x76, 0x56, 0x09, 0x00}, 8192, 4096, 1048576, 0, 8, 640, 40, 1024},
    {"TC58NVG6D2 64G 3.3V 8-bit", {0x98, 0xde, 0x94, 0x82, 0x76, 0x56, 0x04, 0x20}, 8192, 8192, 2097152, 0, 8, 640, 40, 1024},
    {"SDTNQGAMA 64G 3.3V 8-bit", {0x45, 0xde, 0x94, 0x93, 0x76, 0x57}, 16384, 8192, 4194304, 0, 6, 1280, 40, 1024},
    {"SDTNRGAMA 64G 3.3V 8-bit", {0x45, 0xde, 0x94, 0x93, 0x76, 0x50}, 16384, 8192, 4194304, 0, 6, 1280, 40, 1024},
    {"H27UCG8T2ATR-BC 64G 3.3V 8-bit", {0xad, 0xde, 0x94, 0xda, 0x74, 0xc4}, 8192, 8192, 2097152, NAND_OPT_SCRAMBLE, 6, 640, 40, 1024},
    {"H27UCG8T2ETR-BC 64G 3.3V 8-bit", {0xad, 0xde, 0x14, 0xa7, 0x42, 0x4a}, 16384, 8192, 4194304, NAND_OPT_SCRAMBLE, 6, 1664, 40, 1024},
    {"TH58NVG2S3HBAI4 4G 3.3V 8-bit", {0x98, 0xdc, 0x91, 0x15, 0x76}, 2048, 512, 131072, 0, 5, 128, 8, 512},
    {"TH58NVG3S0HBAI4 8G 3.3V 8-bit", {0x98, 0xd3, 0x91, 0x26, 0x76}, 4096, 1024, 262144, 0, 5, 256, 8, 512},
    {"NAND 4MiB 5V 8-bit", {0, 0x6b}, 512, 4, 8192, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 4MiB 3,3V 8-bit", {0, 0xe3}, 512, 4, 8192, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 4MiB 3,3V 8-bit", {0, 0xe5}, 512, 4, 8192, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 8MiB 3,3V 8-bit", {0, 0xd6}, 512, 8, 8192, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 8MiB 3,3V 8-bit", {0, 0xe6}, 512, 8, 8192, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 16MiB 1,8V 8-bit", {0, 0x33}, 512, 16, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 16MiB 3,3V 8-bit", {0, 0x73}, 512, 16, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 16MiB 1,8V 16-bit", {0, 0x43}, 512, 16, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 16MiB 3,3V 16-bit", {0, 0x53}, 512, 16, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 32MiB 1,8V 8-bit", {0, 0x35}, 512, 32, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 32MiB 3,3V 8-bit", {0, 0x75}, 512, 32, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 32MiB 1,8V 16-bit", {0, 0x45}, 512, 32, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 32MiB 3,3V 16-bit", {0, 0x55}, 512, 32, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 64MiB 1,8V 8-bit", {0, 0x36}, 512, 64, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 8-bit", {0, 0x76}, 512, 64, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 64MiB 1,8V 16-bit", {0, 0x46}, 512, 64, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 16-bit", {0, 0x56}, 512, 64, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 8-bit", {0, 0x78}, 512, 128, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 8-bit", {0, 0x39}, 512, 128, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 128MiB 3,3V 8-bit", {0, 0x79}, 512, 128, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 16-bit", {0, 0x72}, 512, 128, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 16-bit", {0, 0x49}, 512, 128, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 128MiB 3,3V 16-bit", {0, 0x74}, 512, 128, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 128MiB 3,3V 16-bit", {0, 0x59}, 512, 128, 16384, NAND_OPT_READY_ON_READ | NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 256MiB 3,3V 8-bit", {0, 0x71}, 512, 256, 16384, NAND_OPT_READY_ON_READ, 0, 0, 0, 0},
    {"NAND 64MiB 1,8V 8-bit", {0, 0xa2}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 1,8V 8-bit", {0, 0xa0}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 8-bit", {0, 0xf2}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 8-bit", {0, 0xd0}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 8-bit", {0, 0xf0}, 0, 64, 0, 0, 0, 0, 0, 0},
    {"NAND 64MiB 1,8V 16-bit", {0, 0xb2}, 0, 64, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 64MiB 1,8V 16-bit", {0, 0xb0}, 0, 64, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 16-bit", {0, 0xc2}, 0, 64, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 64MiB 3,3V 16-bit", {0, 0xc0}, 0, 64, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 8-bit", {0, 0xa1}, 0, 128, 0, 0, 0, 0, 0, 0},
    {"NAND 128MiB 3,3V 8-bit", {0, 0xf1}, 0, 128, 0, 0, 0, 0, 0, 0},
    {"NAND 128MiB 3,3V 8-bit", {0, 0xd1}, 0, 128, 0, 0, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 16-bit", {0, 0xb1}, 0, 128, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 128MiB 3,3V 16-bit", {0, 0xc1}, 0, 128, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 128MiB 1,8V 16-bit", {0, 0xad}, 0, 128, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 256MiB 1,8V 8-bit", {0, 0xaa}, 0, 256, 0, 0, 0, 0, 0, 0},
    {"NAND 256MiB 3,3V 8-bit", {0, 0xda}, 0, 256, 0, 0, 0, 0, 0, 0},
    {"NAND 256MiB 1,8V 16-bit", {0, 0xba}, 0, 256, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 256MiB 3,3V 16-bit", {0, 0xca}, 0, 256, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 512MiB 1,8V 8-bit", {0, 0xac}, 0, 512, 0, 0, 0, 0, 0, 0},
    {"NAND 512MiB 3,3V 8-bit", {0, 0xdc}, 0, 512, 0, 0, 0, 0, 0, 0},
    {"NAND 512MiB 1,8V 16-bit", {0, 0xbc}, 0, 512, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 512MiB 3,3V 16-bit", {0, 0xcc}, 0, 512, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 1GiB 1,8V 8-bit", {0, 0xa3}, 0, 1024, 0, 0, 0, 0, 0, 0},
    {"NAND 1GiB 3,3V 8-bit", {0, 0xd3}, 0, 1024, 0, 0, 0, 0, 0, 0},
    {"NAND 1GiB 1,8V 16-bit", {0, 0xb3}, 0, 1024, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 1GiB 3,3V 16-bit", {0, 0xc3}, 0, 1024, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 2GiB 1,8V 8-bit", {0, 0xa5}, 0, 2048, 0, 0, 0, 0, 0, 0},
    {"NAND 2GiB 3,3V 8-bit", {0, 0xd5}, 0, 2048, 0, 0, 0, 0, 0, 0},
    {"NAND 2GiB 1,8V 16-bit", {0, 0xb5}, 0, 2048, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 2GiB 3,3V 16-bit", {0, 0xc5}, 0, 2048, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 4GiB 1,8V 8-bit", {0, 0xa7}, 0, 4096, 0, 0, 0, 0, 0, 0},
    {"NAND 4GiB 3,3V 8-bit", {0, 0xd7}, 0, 4096, 0, 0, 0, 0, 0, 0},
    {"NAND 4GiB 1,8V 16-bit", {0, 0xb7}, 0, 4096, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 4GiB 3,3V 16-bit", {0, 0xc7}, 0, 4096, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 8GiB 1,8V 8-bit", {0, 0xae}, 0, 8192, 0, 0, 0, 0, 0, 0},
    {"NAND 8GiB 3,3V 8-bit", {0, 0xde}, 0, 8192, 0, 0, 0, 0, 0, 0},
    {"NAND 8GiB 1,8V 16-bit", {0, 0xbe}, 0, 8192, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 8GiB 3,3V 16-bit", {0, 0xce}, 0, 8192, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 16GiB 1,8V 8-bit", {0, 0x1a}, 0, 16384, 0, 0, 0, 0, 0, 0},
    {"NAND 16GiB 3,3V 8-bit", {0, 0x3a}, 0, 16384, 0, 0, 0, 0, 0, 0},
    {"NAND 16GiB 1,8V 16-bit", {0, 0x2a}, 0, 16384, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 16GiB 3,3V 16-bit", {0, 0x4a}, 0, 16384, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 32GiB 1,8V 8-bit", {0, 0x1c}, 0, 32768, 0, 0, 0, 0, 0, 0},
    {"NAND 32GiB 3,3V 8-bit", {0, 0x3c}, 0, 32768, 0, 0, 0, 0, 0, 0},
    {"NAND 32GiB 1,8V 16-bit", {0, 0x2c}, 0, 32768, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 32GiB 3,3V 16-bit", {0, 0x4c}, 0, 32768, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 64GiB 1,8V 8-bit", {0, 0x1e}, 0, 65536, 0, 0, 0, 0, 0, 0},
    {"NAND 64GiB 3,3V 8-bit", {0, 0x3e}, 0, 65536, 0, 0, 0, 0, 0, 0},
    {"NAND 64GiB 1,8V 16-bit", {0, 0x2e}, 0, 65536, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {"NAND 64GiB 3,3V 16-bit", {0, 0x4e}, 0, 65536, 0, NAND_OPT_BUS16, 0, 0, 0, 0},
    {nullptr, {}, 0, 0, 0, 0, 0, 0, 0, 0},
};

namespace {

// Ties the maker byte of a chip's ID to a name and a set of operations. A null operations pointer
// marks a maker that is known by name but has no special handling here, so users of an entry must
// test it before calling through it. The Hynix row is what connects code 0xad to the decoding,
// init and cleanup hooks of that maker. The rows are not sorted by code and need no end marker,
// because the lookup walks the array by its size. Codes must stay unique: with a duplicate, the
// later row would not be found.
const nand_manufacturer_desc nand_manufacturers[] = {
    {0x01, "AMD/Spansion", &amd_nand_manuf_ops},
    {0x9b, "ATO", nullptr},
    {0x92, "Eon", nullptr},
    {0xc8, "ESMT", &esmt_nand_manuf_ops},
    {0x04, "Fujitsu", nullptr},
    {0xad, "Hynix", &hynix_nand_manuf_ops},
    {0x89, "Intel", nullptr},
    {0xc2, "Macronix", &macronix_nand_manuf_ops},
    {0x2c, "Micron", &micron_nand_manuf_ops},
    {0x8f, "National", nullptr},
    {0x07, "Renesas", nullptr},
    {0xec, "Samsung", &samsung_nand_manuf_ops},
    {0x45, "SanDisk", &sandisk_nand_manuf_ops},
    {0x20, "ST Micro", nullptr},
    {0x98, "Toshiba", &toshiba_nand_manuf_ops},
    {0xef, "Winbond", nullptr},
};

}  // namespace

// Linear search over the maker table by the first ID byte. The result points into constant static
// storage, so it stays valid for good and must not be freed or changed. For 0x98 it returns the
// Toshiba row with its operations; for 0xef it returns the Winbond row, whose operations pointer
// is null, so finding a row does not yet mean that there are hooks to call.
const nand_manufacturer_desc* nand_get_manufacturer_desc(u8 id)
{
    // The loop variable has to be a reference: its address is returned, and with a copy that
    // address would refer to a local that is gone once the function ends.
    for (const nand_manufacturer_desc& m : nand_manufacturers)
        if (m.id == id)
            return &m;
    // An unlisted code gives null, which callers must keep apart from a listed maker without
    // operations: here there is not even a name to print.
    return nullptr;
}

}  // namespace orvek
