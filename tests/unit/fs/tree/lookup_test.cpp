// Lookups of one name below a held directory, and the steps that move a
// path up to its mountpoint, down onto mounts, and to "pts".
#include <orvek/cred.h>

#include "tree_support.h"

namespace lookup_test {
namespace {

using namespace orvek;
using treetest::Namespace;

class LookupOne : public Namespace {
protected:
    void prepare() override
    {
        dirs({"dir/file!", "dir/sub", "dev/pts", "dev/ptmx!", "etc/passwd!", "a", "b"});
        // Only the owner may search this directory, while the file in it is readable by others, so
        // a refusal for another user comes from the directory alone.
        walkfs::node* locked = walkfs::add(&root_inst, &root_inst.root, "locked", S_IFDIR | 0700);
        walkfs::add(&root_inst, locked, "inside", S_IFREG | 0644);
    }
    // Drops the mount reference and hands the dentry reference to the caller, who must dput it.
    dentry* dir()
    {
        path p;
        EXPECT_EQ(kern_path("/dir", 0, &p), 0);
        mntput(p.mnt);
        return p.dentry;
    }
};

// Holds the directory's inode lock for a scope. The forms with _unlocked in their name take the
// lock themselves when they need it, so they are called after the scope has closed.
struct locked_base {
    dentry* d;
    explicit locked_base(dentry* base) : d(base) { inode_lock(d->d_inode); }
    ~locked_base() { inode_unlock(d->d_inode); }
};

TEST_F(LookupOne, BadNamesAreRefusedForEveryForm)
{
    dentry* base = dir();
    // The last name has a zero byte inside. The explicit length 4 keeps it in the string, and the
    // lookups get the length as well, so the whole name is judged.
    const std::string names[] = {"", ".", "..", "sub/file", std::string("su\0b", 4)};
    for (const std::string& n : names) {
        int len = int(n.size());
        {
            locked_base l(base);
            EXPECT_EQ(try_lookup_one_len(n.data(), base, len), ERR_PTR<dentry>(-EACCES)) << n;
            EXPECT_EQ(lookup_one_len(n.data(), base, len), ERR_PTR<dentry>(-EACCES)) << n;
            EXPECT_EQ(lookup_one(&nop_mnt_idmap, n.data(), base, len), ERR_PTR<dentry>(-EACCES)) << n;
        }
        EXPECT_EQ(lookup_one_len_unlocked(n.data(), base, len), ERR_PTR<dentry>(-EACCES)) << n;
        EXPECT_EQ(lookup_positive_unlocked(n.data(), base, len), ERR_PTR<dentry>(-EACCES)) << n;
    }
    // Dots that are part of a name are fine.
    dentry* d = lookup_one_len_unlocked("...", base, 3);
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_TRUE(d_really_is_negative(d));
    dput(d);
    dput(base);
}

TEST_F(LookupOne, TryLookupSeesOnlyTheCache)
{
    dentry* base = dir();
    {
        locked_base l(base);
        // The name exists in the directory but has not been looked up, so null here means not
        // cached, not missing. After lookup_one_len has asked the directory, the same dentry comes
        // from the cache.
        EXPECT_EQ(try_lookup_one_len("file", base, 4), nullptr);
        dentry* d = lookup_one_len("file", base, 4);
        ASSERT_FALSE(IS_ERR_OR_NULL(d));
        EXPECT_FALSE(d_really_is_negative(d));
        dentry* again = try_lookup_one_len("file", base, 4);
        EXPECT_EQ(again, d);
        dput(again);
        dput(d);
    }
    dput(base);
}

TEST_F(LookupOne, PositiveFormsTurnAMissingNameIntoENOENT)
{
    dentry* base = dir();
    dentry* neg = lookup_one_len_unlocked("missing", base, 7);
    ASSERT_FALSE(IS_ERR_OR_NULL(neg));
    EXPECT_TRUE(d_really_is_negative(neg));
    dput(neg);
    // The earlier lookup got a negative dentry for this name; this form reports the error instead
    // of returning one.
    EXPECT_EQ(lookup_positive_unlocked("missing", base, 7), ERR_PTR<dentry>(-ENOENT));
    dentry* sub = lookup_one_positive_unlocked(&nop_mnt_idmap, "sub", base, 3);
    ASSERT_FALSE(IS_ERR_OR_NULL(sub));
    EXPECT_TRUE(d_is_dir(sub));
    dput(sub);
    dput(base);
}

TEST_F(LookupOne, SearchPermissionOfTheBaseIsChecked)
{
    path p;
    ASSERT_EQ(kern_path("/locked", 0, &p), 0);
    cred* c = prepare_creds();
    c->fsuid = c->euid = 1234;
    // The capabilities must go too, since they could override the mode bits that refuse this user.
    c->cap_effective = 0;
    const cred* old = override_creds(c);
    EXPECT_EQ(lookup_one_len_unlocked("inside", p.dentry, 6), ERR_PTR<dentry>(-EACCES));
    revert_creds(old);
    put_cred(c);
    dentry* d = lookup_one_len_unlocked("inside", p.dentry, 6);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    dput(d);
    path_put(&p);
}

TEST_F(LookupOne, ExclusiveLookupAsksTheDirectoryOnAMiss)
{
    dentry* base = dir();
    qstr name = QSTR_INIT("file", 4);
    // The cache is searched by hash as well as by name, and the hash depends on the parent, so it
    // has to be computed for base.
    name.hash = full_name_hash(base, "file", 4);
    locked_base l(base);
    EXPECT_EQ(lookup_dcache(&name, base, 0), nullptr);
    dentry* d = lookup_one_qstr_excl(&name, base, 0);
    ASSERT_FALSE(IS_ERR_OR_NULL(d));
    EXPECT_FALSE(d_really_is_negative(d));
    dentry* cached = lookup_dcache(&name, base, 0);
    EXPECT_EQ(cached, d);
    dput(cached);
    dput(d);
    dput(base);
}

TEST_F(LookupOne, FollowUpStopsAtTheTopAndClimbsAMount)
{
    path p = {mntget(root), dget(root->mnt_root)};
    EXPECT_EQ(follow_up(&p), 0);
    EXPECT_EQ(p.mnt, root);
    EXPECT_EQ(p.dentry, root->mnt_root);
    path_put(&p);

    ASSERT_EQ(new_mount("/a"), 0);
    ASSERT_EQ(kern_path("/a", 0, &p), 0);
    ASSERT_NE(p.mnt, root);
    vfsmount* child = p.mnt;
    // Trades the path's references for those of the parent mount and its mountpoint. The child
    // pointer stays valid because it is still mounted.
    EXPECT_EQ(follow_up(&p), 1);
    EXPECT_EQ(p.mnt, root);
    EXPECT_EQ(p.dentry, real_mount(child)->mnt_mountpoint);
    path_put(&p);
}

TEST_F(LookupOne, FollowDownCrossesEveryMountOnThePath)
{
    path base;
    // Looked up before the mounts, base keeps naming the directory underneath them; a later
    // kern_path would land on the top mount.
    ASSERT_EQ(kern_path("/a", 0, &base), 0);  // nothing mounted yet
    path p = base;
    path_get(&p);
    EXPECT_EQ(follow_down_one(&p), 0);
    EXPECT_EQ(follow_down(&p, 0), 0);
    EXPECT_EQ(p.mnt, base.mnt);

    ASSERT_EQ(new_mount("/a"), 0);
    ASSERT_EQ(new_mount("/a"), 0);
    mount* top = at("/a");
    int before = mnt_get_count(top);
    path one = base;
    path_get(&one);
    // One step reaches the first mount, whose root is covered by the second; follow_down below
    // takes both steps.
    EXPECT_EQ(follow_down_one(&one), 1);
    EXPECT_NE(real_mount(one.mnt), top);  // the lower of the two
    EXPECT_EQ(one.dentry, one.mnt->mnt_root);
    path_put(&one);

    EXPECT_EQ(follow_down(&p, 0), 0);
    EXPECT_EQ(real_mount(p.mnt), top);
    EXPECT_EQ(p.dentry, top->mnt.mnt_root);
    EXPECT_EQ(mnt_get_count(top), before + 1);  // the caller's reference moved up
    path_put(&p);
    EXPECT_EQ(mnt_get_count(top), before);
    path_put(&base);
}

TEST_F(LookupOne, PathPtsFindsWhatIsMountedBeside)
{
    path pts;
    // The "pts" step looks only in the cache, so the name must have been looked up once before.
    ASSERT_EQ(kern_path("/dev/pts", 0, &pts), 0);  // now in the cache
    path p;
    ASSERT_EQ(kern_path("/dev/ptmx", 0, &p), 0);
    EXPECT_EQ(path_pts(&p), 0);
    EXPECT_EQ(p.dentry, pts.dentry);
    path_put(&p);

    ASSERT_EQ(new_mount("/dev/pts"), 0);
    ASSERT_EQ(kern_path("/dev/ptmx", 0, &p), 0);
    EXPECT_EQ(path_pts(&p), 0);
    EXPECT_EQ(real_mount(p.mnt), at("/dev/pts"));
    EXPECT_EQ(p.dentry, p.mnt->mnt_root);
    path_put(&p);

    ASSERT_EQ(kern_path("/etc/passwd", 0, &p), 0);
    dentry* etc = p.dentry->d_parent;
    // Even on failure the path has already moved to the parent directory and still owns its
    // references, so path_put remains due.
    EXPECT_EQ(path_pts(&p), -ENOENT);
    EXPECT_EQ(p.dentry, etc);
    path_put(&p);
    path_put(&pts);
}

}  // namespace
}  // namespace lookup_test
