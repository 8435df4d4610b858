// The overlay against a model: a lower tree packed by mksquashfs (xz, the
// compressor the reader takes) on a test disk, an upper on tmpfs or on JFFS2
// on a NOR chip model, and a reference copy of the lower tree on tmpfs.
// Random creations, writes, truncations, mode, owner and time changes,
// extended attributes, links, removals and renames (plain, no-replace,
// exchange, of directories too) go to the overlay and to the reference.
// After each call both give the same answer and both trees hold the same
// names, types, modes, owners, sizes, data, link targets and attributes;
// an object changed in place keeps its inode number over its copy-up; after
// a remount the trees still match; the lower image is never written.
//
// A directory rename the overlay refuses with EXDEV (a merged directory
// without redirect_dir=on) is done by copying, as user space does.
//
// Power cuts: on a JFFS2 upper, a file copy-up, a copy-up of directories,
// an unlink that leaves a whiteout, the removal of a merged directory that
// holds only whiteouts and a rename that records a redirect are each cut at
// every program and every erase of the flash in turn; the medium then
// mounts again and the overlay shows the object as it was before the call
// or after it, never half made, with nothing left in the work directory.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/libfs.h>
#include <orvek/mtd/mtd.h>
#include <orvek/xattr.h>

#include "fs/squashfs/sqfs_support.h"
#include "mtd/flash_model/flash_model.h"

namespace {

using namespace orvek;

// ---- calls on either tree ----

int do_create(const std::string& p, umode_t mode)
{
    file* f = filp_open(p.c_str(), O_CREAT | O_EXCL | O_WRONLY, mode);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    fput(f);
    return 0;
}

std::string pattern(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345u;
        s[i] = char('a' + (x >> 16) % 26);
    }
    return s;
}

int do_write(const std::string& p, loff_t off, const std::string& data)
{
    file* f = filp_open(p.c_str(), O_WRONLY, 0);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    ssize_t n = kernel_write(f, data.data(), data.size(), &off);
    fput(f);
    return n < 0 ? int(n) : 0;
}

int do_truncate(const std::string& p, loff_t size)
{
    path pa;
    int err = kern_path(p.c_str(), 0, &pa);
    if (err)
        return err;
    err = int(vfs_truncate(&pa, size));
    path_put(&pa);
    return err;
}

int do_setxattr(const std::string& p, const std::string& name, const std::string& value)
{
    path pa;
    int err = kern_path(p.c_str(), 0, &pa);
    if (err)
        return err;
    err = vfs_setxattr(mnt_idmap_of(pa.mnt), pa.dentry, name.c_str(), value.data(), value.size(), 0);
    path_put(&pa);
    return err;
}

int do_removexattr(const std::string& p, const std::string& name)
{
    path pa;
    int err = kern_path(p.c_str(), 0, &pa);
    if (err)
        return err;
    err = vfs_removexattr(mnt_idmap_of(pa.mnt), pa.dentry, name.c_str());
    path_put(&pa);
    return err;
}

int do_rename(const std::string& from, const std::string& to, unsigned flags)
{
    return do_renameat2(AT_FDCWD, getname_kernel(from.c_str()), AT_FDCWD, getname_kernel(to.c_str()), flags);
}

std::string read_data(const std::string& p)
{
    file* f = filp_open(p.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "<E" + std::to_string(-PTR_ERR(f)) + ">";
    std::string out;
    std::vector<char> buf(64 * 1024);
    loff_t pos = 0;
    for (;;) {
        ssize_t n = kernel_read(f, buf.data(), buf.size(), &pos);
        if (n <= 0) {
            if (n < 0)
                out += "<E" + std::to_string(-n) + ">";
            break;
        }
        out.append(buf.data(), size_t(n));
    }
    fput(f);
    return out;
}

std::string read_link(const std::string& p)
{
    path pa;
    if (kern_path(p.c_str(), 0, &pa))
        return "<none>";
    delayed_call done = {};
    const char* s = vfs_get_link(pa.dentry, &done);
    std::string out = IS_ERR(s) ? "<E>" : s;
    do_delayed_call(&done);
    path_put(&pa);
    return out;
}

std::map<std::string, std::string> xattrs(const std::string& p)
{
    std::map<std::string, std::string> out;
    path pa;
    if (kern_path(p.c_str(), 0, &pa))
        return out;
    char names[1024];
    ssize_t n = vfs_listxattr(pa.dentry, names, sizeof(names));
    for (ssize_t i = 0; i < n;) {
        std::string name(names + i);
        i += ssize_t(name.size()) + 1;
        if (name.rfind("user.", 0) != 0)
            continue;
        char value[256];
        ssize_t v = vfs_getxattr(mnt_idmap_of(pa.mnt), pa.dentry, name.c_str(), value, sizeof(value));
        out[name] = v < 0 ? "<E" + std::to_string(-v) + ">" : std::string(value, size_t(v));
    }
    path_put(&pa);
    return out;
}

struct names_ctx {
    dir_context ctx;
    std::set<std::string>* out;
};
bool fill_name(dir_context* ctx, const char* name, int len, loff_t, u64, unsigned)
{
    std::string n(name, size_t(len));
    if (n != "." && n != "..")
        reinterpret_cast<names_ctx*>(ctx)->out->insert(n);
    return true;
}
std::set<std::string> list_dir(const std::string& p)
{
    std::set<std::string> out;
    file* f = filp_open(p.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (IS_ERR(f))
        return out;
    names_ctx c = {};
    c.ctx.actor = fill_name;
    c.out = &out;
    for (;;) {
        loff_t pos = c.ctx.pos;
        if (iterate_dir(f, &c.ctx) || c.ctx.pos == pos)
            break;
    }
    fput(f);
    return out;
}

kstat stat_of(const std::string& p, int* err = nullptr)
{
    kstat st = {};
    int e = init_stat(p.c_str(), &st, AT_SYMLINK_NOFOLLOW);
    if (err)
        *err = e;
    return st;
}

// The tree below root, one line per object, relative names sorted.
void describe(const std::string& root, const std::string& rel, std::map<std::string, std::string>* out)
{
    for (const std::string& name : list_dir(root + rel)) {
        std::string r = rel + "/" + name;
        std::string full = root + r;
        kstat st = stat_of(full);
        std::string line = std::to_string(st.mode) + " " + std::to_string(st.uid) + ":" + std::to_string(st.gid);
        if (S_ISREG(st.mode)) {
            line += " " + std::to_string(st.size) + " " + std::to_string(sqfs_test::fnv1a64(read_data(full)));
        } else if (S_ISLNK(st.mode)) {
            line += " -> " + read_link(full);
        }
        for (const auto& [k, v] : xattrs(full))
            line += " " + k + "=" + v;
        (*out)[r] = line;
        if (S_ISDIR(st.mode))
            describe(root, r, out);
    }
}

std::map<std::string, std::string> describe(const std::string& root)
{
    std::map<std::string, std::string> out;
    describe(root, "", &out);
    return out;
}

// Copies the tree at from to to (which must not exist): directories,
// files with their data, links, modes, owners and "user." attributes.
int copy_tree(const std::string& from, const std::string& to)
{
    kstat st = stat_of(from);
    int err;
    if (S_ISDIR(st.mode)) {
        err = init_mkdir(to.c_str(), umode_t(st.mode & 07777));
        for (const std::string& name : list_dir(from))
            if (!err)
                err = copy_tree(from + "/" + name, to + "/" + name);
    } else if (S_ISLNK(st.mode)) {
        err = init_symlink(read_link(from).c_str(), to.c_str());
    } else {
        err = do_create(to, umode_t(st.mode & 07777));
        if (!err)
            err = do_write(to, 0, read_data(from));
    }
    if (!err)
        err = init_chown(to.c_str(), st.uid, st.gid, AT_SYMLINK_NOFOLLOW);
    if (!err && !S_ISLNK(st.mode))
        err = init_chmod(to.c_str(), umode_t(st.mode & 07777));
    for (const auto& [k, v] : xattrs(from))
        if (!err)
            err = do_setxattr(to, k, v);
    return err;
}

int remove_tree(const std::string& p)
{
    kstat st = stat_of(p);
    if (!S_ISDIR(st.mode))
        return init_unlink(p.c_str());
    for (const std::string& name : list_dir(p)) {
        int err = remove_tree(p + "/" + name);
        if (err)
            return err;
    }
    return init_rmdir(p.c_str());
}

// ---- the model ----

constexpr const char* OVL = "/ovm";
constexpr const char* REF = "/r/ref";

// Mount data is a whole page, as the mount call copies it; it is parsed in
// place, so each mount gets it afresh.
int mount_with(const char* dev, const char* dir, const char* type, const std::string& options)
{
    static char page[4096];
    std::memset(page, 0, sizeof(page));
    std::strncpy(page, options.c_str(), sizeof(page) - 1);
    return init_mount(dev, dir, type, 0, options.empty() ? nullptr : page);
}

// A NOR chip registered as an MTD device, for a JFFS2 upper.
struct nor_device {
    flash_model::chip chip;
    std::string name;
    bool registered = false;
    explicit nor_device(const std::string& n = "ovlnor", u32 blocks = 64)
        : chip(flash_model::nor(u64(blocks) * 0x10000)), name(n)
    {
        chip.set_name(name);
        chip.mtd.flags |= MTD_BIT_WRITEABLE;
        registered = mtd_device_parse_register(&chip.mtd, nullptr, nullptr, nullptr, 0) == 0;
    }
    ~nor_device()
    {
        if (registered)
            mtd_device_unregister(&chip.mtd);
    }
};

struct model_param {
    const char* options;
    bool jffs2_upper;
};

class OverlayModel : public ::testing::TestWithParam<model_param> {
protected:
    // The lower image is mounted once for all the tests.
    static void SetUpTestSuite()
    {
        image_ = new sqfs_test::mounted_image("lower", 512, "ovl0");
        ASSERT_EQ(image_->mount(), 0);
    }
    static void TearDownTestSuite()
    {
        delete image_;
        image_ = nullptr;
    }

    void SetUp() override
    {
        ASSERT_NE(image_, nullptr);
        image_hash_ = sqfs_test::fnv1a64(image_->medium().data(), image_->medium().size());
        init_mkdir("/t", 0755);
        init_mkdir("/r", 0755);
        if (GetParam().jffs2_upper) {
            nor_ = std::make_unique<nor_device>();
            ASSERT_TRUE(nor_->registered);
            ASSERT_EQ(mount_with("mtd:ovlnor", "/t", "jffs2", ""), 0);
        } else {
            ASSERT_EQ(mount_with("tmpfs", "/t", "tmpfs", "size=64m"), 0);
        }
        ASSERT_EQ(mount_with("tmpfs", "/r", "tmpfs", "size=64m"), 0);
        for (const char* d : {"/t/u", "/t/w"})
            ASSERT_EQ(init_mkdir(d, 0755), 0);
        init_mkdir(OVL, 0755);
        // The reference starts as the lower tree reads; lower hard links
        // become separate files, as a copy-up without the index makes them.
        ASSERT_EQ(copy_tree(image_->at("/"), REF), 0);
        ASSERT_EQ(mount_overlay(), 0);
    }
    void TearDown() override
    {
        settle();
        EXPECT_EQ(init_umount(OVL, 0), 0);
        settle();
        EXPECT_EQ(init_umount("/t", 0), 0);
        EXPECT_EQ(init_umount("/r", 0), 0);
        settle();
        nor_.reset();
    }

    static void settle()
    {
        task_work_run();
        rcu_barrier();
    }

    int mount_overlay()
    {
        std::string opts = "lowerdir=" + image_->at("/") + ",upperdir=/t/u,workdir=/t/w";
        if (*GetParam().options)
            opts += std::string(",") + GetParam().options;
        return mount_with("overlay", OVL, "overlay", opts);
    }

    // The upper's file system is unmounted too, so that the next mount
    // reads a JFFS2 upper from the flash again.
    void remount_all()
    {
        settle();
        ASSERT_EQ(init_umount(OVL, 0), 0);
        settle();
        if (GetParam().jffs2_upper) {
            ASSERT_EQ(init_umount("/t", 0), 0);
            settle();
            ASSERT_EQ(mount_with("mtd:ovlnor", "/t", "jffs2", ""), 0);
        }
        ASSERT_EQ(mount_overlay(), 0);
    }

    void remount()
    {
        settle();
        ASSERT_EQ(init_umount(OVL, 0), 0);
        settle();
        ASSERT_EQ(mount_overlay(), 0);
    }

    void expect_same_trees(const std::string& when)
    {
        auto o = describe(OVL);
        auto r = describe(REF);
        if (o == r)
            return;
        std::string diff;
        for (const auto& [k, v] : r)
            if (!o.count(k) || o[k] != v)
                diff += "  " + k + ": reference " + v + ", overlay " + (o.count(k) ? o[k] : "<missing>") + "\n";
        for (const auto& [k, v] : o)
            if (!r.count(k))
                diff += "  " + k + ": overlay only " + v + "\n";
        ADD_FAILURE() << when << "\n" << diff;
    }

    // The relative names of the reference, directories marked.
    std::vector<std::string> objects(bool dirs_only)
    {
        std::vector<std::string> out;
        if (dirs_only)
            out.push_back("");
        for (const auto& [k, v] : describe(REF)) {
            bool dir = S_ISDIR(umode_t(std::stoul(v)));
            if (!dirs_only || dir)
                out.push_back(k);
        }
        return out;
    }

    static inline sqfs_test::mounted_image* image_ = nullptr;
    std::unique_ptr<nor_device> nor_;
    std::uint64_t image_hash_ = 0;
};

TEST_P(OverlayModel, RandomCallsKeepBothTreesTheSame)
{
    expect_same_trees("at the start");
    std::mt19937 rng(20261230);
    auto pick = [&](const std::vector<std::string>& v) { return v[rng() % v.size()]; };
    const std::vector<std::string> new_names = {"n0", "n1", "n2", "dir0", "dir1"};
    int exdev_copies = 0;
    for (int step = 0; step < 400 && !HasFailure(); step++) {
        std::vector<std::string> all = objects(false);
        std::vector<std::string> dirs = objects(true);
        std::string some = all.empty() ? "/none" : pick(all);
        std::string fresh = pick(dirs) + "/" + pick(new_names);
        std::string other = rng() % 2 ? pick(all) : pick(dirs) + "/" + pick(new_names);
        int op = int(rng() % 15);
        std::string what;
        int eo = 0, er = 0;
        kstat before = stat_of(OVL + some);
        bool in_place = false;
        auto both = [&](auto fn) {
            eo = fn(std::string(OVL));
            er = fn(std::string(REF));
        };
        switch (op) {
        case 0: {
            umode_t mode = umode_t(0600 | (rng() % 2 ? 044 : 0));
            what = "create " + fresh;
            both([&](const std::string& r) { return do_create(r + fresh, mode); });
            break;
        }
        case 1:
            what = "mkdir " + fresh;
            both([&](const std::string& r) { return init_mkdir((r + fresh).c_str(), 0755); });
            break;
        case 2: {
            std::string target = rng() % 2 ? "top" : "../nowhere";
            what = "symlink " + fresh;
            both([&](const std::string& r) { return init_symlink(target.c_str(), (r + fresh).c_str()); });
            break;
        }
        case 3: {
            loff_t off = loff_t(rng() % 3 == 0 ? rng() % 400000 : rng() % 5000);
            std::string data = pattern(rng() % 9000 + 1, unsigned(step));
            what = "write " + some + " at " + std::to_string(off);
            in_place = true;
            both([&](const std::string& r) { return do_write(r + some, off, data); });
            break;
        }
        case 4: {
            loff_t size = loff_t(rng() % 3 == 0 ? 0 : rng() % 100000);
            what = "truncate " + some + " to " + std::to_string(size);
            in_place = true;
            both([&](const std::string& r) { return do_truncate(r + some, size); });
            break;
        }
        case 5: {
            umode_t mode = umode_t(rng() % 2 ? 0700 : 0644);
            what = "chmod " + some;
            in_place = true;
            both([&](const std::string& r) { return init_chmod((r + some).c_str(), mode); });
            break;
        }
        case 6: {
            uid_t uid = rng() % 2 ? 1000 : 0;
            gid_t gid = rng() % 2 ? 100 : 1000;
            what = "chown " + some;
            in_place = true;
            both([&](const std::string& r) { return init_chown((r + some).c_str(), uid, gid, AT_SYMLINK_NOFOLLOW); });
            break;
        }
        case 7: {
            timespec64 ts[2] = {{1600000000 + step, 0}, {1650000000 + step, 0}};
            what = "utimes " + some;
            in_place = true;
            both([&](const std::string& r) {
                timespec64 t[2] = {ts[0], ts[1]};
                return init_utimes((r + some).c_str(), t);
            });
            break;
        }
        case 8: {
            std::string name = rng() % 2 ? "user.note" : "user.m" + std::to_string(rng() % 3);
            std::string value = pattern(rng() % 40, unsigned(step));
            what = "setxattr " + some + " " + name;
            in_place = true;
            both([&](const std::string& r) { return do_setxattr(r + some, name, value); });
            break;
        }
        case 9: {
            std::string name = rng() % 2 ? "user.note" : "user.dir";
            what = "removexattr " + some + " " + name;
            in_place = true;
            both([&](const std::string& r) { return do_removexattr(r + some, name); });
            break;
        }
        case 10:
            what = "link " + some + " " + fresh;
            both([&](const std::string& r) { return init_link((r + some).c_str(), (r + fresh).c_str()); });
            break;
        case 11:
            what = "unlink " + some;
            both([&](const std::string& r) { return init_unlink((r + some).c_str()); });
            break;
        case 12:
            what = "rmdir " + some;
            both([&](const std::string& r) { return init_rmdir((r + some).c_str()); });
            break;
        default: {
            static const unsigned flag_set[] = {0, 0, RENAME_NOREPLACE, RENAME_EXCHANGE};
            unsigned flags = flag_set[rng() % 4];
            what = "rename " + some + " " + other + " flags " + std::to_string(flags);
            eo = do_rename(OVL + some, OVL + other, flags);
            if (eo == -EXDEV) {
                // A directory the overlay cannot move: user space copies.
                ASSERT_TRUE(S_ISDIR(stat_of(OVL + some).mode) || S_ISDIR(stat_of(OVL + other).mode)) << what;
                if (flags & RENAME_EXCHANGE)
                    continue;
                er = do_rename(REF + some, REF + other, flags);
                if (er)
                    continue;
                exdev_copies++;
                int gone = 0;
                stat_of(OVL + other, &gone);
                if (!gone) {
                    ASSERT_EQ(remove_tree(OVL + other), 0) << what;
                }
                ASSERT_EQ(copy_tree(OVL + some, OVL + other), 0) << what;
                ASSERT_EQ(remove_tree(OVL + some), 0) << what;
                eo = 0;
            } else {
                er = do_rename(REF + some, REF + other, flags);
            }
            break;
        }
        }
        settle();
        ASSERT_EQ(eo, er) << "step " << step << ": " << what;
        expect_same_trees("after step " + std::to_string(step) + ": " + what);
        // A copy-up keeps the inode number where the upper records an origin:
        // directories and objects with one lower link.
        if (in_place && !eo && !S_ISLNK(before.mode) && (S_ISDIR(before.mode) || before.nlink == 1)) {
            EXPECT_EQ(stat_of(OVL + some).ino, before.ino) << "step " << step << ": " << what;
        }
        if (step % 100 == 99) {
            ASSERT_NO_FATAL_FAILURE(step % 200 == 199 ? remount_all() : remount());
            expect_same_trees("after a remount at step " + std::to_string(step));
        }
    }
    ASSERT_NO_FATAL_FAILURE(remount_all());
    expect_same_trees("after the last remount");
    if (std::string(GetParam().options).find("redirect_dir=on") != std::string::npos) {
        EXPECT_EQ(exdev_copies, 0);
    }
    // The lower image was only read.
    EXPECT_EQ(sqfs_test::fnv1a64(image_->medium().data(), image_->medium().size()), image_hash_);
}

INSTANTIATE_TEST_SUITE_P(Uppers, OverlayModel,
                         ::testing::Values(model_param{"", false}, model_param{"redirect_dir=on", false},
                                           model_param{"", true}, model_param{"redirect_dir=on", true}),
                         [](const ::testing::TestParamInfo<model_param>& i) {
                             return std::string(i.param.jffs2_upper ? "Jffs2" : "Tmpfs") +
                                    (*i.param.options ? "RedirectDir" : "Default");
                         });

// ---- power cuts ----

struct cut_scenario {
    const char* name;
    // Calls on the overlay before the medium is saved; then the call cut.
    std::vector<std::function<int()>> setup;
    std::function<int()> call;
    // A directory rename on JFFS2 writes the new name before it removes
    // the old one, so a cut between the two leaves both: from, to.
    const char* both_from;
    const char* both_to;
};

std::vector<cut_scenario> cut_scenarios()
{
    const std::string o = OVL;
    return {
        // The parents come up first, so that the call copies up one file.
        {"copy-up", {[o] { return init_chmod((o + "/a/b").c_str(), 0755); }},
         [o] { return init_chmod((o + "/a/b/two").c_str(), 0600); }, nullptr, nullptr},
        {"unlink leaving a whiteout", {}, [o] { return init_unlink((o + "/top").c_str()); }, nullptr, nullptr},
        // Four directories come up, each made in the work directory and
        // renamed into place.
        {"directory copy-up", {}, [o] { return init_chmod((o + "/a/b/c/d").c_str(), 0700); }, nullptr, nullptr},
        // e/f holds only a whiteout: it is replaced by an empty opaque
        // directory, which then gives way to a whiteout.
        {"rmdir over whiteouts", {[o] { return init_unlink((o + "/e/f/big").c_str()); }},
         [o] { return init_rmdir((o + "/e/f").c_str()); }, nullptr, nullptr},
        {"rename with a redirect", {[o] { return init_chmod((o + "/e").c_str(), 0755); }},
         [o] { return do_rename(o + "/e", o + "/e2", 0); }, "/e", "/e2"},
    };
}

// The tree with the entries below from also shown below to.
std::map<std::string, std::string> with_both_names(std::map<std::string, std::string> t, const std::string& from,
                                                   const std::string& to)
{
    std::map<std::string, std::string> extra;
    for (const auto& [k, v] : t)
        if (k == to || k.rfind(to + "/", 0) == 0)
            extra[from + k.substr(to.size())] = v;
    t.insert(extra.begin(), extra.end());
    return t;
}

class OverlayPowerCut : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        image_ = new sqfs_test::mounted_image("lower", 512, "ovl1");
        ASSERT_EQ(image_->mount(), 0);
    }
    static void TearDownTestSuite()
    {
        delete image_;
        image_ = nullptr;
    }
    static void settle()
    {
        task_work_run();
        rcu_barrier();
    }

    static constexpr u32 BLOCKS = 16;

    // JFFS2 on the chip at /t and the overlay at /ovm; the error of the
    // first mount that fails.
    static int mount_both(const std::string& dev)
    {
        init_mkdir("/t", 0755);
        init_mkdir(OVL, 0755);
        int err = mount_with(("mtd:" + dev).c_str(), "/t", "jffs2", "");
        if (err)
            return err;
        init_mkdir("/t/u", 0755);
        init_mkdir("/t/w", 0755);
        err = mount_with("overlay", OVL, "overlay",
                         "lowerdir=" + image_->at("/") + ",upperdir=/t/u,workdir=/t/w,redirect_dir=on");
        if (err) {
            settle();
            init_umount("/t", 0);
        }
        return err;
    }
    // Both off again; a medium cut short may refuse some of it.
    static void umount_both()
    {
        settle();
        init_umount(OVL, 0);
        settle();
        init_umount("/t", 0);
        settle();
    }

    static inline sqfs_test::mounted_image* image_ = nullptr;
};

TEST_F(OverlayPowerCut, EveryProgramAndEraseCutLeavesTheOldOrTheNewObject)
{
    for (const cut_scenario& sc : cut_scenarios()) {
        SCOPED_TRACE(sc.name);
        // The medium after the set-up calls, and the overlay before and
        // after the call.
        std::vector<u8> base;
        {
            nor_device dev("ovlcut0", BLOCKS);
            ASSERT_TRUE(dev.registered);
            ASSERT_EQ(mount_both(dev.name), 0);
            for (const auto& f : sc.setup)
                ASSERT_EQ(f(), 0);
            umount_both();
            base = dev.chip.data;
        }
        std::map<std::string, std::string> before, after;
        unsigned long programs = 0, erases = 0;
        {
            nor_device dev("ovlcut1", BLOCKS);
            dev.chip.load_image(base);
            ASSERT_EQ(mount_both(dev.name), 0);
            before = describe(OVL);
            unsigned long p0 = dev.chip.programs, e0 = dev.chip.erases;
            ASSERT_EQ(sc.call(), 0);
            settle();
            after = describe(OVL);
            umount_both();
            programs = dev.chip.programs - p0;
            erases = dev.chip.erases - e0;
        }
        ASSERT_NE(before, after);
        ASSERT_GT(programs, 0u);
        for (int kind = 0; kind < 2; kind++) {
            unsigned long total = kind ? erases : programs;
            for (unsigned long cut = 1; cut <= total; cut++) {
                SCOPED_TRACE(std::string(kind ? "erase " : "program ") + std::to_string(cut));
                std::vector<u8> image;
                {
                    nor_device dev("ovlcut2", BLOCKS);
                    dev.chip.load_image(base);
                    ASSERT_EQ(mount_both(dev.name), 0);
                    if (kind)
                        dev.chip.cut_at_erase = dev.chip.erases + cut;
                    else
                        dev.chip.cut_at_program = dev.chip.programs + cut;
                    sc.call();
                    umount_both();
                    image = dev.chip.data;
                }
                nor_device dev("ovlcut3", BLOCKS);
                dev.chip.load_image(image);
                ASSERT_EQ(mount_both(dev.name), 0);
                auto now = describe(OVL);
                bool ok = now == before || now == after ||
                          (sc.both_from && now == with_both_names(after, sc.both_from, sc.both_to));
                EXPECT_TRUE(ok);
                if (!ok) {
                    for (const auto& [k, v] : before)
                        if (!now.count(k) || now[k] != v)
                            ADD_FAILURE() << k << ": before " << v << ", now "
                                          << (now.count(k) ? now[k] : std::string("<missing>"));
                    umount_both();
                    return;
                }
                // Leftovers of the cut call went with the mount.
                EXPECT_TRUE(list_dir("/t/w/work").empty());
                umount_both();
            }
        }
    }
}

}  // namespace
