// Volume requests of the UBI device node decoded from the input, on a small
// NOR-like flash in memory: creations, removals, resizes, renames and LEB changes
// in any order and with any arguments. Afterwards the device is detached
// and attached again, and the volumes found must be the volumes there were,
// with the same names, types, sizes and data, and the PEB accounts must add
// up. Nothing may crash.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <orvek/arch/pgtable.h>
#include <orvek/arch/tlbflush.h>
#include <orvek/fs.h>
#include <orvek/kdev_t.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mtd/partitions.h>
#include <orvek/mtd/ubi-user.h>
#include <orvek/page_layout.h>
#include <orvek/uaccess.h>

#include <orvek/host/platform.h>
#include <orvek/vmalloc.h>

#include "drivers/mtd/ram_flash.h"
#include "ubi/ubi.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr u32 PEBS = 24, PEB = 65536, SIZE = PEBS * PEB;
constexpr int VOLS = 6;
constexpr unsigned long UREC = 0x20000000;  // one page of user memory for the records

// A NOR-like flash in memory (1-byte writes, erasures at once), taken by
// UBI as a partition over the whole chip.
mtdtest::ram_flash* chip;
mtd_device* mtd;
unsigned long pgdir;

void setup(void*)
{
    mtdtest::flash_geometry g;
    g.size = SIZE;
    g.erasesize = PEB;
    g.writesize = 1;
    chip = new mtdtest::ram_flash(g);
    chip->mtd.name = "ubi-ioctl-fuzz";
    static const mtd_partition whole = {"ubi-fuzz-part", nullptr, MTDPART_SIZ_FULL, 0, 0, 0, nullptr};
    if (mtd_device_parse_register(&chip->mtd, nullptr, nullptr, &whole, 1))
        std::abort();
    mtd = get_mtd_device_nm("ubi-fuzz-part");
    if (IS_ERR(mtd))
        std::abort();
    put_mtd_device(mtd);
    pgdir = host_pgdir_alloc();
    if (host_user_map(pgdir, UREC, 2 * PAGE_SIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
}

struct reader {
    const u8* p;
    size_t left;
    u8 byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
};

// What the volumes hold, kept beside UBI: per volume its LEB contents by
// the seed that made them (0: never written, read as 0xFF).
struct model_vol {
    bool present;
    int type, pebs;
    char name[UBI_VOL_NAME_MAX + 1];
    u8 seed[16];
};
model_vol model[VOLS];

void fill(u8* buf, int len, u8 seed)
{
    for (int i = 0; i < len; i++)
        buf[i] = u8(seed * 31 + i * 7 + (i >> 8));
}

int attach()
{
    if (__get_mtd_device(mtd))
        std::abort();
    mutex_guard guard(&ubi_devices_mutex);
    int num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, 0, 0, false, false);
    if (num < 0)
        std::abort();
    return num;
}

void detach(int num)
{
    mutex_guard guard(&ubi_devices_mutex);
    if (ubi_detach_mtd_dev(num, 0))
        std::abort();
}

// The model taken from the device as it is now, keeping the seeds of the
// volumes that stay.
void snapshot(ubi_device* ubi)
{
    for (int i = 0; i < VOLS; i++) {
        ubi_volume* vol = ubi->volumes[i];
        model_vol& m = model[i];
        if (!vol) {
            m = model_vol{};
            continue;
        }
        if (!m.present || m.type != vol->vol_type)
            std::memset(m.seed, 0, sizeof m.seed);
        for (int l = vol->reserved_pebs; l < 16; l++)
            m.seed[l] = 0;
        m.present = true;
        m.type = vol->vol_type;
        m.pebs = vol->reserved_pebs;
        std::memcpy(m.name, vol->name, sizeof m.name);
    }
}

// One request of the device node, with its record in user memory that is
// switched in for the call only.
long request(ubi_device* ubi, unsigned cmd, const void* rec, size_t size)
{
    unsigned long saved = current->thread.page_dir;
    current->thread.page_dir = pgdir;
    local_flush_tlb_all();
    if (copy_to_user(reinterpret_cast<void __user*>(UREC), rec, size))
        std::abort();
    inode ino{};
    ino.i_rdev = MKDEV(MAJOR(ubi->cdev_.dev), 0);
    file f{};
    f.f_inode = &ino;
    long r = ubi_cdev_operations.unlocked_ioctl(&f, cmd, UREC);
    current->thread.page_dir = saved;
    local_flush_tlb_all();
    return r;
}

const char* const names[] = {"a", "b", "c", "rootfs_data", "x"};
const int aligns[] = {1, 1, 2, 512, 65408, 3, 0, -1};

void step(ubi_device* ubi, reader& r, u8* buf)
{
    u8 op = r.byte() % 5;
    int id = int(r.byte() % (VOLS + 1)) - 1;
    u8 a = r.byte(), b = r.byte();
    switch (op) {
    case 0: {
        ubi_mkvol_record req{};
        req.vol_id = id;
        req.alignment = aligns[a % 8];
        req.bytes = (b & 0x80) ? (s64(1) << 32) * ubi->leb_size + 1 : s64(b % 8) * ubi->leb_size + (a >> 3);
        req.vol_type = s8(b & 0x40 ? UBI_STATIC_VOLUME : UBI_DYNAMIC_VOLUME);
        req.flags = u8(b & 0x20 ? 1 : 0);
        const char* n = names[(a >> 4) % 5];
        req.name_len = s16(strlen(n));
        std::memcpy(req.name, n, size_t(req.name_len));
        (void)request(ubi, UBI_CMD_MKVOL, &req, sizeof req);
        break;
    }
    case 1: {
        s32 v = id;
        (void)request(ubi, UBI_CMD_RMVOL, &v, sizeof v);
        break;
    }
    case 2: {
        ubi_rsvol_record req{};
        req.vol_id = id;
        req.bytes = (b & 0x80) ? (s64(1) << 32) * ubi->leb_size + 1 : s64(b % 8) * ubi->leb_size - (a % 3);
        (void)request(ubi, UBI_CMD_RSVOL, &req, sizeof req);
        break;
    }
    case 3: {
        ubi_rnvol_record req{};
        req.count = (a % 3) + (b == 0xff ? 40 : 0);
        for (int i = 0; i < req.count && i < 32; i++) {
            req.ents[i].vol_id = int(r.byte() % VOLS);
            const char* n = names[r.byte() % 5];
            req.ents[i].name_len = s16(strlen(n));
            std::memcpy(req.ents[i].name, n, size_t(req.ents[i].name_len));
        }
        (void)request(ubi, UBI_CMD_RNVOL, &req, sizeof req);
        break;
    }
    default: {
        // A whole-LEB change of a dynamic volume through the interface.
        if (id < 0)
            break;
        ubi_volume_desc* d = ubi_open_volume(ubi->ubi_num, id, UBI_OPEN_RW);
        if (IS_ERR(d))
            break;
        int lnum = a % 16;
        u8 seed = u8(b | 1);
        fill(buf, ubi->leb_size, seed);
        if (ubi_leb_change(d, lnum, buf, ubi->leb_size) == 0)
            model[id].seed[lnum] = seed;
        ubi_close_volume(d);
        break;
    }
    }
    snapshot(ubi);
}

void check(ubi_device* ubi, u8* buf, u8* want, int pebs_total)
{
    int reserved = 0;
    for (int i = 0; i < ubi->vtbl_slots; i++) {
        ubi_volume* vol = ubi->volumes[i];
        const model_vol* m = i < VOLS ? &model[i] : nullptr;
        if (!vol) {
            if (m && m->present)
                std::abort();
            continue;
        }
        if (!m || !m->present || vol->vol_type != m->type || vol->reserved_pebs != m->pebs ||
            std::strcmp(vol->name, m->name))
            std::abort();
        reserved += vol->reserved_pebs;
        if (vol->vol_type != UBI_DYNAMIC_VOLUME)
            continue;
        for (int l = 0; l < vol->reserved_pebs && l < 16; l++) {
            if (ubi_eba_read_leb(ubi, vol, l, buf, 0, ubi->leb_size, 0))
                std::abort();
            if (m->seed[l])
                fill(want, ubi->leb_size, m->seed[l]);
            else
                std::memset(want, 0xff, size_t(ubi->leb_size));
            if (std::memcmp(buf, want, size_t(ubi->leb_size)))
                std::abort();
        }
    }
    if (ubi->avail_pebs + reserved != pebs_total)
        std::abort();
}

struct input {
    const u8* data;
    size_t size;
};

void one(void* arg)
{
    auto* in = static_cast<input*>(arg);
    std::fill(chip->data.begin(), chip->data.end(), u8(0xff));
    std::memset(model, 0, sizeof model);
    int num = attach();
    ubi_device* ubi = ubi_get_device(num);
    const int pebs_total = ubi->avail_pebs;
    u8* buf = static_cast<u8*>(vmalloc(2 * size_t(PEB)));
    if (!buf)
        std::abort();
    reader r{in->data, in->size};
    for (int n = 0; r.left && n < 64; n++)
        step(ubi, r, buf);
    ubi_put_device(ubi);
    detach(num);
    num = attach();
    ubi = ubi_get_device(num);
    check(ubi, buf, buf + PEB, pebs_total);
    ubi_put_device(ubi);
    detach(num);
    vfree(buf);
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
