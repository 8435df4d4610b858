// The UBIFS fuzz targets' rig: UBI on a CFI NOR chip model of 32
// eraseblocks of 64 KiB loaded with a ubinize image of one dynamic volume
// whose LEBs are all mapped, fuzzed bytes put straight into LEBs, and the
// per-mount record of a small file system on the volume (minimal I/O unit
// of 8 bytes). Included by one target source each.
#pragma once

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

#include "flash.h"
#include "fuzz_boot.h"
#include "tnc.h"
#include "ubi/ubi.h"
#include "ubifs_fuzz_chip.h"
#include "ubifs_info.h"

namespace orvek {
namespace {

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
    mtd = ubifs_fuzz::load_cfi_chip(&chip, &map, &small_chip, SIZE, PEB, ORVEK_FUZZ_UBIFS_UBI_IMAGE, "ubifs-fuzz",
                                    "ubifs-fuzz-part");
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
    c->err_stats = stats;
    c->ro_mount = 1;
    c->znode_alloc_size = ubifs_znode_size(c->fanout);
    mutex_init(&c->tnc_mutex);
    spin_lock_init(&c->cnt_lock);
    ubifs_init_node_sizes(c);
}

}  // namespace
}  // namespace orvek
