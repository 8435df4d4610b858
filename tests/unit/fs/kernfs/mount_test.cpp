// The VFS face of a kernfs hierarchy: shared super blocks per tag, lookup
// and revalidation, listings resumed while siblings go, link counts,
// symlink bodies, extended-attribute limits and file handles.
#include <algorithm>
#include <random>
#include <set>

#include <orvek/delayed_call.h>
#include <orvek/exportfs.h>
#include <orvek/kstat.h>
#include <orvek/mnt_idmapping.h>
#include <orvek/statfs.h>
#include <orvek/xattr.h>

#include "kernfs-internal.h"
#include "kernfs_support.h"

namespace {

using namespace orvek;
using kernfs_test::KernfsTest;

// No callbacks are needed, since these tests look at names, attributes and links and do no I/O on
// the files.
const kernfs_ops plain_ops = {};

TEST_F(KernfsTest, OneSuperBlockPerTagAndTaggedListings)
{
    int ns_a, ns_b;
    kernfs_node* net = mkdir(top, "net");
    // The flag is set while net is still empty, so that its children can carry tags from the first
    // one on. The two nodes named lo can then live side by side.
    net->flags |= KERNFS_NS_ENABLED;
    mkfile(net, "lo", &plain_ops, nullptr, &ns_a);
    mkfile(net, "eth0", &plain_ops, nullptr, &ns_a);
    mkfile(net, "lo", &plain_ops, nullptr, &ns_b);

    vfsmount* a1 = mount(&ns_a);
    vfsmount* a2 = mount(&ns_a);
    vfsmount* b = mount(&ns_b);
    ASSERT_TRUE(a1 && a2 && b);
    // The same root and tag share one super block, while another tag gets its own. That separation
    // is what lets the listings through a1 and b differ below.
    EXPECT_EQ(a1->mnt_sb, a2->mnt_sb);
    EXPECT_NE(a1->mnt_sb, b->mnt_sb);
    EXPECT_EQ(kernfs_super_ns(b->mnt_sb), &ns_b);
    EXPECT_EQ(kernfs_root_from_sb(a1->mnt_sb), root);
    EXPECT_EQ(a1->mnt_sb->s_magic, kernfs_test::TEST_MAGIC);

    auto listing = [&](vfsmount* m) {
        file* d = open(m, "net", O_RDONLY | O_DIRECTORY);
        EXPECT_FALSE(IS_ERR(d));
        std::vector<std::string> names = list(d, 100);
        close(d);
        // Listing order follows name hashes and not creation, so a set compares membership alone.
        return std::set<std::string>(names.begin(), names.end());
    };
    EXPECT_EQ(listing(a1), (std::set<std::string>{".", "..", "lo", "eth0"}));
    EXPECT_EQ(listing(b), (std::set<std::string>{".", "..", "lo"}));
    // eth0 exists just under ns_a's tag, so through b it must not be found, while lo must resolve
    // to the node tagged ns_b and not to its namesake.
    dentry* d = lookup(b, "net/eth0");
    EXPECT_EQ(PTR_ERR(d), -ENOENT);
    d = lookup(b, "net/lo");
    ASSERT_FALSE(IS_ERR(d));
    EXPECT_EQ(kernfs_dentry_node(d)->ns, &ns_b);
    dput(d);
}

TEST_F(KernfsTest, HiddenNodesLeaveNoNegativeEntryAndNewNamesShowAtOnce)
{
    vfsmount* m = mount();
    kernfs_node* f = mkfile(top, "f", &plain_ops);
    kernfs_show(f, false);
    EXPECT_EQ(PTR_ERR(lookup(m, "f")), -ENOENT);
    // Showing a node adds no new name to the directory. Had the failed lookup above left a
    // negative entry behind, the next lookup could still miss.
    kernfs_show(f, true);
    dentry* d = lookup(m, "f");
    ASSERT_FALSE(IS_ERR(d)) << "no negative entry was kept for the hidden node";
    dput(d);

    EXPECT_EQ(PTR_ERR(lookup(m, "later")), -ENOENT);
    mkfile(top, "later", &plain_ops);
    d = lookup(m, "later");
    ASSERT_FALSE(IS_ERR(d)) << "a negative entry goes stale when the directory changes";
    // kn is borrowed from the dentry. It stays usable after the dput because the tree holds the
    // node until the kernfs_remove below.
    kernfs_node* kn = kernfs_dentry_node(d);
    dput(d);

    // The dentry is held across the removal so that there is still something to revalidate. A
    // result of 0 tells the VFS to discard it, and the lookup afterwards must miss.
    d = lookup(m, "later");
    ASSERT_FALSE(IS_ERR(d));
    kernfs_remove(kn);
    EXPECT_EQ(d->d_op->d_revalidate(d, 0), 0) << "a removed node's dentry is stale";
    dput(d);
    EXPECT_EQ(PTR_ERR(lookup(m, "later")), -ENOENT);
}

TEST_F(KernfsTest, DirectoryLinkCountsAndOwnership)
{
    vfsmount* m = mount();
    kernfs_node* dir = mkdir(top, "dev");
    mkdir(dir, "a");
    mkdir(dir, "b");
    kernfs_node* c = mkdir(dir, "c");
    mkfile(dir, "f1", &plain_ops);
    mkfile(dir, "f2", &plain_ops);

    auto stat_of = [&](const char* path) {
        kstat st{};
        dentry* d = lookup(m, path);
        EXPECT_FALSE(IS_ERR(d));
        orvek::path p = {m, d};
        EXPECT_EQ(vfs_getattr(&p, &st, STATX_BASIC_STATS, AT_STATX_SYNC_AS_STAT), 0);
        dput(d);
        return st;
    };
    // A directory's link count is 2 plus its subdirectories. a, b and c give 5, the files f1 and
    // f2 add nothing, and removing c leaves 4.
    EXPECT_EQ(stat_of("dev").nlink, 5u);
    kernfs_remove(c);
    EXPECT_EQ(stat_of("dev").nlink, 4u);
    kstat f1 = stat_of("dev/f1");
    EXPECT_EQ(f1.mode, S_IFREG | 0644);
    EXPECT_EQ(f1.ino, kernfs_ino(kernfs_find_and_get_ns(dir, "f1", nullptr)));
    kernfs_put(kernfs_find_and_get_ns(dir, "f1", nullptr));

    // The ids and the mode differ from those mkdir passes, so a default used in place of any of
    // them would show up in the checks.
    kernfs_node* mine = kernfs_create_dir_ns(dir, "mine", 0750, 1000, 100, nullptr, nullptr);
    ASSERT_FALSE(IS_ERR(mine));
    kstat st = stat_of("dev/mine");
    EXPECT_EQ(st.uid, 1000u);
    EXPECT_EQ(st.gid, 100u);
    EXPECT_EQ(st.mode, S_IFDIR | 0750);
}

// Lists a directory of many files one entry per call, removing siblings
// between the calls (always the one the listing stopped at, among others):
// every survivor is listed exactly once and nothing is listed twice.
TEST_F(KernfsTest, ListingsInSingleStepsWhileSiblingsGo)
{
    vfsmount* m = mount();
    // Fixed seeds make the runs varied but repeatable, and the failure messages name the seed.
    // Each seed gets a directory of its own, as the hierarchy lasts for the whole test.
    for (unsigned seed = 1; seed <= 5; seed++) {
        std::mt19937 rng(seed);
        std::string dirname = "d" + std::to_string(seed);
        kernfs_node* dir = mkdir(top, dirname.c_str());
        std::vector<kernfs_node*> files;
        for (int i = 0; i < 80; i++)
            files.push_back(mkfile(dir, ("f" + std::to_string(i)).c_str(), &plain_ops));
        std::set<std::string> removed;
        file* d = open(m, dirname, O_RDONLY | O_DIRECTORY);
        ASSERT_FALSE(IS_ERR(d));
        std::vector<std::string> names = list(d, 1, [&] {
            // The node the listing will resume at, when it remembers one.
            if (auto* next = static_cast<kernfs_node*>(d->private_data); next && rng() % 2) {
                removed.insert(next->name);
                kernfs_remove(next);
            }
            // About one gap in three also takes a random file, which may have been listed already
            // or still lie ahead of the resume point.
            if (rng() % 3 == 0) {
                kernfs_node* victim = files[rng() % files.size()];
                if (!(victim->flags & KERNFS_REMOVING)) {
                    removed.insert(victim->name);
                    kernfs_remove(victim);
                }
            }
        });
        close(d);

        // A removed name may or may not have been listed, depending on whether it went before or
        // after its turn. So survivors must appear, and no name at all may appear twice.
        std::set<std::string> seen;
        for (const std::string& n : names)
            EXPECT_TRUE(seen.insert(n).second) << n << " listed twice (seed " << seed << ")";
        for (kernfs_node* kn : files) {
            if (!removed.count(kn->name)) {
                EXPECT_TRUE(seen.count(kn->name)) << kn->name << " skipped (seed " << seed << ")";
            }
        }
        // A run in which nothing was removed would pass the checks above without having tested
        // them.
        EXPECT_FALSE(removed.empty());
    }
}

// The listing hands out a name that a rename during the copy-out cannot free.
TEST_F(KernfsTest, ListingNamesSurviveARenameWhileCopiedOut)
{
    vfsmount* m = mount();
    kernfs_node* dir = mkdir(top, "dir");
    std::string original = "original_name";  // not read-only data: the node gets its own copy
    kernfs_node* f = mkfile(dir, original.c_str(), &plain_ops);
    file* d = open(m, "dir", O_RDONLY | O_DIRECTORY);
    ASSERT_FALSE(IS_ERR(d));
    struct renaming_actor {
        // As in list(), ctx must come first for the callback's cast to work.
        dir_context ctx;
        kernfs_node* dir;
        kernfs_node* victim;
        std::vector<std::string> names;
    } actor = {{[](dir_context* ctx, const char* name, int len, loff_t, u64, unsigned) {
                    auto* self = reinterpret_cast<renaming_actor*>(ctx);
                    // "." and ".." have lengths 1 and 2, so this picks out real entries. The
                    // rename happens while name is still in use and before it is copied below; if
                    // name pointed straight into the node's own string, the copy could read freed
                    // memory.
                    if (len > 2) {
                        // If the node comes round again as "renamed", this renames it to its own
                        // name, which also returns 0 and changes nothing.
                        EXPECT_EQ(kernfs_rename_ns(self->victim, self->dir, "renamed", nullptr), 0);
                    }
                    self->names.push_back(std::string(name, size_t(len)));
                    return true;
                },
                0},
               dir,
               f,
               {}};
    ASSERT_EQ(iterate_dir(d, &actor.ctx), 0);
    close(d);
    // Indices 0 and 1 are "." and "..", so index 2 is the file. The size is asserted first to keep
    // the indexing in bounds.
    ASSERT_GE(actor.names.size(), 3u);
    EXPECT_EQ(actor.names[2], "original_name") << "the name as it was when listed";
    // The node under its new name may be listed again: it moved in the order.
    for (size_t i = 3; i < actor.names.size(); i++)
        EXPECT_EQ(actor.names[i], "renamed");
    EXPECT_STREQ(f->name, "renamed");
}

// The body of the link at path.
std::string link_body(vfsmount* m, const std::string& path, int* error)
{
    // On failure the text is empty and *error is the negative errno; on success *error is 0.
    // Lookup and link reading both report this way.
    dentry* d = KernfsTest::lookup(m, path);
    if (IS_ERR(d)) {
        *error = int(PTR_ERR(d));
        return "";
    }
    // The body may belong to a buffer that the delayed call releases, so it is copied into text
    // before do_delayed_call runs, and the dentry is put last.
    delayed_call done = {};
    const char* body = vfs_get_link(d, &done);
    std::string text;
    *error = 0;
    if (IS_ERR(body))
        *error = int(PTR_ERR(body));
    else
        text = body;
    do_delayed_call(&done);
    dput(d);
    return text;
}

TEST_F(KernfsTest, SymlinkBodiesAreRelativePaths)
{
    vfsmount* m = mount();
    kernfs_node* a = mkdir(top, "a");
    kernfs_node* b = mkdir(a, "b");
    kernfs_node* c = mkdir(a, "c");
    kernfs_node* d = mkfile(c, "d", &plain_ops);
    kernfs_node* x = mkfile(b, "x", &plain_ops);
    ASSERT_FALSE(IS_ERR(kernfs_create_link(b, "to_d", d)));
    ASSERT_FALSE(IS_ERR(kernfs_create_link(b, "to_x", x)));
    ASSERT_FALSE(IS_ERR(kernfs_create_link(top, "to_c", c)));
    ASSERT_FALSE(IS_ERR(kernfs_create_link(c, "to_a", a)));
    // The name is taken in b, so the target makes no difference. The refused call must leave the
    // first link alone: to_x still reads as "x" below.
    EXPECT_EQ(PTR_ERR(kernfs_create_link(b, "to_x", d)), -EEXIST);

    // A chain of directories whose names together pass the body's limit.
    kernfs_node* deep = top;
    // Each name is 251 characters, 250 plus one digit. Seventeen of them with 16 slashes make 17 *
    // 251 + 16 = 4283, past the usual PATH_MAX of 4096; sixteen would make 4031 and still fit. The
    // i % 10 keeps the suffix to one digit.
    std::string long_name(250, 'n');
    for (int i = 0; i < 17; i++)
        deep = mkdir(deep, (long_name + std::to_string(i % 10)).c_str());
    // Creating the link succeeds however deep the target lies. The body is built when the link is
    // read, so that is where -ENAMETOOLONG appears.
    ASSERT_FALSE(IS_ERR(kernfs_create_link(top, "too_long", deep)));

    // A body climbs with ".." from the link's directory to a shared ancestor and then names the
    // way down. From a/b to a/c/d that is one step up to a, then c/d, giving "../c/d". to_x sits
    // beside its target and needs no climb. to_a points at its own grandparent, so it climbs past
    // a to the top and names a from there: "../../a".
    struct {
        const char* path;
        const char* body;
        int error;
    } cases[] = {
        {"a/b/to_d", "../c/d", 0}, {"a/b/to_x", "x", 0}, {"to_c", "a/c", 0},
        {"a/c/to_a", "../../a", 0}, {"too_long", "", -ENAMETOOLONG},
    };
    for (const auto& t : cases) {
        // 1 is neither success nor a negative errno, so a helper that left error unwritten would
        // fail the comparison.
        int error = 1;
        EXPECT_EQ(link_body(m, t.path, &error), t.body) << t.path;
        EXPECT_EQ(error, t.error) << t.path;
    }

    kernfs_node* link = kernfs_find_and_get_ns(b, "to_d", nullptr);
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->mode, S_IFLNK | 0777);
    // The link stores the target node itself and no path text, which is why the body can be worked
    // out at each read.
    EXPECT_EQ(link->symlink.target, d);
    kernfs_put(link);
}

// Turns on user attributes and file handles together. UserAttributesNeedTheRootFlag checks what a
// root without these flags does.
class UserXattrTest : public KernfsTest {
protected:
    unsigned root_flags() const override { return KERNFS_ROOT_SUPPORT_USER_XATTR | KERNFS_ROOT_SUPPORT_EXPORT; }
};

TEST_F(UserXattrTest, UserAttributeLimitsPerNode)
{
    vfsmount* m = mount();
    kernfs_node* kn = mkfile(top, "f", &plain_ops);
    dentry* d = lookup(m, "f");
    ASSERT_FALSE(IS_ERR(d));
    auto set = [&](const std::string& name, size_t size, int flags = 0) {
        std::string value(size, 'v');
        return vfs_setxattr(&nop_mnt_idmap, d, name.c_str(), value.data(), size, flags);
    };
    // k0 to k127 use up the 128 slots, so k128 is one too many. The values are one byte each, far
    // below the size limit, so the refusal can come just from the count.
    for (int i = 0; i < KERNFS_MAX_USER_XATTRS; i++)
        ASSERT_EQ(set("user.k" + std::to_string(i), 1), 0) << i;
    EXPECT_EQ(set("user.k128", 1), -ENOSPC);
    // The refused attribute must give back any slot it took: the count reads 128, not 129.
    EXPECT_EQ(atomic_read(&kn->attr_record->nr_user_xattrs), 128);
    EXPECT_EQ(set("user.k5", 1), 0) << "a replacement adds no attribute";
    EXPECT_EQ(vfs_removexattr(&nop_mnt_idmap, d, "user.k5"), 0);
    EXPECT_EQ(atomic_read(&kn->attr_record->nr_user_xattrs), 127);
    // k5 is already gone and removing it again would fail, so the loop passes it by. With the rest
    // removed, the byte total must be back to 0.
    for (int i = 0; i < KERNFS_MAX_USER_XATTRS; i++) {
        if (i != 5) {
            ASSERT_EQ(vfs_removexattr(&nop_mnt_idmap, d, ("user.k" + std::to_string(i)).c_str()), 0);
        }
    }
    EXPECT_EQ(atomic_read(&kn->attr_record->user_xattr_size), 0);

    // The size limit: up to 131072 bytes of values in all.
    ASSERT_EQ(set("user.big", 65536), 0);
    // 65536 + 65536 = 131072 reaches the limit exactly and is allowed; a single further byte is
    // not.
    ASSERT_EQ(set("user.big2", 65536), 0);
    EXPECT_EQ(set("user.one", 1), -ENOSPC);
    EXPECT_EQ(atomic_read(&kn->attr_record->user_xattr_size), 131072);
    EXPECT_EQ(atomic_read(&kn->attr_record->nr_user_xattrs), 2);
    // A replacement is charged the difference between new and old. The same size adds 0 and
    // passes, while 65537 adds 1 and is refused, leaving the old value charged. Shrinking to 100
    // gives 131072 - 65536 + 100 = 65636.
    EXPECT_EQ(set("user.big", 65536), 0) << "replacing with the same size succeeds at the limit";
    EXPECT_EQ(set("user.big", 65537), -ENOSPC);
    EXPECT_EQ(set("user.big", 100), 0);
    EXPECT_EQ(atomic_read(&kn->attr_record->user_xattr_size), 65636);
    // XATTR_REPLACE demands an attribute that already exists. The failure must leave the count at
    // 2.
    EXPECT_EQ(set("user.absent", 1, XATTR_REPLACE), -ENODATA);
    EXPECT_EQ(atomic_read(&kn->attr_record->nr_user_xattrs), 2);

    char buf[16];
    // The value is now 100 bytes and buf holds 16, so the read fails and doesn't return a
    // shortened value.
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "user.big", buf, sizeof buf), -ERANGE);
    EXPECT_EQ(set("trusted.t", 8), 0);
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "trusted.t", buf, sizeof buf), 8);
    dput(d);
}

TEST_F(KernfsTest, UserAttributesNeedTheRootFlag)
{
    vfsmount* m = mount();
    mkfile(top, "f", &plain_ops);
    dentry* d = lookup(m, "f");
    ASSERT_FALSE(IS_ERR(d));
    char buf[4];
    // An absent attribute in a supported namespace gives -ENODATA, while the user namespace is
    // refused outright with -EOPNOTSUPP. Without the export flag the super block has no handle
    // operations either.
    EXPECT_EQ(vfs_getxattr(&nop_mnt_idmap, d, "security.none", buf, sizeof buf), -ENODATA);
    EXPECT_EQ(vfs_setxattr(&nop_mnt_idmap, d, "user.x", "1", 1, 0), -EOPNOTSUPP);
    EXPECT_EQ(m->mnt_sb->s_export_op, nullptr);
    dput(d);
}

TEST_F(UserXattrTest, FileHandlesFindLiveNodesOnly)
{
    vfsmount* m = mount();
    kernfs_node* dir = mkdir(top, "dir");
    kernfs_node* kn = mkfile(dir, "f", &plain_ops);
    dentry* d = lookup(m, "dir/f");
    ASSERT_FALSE(IS_ERR(d));
    auto* ops = static_cast<const export_ops*>(m->mnt_sb->s_export_op);
    ASSERT_NE(ops, nullptr);
    fid handle{};
    // len counts the words of handle.raw. With 1 the encoding fails but writes back the 2 it
    // needs, so the second call, using that same variable, succeeds.
    int len = 1;
    EXPECT_EQ(ops->encode_fh(d_inode(d), handle.raw, &len, nullptr), FILEID_INVALID);
    EXPECT_EQ(len, 2);
    EXPECT_EQ(ops->encode_fh(d_inode(d), handle.raw, &len, nullptr), FILEID_KERNFS);
    EXPECT_EQ(handle.raw[0], kernfs_gen(kn));
    EXPECT_EQ(handle.raw[1], kernfs_ino(kn));
    dput(d);

    // Decoding starts from the two numbers alone. The same handle leads to the file through
    // fh_to_dentry and to its directory through fh_to_parent.
    dentry* found = ops->fh_to_dentry(m->mnt_sb, &handle, 2, FILEID_KERNFS);
    ASSERT_FALSE(IS_ERR_OR_NULL(found));
    EXPECT_EQ(kernfs_dentry_node(found), kn);
    dput(found);
    dentry* parent = ops->fh_to_parent(m->mnt_sb, &handle, 2, FILEID_KERNFS);
    ASSERT_FALSE(IS_ERR_OR_NULL(parent));
    EXPECT_EQ(kernfs_dentry_node(parent), dir);
    dput(parent);
    // Handle type 1 has its words the other way round, node number first and then generation, so
    // the type decides how raw is read.
    fid ino_gen{};
    ino_gen.raw[0] = kernfs_ino(kn);
    ino_gen.raw[1] = kernfs_gen(kn);
    found = ops->fh_to_dentry(m->mnt_sb, &ino_gen, 2, 1);
    ASSERT_FALSE(IS_ERR_OR_NULL(found));
    dput(found);
    // A one-word handle is too short and type 3 isn't one that is decoded here. Both give null,
    // unlike the error pointer for a node that is gone.
    EXPECT_EQ(ops->fh_to_dentry(m->mnt_sb, &handle, 1, FILEID_KERNFS), nullptr);
    EXPECT_EQ(ops->fh_to_dentry(m->mnt_sb, &handle, 2, 3), nullptr);

    // The handle holds numbers and no reference, so it doesn't keep the node alive. After the
    // removal it still decodes but finds nothing, which is -ESTALE.
    kernfs_remove(kn);
    EXPECT_EQ(PTR_ERR(ops->fh_to_dentry(m->mnt_sb, &handle, 2, FILEID_KERNFS)), -ESTALE);
}

TEST_F(KernfsTest, StatisticsIdentifyTheSuperBlock)
{
    vfsmount* m = mount();
    kstatfs st{};
    orvek::path p = {m, m->mnt_root};
    ASSERT_EQ(vfs_statfs(&p, &st), 0);
    const u8* u = m->mnt_sb->s_uuid;
    // Builds a little-endian word whatever the machine's byte order: bytes 01 02 03 04 give
    // 0x04030201. Widening to u32 before the shift keeps a high top byte from overflowing int.
    auto le = [](const u8* b) { return u32(b[0]) | u32(b[1]) << 8 | u32(b[2]) << 16 | u32(b[3]) << 24; };
    // The 16 bytes of the uuid are folded into two words: bytes 0 to 3 xor 4 to 7, then bytes 8 to
    // 11 xor 12 to 15.
    EXPECT_EQ(u32(st.f_fsid.val[0]), le(u) ^ le(u + 4));
    EXPECT_EQ(u32(st.f_fsid.val[1]), le(u + 8) ^ le(u + 12));
    EXPECT_EQ(st.f_type, kernfs_test::TEST_MAGIC);
    // The test's mount context sets no such flags, just root, tag and magic, so these two must
    // come from kernfs.
    EXPECT_TRUE(m->mnt_sb->s_iflags & SB_I_NOEXEC);
    EXPECT_TRUE(m->mnt_sb->s_iflags & SB_I_NODEV);
}

}  // namespace
