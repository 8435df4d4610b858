// UBIFS LEB scanning and the master-node choice on fuzzed LEBs: UBI runs on
// a CFI NOR chip model of 32 eraseblocks of 64 KiB loaded with a ubinize
// image of one dynamic volume whose LEBs are all mapped;
// UBIFS's per-mount record uses a minimal I/O unit of 8 bytes. The input is
// cut into three LEB-sized parts (shorter inputs leave the rest erased): the
// first is scanned as a main-area LEB, the other two become the two master
// LEBs, from which the current master node is chosen and checked. Index
// nodes the scan finds are loaded into znodes, and the first one is taken
// as the root of an index that is walked. Nothing may crash or leak.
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
    "ubifs_fuzz", 0x0001, 0x89, 0x18, 21, 5, 7, 9, 10, 4, 4, 4, 1, {{PEBS, PEB}}, '1', 0x02, 0x01, 1, false};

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
    map.name = "ubifs-fuzz";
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
    static const mtd_partition whole = {"ubifs-fuzz-part", nullptr, MTDPART_SIZ_FULL, 0, 0, 0, nullptr};
    if (mtd_device_parse_register(mtd, nullptr, nullptr, &whole, 1))
        std::abort();
    mtd = get_mtd_device_nm("ubifs-fuzz-part");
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
    c->znode_alloc_size = ubifs_znode_size(c->fanout);
    mutex_init(&c->tnc_mutex);
    spin_lock_init(&c->cnt_lock);
    ubifs_init_node_sizes(c);
}

// Loads an index node found by the scan into a znode: a znode the loader
// accepts has 1 to `fanout` branches in key order, each inside the main
// area, and child index nodes no longer than the largest index node.
void load_index_node(ubifs_info* c, const ubifs_scan_node* snod)
{
    ubifs_zbranch zbr{};
    zbr.lnum = 10;
    zbr.offs = snod->offs;
    zbr.len = snod->len;
    ubifs_znode* z = ubifs_load_znode(c, &zbr, nullptr, 0);
    if (IS_ERR(z))
        return;
    if (z->child_cnt < 1 || z->child_cnt > c->fanout || z->level > UBIFS_MAX_LEVELS || zbr.znode != z)
        std::abort();
    for (int i = 0; i < z->child_cnt; i++) {
        const ubifs_zbranch* b = &z->zbranch[i];
        if (b->lnum < c->main_first || b->lnum >= c->leb_cnt || b->offs < 0 || (b->offs & 7) ||
            b->offs + b->len > c->leb_size || b->znode)
            std::abort();
        if (z->level && (b->len < ubifs_idx_node_sz(1) || b->len > c->max_idx_node_sz))
            std::abort();
        if (i && keys_cmp(&z->zbranch[i - 1].key, &b->key) > 0)
            std::abort();
    }
    kfree(z);
    atomic_dec(&c->clean_zn_cnt);
    atomic_dec(&global_clean_zn_cnt);
}

// Takes an index node found by the scan as the root of the index and steps
// through the first bottom branches, loading the znodes on the way; then
// frees the tree.
void walk_index(ubifs_info* c, const ubifs_scan_node* snod)
{
    c->zroot.lnum = 10;
    c->zroot.offs = snod->offs;
    c->zroot.len = snod->len;
    {
        mutex_guard guard(&c->tnc_mutex);
        ubifs_key key;
        key.u32_[0] = 0;
        key.u32_[1] = 0;
        ubifs_znode* zn;
        int n;
        if (ubifs_lookup_level0(c, &key, &zn, &n) >= 0) {
            for (int steps = 0; steps < 200; steps++) {
                if (n >= 0 && (zn->level != 0 || n >= zn->child_cnt))
                    std::abort();
                if (tnc_next(c, &zn, &n))
                    break;
            }
        }
    }
    ubifs_tnc_close(c);
    if (atomic_read(&c->clean_zn_cnt) || atomic_read(&global_clean_zn_cnt))
        std::abort();
    c->zroot = ubifs_zbranch{};
}

void one(void* arg)
{
    auto* in = static_cast<input*>(arg);
    attach_once();
    put_part(in, 0, 10);
    put_part(in, 1, 1);
    put_part(in, 2, 2);
    ubifs_info c{};
    ubifs_stats_info stats{};
    init_info(&c, &stats);
    c.sbuf = vmalloc(size_t(c.leb_size));
    if (!c.sbuf)
        std::abort();
    ubifs_scan_leb* sleb = ubifs_scan(&c, 10, 0, c.sbuf, 0);
    if (!IS_ERR(sleb)) {
        ubifs_scan_node* snod;
        int count = 0, walked = 0;
        list_for_each_entry(snod, &sleb->nodes, list) {
            // Every node found lies inside the LEB and passed its check.
            if (snod->offs < 0 || snod->offs + snod->len > c.leb_size || (snod->offs & 7))
                std::abort();
            if (ubifs_check_node(&c, snod->node, c.leb_size - snod->offs, 10, snod->offs, 1, 1))
                std::abort();
            if (snod->type == UBIFS_IDX_NODE) {
                load_index_node(&c, snod);
                if (!walked++)
                    walk_index(&c, snod);
            }
            count++;
        }
        if (count != sleb->nodes_cnt || sleb->endpt % c.min_io_size)
            std::abort();
        ubifs_scan_destroy(sleb);
    }
    (void)ubifs_read_master(&c);
    kfree(c.mst_node);
    vfree(c.sbuf);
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
