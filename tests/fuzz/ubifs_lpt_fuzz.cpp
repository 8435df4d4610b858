// The LEB properties tree read from fuzzed LPT LEBs: UBI runs on a CFI NOR
// chip model of 32 eraseblocks of 64 KiB loaded with a ubinize image of one
// dynamic volume whose LEBs are all mapped; UBIFS's per-mount record uses a
// minimal I/O unit of 8 bytes. The input starts with a 16-byte header (the
// model and the positions of the root, the ltab and the lsave, as a master
// node gives them, kept within the LPT area), followed by the two LPT LEBs.
// The tree's reading half is set up, every main LEB looked up, the whole
// area scanned with additions and the checks on, and everything released.
// Nothing may crash or leak.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <orvek/err.h>
#include <orvek/io.h>
#include <orvek/mtd/map.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mtd/partitions.h>
#include <orvek/slab.h>
#include <orvek/vmalloc.h>

#include <orvek/host/models.h>

#include "ubi/ubi.h"
#include "fuzz_boot.h"
#include "ubifs.h"

namespace orvek {
namespace {

constexpr phys_addr_t BASE = 0xb0000000;
constexpr u32 PEBS = 32, PEB = 65536, SIZE = PEBS * PEB;
constexpr int VOL_LEBS = 20;  // the volume's size in the image

constexpr host_cfi_chip_type small_chip = {
    "ubifs_lpt_fuzz", 0x0001, 0x89, 0x18, 21, 5, 7, 9, 10, 4, 4, 4, 1, {{PEBS, PEB}}, '1', 0x02, 0x01, 1, false};

host_cfi_flash chip;
map_info map;
mtd_device* mtd;
ubi_volume_desc* desc;
int leb_size;

void setup(void*)
{
    if (host_cfi_flash_init(&chip, BASE, &small_chip, 1, 2, false, 1, nullptr))
        std::abort();
    std::memset(chip.data, 0xff, SIZE);
    FILE* img = std::fopen(ORVEK_FUZZ_UBIFS_UBI_IMAGE, "rb");
    if (!img || std::fread(chip.data, 1, SIZE, img) == 0)
        std::abort();
    std::fclose(img);
    map.name = "ubifs-lpt-fuzz";
    map.size = chip.size;
    map.phys = u32(BASE);
    map.bankwidth = 2;
    map.virt = ioremap(BASE, chip.size);
    simple_map_init(&map);
    mtd = do_map_probe("cfi_probe", &map);
    if (!mtd || mtd->size != SIZE)
        std::abort();
    if (mtd->_unlock)
        mtd->_unlock(mtd, 0, mtd->size);
    // UBI takes a partition of the chip, as on the board.
    static const mtd_partition whole = {"ubifs-lpt-fuzz-part", nullptr, MTDPART_SIZ_FULL, 0, 0, 0, nullptr};
    if (mtd_device_parse_register(mtd, nullptr, nullptr, &whole, 1))
        std::abort();
    mtd = get_mtd_device_nm("ubifs-lpt-fuzz-part");
    if (IS_ERR(mtd))
        std::abort();
}

// Attaches UBI and opens the volume, in the first run.
void attach_once()
{
    if (desc)
        return;
    int num;
    {
        mutex_guard guard(&ubi_devices_mutex);
        num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, false, false);
    }
    if (num < 0)
        std::abort();
    ubi_device* ubi = ubi_get_device(num);
    leb_size = ubi->leb_size;
    ubi_put_device(ubi);
    desc = ubi_open_volume(num, 0, UBI_OPEN_RW);
    if (IS_ERR(desc))
        std::abort();
}

struct input {
    const u8* data;
    size_t size;
};

// Puts part `i` of the input into the LEB, the rest of the LEB erased. The
// bytes go straight into the chip's memory at the LEB's block: every LEB of
// the volume is mapped in the image, and no UBI write or erase runs (erasing
// waits for time to pass, which this board without a tick never sees).
void put_part(const input* in, int i, int lnum)
{
    size_t from = size_t(i) * size_t(leb_size);
    size_t n = in->size > from ? in->size - from : 0;
    if (n > size_t(leb_size))
        n = size_t(leb_size);
    int pnum = desc->vol->eba_tbl->entries[lnum].pnum;
    if (pnum < 0)
        std::abort();
    u8* at = chip.data + size_t(pnum) * PEB + size_t(desc->vol->ubi->leb_start);
    std::memset(at, 0xff, size_t(leb_size));
    if (n)
        std::memcpy(at, in->data + from, n);
}

// The per-mount record of a small file system on the volume: 2 log LEBs,
// 2 LPT LEBs, 1 orphan LEB and 12 main LEBs, fan-out 8.
void init_info(ubifs_info* c, ubifs_stats_info* stats)
{
    c->ubi = desc;
    ubi_get_volume_info(desc, &c->vi);
    ubi_get_device_info(c->vi.ubi_num, &c->di);
    c->leb_size = c->vi.usable_leb_size;
    c->leb_start = c->di.leb_start;
    c->min_io_size = 8;
    c->min_io_shift = 3;
    c->max_write_size = 8;
    c->max_write_shift = 3;
    c->leb_cnt = c->max_leb_cnt = VOL_LEBS;
    c->log_lebs = 2;
    c->log_last = 4;
    c->log_bytes = 2LL * c->leb_size;
    c->lpt_lebs = 2;
    c->lpt_first = 5;
    c->lpt_last = 6;
    c->orph_lebs = 1;
    c->orph_first = c->orph_last = 7;
    c->main_first = 8;
    c->main_lebs = VOL_LEBS - 8;
    c->main_bytes = (long long)c->main_lebs * c->leb_size;
    c->fanout = 8;
    c->jhead_cnt = 3;
    c->lhead_lnum = c->ltail_lnum = 3;
    c->stats = stats;
    c->ro_mount = 1;
    spin_lock_init(&c->cnt_lock);
    ubifs_init_node_sizes(c);
}

u32 get_le32(const u8* p) { return u32(p[0]) | u32(p[1]) << 8 | u32(p[2]) << 16 | u32(p[3]) << 24; }

// An offset for a node of `sz` bytes that fits in the LEB.
int place(u32 v, int sz) { return int(v % u32(leb_size - sz + 1)); }

int add_all(ubifs_info*, const ubifs_lprops*, int in_tree, void*) { return in_tree ? 0 : LPT_SCAN_ADD; }

constexpr size_t HEADER = 16;

void one(void* arg)
{
    auto* in = static_cast<input*>(arg);
    attach_once();
    if (in->size < HEADER)
        return;
    const u8* h = in->data;
    input rest{in->data + HEADER, in->size - HEADER};
    put_part(&rest, 0, 5);
    put_part(&rest, 1, 6);
    ubifs_info c{};
    ubifs_stats_info stats{};
    init_info(&c, &stats);
    ubifs_lprops_init_info(&c);
    c.lsave_cnt = 256;
    c.big_lpt = h[0] & 1;
    if (ubifs_calc_lpt_geom(&c))
        return;
    c.lpt_lnum = 5 + (h[1] & 1);
    c.lpt_offs = place(get_le32(h + 2) & 0xFFFF, c.nnode_sz);
    c.ltab_lnum = 5 + ((h[1] >> 1) & 1);
    c.ltab_offs = place(get_le32(h + 6) & 0xFFFF, c.ltab_sz);
    c.lsave_lnum = 5 + ((h[1] >> 2) & 1);
    c.lsave_offs = place(get_le32(h + 10) & 0xFFFF, c.lsave_sz);
    c.lscan_lnum = c.main_first + int(h[14] % u8(c.main_lebs));
    c.chk_gen = h[15] & 1;
    c.chk_lprops = (h[15] >> 1) & 1;
    if (c.big_lpt) {
        // The lsave node's reader on its own: the writing half is not set up
        // here, as it would erase LEBs.
        int* lsave = static_cast<int*>(kcalloc(size_t(c.lsave_cnt), sizeof(int), GFP_KERNEL));
        void* buf = kmalloc(size_t(c.lsave_sz), GFP_KERNEL);
        if (!lsave || !buf)
            std::abort();
        if (!ubifs_leb_read(&c, c.lsave_lnum, buf, c.lsave_offs, c.lsave_sz, 1))
            (void)ubifs_unpack_lsave(&c, buf, lsave);
        kfree(buf);
        kfree(lsave);
    }
    if (ubifs_lpt_init(&c, 1, 0) == 0) {
        mutex_lock(&c.lp_mutex);
        for (int lnum = c.main_first; lnum < c.leb_cnt; lnum++) {
            const ubifs_lprops* lp = ubifs_lpt_lookup(&c, lnum);
            if (IS_ERR(lp))
                continue;
            // What the tree hands out has passed validation.
            if (lp->lnum != lnum || lp->free < 0 || lp->dirty < 0 || lp->free + lp->dirty > c.leb_size)
                std::abort();
        }
        (void)ubifs_lpt_scan_nolock(&c, -1, c.lscan_lnum, add_all, nullptr);
        // Dirtying lookups account the superseded nodes in the ltab.
        for (int lnum = c.main_first; lnum < c.leb_cnt; lnum += 3)
            (void)ubifs_lpt_lookup_dirty(&c, lnum);
        mutex_unlock(&c.lp_mutex);
        ubifs_lpt_free(&c, 0);
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    orvek::host_run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::input in{data, size};
    fuzz::run_in_kernel(orvek::one, &in);
    return 0;
}
