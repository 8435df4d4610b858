// The "compr=" mount option: it sets the compressor of new data over the
// one the superblock records, on an existing file system and on the one a
// read-write mount creates on an empty volume, which records it.
#include <memory>
#include <string>

#include <orvek/fcntl.h>
#include <orvek/init_syscalls.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/task_work.h>

#include "ubifs.h"
#include "ubifs_rig.h"

namespace {

using namespace orvek;
using namespace ubifstest;

const std::string MNT = "/mnt/ubifs-compr";

class UbifsComprOption : public UbifsTest {
protected:
    void SetUp() override
    {
        init_mkdir("/mnt", 0755);
        init_mkdir(MNT.c_str(), 0755);
    }
    // Mounts the volume with the options; returns the mount's record.
    ubifs_info* mount(const char* name, unsigned long flags, const std::string& opts)
    {
        std::unique_ptr<char[]> data(new char[4096]());
        opts.copy(data.get(), 4095);
        EXPECT_EQ(init_mount(name, MNT.c_str(), "ubifs", flags, data.get()), 0) << opts;
        path p;
        EXPECT_EQ(kern_path(MNT.c_str(), 0, &p), 0);
        auto* c = static_cast<ubifs_info*>(p.dentry->d_sb->s_fs_info);
        path_put(&p);
        return c;
    }
    void umount()
    {
        task_work_run();
        EXPECT_EQ(init_umount(MNT.c_str(), 0), 0);
        task_work_run();
    }
};

TEST_F(UbifsComprOption, OptionWinsOverTheSuperblock)
{
    start("default.img");
    close();
    ubifs_info* c = mount("ubi0:rootfs", MS_RDONLY, "");
    const unsigned recorded = c->default_compr;
    umount();
    for (unsigned t : {UBIFS_COMPR_NONE, UBIFS_COMPR_LZO, UBIFS_COMPR_ZLIB, UBIFS_COMPR_ZSTD}) {
        SCOPED_TRACE(t);
        c = mount("ubi0:rootfs", MS_RDONLY, std::string("compr=") + ubifs_compr_name(c, int(t)));
        EXPECT_EQ(c->default_compr, t);
        EXPECT_TRUE(c->mount_opts.override_compr);
        umount();
    }
    c = mount("ubi0:rootfs", MS_RDONLY, "");
    EXPECT_EQ(c->default_compr, recorded);
    umount();
}

// An empty volume formatted by a mount with "compr=none": new files take
// no compressor, and the file system records none for later mounts.
TEST_F(UbifsComprOption, NewFileSystemRecordsTheOption)
{
    start("empty.img");
    close();
    ubifs_info* c = mount("ubi0:scratch", 0, "compr=none");
    EXPECT_EQ(c->default_compr, unsigned(UBIFS_COMPR_NONE));
    file* f = filp_open((MNT + "/new").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(ubifs_inode_of(file_inode(f))->compr_type, unsigned(UBIFS_COMPR_NONE));
    filp_close(f, nullptr);
    umount();
    c = mount("ubi0:scratch", MS_RDONLY, "");
    EXPECT_EQ(c->default_compr, unsigned(UBIFS_COMPR_NONE));
    EXPECT_FALSE(c->mount_opts.override_compr);
    umount();
}

}  // namespace
