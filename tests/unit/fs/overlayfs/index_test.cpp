// Index entries on a tmpfs upper over a lower layer on the same tmpfs: the
// check every entry gets at mount (names, handle formats, whiteouts,
// directories, the upper's origin, orphans by their recorded link count,
// origins of the wrong type), origins found through handles, index
// entries found by handle, and the clean-up of the index directory.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init_syscalls.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/mount.h>
#include <orvek/xattr.h>

#include "lib/test_support.h"
#include "ovl_fixture.h"

namespace {

using namespace orvek;

class OverlayIndex : public ovltest::OverlayNamespace {
protected:
    ovl_fs ofs{};
    ovl_layer layers[2]{};
    ovl_layer_fs fs[2]{};

    void SetUp() override
    {
        OverlayNamespace::SetUp();
        ASSERT_EQ(init_mkdir("/w/index", 0), 0);
        path lower = lookup("/l");
        vfsmount* clone = clone_private_mount(&lower);
        path_put(&lower);
        ASSERT_FALSE(IS_ERR(clone));
        fs[0].sb = root->mnt_sb;
        layers[0] = {root, nullptr, &fs[0], 0, 0};
        layers[1] = {clone, nullptr, &fs[0], 1, 0};
        ofs.layers = layers;
        ofs.fs = fs;
        ofs.numlayer = 2;
        ofs.numfs = 1;
        ofs.config.index = true;
        ofs.config.uuid = OVL_UUID_AUTO;
        ofs.indexdir = dget(at("/w/index"));
        ofs.workdir = dget(ofs.indexdir);
    }
    void TearDown() override
    {
        dput(ofs.whiteout);
        dput(ofs.workdir);
        dput(ofs.indexdir);
        kern_unmount(layers[1].mnt);
        OverlayNamespace::TearDown();
    }
    dentry* at(const std::string& name)
    {
        path p = lookup(name, false);
        EXPECT_NE(p.dentry, nullptr) << name;
        path_put(&p);  // the tmpfs tree keeps its dentries
        return p.dentry;
    }
    // The index name of a lower object, and its handle.
    std::string index_name(const std::string& lower, std::vector<u8>* wire = nullptr)
    {
        ovl_fh* fh = ovl_encode_real_fh(&ofs, at(lower)->d_inode, false);
        EXPECT_FALSE(IS_ERR(fh));
        char* name;
        size_t len;
        EXPECT_EQ(ovl_get_index_name_fh(fh, &name, &len), 0);
        std::string s(name, len);
        if (wire)
            wire->assign(&fh->fb.version, &fh->fb.version + fh->fb.len);
        kfree(name);
        kfree(fh);
        return s;
    }
    void set_xattr(const std::string& name, ovl_xattr ox, const void* v, size_t n)
    {
        ASSERT_EQ(vfs_setxattr(&nop_mnt_idmap, at(name), ovl_xattr_name(&ofs, ox), v, n, 0), 0);
    }
    // An index entry for a copied-up lower file: named by the origin, with
    // the origin recorded and the given link count text.
    std::string index_file(const std::string& lower, const char* nlink)
    {
        std::vector<u8> wire;
        std::string name = "/w/index/" + index_name(lower, &wire);
        make_file(name);
        set_xattr(name, OVL_XATTR_ORIGIN, wire.data(), wire.size());
        if (nlink)
            set_xattr(name, OVL_XATTR_NLINK, nlink, std::strlen(nlink));
        return name;
    }
    int verify(const std::string& name) { return ovl_verify_index(&ofs, at(name)); }
};

TEST_F(OverlayIndex, EntriesCheckedAtMount)
{
    make_file("/l/a/one");            // one link: its index entry is an orphan
    make_file("/l/a/h");              // two links: the entry keeps a count
    ASSERT_EQ(init_link("/l/a/h", "/l/a/h2"), 0);
    make_file("/l/a/k");
    ASSERT_EQ(init_link("/l/a/k", "/l/a/k2"), 0);

    std::string aliased = index_file("/l/a/h", nullptr);
    ASSERT_EQ(init_link(aliased.c_str(), "/u/h"), 0);  // the upper alias
    std::string counted = index_file("/l/a/k", "L+0");
    std::string orphan = index_file("/l/a/one", nullptr);

    std::string short_name = "/w/index/" + std::string(41, 'a');
    make_file(short_name);
    std::string not_hex = "/w/index/" + std::string(42, 'g');
    make_file(not_hex);
    std::vector<u8> w;
    std::string bad_magic = index_name("/l/a/one", &w);
    bad_magic.replace(2, 2, "fa");
    make_file("/w/index/" + bad_magic);
    std::string whiteout = "/w/index/" + index_name("/l/b");
    ASSERT_EQ(init_mknod(whiteout.c_str(), S_IFCHR | 0, 0), 0);
    std::string dir = "/w/index/" + index_name("/l/c");
    ASSERT_EQ(init_mkdir(dir.c_str(), 0755), 0);
    // A file entry whose origin is a directory.
    std::string wrong_type = index_file("/l/d", nullptr);

    struct {
        std::string name;
        int err;
        const char* message;
    } cases[] = {
        {aliased, 0, nullptr},
        {counted, 0, nullptr},
        {orphan, -ENOENT, "overlayfs: orphan index entry (index/"},
        {short_name, -EINVAL, "overlayfs: failed to verify index (index/aaaa"},
        {not_hex, -EINVAL, "err=-22)"},
        {"/w/index/" + bad_magic, -EINVAL, "err=-22)"},
        {whiteout, 0, nullptr},
        {dir, 0, nullptr},
        {wrong_type, -ESTALE, "overlayfs: invalid origin (index/"},
    };
    for (auto& c : cases) {
        libtest::log_capture log;
        EXPECT_EQ(verify(c.name), c.err) << c.name;
        if (c.message) {
            EXPECT_NE(log.text().find(c.message), std::string::npos) << c.name << "\n" << log.text();
        }
    }
    // A recorded count that leaves no link makes an orphan too.
    set_xattr(counted, OVL_XATTR_NLINK, "L-2", 3);
    EXPECT_EQ(verify(counted), -ENOENT);
    // An upper whose origin differs is stale.
    std::vector<u8> other;
    index_name("/l/a/one", &other);
    set_xattr(aliased, OVL_XATTR_ORIGIN, other.data(), other.size());
    EXPECT_EQ(verify(aliased), -ESTALE);
}

TEST_F(OverlayIndex, DirectoryEntriesNeedTheirUpperWithExports)
{
    ofs.config.nfs_export = true;
    std::string dir = "/w/index/" + index_name("/l/c");
    ASSERT_EQ(init_mkdir(dir.c_str(), 0755), 0);
    // No "upper" handle: stale.
    EXPECT_EQ(verify(dir), -ESTALE);
    ASSERT_EQ(init_mkdir("/u/c", 0755), 0);
    ovl_fh* up = ovl_encode_real_fh(&ofs, at("/u/c")->d_inode, true);
    ASSERT_FALSE(IS_ERR(up));
    set_xattr(dir, OVL_XATTR_UPPER, &up->fb, up->fb.len);
    // The upper must record the origin the name says.
    EXPECT_EQ(verify(dir), -ENODATA);
    std::vector<u8> wire;
    index_name("/l/c", &wire);
    set_xattr("/u/c", OVL_XATTR_ORIGIN, wire.data(), wire.size());
    EXPECT_EQ(verify(dir), 0);
    // An upper that went away makes the entry an orphan.
    ASSERT_EQ(init_rmdir("/u/c"), 0);
    walkfs::settle();
    EXPECT_EQ(verify(dir), -ENOENT);
    kfree(up);
}

TEST_F(OverlayIndex, OriginsAndEntriesByHandle)
{
    make_file("/l/a/f");
    ovl_fh* fh = ovl_encode_real_fh(&ofs, at("/l/a/f")->d_inode, false);
    ASSERT_FALSE(IS_ERR(fh));
    ovl_lower_path* stack = nullptr;
    ASSERT_EQ(ovl_check_origin_fh(&ofs, fh, true, nullptr, &stack), 0);
    EXPECT_EQ(stack->layer, &layers[1]);
    EXPECT_EQ(stack->dentry, at("/l/a/f"));
    dput(stack->dentry);
    // A layer whose file system cannot be named by uuid is skipped...
    layers[1].fsid = 1;
    fs[1].bad_uuid = true;
    layers[1].fs = &fs[1];
    EXPECT_EQ(ovl_check_origin_fh(&ofs, fh, true, nullptr, &stack), -ESTALE);
    layers[1] = {layers[1].mnt, nullptr, &fs[0], 1, 0};
    // ... and an upper of another type refuses the origin.
    ASSERT_EQ(init_mkdir("/u/f", 0755), 0);
    EXPECT_EQ(ovl_check_origin_fh(&ofs, fh, false, at("/u/f"), &stack), -ESTALE);
    kfree(stack);

    EXPECT_EQ(ovl_get_index_fh(&ofs, fh), nullptr);
    std::string name = index_file("/l/a/f", nullptr);
    dentry* index = ovl_get_index_fh(&ofs, fh);
    ASSERT_FALSE(IS_ERR_OR_NULL(index));
    EXPECT_EQ(index, at(name));
    dentry* upper = ovl_index_upper(&ofs, index, false);
    EXPECT_EQ(upper, index);
    dput(upper);
    dput(index);
    ASSERT_EQ(init_unlink(name.c_str()), 0);
    ASSERT_EQ(init_mknod(name.c_str(), S_IFCHR | 0, 0), 0);
    EXPECT_EQ(ovl_get_index_fh(&ofs, fh), ERR_PTR(-ESTALE));
    kfree(fh);
}

TEST_F(OverlayIndex, TheIndexEntryOfAnOrigin)
{
    make_file("/l/a/f");
    make_file("/l/a/w");
    make_file("/l/a/t");
    dentry* f = at("/l/a/f");
    EXPECT_EQ(ovl_lookup_index(&ofs, nullptr, f, true), nullptr);
    std::string entry = index_file("/l/a/f", nullptr);
    ASSERT_EQ(init_link(entry.c_str(), "/u/f"), 0);
    make_file("/u/other");
    dentry* found = ovl_lookup_index(&ofs, at("/u/f"), f, true);
    EXPECT_EQ(found, at(entry));
    dput(found);
    // An upper that is another copy does not use the entry.
    EXPECT_EQ(ovl_lookup_index(&ofs, at("/u/other"), f, true), nullptr);

    std::string whiteout = "/w/index/" + index_name("/l/a/w");
    ASSERT_EQ(init_mknod(whiteout.c_str(), S_IFCHR | 0, 0), 0);
    EXPECT_EQ(ovl_lookup_index(&ofs, nullptr, at("/l/a/w"), false), ERR_PTR(-ESTALE));
    std::string wrong = "/w/index/" + index_name("/l/a/t");
    ASSERT_EQ(init_mkdir(wrong.c_str(), 0755), 0);
    struct {
        dentry* upper;
        const char* origin;
        const char* message;
    } bad[] = {
        {nullptr, "/l/a/w", "overlayfs: bad index found (index=index/"},
        {nullptr, "/l/a/t", "ftype=4000, origin ftype=8000)."},
    };
    for (auto& c : bad) {
        libtest::log_capture log;
        EXPECT_EQ(ovl_lookup_index(&ofs, c.upper, at(c.origin), true), ERR_PTR(-EIO)) << c.origin;
        EXPECT_NE(log.text().find(c.message), std::string::npos) << log.text();
    }

    // A directory's entry names its one upper directory.
    std::string dir = "/w/index/" + index_name("/l/c");
    ASSERT_EQ(init_mkdir(dir.c_str(), 0755), 0);
    ASSERT_EQ(init_mkdir("/u/c", 0755), 0);
    ASSERT_EQ(init_mkdir("/u/c2", 0755), 0);
    ovl_fh* up = ovl_encode_real_fh(&ofs, at("/u/c")->d_inode, true);
    ASSERT_FALSE(IS_ERR(up));
    set_xattr(dir, OVL_XATTR_UPPER, &up->fb, up->fb.len);
    kfree(up);
    {
        libtest::log_capture log;
        EXPECT_EQ(ovl_lookup_index(&ofs, nullptr, at("/l/c"), true), ERR_PTR(-EIO));
        EXPECT_NE(log.text().find("overlayfs: suspected uncovered redirected dir found (origin=l/c, index=index/"),
                  std::string::npos);
    }
    {
        libtest::log_capture log;
        EXPECT_EQ(ovl_lookup_index(&ofs, at("/u/c2"), at("/l/c"), true), ERR_PTR(-EIO));
        EXPECT_NE(log.text().find("overlayfs: suspected multiply redirected dir found (upper=u/c2, origin=l/c, "),
                  std::string::npos);
    }
    found = ovl_lookup_index(&ofs, at("/u/c"), at("/l/c"), true);
    EXPECT_EQ(found, at(dir));
    dput(found);
}

TEST_F(OverlayIndex, CleanupAtMount)
{
    make_file("/l/a/one");
    make_file("/l/a/h");
    ASSERT_EQ(init_link("/l/a/h", "/l/a/h2"), 0);
    std::string valid = index_file("/l/a/h", nullptr);
    ASSERT_EQ(init_link(valid.c_str(), "/u/h"), 0);
    std::string orphan = index_file("/l/a/one", nullptr);
    make_file("/l/a/s");
    std::string stale = index_file("/l/a/s", nullptr);
    std::vector<u8> other;
    index_name("/l/a/one", &other);
    set_xattr(stale, OVL_XATTR_ORIGIN, other.data(), other.size());
    ASSERT_EQ(init_link(stale.c_str(), "/u/s"), 0);
    ASSERT_EQ(init_mkdir("/w/index/#1f", 0), 0);
    make_file("/w/index/#1f/partial");

    ASSERT_EQ(ovl_indexdir_cleanup(&ofs), 0);
    EXPECT_TRUE(exists(valid));
    EXPECT_FALSE(exists(orphan));
    EXPECT_FALSE(exists(stale));
    EXPECT_FALSE(exists("/w/index/#1f"));

    // With exports an orphan's name stays taken by a whiteout.
    ofs.config.nfs_export = true;
    orphan = index_file("/l/a/one", nullptr);
    ASSERT_EQ(ovl_indexdir_cleanup(&ofs), 0);
    ASSERT_TRUE(exists(orphan));
    EXPECT_TRUE(ovl_is_whiteout(at(orphan)));
    EXPECT_TRUE(exists(valid));

    // An entry the check cannot read fails the mount and stays.
    std::string bad = "/w/index/" + std::string(41, 'a');
    make_file(bad);
    libtest::log_capture log;
    EXPECT_EQ(ovl_indexdir_cleanup(&ofs), -EINVAL);
    EXPECT_NE(log.text().find("overlayfs: failed index dir cleanup (-22)"), std::string::npos);
    EXPECT_TRUE(exists(bad));
}

}  // namespace
