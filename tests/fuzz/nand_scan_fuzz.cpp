// The raw NAND chip scan with outside data from the input: the ID bytes,
// the parameter-page stream (ONFI or JEDEC, copies and extended page), the
// Hynix read-retry OTP page, and the first pages of the blocks where stored
// bad-block tables live, all served by the chip model. The scan either
// refuses the chip or leaves a geometry whose sizes agree with each other;
// a scanned chip then answers a block test and a page read. The model
// serves exactly the bytes of the input (nothing past them).
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "drivers/mtd/nand/nand_rig.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

// A small chip the ID table names by its full ID, so that stored tables fit
// the model: 2 KiB pages, 16 KiB blocks, 1 MiB. The built-in rows follow.
std::vector<nand_id_entry> table;

void setup(void*)
{
    table.push_back({"FUZZ 1MiB", {0xec, 0xf1, 0x80, 0x95, 0x41}, 2048, 1, 16384, 0, 5, 64, 1, 512});
    for (const nand_id_entry* e = nand_flash_ids; e->name; ++e)
        table.push_back(*e);
    table.push_back({});
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

// A piece of the input: two length bytes, then that many bytes (clipped).
std::vector<u8> take(const u8*& p, const u8* end)
{
    if (end - p < 2) {
        p = end;
        return {};
    }
    size_t n = size_t(p[0] | p[1] << 8);
    p += 2;
    n = std::min(n, size_t(end - p));
    std::vector<u8> v(p, p + n);
    p += n;
    return v;
}

bool pow2(u64 v) { return v && !(v & (v - 1)); }

void scan_one(fuzz_input* in)
{
    if (in->size < 9)
        return;
    const u8* p = in->data;
    const u8* end = p + in->size;
    u8 flags = *p++;
    nandtest::chip_config cfg;
    cfg.g.pages_per_block = 8;
    cfg.g.blocks = 64;
    memcpy(cfg.g.id, p, 8);
    p += 8;
    cfg.ecc = (flags & 4) ? nandtest::ecc_kind::none : nandtest::ecc_kind::soft_hamming;
    cfg.options = NAND_OPT_QUIET_NODEV | ((flags & 2) ? NAND_OPT_BUS16 : 0);
    // The input's pieces in allocations of their exact size.
    std::vector<u8> param = take(p, end);
    std::vector<u8> otp = take(p, end);
    std::unique_ptr<u8[]> param_copy(new u8[param.size() + 1]);
    std::unique_ptr<u8[]> otp_copy(new u8[otp.size() + 1]);
    if (!param.empty())
        memcpy(param_copy.get(), param.data(), param.size());
    if (!otp.empty())
        memcpy(otp_copy.get(), otp.data(), otp.size());
    if (flags & 0x10)
        memcpy(cfg.g.id_onfi, "ONFI", 4);
    if (flags & 0x20)
        memcpy(cfg.g.id_jedec, "JEDEC", 5);
    cfg.g.param = param_copy.get();
    cfg.g.param_len = u32(param.size());
    cfg.g.otp = otp_copy.get();
    cfg.g.otp_len = u32(otp.size());
    auto r = std::make_unique<nandtest::rig>(cfg);
    r->prepare();
    // The first pages of the last four blocks, where tables are searched.
    for (u32 b = 0; b < 4 && p < end; ++b) {
        u32 n = u32(std::min(size_t(end - p), size_t(r->page_bytes())));
        memcpy(r->page((63 - b) * 8), p, n);
        p += n;
    }
    // Stored tables only on the small chip: a table that does not fit one
    // erase block of the chip it describes is a fatal set-up error of the
    // driver that asked for it, as a huge chip with small blocks would give.
    static const u8 small_chip[5] = {0xec, 0xf1, 0x80, 0x95, 0x41};
    if ((flags & 1) && !(flags & 0x30) && !memcmp(cfg.g.id, small_chip, sizeof(small_chip)))
        r->chip.bbt_options |= BBT_OPT_ON_FLASH | ((flags & 8) ? BBT_OPT_NO_OOB : 0);
    // A chip claiming a huge geometry would be scanned block by block: the
    // controller gives up after a bounded number of operations.
    r->fail_ops_from = 20000;
    int ret = r->scan(1, table.data());
    if (ret) {
        if (r->chip.data_buf || r->chip.parameters.model || r->chip.best_interface_config || r->chip.bbt)
            std::abort();  // a refusal that kept something
        return;
    }
    nand_chip& c = r->chip;
    mtd_device* m = r->mtd();
    const nand_memory_organization& g = c.base.memorg;
    if (!pow2(m->writesize) || m->erasesize != g.pages_per_eraseblock * m->writesize || !m->erasesize ||
        m->size != u64(g.ntargets) * g.luns_per_target * g.eraseblocks_per_lun * m->erasesize ||
        c.page_shift != u32(__builtin_ctz(m->writesize)) || m->oobavail > m->oobsize ||
        c.ecc.total > int(m->oobsize) || m->oobsize != g.oobsize || !g.bits_per_cell)
        std::abort();  // an inconsistent geometry
    if (!c.bbt)
        std::abort();
    r->fail_ops_from = -1;
    r->ops_seen = 0;
    (void)mtd_block_isbad(m, 0);
    if (m->writesize <= 16384) {
        std::vector<u8> buf(m->writesize);
        size_t retlen;
        (void)mtd_read(m, 0, buf.size(), &retlen, buf.data());
    }
}

void run(void* arg)
{
    scan_one(static_cast<fuzz_input*>(arg));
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
