// Cells of a store in memory from the input: two bytes of store size (1 to
// 4096, little-endian), a byte whose bits pick the word size and stride
// (1, 2 or 4) and whether the store is read-only, then records of 12 bytes
// for up to 16 cells (offset and raw length 16-bit, bytes 16-bit, bit offset
// and bit count, an access offset and length, a value byte). The provider
// is registered with the cells (refused or kept as the core decides), and
// each record is read and written as a cell and as a plain access through
// the provider. The store's accessors stop the target on any byte outside
// [0, size); every call must return.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/device.h>
#include <orvek/err.h>
#include <orvek/nvmem-consumer.h>
#include <orvek/nvmem-provider.h>
#include <orvek/slab.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

std::vector<u8> store;

int store_read(void*, unsigned int offset, void* val, size_t n)
{
    if (offset > store.size() || n > store.size() - offset)
        std::abort();
    std::memcpy(val, store.data() + offset, n);
    return 0;
}

int store_write(void*, unsigned int offset, void* val, size_t n)
{
    if (offset > store.size() || n > store.size() - offset)
        std::abort();
    std::memcpy(store.data() + offset, val, n);
    return 0;
}

u16 le16(const u8* p) { return u16(p[0] | p[1] << 8); }

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    const u8* p = in->data;
    size_t left = in->size;
    unsigned size = 1 + le16(p) % 4096;
    u8 shape = p[2];
    p += 3;
    left -= 3;
    store.assign(size, 0xa5);
    static const int widths[] = {1, 2, 4, 1};

    struct record {
        nvmem_cell_info info;
        unsigned access_offset, access_len;
        u8 value;
    };
    std::vector<record> records;
    while (left >= 12 && records.size() < 16) {
        record r = {};
        r.info.name = "cell";
        r.info.offset = le16(p);
        r.info.raw_len = le16(p + 2) % 64;
        r.info.bytes = le16(p + 4) % 64;
        r.info.bit_offset = p[6];
        r.info.nbits = p[7];
        r.access_offset = le16(p + 8);
        r.access_len = p[10];
        r.value = p[11];
        records.push_back(r);
        p += 12;
        left -= 12;
    }

    device* parent = __root_device_register("nvmem-fuzz", nullptr);
    if (IS_ERR_OR_NULL(parent))
        std::abort();
    std::vector<nvmem_cell_info> cells;
    for (const record& r : records)
        cells.push_back(r.info);
    nvmem_config c = {};
    c.dev = parent;
    c.name = "fuzz";
    c.id = NVMEM_DEVID_NONE;
    c.reg_read = store_read;
    c.reg_write = store_write;
    c.size = int(size);
    c.word_size = widths[shape & 3];
    c.stride = widths[(shape >> 2) & 3];
    c.read_only = shape & 0x10;
    c.ignore_wp = true;
    c.cells = cells.data();
    c.ncells = int(cells.size());
    nvmem_device* nvmem = nvmem_register(&c);
    if (IS_ERR(nvmem)) {
        // The cells as given were refused; the same store without them.
        c.cells = nullptr;
        c.ncells = 0;
        nvmem = nvmem_register(&c);
    }
    if (!IS_ERR_OR_NULL(nvmem)) {
        for (record& r : records) {
            u8 buf[512] = {};
            nvmem_device_cell_read(nvmem, &r.info, buf);
            std::memset(buf, r.value, sizeof buf);
            nvmem_device_cell_write(nvmem, &r.info, buf);
            nvmem_device_read(nvmem, r.access_offset, r.access_len, buf);
            nvmem_device_write(nvmem, r.access_offset, r.access_len, buf);
        }
        nvmem_unregister(nvmem);
    }
    root_device_unregister(parent);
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
    if (size < 3)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
