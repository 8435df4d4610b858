// Which volume each form of a volume name opens, on two UBI devices: the
// NAND model as device 0 with a volume 1 named "data", and the CFI NOR
// model as device 1 with a volume 2 named "other".
#include <cstring>
#include <memory>
#include <string>

#include <orvek/init_syscalls.h>
#include <orvek/mount.h>
#include <orvek/mutex.h>
#include <orvek/namei.h>

#include "fs/ubifs/dbg_rig.h"
#include "ubifs_info.h"

namespace {

using namespace orvek;
using namespace ubifstest;

// Holds a second flash beside the fixture's own `f`, so that two UBI devices are attached at once
// and a name can resolve to either.
class UbifsVolumeNames : public UbifsMounted {
protected:
    std::unique_ptr<ubitest::flash> nor;

    static void make_vol(ubitest::flash* fl, int id, const char* name, int lebs)
    {
        ubi_mkvol_record req{};
        req.vol_id = id;
        req.alignment = 1;
        // The size is a whole number of LEBs, as alignment 1 leaves the LEB size uncut; the cast
        // makes the product 64-bit.
        req.bytes = s64(lebs) * fl->ubi()->leb_size;
        req.vol_type = UBI_DYNAMIC_VOLUME;
        req.name_len = s16(std::strlen(name));
        std::strcpy(req.name, name);
        // Volume creation runs under the device mutex, which the guard drops on return, also when
        // the assertion fails.
        mutex_guard guard(&fl->ubi()->device_mutex);
        ASSERT_EQ(ubi_create_volume(fl->ubi(), &req), 0) << name;
    }
    void TearDown() override
    {
        // The base goes first, while the second device still exists: a failed assertion in the
        // loop can leave a volume of it mounted.
        UbifsMounted::TearDown();
        nor.reset();
    }
};

TEST_F(UbifsVolumeNames, EachFormOpensTheVolumeItNames)
{
    start("empty.img");
    close();
    // The table below hard-codes device numbers, so the attach order matters: `f` must be 0 and
    // `nor` 1.
    ASSERT_EQ(f->ubi_num, 0);
    make_vol(f.get(), 1, "data", 20);
    nor = ubitest::flash::make_nor();
    ASSERT_EQ(nor->attach(), 0);
    ASSERT_EQ(nor->ubi_num, 1);
    make_vol(nor.get(), 2, "other", 20);

    // With a nonzero err the two ids are not looked at. "ubi2" fails because it means volume 2 of
    // device 0, which has only volume 1 of the two made here; "ubi1_1" fails because device 1 got
    // volume 2.
    const struct {
        const char* name;
        int err, ubi_num, vol_id;
    } cases[] =
        {
            {"ubi0_1", 0, 0, 1},          {"ubi1", 0, 0, 1},  // volume 1 of device 0, not device 1
            {"ubi:data", 0, 0, 1},        {"ubi!data", 0, 0, 1},
            {"ubi0:data", 0, 0, 1},       {"ubi0!data", 0, 0, 1},
            {"ubi0x1_0x2", 0, 1, 2},      {"ubi1_2", 0, 1, 2},
            {"ubi01_02", 0, 1, 2},  // octal
            {"ubi1:other", 0, 1, 2},      {"ubi1!other", 0, 1, 2},
            {"ubi:other", -ENODEV, 0, 0},  // a name alone looks on device 0 only
            {"ubi1_1", -ENODEV, 0, 0},    {"ubi2", -ENODEV, 0, 0},
            {"ubi1_2x", -EINVAL, 0, 0},   {"ubi0x1_", -EINVAL, 0, 0},
        };
    init_mkdir("/mnt", 0755);
    init_mkdir(DBG_MNT.c_str(), 0755);
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        std::unique_ptr<char[]> data(new char[4096]());
        libtest::log_capture log;
        int err = init_mount(k.name, DBG_MNT.c_str(), "ubifs", 0, data.get());
        ASSERT_EQ(err, k.err) << log.text();
        if (err) {
            EXPECT_NE(log.text().find(std::string("cannot open \"") + k.name + "\", error " + std::to_string(k.err)),
                      std::string::npos)
                << log.text();
            continue;
        }
        // Set before the assertions below, which can leave the test with the volume still mounted.
        mounted = true;
        orvek::path p;
        ASSERT_EQ(kern_path(DBG_MNT.c_str(), 0, &p), 0);
        ubifs_info* mc = static_cast<ubifs_info*>(p.dentry->d_sb->s_fs_info);
        EXPECT_EQ(mc->vi.ubi_num, k.ubi_num);
        EXPECT_EQ(mc->vi.vol_id, k.vol_id);
        // The path pins the mount, so it is put before the unmount; `mc` is not used after this.
        path_put(&p);
        EXPECT_NE(log.text().find("UBIFS (ubi" + std::to_string(k.ubi_num) + ":" + std::to_string(k.vol_id) +
                                  "): UBIFS: mounted UBI device " + std::to_string(k.ubi_num) + ", volume " +
                                  std::to_string(k.vol_id)),
                  std::string::npos)
            << log.text();
        // Several names open the same volume on the same directory, so each mount ends before the
        // next case.
        ASSERT_EQ(umount(), 0);
    }
}

}  // namespace
