// Copy-up of what a lower object carries besides its data (file flags,
// ACLs, file capabilities, origins), the data copy itself, data digests,
// links of metadata-only copies, redirects of moved objects and the ACLs a
// new object inherits when it replaces a whiteout.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/atomic.h>
#include <orvek/fileattr.h>
#include <orvek/posix_acl.h>
#include <orvek/sched.h>
#include <orvek/security.h>
#include <orvek/signal.h>
#include <orvek/splice.h>

#include "lib/test_support.h"
#include "ovl_mount_fixture.h"

namespace {

// Armed, the next data splice of a copy-up moves its piece and leaves a
// fatal signal pending for the caller, as a kill arriving mid-copy would.
bool kill_in_splice;
int splices_seen;

}  // namespace

extern "C" orvek::ssize_t __real__ZN5orvek16do_splice_directEPNS_4fileEPxS1_S2_jj(orvek::file* in, orvek::loff_t* ppos,
                                                                                 orvek::file* out, orvek::loff_t* opos,
                                                                                 size_t len, unsigned flags);
extern "C" orvek::ssize_t __wrap__ZN5orvek16do_splice_directEPNS_4fileEPxS1_S2_jj(orvek::file* in, orvek::loff_t* ppos,
                                                                                 orvek::file* out, orvek::loff_t* opos,
                                                                                 size_t len, unsigned flags)
{
    orvek::ssize_t n = __real__ZN5orvek16do_splice_directEPNS_4fileEPxS1_S2_jj(in, ppos, out, opos, len, flags);
    splices_seen++;
    if (kill_in_splice) {
        kill_in_splice = false;
        orvek::sigaddset(&orvek::current->pending.signal, SIGKILL);
        orvek::fetch_or(&orvek::current->ti.flags, orvek::TIF_SIGPENDING);
    }
    return n;
}

namespace {

using namespace orvek;

class OverlayCopyUp : public ovltest::OverlayMount {
protected:
    static u32 fsflags(const std::string& name)
    {
        path p = lookup(name, false);
        EXPECT_NE(p.dentry, nullptr) << name;
        if (!p.dentry)
            return 0;
        fileattr fa = {};
        EXPECT_EQ(vfs_fileattr_get(p.dentry, &fa), 0) << name;
        path_put(&p);
        return fa.flags;
    }
    static void set_fsflags(const std::string& name, u32 flags)
    {
        path p = lookup(name, false);
        ASSERT_NE(p.dentry, nullptr) << name;
        fileattr fa = {};
        fileattr_fill_flags(&fa, flags);
        EXPECT_EQ(vfs_fileattr_set(&nop_mnt_idmap, p.dentry, &fa), 0) << name;
        path_put(&p);
    }

    // An ACL of the given entries (tag, permissions, id).
    static posix_acl* make_acl(std::initializer_list<posix_acl_entry> entries)
    {
        posix_acl* acl = posix_acl_alloc(int(entries.size()), GFP_KERNEL);
        EXPECT_NE(acl, nullptr);
        unsigned i = 0;
        for (const auto& e : entries)
            acl->a_entries[i++] = e;
        return acl;
    }
    static int set_acl(const std::string& name, const char* acl_name, posix_acl* acl)
    {
        path p = lookup(name, false);
        if (!p.dentry)
            return -ENOENT;
        int err = vfs_set_acl(&nop_mnt_idmap, p.dentry, acl_name, acl);
        path_put(&p);
        return err;
    }
    // Whether the object's ACL of that name names user 1000, and with
    // which permissions (-1: no such entry or no ACL).
    static int named_user_perm(const std::string& name, const char* acl_name)
    {
        path p = lookup(name, false);
        EXPECT_NE(p.dentry, nullptr) << name;
        if (!p.dentry)
            return -1;
        posix_acl* acl = vfs_get_acl(&nop_mnt_idmap, p.dentry, acl_name);
        path_put(&p);
        if (IS_ERR_OR_NULL(acl))
            return -1;
        int perm = -1;
        for (unsigned i = 0; i < acl->a_count; i++)
            if (acl->a_entries[i].e_tag == ACL_USER && acl->a_entries[i].e_id == 1000)
                perm = acl->a_entries[i].e_perm;
        posix_acl_release(acl);
        return perm;
    }

    static std::string read_all(const std::string& name)
    {
        file* f = filp_open(name.c_str(), O_RDONLY, 0);
        if (IS_ERR(f))
            return "E" + std::to_string(-PTR_ERR(f));
        std::string out;
        std::vector<char> buf(256 * 1024);
        loff_t pos = 0;
        for (;;) {
            ssize_t n = kernel_read(f, buf.data(), buf.size(), &pos);
            if (n < 0) {
                out = "E" + std::to_string(-n);
                break;
            }
            if (n == 0)
                break;
            out.append(buf.data(), size_t(n));
        }
        fput(f);
        return out;
    }

    // A change of a "user." attribute: a copy-up that writes no data.
    static int setxattr_m(const std::string& name) { return set_xattr(name, "user.mark", "1"); }

    static std::string redirect_of(const std::string& name)
    {
        std::string v;
        ssize_t n = get_xattr(name, "trusted.overlay.redirect", &v);
        return n < 0 ? "E" + std::to_string(-n) : v;
    }

    static constexpr const char* redirect_opts = "lowerdir=/l,upperdir=/u,workdir=/w,redirect_dir=on";
    static constexpr const char* metacopy_opts = "lowerdir=/l,upperdir=/u,workdir=/w,metacopy=on";
};

TEST_F(OverlayCopyUp, FileFlagsGoToTheUpperOrTheProtectionAttribute)
{
    write_file("/l/af", "append only");
    set_fsflags("/l/af", FS_APPEND_FL | FS_NOATIME_FL);
    ASSERT_EQ(init_mkdir("/l/nd", 0755), 0);
    set_fsflags("/l/nd", FS_NOATIME_FL);
    write_file("/l/plain", "no flags");
    ASSERT_EQ(mount_ovl(std_opts), 0);
    EXPECT_TRUE(IS_APPEND(ino("/m/af")));
    ASSERT_EQ(append("/m/af", "!"), 0);
    ASSERT_EQ(init_mkdir("/m/nd/sub", 0755), 0);
    ASSERT_EQ(append("/m/plain", "!"), 0);
    // Append-only is the overlay's, kept in its attribute; no-atime is the
    // upper object's own flag.
    std::string v;
    EXPECT_EQ(get_xattr("/u/af", "trusted.overlay.protattr", &v), 1);
    EXPECT_EQ(v, "a");
    EXPECT_EQ(fsflags("/u/af") & (FS_APPEND_FL | FS_NOATIME_FL), FS_NOATIME_FL);
    EXPECT_FALSE(IS_APPEND(ino("/u/af")));
    EXPECT_TRUE(IS_APPEND(ino("/m/af")));
    EXPECT_EQ(read_file("/m/af"), "append only!");
    EXPECT_EQ(fsflags("/u/nd") & FS_NOATIME_FL, FS_NOATIME_FL);
    EXPECT_EQ(fsflags("/u/plain"), 0u);
    EXPECT_EQ(get_xattr("/u/plain", "trusted.overlay.protattr", nullptr), -ENODATA);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, AnImmutableLowerDirectoryKeepsItsFlagInTheOverlayAttribute)
{
    ASSERT_EQ(init_mkdir("/l/imm", 0755), 0);
    write_file("/l/imm/f", "inside");
    set_fsflags("/l/imm", FS_IMMUTABLE_FL);
    ASSERT_EQ(mount_ovl(std_opts), 0);
    EXPECT_TRUE(IS_IMMUTABLE(ino("/m/imm")));
    // The child's copy-up needs the directory up first; the upper directory
    // must stay writable for it.
    ASSERT_EQ(append("/m/imm/f", "!"), 0);
    std::string v;
    EXPECT_EQ(get_xattr("/u/imm", "trusted.overlay.protattr", &v), 1);
    EXPECT_EQ(v, "i");
    EXPECT_FALSE(IS_IMMUTABLE(ino("/u/imm")));
    EXPECT_EQ(read_file("/u/imm/f"), "inside!");
    // Through the overlay the directory is still immutable.
    EXPECT_TRUE(IS_IMMUTABLE(ino("/m/imm")));
    EXPECT_EQ(init_mkdir("/m/imm/new", 0755), -EPERM);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, AncestorsComeUpWithTheirModesAndTimes)
{
    for (const char* d : {"/l/p", "/l/p/q"})
        ASSERT_EQ(init_mkdir(d, 0755), 0);
    write_file("/l/p/q/r", "leaf");
    struct {
        const char* lower;
        const char* upper;
        umode_t mode;
        long long atime, mtime;
    } objs[] = {
        {"/l/p", "/u/p", 0751, 1500000000, 1500000100},
        {"/l/p/q", "/u/p/q", 0705, 1500000200, 1500000300},
        {"/l/p/q/r", "/u/p/q/r", 0640, 1500000400, 1500000500},
    };
    // Deepest first, so that the parents' times are not moved again.
    for (int i = 2; i >= 0; i--) {
        ASSERT_EQ(init_chmod(objs[i].lower, objs[i].mode), 0);
        timespec64 ts[2] = {{objs[i].atime, 0}, {objs[i].mtime, 0}};
        ASSERT_EQ(init_utimes(objs[i].lower, ts), 0);
    }
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_EQ(setxattr_m("/m/p/q/r"), 0);
    for (const auto& o : objs) {
        kstat st = stat_of(o.upper);
        EXPECT_EQ(st.mode & 07777, o.mode) << o.upper;
        EXPECT_EQ(st.atime.tv_sec, o.atime) << o.upper;
        EXPECT_EQ(st.mtime.tv_sec, o.mtime) << o.upper;
    }
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, AnOwnerWithoutAnIdIsNotCopiedUp)
{
    // The VFS refuses changes to such an object itself; its ancestors
    // are copied up on behalf of a child.
    ASSERT_EQ(init_mkdir("/l/nobody", 0755), 0);
    write_file("/l/nobody/f", "owned");
    path lp = lookup("/l/nobody");
    ASSERT_NE(lp.dentry, nullptr);
    d_inode(lp.dentry)->i_uid = INVALID_UID;
    ASSERT_EQ(mount_ovl(std_opts), 0);
    EXPECT_EQ(setxattr_m("/m/nobody/f"), -EOVERFLOW);
    EXPECT_FALSE(exists("/u/nobody"));
    EXPECT_EQ(umount(), 0);
    d_inode(lp.dentry)->i_uid = 0;
    path_put(&lp);
}

TEST_F(OverlayCopyUp, DataCopiesInPiecesAndHolesStay)
{
    struct {
        const char* name;
        loff_t hole;  // bytes of hole before the data
        size_t data;  // bytes of data
    } cases[] = {
        {"/l/dense", 0, 3 * 1024 * 1024 + 123},    // more than one piece
        {"/l/late", 2 * 1024 * 1024 + 17, 4100},   // data after a hole, unaligned
        {"/l/tiny", 0, 1},
    };
    for (const auto& c : cases) {
        file* f = filp_open(c.name, O_CREAT | O_WRONLY, 0644);
        ASSERT_FALSE(IS_ERR(f));
        std::string data(c.data, '\0');
        for (size_t i = 0; i < c.data; i++)
            data[i] = char('a' + (i * 7 + i / 4096) % 26);
        loff_t pos = c.hole;
        ASSERT_EQ(kernel_write(f, data.data(), data.size(), &pos), ssize_t(data.size()));
        fput(f);
    }
    ASSERT_EQ(mount_ovl(std_opts), 0);
    for (const auto& c : cases) {
        std::string m = std::string("/m/") + (c.name + 3);
        std::string u = std::string("/u/") + (c.name + 3);
        std::string before = read_all(c.name);
        ASSERT_EQ(append(m, "!"), 0) << m;
        EXPECT_EQ(read_all(u), before + "!") << u;
        EXPECT_EQ(stat_of(u).size, c.hole + loff_t(c.data) + 1) << u;
        // A hole costs nothing in the copy.
        EXPECT_LE(stat_of(u).blocks, (c.data + 1) / 512 + 16) << u;
    }
    EXPECT_TRUE(list("/w/work").empty());
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, AFatalSignalMidCopyLeavesNoEntry)
{
    file* f = filp_open("/l/big", O_CREAT | O_WRONLY, 0644);
    ASSERT_FALSE(IS_ERR(f));
    std::string data(3 * 1024 * 1024, 'd');
    loff_t pos = 0;
    ASSERT_EQ(kernel_write(f, data.data(), data.size(), &pos), ssize_t(data.size()));
    fput(f);
    ASSERT_EQ(mount_ovl(std_opts), 0);
    splices_seen = 0;
    kill_in_splice = true;
    EXPECT_EQ(append("/m/big", "!"), -EINTR);
    sigdelset(&current->pending.signal, SIGKILL);
    recalc_sigpending();
    kill_in_splice = false;
    // One piece moved, then the copy stopped.
    EXPECT_EQ(splices_seen, 1);
    EXPECT_FALSE(exists("/u/big"));
    EXPECT_TRUE(list("/w/work").empty());
    EXPECT_EQ(read_all("/m/big"), data);
    // The next try copies it whole.
    ASSERT_EQ(append("/m/big", "!"), 0);
    EXPECT_EQ(read_all("/u/big"), data + "!");
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, AFileCapabilitySurvivesTheLaterDataCopy)
{
    write_file("/l/cap", "capable");
    // A revision 2 record: the leading 20 bytes of the namespaced form.
    vfs_ns_cap_data ns = {};
    ns.magic_etc = cpu_to_le32(VFS_CAP_REVISION_2);
    ns.data[0].permitted = cpu_to_le32(1u << 10);
    const std::string cap(reinterpret_cast<const char*>(&ns), XATTR_CAPS_SZ_2);
    ASSERT_EQ(set_xattr("/l/cap", XATTR_NAME_CAPS, cap), 0);
    ASSERT_EQ(mount_ovl(metacopy_opts), 0);
    ASSERT_EQ(init_chmod("/m/cap", 0700), 0);
    EXPECT_EQ(get_xattr("/u/cap", "trusted.overlay.metacopy", nullptr), 0);
    std::string v;
    EXPECT_EQ(get_xattr("/u/cap", XATTR_NAME_CAPS, &v), ssize_t(cap.size()));
    // An open for writing brings the data; the capability stays until
    // something is written.
    file* f = filp_open("/m/cap", O_WRONLY, 0);
    ASSERT_FALSE(IS_ERR(f));
    EXPECT_EQ(get_xattr("/u/cap", "trusted.overlay.metacopy", nullptr), -ENODATA);
    v.clear();
    EXPECT_EQ(get_xattr("/u/cap", XATTR_NAME_CAPS, &v), ssize_t(cap.size()));
    EXPECT_EQ(v, cap);
    EXPECT_EQ(read_file("/u/cap"), "capable");
    loff_t pos = 7;
    EXPECT_EQ(kernel_write(f, "!", 1, &pos), 1);
    fput(f);
    EXPECT_EQ(get_xattr("/u/cap", XATTR_NAME_CAPS, nullptr), -ENODATA);
    EXPECT_EQ(read_file("/m/cap"), "capable!");
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, ALowerWithoutHandlesGivesAnEmptyOrigin)
{
    ASSERT_NO_FATAL_FAILURE(register_ramfs());
    ASSERT_EQ(init_mkdir("/rl", 0755), 0);
    ASSERT_EQ(mount_at("ramfs", "/rl", "ramfs", 0), 0);
    write_file("/rl/f", "on ramfs");
    ASSERT_EQ(mount_ovl("lowerdir=/rl,upperdir=/u,workdir=/w"), 0);
    ASSERT_EQ(init_chmod("/m/f", 0600), 0);
    std::string v = "x";
    EXPECT_EQ(get_xattr("/u/f", "trusted.overlay.origin", &v), 0);
    EXPECT_EQ(v, "");
    EXPECT_EQ(read_file("/m/f"), "on ramfs");
    EXPECT_EQ(umount(), 0);
    // The empty origin is no handle: the copy mounts and reads again.
    ASSERT_EQ(mount_ovl("lowerdir=/rl,upperdir=/u,workdir=/w"), 0);
    EXPECT_EQ(stat_of("/m/f").mode & 07777, 0600u);
    EXPECT_EQ(read_file("/m/f"), "on ramfs");
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, DataDigestsUnderTheVerityOption)
{
    // A metadata-only upper over lower data, without a digest.
    write_file("/l/pm", "lower data");
    ASSERT_NO_FATAL_FAILURE(make_metacopy("/u/pm", 10));

    struct {
        const char* verity;
        const char* planted;  // reading the planted metacopy file
        bool chmod_metacopy;  // a chmod copies only the metadata
    } cases[] = {
        {"off", "lower data", true},
        {"on", "lower data", true},
        {"require", "E5", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.verity);
        ASSERT_EQ(mount_ovl(std::string(metacopy_opts) + ",redirect_dir=on,verity=" + c.verity), 0);
        libtest::log_capture log;
        EXPECT_EQ(read_file("/m/pm"), c.planted);
        if (c.planted[0] == 'E') {
            EXPECT_NE(log.text().find("overlayfs: metacopy file 'pm' has no digest specified"), std::string::npos)
                << log.text();
        }
        ASSERT_EQ(init_chmod("/m/f", 0600), 0);
        EXPECT_EQ(get_xattr("/u/f", "trusted.overlay.metacopy", nullptr), c.chmod_metacopy ? 0 : -ENODATA);
        if (c.chmod_metacopy)
            EXPECT_EQ(stat_of("/u/f").blocks, 0u);
        else
            EXPECT_EQ(read_file("/u/f"), "lower data");
        EXPECT_EQ(read_file("/m/f"), "lower data");
        EXPECT_EQ(umount(), 0);
        ASSERT_EQ(init_unlink("/u/f"), 0);
    }
}

TEST_F(OverlayCopyUp, ALinkOfAMetadataOnlyCopyFindsTheLowerData)
{
    ASSERT_EQ(mount_ovl(metacopy_opts), 0);
    ASSERT_EQ(init_chmod("/m/a/x", 0600), 0);
    EXPECT_EQ(get_xattr("/u/a/x", "trusted.overlay.metacopy", nullptr), 0);
    ASSERT_EQ(init_link("/m/a/x", "/m/x2"), 0);
    EXPECT_EQ(redirect_of("/u/a/x"), "/a/x");
    EXPECT_EQ(read_file("/m/x2"), "x in l");
    EXPECT_EQ(umount(), 0);
    // The new name, looked up afresh, follows the redirect to the data.
    ASSERT_EQ(mount_ovl(metacopy_opts), 0);
    EXPECT_EQ(read_file("/m/x2"), "x in l");
    EXPECT_EQ(read_file("/m/a/x"), "x in l");
    EXPECT_EQ(stat_of("/m/x2").mode & 07777, 0600u);
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, RedirectsNameTheLowerPathThroughMovedAncestors)
{
    ASSERT_EQ(init_mkdir("/l/a/s", 0755), 0);
    write_file("/l/a/s/t", "deep");
    ASSERT_EQ(mount_ovl(redirect_opts), 0);
    // Within one directory: the old name.
    ASSERT_EQ(rename("/m/a", "/m/b"), 0);
    EXPECT_EQ(redirect_of("/u/b"), "a");
    // Out of a moved directory: the path the lower layer knows.
    ASSERT_EQ(init_mkdir("/m/cc", 0755), 0);
    ASSERT_EQ(rename("/m/b/s", "/m/cc/s"), 0);
    EXPECT_EQ(redirect_of("/u/cc/s"), "/a/s");
    // A file copied up whole is its own data: no redirect.
    ASSERT_EQ(rename("/m/f", "/m/g"), 0);
    EXPECT_EQ(redirect_of("/u/g"), "E61");
    EXPECT_EQ(umount(), 0);
    ASSERT_EQ(mount_ovl(redirect_opts), 0);
    EXPECT_EQ(read_file("/m/cc/s/t"), "deep");
    EXPECT_EQ(read_file("/m/b/x"), "x in l");
    EXPECT_EQ(read_file("/m/g"), "lower data");
    EXPECT_FALSE(exists("/m/b/s"));
    EXPECT_FALSE(exists("/m/a"));
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, MovedMetadataOnlyFilesKeepFindingTheirData)
{
    write_file("/l/h1", "linked");
    ASSERT_EQ(init_link("/l/h1", "/l/h2"), 0);
    ASSERT_EQ(mount_ovl(metacopy_opts), 0);
    struct {
        const char* from;
        const char* to;
        const char* redirect;
        const char* data;
    } cases[] = {
        // One lower link, same directory: relative.
        {"/m/f", "/m/g", "f", "lower data"},
        // Another lower link may live anywhere: absolute even in place.
        {"/m/h1", "/m/h3", "/h1", "linked"},
        // Into another directory: absolute.
        {"/m/a/x", "/m/x3", "/a/x", "x in l"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(init_chmod(c.from, 0600), 0) << c.from;
        ASSERT_EQ(rename(c.from, c.to), 0) << c.from;
        EXPECT_EQ(redirect_of(std::string("/u") + (c.to + 2)), c.redirect) << c.to;
        EXPECT_EQ(get_xattr(std::string("/u") + (c.to + 2), "trusted.overlay.metacopy", nullptr), 0) << c.to;
    }
    EXPECT_EQ(umount(), 0);
    ASSERT_EQ(mount_ovl(metacopy_opts), 0);
    for (const auto& c : cases) {
        EXPECT_EQ(read_file(c.to), c.data) << c.to;
        EXPECT_FALSE(exists(c.from)) << c.from;
    }
    EXPECT_EQ(read_file("/m/h2"), "linked");
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, APureUpperDirectoryMovedOverAWhiteoutHidesTheLowerOne)
{
    write_file("/l/b/secret", "lower");
    ASSERT_EQ(mount_ovl(std_opts), 0);
    ASSERT_EQ(init_unlink("/m/b/secret"), 0);
    ASSERT_EQ(init_rmdir("/m/b"), 0);
    ASSERT_EQ(init_mkdir("/m/nd", 0755), 0);
    write_file("/m/nd/mine", "upper");
    ASSERT_EQ(rename("/m/nd", "/m/b"), 0);
    EXPECT_EQ(list("/m/b"), std::vector<std::string>{"mine"});
    std::string v;
    EXPECT_EQ(get_xattr("/u/b", "trusted.overlay.opaque", &v), 1);
    EXPECT_EQ(v, "y");
    EXPECT_EQ(umount(), 0);
    ASSERT_EQ(mount_ovl(std_opts), 0);
    EXPECT_EQ(list("/m/b"), std::vector<std::string>{"mine"});
    EXPECT_FALSE(exists("/m/b/secret"));
    EXPECT_EQ(umount(), 0);
}

TEST_F(OverlayCopyUp, ObjectsMadeOverAWhiteoutInheritTheParentsAcls)
{
    ASSERT_EQ(init_mkdir("/l/a/xd", 0755), 0);
    ASSERT_EQ(mount_ovl(std_opts), 0);
    posix_acl* def = make_acl({{ACL_USER_OBJ, 7, ACL_UNDEFINED_ID},
                               {ACL_USER, 5, 1000},
                               {ACL_GROUP_OBJ, 5, ACL_UNDEFINED_ID},
                               {ACL_MASK, 5, ACL_UNDEFINED_ID},
                               {ACL_OTHER, 0, ACL_UNDEFINED_ID}});
    ASSERT_NE(def, nullptr);
    ASSERT_EQ(set_acl("/m/a", XATTR_NAME_POSIX_ACL_DEFAULT, def), 0);
    posix_acl_release(def);
    ASSERT_EQ(init_unlink("/m/a/x"), 0);
    ASSERT_EQ(init_rmdir("/m/a/xd"), 0);
    ASSERT_TRUE(S_ISCHR(stat_of("/u/a/x").mode));
    ASSERT_TRUE(S_ISCHR(stat_of("/u/a/xd").mode));
    // Over the whiteouts, and for comparison at a name the upper never had.
    for (const char* name : {"/m/a/x", "/m/a/fresh"}) {
        file* f = filp_open(name, O_CREAT | O_WRONLY, 0666);
        ASSERT_FALSE(IS_ERR(f)) << name;
        fput(f);
    }
    ASSERT_EQ(init_mkdir("/m/a/xd", 0777), 0);
    ASSERT_EQ(init_mkdir("/m/a/freshd", 0777), 0);
    struct {
        const char* name;
        int dflt;        // the named user's default entry (-1: none)
        unsigned group;  // the group bits: the mask, bounded by the mode asked
    } cases[] = {
        {"/u/a/x", -1, 040}, {"/u/a/fresh", -1, 040}, {"/u/a/xd", 5, 050}, {"/u/a/freshd", 5, 050},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(named_user_perm(c.name, XATTR_NAME_POSIX_ACL_ACCESS), 5) << c.name;
        EXPECT_EQ(named_user_perm(c.name, XATTR_NAME_POSIX_ACL_DEFAULT), c.dflt) << c.name;
        EXPECT_EQ(stat_of(c.name).mode & 070, c.group) << c.name;
    }
    EXPECT_EQ(umount(), 0);
}

}  // namespace
