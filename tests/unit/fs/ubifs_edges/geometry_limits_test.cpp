// The geometry limits of a mount on UBI volumes of small CFI NOR chips: the
// usable LEB size at its lower limit, the 1-byte I/O unit of NOR flash
// raised to 8 bytes (with a write size of 1 raised too), and a write size
// that is a multiple of the I/O unit but not a power of two.
#include <cstring>
#include <memory>
#include <string>

#include <orvek/init_syscalls.h>
#include <orvek/mount.h>
#include <orvek/mutex.h>
#include <orvek/namei.h>
#include <orvek/task_work.h>

#include "fs/ubifs/dbg_rig.h"
#include "fs/ubifs/file_read.h"
#include "ubifs_info.h"

namespace {

using namespace orvek;
using namespace ubifstest;

// Blocks of 16 KiB leave UBI LEBs of 16256 bytes (the two headers take 128
// bytes on a 1-byte unit); a volume aligned to N bytes then has usable LEBs
// of N bytes. The first chip has a 512-byte write buffer, the second none:
// its MTD write size is one byte.
const host_cfi_chip_type buffered_small = {"small_buffered", 0x0001, 0x89, 0x18, 21, 9,    7, 9, 10, 4, 4, 4, 1,
                                           {{128, 0x4000}},  '1',    0x02, 0x01, 1,  false};
const host_cfi_chip_type unbuffered_small = {"small_unbuffered", 0x0001, 0x89, 0x18, 21, 0,    7, 0, 10, 4, 0, 4, 1,
                                             {{128, 0x4000}},    '1',    0x02, 0x01, 1,  false};

constexpr int LEBS = 17;

class UbifsGeometryLimits : public UbifsMounted {
protected:
    // A blank chip attached by UBI, with one dynamic volume per alignment.
    void make(const host_cfi_chip_type* type, std::initializer_list<std::pair<const char*, int>> vols, int lebs = LEBS)
    {
        vwatch = volume_watch{};
        f = ubitest::flash::make_nor(type);
        ASSERT_EQ(f->attach(), 0);
        int id = 0;
        for (const auto& [name, align] : vols) {
            ubi_mkvol_record req{};
            req.vol_id = id++;
            req.alignment = align;
            req.bytes = s64(lebs) * align;
            req.vol_type = UBI_DYNAMIC_VOLUME;
            req.name_len = s16(std::strlen(name));
            std::strcpy(req.name, name);
            mutex_guard guard(&f->ubi()->device_mutex);
            ASSERT_EQ(ubi_create_volume(f->ubi(), &req), 0) << name;
            ASSERT_EQ(f->vol(req.vol_id)->usable_leb_size, align) << name;
            ASSERT_EQ(f->vol(req.vol_id)->reserved_pebs, lebs) << name;
        }
    }
    int mount_vol(const std::string& name, unsigned long flags, libtest::log_capture& log)
    {
        init_mkdir("/mnt", 0755);
        init_mkdir(DBG_MNT.c_str(), 0755);
        std::unique_ptr<char[]> data(new char[4096]());
        log.clear();
        int err = init_mount(("ubi0:" + name).c_str(), DBG_MNT.c_str(), "ubifs", flags, data.get());
        if (err)
            return err;
        mounted = true;
        orvek::path p;
        EXPECT_EQ(kern_path(DBG_MNT.c_str(), 0, &p), 0);
        c = static_cast<ubifs_info*>(p.dentry->d_sb->s_fs_info);
        path_put(&p);
        return 0;
    }
    // A file written, the volume unmounted and mounted read-only again: the
    // file reads back.
    void write_and_read_back(const std::string& name)
    {
        std::string want;
        for (int i = 0; i < 20000; i++)
            want.push_back(char('a' + i % 23));
        file* fp = filp_open((DBG_MNT + "/f").c_str(), O_CREAT | O_WRONLY, 0644);
        ASSERT_FALSE(IS_ERR(fp)) << PTR_ERR(fp);
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(fp, want.data(), want.size(), &pos), ssize_t(want.size()));
        EXPECT_EQ(vfs_fsync(fp, 0), 0);
        filp_close(fp, nullptr);
        ASSERT_EQ(umount(), 0);
        libtest::log_capture log;
        ASSERT_EQ(mount_vol(name, MS_RDONLY, log), 0) << log.text();
        EXPECT_EQ(log.text().find("recovery needed"), std::string::npos) << log.text();
        EXPECT_EQ(read_whole(DBG_MNT + "/f"), want);
        ASSERT_EQ(umount(), 0);
    }
};

// The usable LEB size at the limit: 15359 bytes are refused before anything
// is read (silently with the silent flag), 15360 bytes get a default file
// system, which a read-only mount then finds clean. (17 such LEBs leave no
// space for data: the dark space of the main LEBs exceeds what the index,
// the journal heads and garbage collection leave.)
TEST_F(UbifsGeometryLimits, UsableLebSize)
{
    make(&buffered_small, {{"leb15359", 15359}, {"leb15360", 15360}});
    const struct {
        const char* vol;
        unsigned long flags;
        int err;
        const char* msg;  // nullptr: nothing at all is printed
    } cases[] = {
        {"leb15359", 0, -EINVAL, "too small LEBs (15359 bytes), min. is 15360 bytes"},
        {"leb15359", MS_RDONLY, -EINVAL, "too small LEBs (15359 bytes), min. is 15360 bytes"},
        {"leb15359", MS_SILENT, -EINVAL, nullptr},
        {"leb15360", 0, 0, "LEB size: 15360 bytes (15 KiB), min./max. I/O unit sizes: 8 bytes/512 bytes"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.vol) + " flags " + std::to_string(k.flags));
        libtest::log_capture log;
        int err = mount_vol(k.vol, k.flags, log);
        EXPECT_EQ(err, k.err) << log.text();
        if (k.msg) {
            EXPECT_NE(log.text().find(k.msg), std::string::npos) << log.text();
        } else {
            EXPECT_EQ(log.text().find("UBIFS"), std::string::npos) << log.text();
        }
        if (err)
            continue;
        EXPECT_NE(log.text().find("default file-system created"), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("assert failed"), std::string::npos) << log.text();
        EXPECT_EQ(c->leb_size, 15360);
        EXPECT_EQ(c->leb_cnt, LEBS);
        ASSERT_EQ(umount(), 0);
        ASSERT_EQ(mount_vol(k.vol, MS_RDONLY, log), 0) << log.text();
        EXPECT_EQ(log.text().find("recovery needed"), std::string::npos) << log.text();
        EXPECT_NE(log.text().find("name \"leb15360\", R/O mode"), std::string::npos) << log.text();
        ASSERT_EQ(umount(), 0);
    }
}

// NOR flash writes single bytes: UBIFS treats the unit as 8 bytes, and a
// write size of one byte (no write buffer) as 8 bytes as well; a larger
// write size stays. Files are written and read back through those units.
TEST_F(UbifsGeometryLimits, OneByteUnitCountsAsEight)
{
    const struct {
        const host_cfi_chip_type* type;
        int mtd_write, max_write, shift;
    } cases[] = {
        {&buffered_small, 512, 512, 9},
        {&unbuffered_small, 1, 8, 3},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.type->name);
        make(k.type, {{"unit", 15360}}, 60);
        ASSERT_EQ(int(f->mtd->writesize), 1);
        ASSERT_EQ(int(f->mtd->writebufsize), k.mtd_write);
        ASSERT_EQ(f->ubi()->min_io_size, 1);
        ASSERT_EQ(f->ubi()->max_write_size, k.mtd_write);
        libtest::log_capture log;
        ASSERT_EQ(mount_vol("unit", 0, log), 0) << log.text();
        EXPECT_NE(log.text().find("min./max. I/O unit sizes: 8 bytes/" + std::to_string(k.max_write) + " bytes"),
                  std::string::npos)
            << log.text();
        EXPECT_EQ(c->min_io_size, 8);
        EXPECT_EQ(c->min_io_shift, 3);
        EXPECT_EQ(c->max_write_size, k.max_write);
        EXPECT_EQ(c->max_write_shift, k.shift);
        // Nodes are placed at 8-byte units.
        EXPECT_EQ(c->ref_node_alsz, 64);
        EXPECT_EQ(c->mst_node_alsz, 512);
        EXPECT_EQ(c->dead_wm, 56);
        EXPECT_EQ(c->dark_wm, 4256);
        write_and_read_back("unit");
        umount();
        close();
        f.reset();
    }
}

// A device whose I/O sizes UBI would refuse at attach, handed to the mount
// as changed in the device record after the attach: the mount checks them
// again, in this order, and prints nothing when silent.
TEST_F(UbifsGeometryLimits, BadIoSizesOfTheDevice)
{
    make(&buffered_small, {{"io", 15360}});
    const struct {
        int min_io, max_write;
        const char* msg;
    } cases[] = {
        {512, 1536, "bad write buffer size 1536 for 512 min. I/O unit"},
        {512, 256, "bad write buffer size 256 for 512 min. I/O unit"},
        {512, 0, "bad write buffer size 0 for 512 min. I/O unit"},
        {384, 768, "bad min. I/O size 384"},
        {0, 512, "bad min. I/O size 0"},
    };
    ubi_device* ubi = f->ubi();
    const int min_io = ubi->min_io_size, max_write = ubi->max_write_size;
    for (const auto& k : cases) {
        SCOPED_TRACE(k.msg);
        ubi->min_io_size = k.min_io;
        ubi->max_write_size = k.max_write;
        libtest::log_capture log;
        EXPECT_EQ(mount_vol("io", 0, log), -EINVAL) << log.text();
        EXPECT_NE(log.text().find(k.msg), std::string::npos) << log.text();
        EXPECT_EQ(mount_vol("io", MS_SILENT, log), -EINVAL) << log.text();
        EXPECT_EQ(log.text().find("UBIFS"), std::string::npos) << log.text();
    }
    ubi->min_io_size = min_io;
    ubi->max_write_size = max_write;
    // Nothing was written: the volume is still empty.
    ubi_volume_desc* d = ubi_open_volume(f->ubi_num, 0, UBI_OPEN_RO);
    ASSERT_FALSE(IS_ERR(d));
    for (int l = 0; l < LEBS; l++)
        EXPECT_EQ(ubi_is_mapped(d, l), 0) << l;
    ubi_close_volume(d);
}

}  // namespace
