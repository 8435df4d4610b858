// UBIFS mounted from fuzzed media: the input fills the LEBs of a UBI volume
// of 17 LEBs of 15360 bytes (the rest of each LEB and the LEBs past the
// input erased) on a CFI NOR chip model of 16 KiB eraseblocks, as the other
// UBIFS targets' volume but with the smallest LEBs and LEB count a mount
// takes. The volume is mounted read-only through the VFS, the whole tree is
// walked (every directory listed, every entry looked up and its attributes
// taken, files read, links read and followed, extended attributes listed and
// read), and the volume is unmounted. A sanitizer report or a fatal stop is
// a finding.
//
// Inputs of an even length get the CRC of every node they hold recomputed
// before the mount (walking each LEB node by node from offset 0), so that
// changes reach the checks behind the CRC check; odd lengths are mounted as
// they are. The mount options come from the length too: bulk read on every
// second even length.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init_syscalls.h>
#include <orvek/kstat.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/mtd/mtd.h>
#include <orvek/namei.h>
#include <orvek/slab.h>
#include <orvek/task_work.h>
#include <orvek/xattr.h>

#include "flash.h"
#include "fuzz_boot.h"
#include "lib/debugfs_files.h"
#include "ubi/ubi.h"
#include "ubifs_fuzz_chip.h"

namespace orvek {
namespace {

constexpr u32 PEBS = 128, PEB = 16384, SIZE = PEBS * PEB;
constexpr int VID_HDR_OFFSET = 960;  // LEB data from 1024: LEBs of 15360 bytes
constexpr int LEB = 15360, VOL_LEBS = 17;
constexpr const char* MNT = "/mnt/ubifsfuzz";

// Bounds of the walk, so that one input stays quick whatever sizes and
// counts the media claim.
constexpr int MAX_DEPTH = 8;
constexpr size_t MAX_ENTRIES = 64;      // per directory
constexpr size_t MAX_READ = 64 * 1024;  // per file, from the start and before the end

constexpr host_cfi_chip_type chip_type = {
    "ubifs_mount_fuzz", 0x0001, 0x89, 0x18, 21, 5, 7, 9, 10, 4, 4, 4, 1, {{PEBS, PEB}}, '1', 0x02, 0x01, 1, false};

host_cfi_flash chip;
map_info map;
mtd_device* mtd;
ubi_volume_desc* desc;  // read-only, kept to find each LEB's eraseblock
int ubi_num = -1;

void setup(void*)
{
    mtd = ubifs_fuzz::load_cfi_chip(&chip, &map, &chip_type, SIZE, PEB, ORVEK_FUZZ_UBIFS_UBI_IMAGE,
                                    "ubifs-mount-fuzz", "ubifs-mount-part");
    {
        mutex_guard guard(&ubi_devices_mutex);
        ubi_num = ubi_attach_mtd_dev(mtd, UBI_DEV_NUM_AUTO, VID_HDR_OFFSET, 0, false, false);
    }
    if (ubi_num < 0)
        std::abort();
    // Read-only, so that the mount's own read-write handle is the only one.
    desc = ubi_open_volume(ubi_num, 0, UBI_OPEN_RO);
    if (IS_ERR(desc) || desc->vol->usable_leb_size != LEB || desc->vol->reserved_pebs != VOL_LEBS)
        std::abort();
    init_mkdir("/mnt", 0755);
    init_mkdir(MNT, 0755);
}

struct input {
    const u8* data;
    size_t size;
};

// Gives every node of the LEB the CRC of its contents: from offset 0, a
// node header with the magic and a length that fits starts a node, the next
// one begins at its end rounded up to 8 bytes; anything else ends the walk.
void fix_crcs(u8* leb)
{
    int offs = 0;
    while (offs + UBIFS_CH_SZ <= LEB) {
        auto* ch = reinterpret_cast<ubifs_ch*>(leb + offs);
        int len = int(le32_to_cpu(ch->len));
        if (le32_to_cpu(ch->magic) != UBIFS_NODE_MAGIC || len < UBIFS_CH_SZ || len > LEB - offs)
            return;
        ch->crc = cpu_to_le32(ubifs_node_crc(ch, len));
        offs += (len + 7) & ~7;
    }
}

// Puts the input's LEBs into the chip's memory at each LEB's eraseblock:
// every LEB of the volume is mapped in the image, and no UBI write or erase
// runs (erasing waits for time to pass, which this board without a tick
// never sees).
void load(const input* in)
{
    for (int lnum = 0; lnum < VOL_LEBS; lnum++) {
        int pnum = desc->vol->eba_tbl->entries[lnum].pnum;
        if (pnum < 0)
            std::abort();
        u8* at = chip.data + size_t(pnum) * PEB + size_t(desc->vol->ubi->leb_start);
        std::memset(at, 0xff, LEB);
        size_t from = size_t(lnum) * LEB;
        if (in->size > from)
            std::memcpy(at, in->data + from, std::min(in->size - from, size_t(LEB)));
        if (in->size % 2 == 0)
            fix_crcs(at);
    }
}

struct lister {
    dir_context ctx;
    std::vector<std::string> names;
};

bool take(dir_context* ctx, const char* name, int len, loff_t, u64, unsigned)
{
    auto* l = reinterpret_cast<lister*>(ctx);
    if (l->names.size() >= MAX_ENTRIES)
        return false;
    std::string n(name, size_t(len));
    if (n != "." && n != "..")
        l->names.push_back(n);
    return true;
}

void read_file(const std::string& at, loff_t size)
{
    file* f = filp_open(at.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return;
    static char buf[4096];
    loff_t pos = 0;
    for (size_t done = 0; done < MAX_READ;) {
        ssize_t n = kernel_read(f, buf, sizeof buf, &pos);
        if (n <= 0)
            break;
        done += size_t(n);
    }
    // The last blocks, where the size ends a short block.
    if (size > loff_t(MAX_READ)) {
        pos = size - loff_t(2 * sizeof buf);
        for (int i = 0; i < 3 && kernel_read(f, buf, sizeof buf, &pos) > 0; i++) {
        }
    }
    filp_close(f, nullptr);
    task_work_run();
}

void read_xattrs(dentry* d)
{
    static char list[4096], value[4096];
    ssize_t n = vfs_listxattr(d, list, sizeof list);
    for (ssize_t at = 0; n > 0 && at < n;) {
        size_t len = strnlen(list + at, size_t(n - at));
        if (at + ssize_t(len) >= n)
            break;
        vfs_getxattr(&nop_mnt_idmap, d, list + at, value, sizeof value);
        vfs_getxattr(&nop_mnt_idmap, d, list + at, nullptr, 0);
        at += ssize_t(len) + 1;
    }
}

void walk(const std::string& dir, int depth)
{
    file* f = filp_open(dir.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return;
    lister l{{take, 0}, {}};
    iterate_dir(f, &l.ctx);
    filp_close(f, nullptr);
    task_work_run();
    for (const std::string& name : l.names) {
        std::string at = dir + "/" + name;
        path p;
        if (kern_path(at.c_str(), 0, &p))
            continue;
        kstat st{};
        int err = vfs_getattr(&p, &st, STATX_BASIC_STATS, 0);
        read_xattrs(p.dentry);
        if (!err && S_ISLNK(st.mode)) {
            debugfs_files::user_window w;
            vfs_readlink(p.dentry, w.buf(), 4096);
        }
        path_put(&p);
        if (err)
            continue;
        if (S_ISREG(st.mode))
            read_file(at, st.size);
        else if (S_ISLNK(st.mode) && !kern_path(at.c_str(), LOOKUP_FOLLOW, &p))
            path_put(&p);
        else if (S_ISDIR(st.mode) && depth < MAX_DEPTH)
            walk(at, depth + 1);
    }
}

void one(void* arg)
{
    auto* in = static_cast<input*>(arg);
    load(in);
    static char data[4096];
    std::snprintf(data, sizeof data, "%s", in->size % 4 == 2 ? "bulk_read" : "");
    char name[16];
    std::snprintf(name, sizeof name, "ubi%d_0", ubi_num);
    if (!init_mount(name, MNT, "ubifs", MS_RDONLY | MS_SILENT, data)) {
        path p;
        if (!kern_path(MNT, 0, &p)) {
            read_xattrs(p.dentry);
            path_put(&p);
        }
        walk(MNT, 0);
        task_work_run();
        if (init_umount(MNT, 0))
            std::abort();
        task_work_run();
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
    if (size > size_t(orvek::LEB) * orvek::VOL_LEBS)
        return -1;
    orvek::input in{data, size};
    fuzz::run_in_kernel(orvek::one, &in);
    return 0;
}
