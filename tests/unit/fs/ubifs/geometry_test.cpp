// Geometry limits of a mount on volumes made beside the empty volume.
#include <cstring>
#include <memory>
#include <string>

#include <orvek/init_syscalls.h>
#include <orvek/mutex.h>
#include <orvek/task_work.h>

#include "dbg_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

class UbifsGeometry : public UbifsMounted {};

// Volumes of 16 and 17 LEBs beside the empty volume: the smaller is refused
// before anything is read, the larger gets a default file system.
TEST_F(UbifsGeometry, LebCountLimit)
{
    struct { const char* name; int lebs; int err; const char* msg; } cases[] = {
        {"geo16", 16, -EINVAL, "too few LEBs (16), min. is 17"},
        {"geo17", 17, 0, "default file-system created"},
    };
    start("empty.img");
    close();
    int id = 1;
    for (const auto& k : cases) {
        ubi_mkvol_record req{};
        req.vol_id = id++;
        req.alignment = 1;
        req.bytes = s64(k.lebs) * LEB;
        req.vol_type = UBI_DYNAMIC_VOLUME;
        req.name_len = s16(std::strlen(k.name));
        std::strcpy(req.name, k.name);
        mutex_guard guard(&f->ubi()->device_mutex);
        ASSERT_EQ(ubi_create_volume(f->ubi(), &req), 0) << k.name;
    }
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        init_mkdir("/mnt", 0755);
        init_mkdir(DBG_MNT.c_str(), 0755);
        std::unique_ptr<char[]> data(new char[4096]());
        libtest::log_capture log;
        int err = init_mount((std::string("ubi0:") + k.name).c_str(), DBG_MNT.c_str(), "ubifs", 0, data.get());
        EXPECT_EQ(err, k.err) << log.text();
        EXPECT_NE(log.text().find(k.msg), std::string::npos) << log.text();
        if (!err) {
            task_work_run();
            EXPECT_EQ(init_umount(DBG_MNT.c_str(), 0), 0);
            task_work_run();
        }
    }
}

}  // namespace
