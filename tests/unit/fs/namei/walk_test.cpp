// The path walk: random trees of directories, links and stacked mounts
// resolved by the walk (lock-free first, and in reference mode only) and by
// a resolver of the same rules over the test file system's model; link
// limits, scoped walks, a rename during a walk, and the name copies.
#include <deque>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/fs_struct.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/slab.h>

#include "lib/user_memory.h"
#include "fs/walkfs.h"
#include "namei.h"

namespace {

using namespace orvek;
using walkfs::node;
using libtest::user_ptr;

// ---- The tree: instances, their mounts and the task's root ------------------------

struct model_mount {
    // The file tree this mount shows. The instances vector owns it, so the pointer stays good when
    // that vector grows, as the elements are held through unique_ptr.
    walkfs::instance* inst;
    vfsmount* mnt;
    int parent;        // index in mounts, -1 for the root mount
    node* mountpoint;  // in the parent's tree
};

// Fixture that keeps two views of one mount tree: the real dentries and mounts that the walk uses,
// and the model nodes that resolve() uses. An index into mounts is the common currency between
// them: walk() turns the vfsmount it ends on back into such an index, so both results can be
// compared as a (mount, node) pair. Tests start with one mount at index 0 and add more through
// mount_on.
class Walk : public ::testing::Test {
protected:
    std::vector<std::unique_ptr<walkfs::instance>> instances;
    std::vector<model_mount> mounts;
    std::vector<dentry*> pinned;  // mountpoint dentries held by the test
    fs_struct fs{};
    fs_struct* saved_fs = nullptr;

    void SetUp() override
    {
        // The random test changes this global from round to round, so it is put back to a known
        // value before each tree is built.
        walkfs::cache_link_bodies = true;
        instances.push_back(std::make_unique<walkfs::instance>());
        vfsmount* m = walkfs::mount_instance(instances[0].get());
        ASSERT_FALSE(IS_ERR(m));
        mounts.push_back({instances[0].get(), m, -1, nullptr});
        fs.users = 1;
        // Root and working directory both start at the root of mount 0. These are plain copies
        // that take no reference; the references belong to the mount made above, so fs must be out
        // of use before that mount is put.
        fs.root = fs.pwd = {m, m->mnt_root};
        saved_fs = current->fs;
        current->fs = &fs;
    }
    void TearDown() override
    {
        // Done first, so that the current task no longer points at the fixture's fs while the
        // mounts under it go away.
        current->fs = saved_fs;
        // Runs from the newest mount down to index 1, so a mount stacked on another is detached
        // before the one it sits on. With three mounts, i takes the values 2 and 1. Mount 0 was
        // never attached to anything and is put separately.
        for (std::size_t i = mounts.size(); i-- > 1;) {
            walkfs::detach(mounts[i].mnt);
            mntput(mounts[i].mnt);
        }
        // The mountpoint dentries belong to trees of the mounts, so these references are dropped
        // before the root mount goes and before the kill counts are checked.
        for (dentry* d : pinned)
            dput(d);
        mntput(mounts[0].mnt);
        walkfs::settle();
        for (auto& inst : instances)
            EXPECT_EQ(inst->kills, 1);
    }

    walkfs::instance* root_inst() { return instances[0].get(); }

    // Mounts a new instance on the model directory `where` of mount `on`.
    int mount_on(int on, node* where)
    {
        // One instance and one mount are appended per call, as in SetUp, so both vectors grow in
        // step.
        instances.push_back(std::make_unique<walkfs::instance>());
        walkfs::instance* inst = instances.back().get();
        vfsmount* m = walkfs::mount_instance(inst);
        EXPECT_FALSE(IS_ERR(m));
        // `where` must be a node of the tree mounted at index `on`; for any other node dentry_of
        // finds no path and returns null.
        dentry* d = dentry_of(on, where);
        walkfs::attach(mounts[size_t(on)].mnt, d, m);
        // The reference from dentry_of is kept until TearDown, which drops it after the mount has
        // been detached.
        pinned.push_back(d);
        mounts.push_back({inst, m, on, where});
        return int(mounts.size() - 1);
    }

    // The dentry of a model node of a mount's tree, found in reference mode
    // below the mount's root, referenced.
    dentry* dentry_of(int mi, node* target)
    {
        // Component names from the mount's root down to the target. For the root itself the list
        // stays empty and the function returns the root dentry with an extra reference.
        std::vector<std::string> names;
        if (!find_path(&mounts[size_t(mi)].inst->root, target, names))
            return nullptr;
        dentry* d = dget(mounts[size_t(mi)].mnt->mnt_root);
        for (auto& n : names) {
            // A candidate dentry for the name. It supplies the hashed name for the cache lookup
            // and, on a miss, is the dentry that the file system's lookup fills in.
            dentry* c = d_alloc_name(d, n.c_str());
            inode* dir = d->d_inode;
            inode_lock_shared(dir);
            dentry* found = d_lookup(d, &c->d_name);
            if (!found) {
                // A null result means the lookup used the candidate itself, so an extra reference
                // is taken on it. That keeps the dput of the candidate below correct in all three
                // cases: cache hit, other dentry returned, candidate used.
                dentry* r = dir->i_op->lookup(dir, c, 0);
                found = r ? r : dget(c);
            }
            inode_unlock_shared(dir);
            dput(c);
            // The parent is released only once the child is held, so the loop always owns exactly
            // one reference, and the last one goes to the caller.
            dput(d);
            d = found;
        }
        return d;
    }
    // Depth-first search that appends each name before descending and removes it when that branch
    // fails. On success `out` therefore holds just the names on the way to the target.
    static bool find_path(node* from, node* target, std::vector<std::string>& out)
    {
        if (from == target)
            return true;
        for (auto& [name, child] : from->children) {
            out.push_back(name);
            if (find_path(child.get(), target, out))
                return true;
            out.pop_back();
        }
        return false;
    }

    // ---- The resolver: the walk's rules over the model ---------------------------

    struct pos {
        int m;
        node* n;
        bool operator==(const pos& o) const { return m == o.m && n == o.n; }
    };
    // Child to parent links for "..", rebuilt by every resolve call because tests move nodes and
    // add trees between calls. Tree roots have no entry.
    std::map<node*, node*> parent_of;
    void index_parents(node* n)
    {
        for (auto& [name, c] : n->children) {
            parent_of[c.get()] = n;
            index_parents(c.get());
        }
    }
    // Steps from a directory to the root of whatever is mounted on it, again and again until
    // nothing more is mounted there. With mount 1 on /mnt and mount 2 on the root of mount 1, {0,
    // mnt} becomes {1, root of 1} and then {2, root of 2}.
    pos cross(pos p)
    {
        for (;;) {
            int top = -1;
            for (std::size_t i = 1; i < mounts.size(); ++i)
                if (mounts[i].parent == p.m && mounts[i].mountpoint == p.n)
                    top = int(i);
            if (top < 0)
                return p;
            p = {top, &mounts[size_t(top)].inst->root};
        }
    }
    struct outcome {
        // Zero or a negative errno. The position below means something only when this is zero.
        int err;
        pos at;
    };
    // Works on a queue of components instead of recursing: a followed link has its body put in
    // front of what is left, so "last component" is simply "queue now empty", also inside a link
    // body. `flags` is a private copy that a trailing slash may extend on the way.
    outcome resolve(const std::string& name, unsigned flags, pos start, pos root)
    {
        parent_of.clear();
        for (auto& m : mounts)
            index_parents(&m.inst->root);
        // A kernel name may be empty: it names the start point.
        if (name.empty())
            return {0, start};
        struct tok {
            std::string s;
            // True when a slash follows the component in its own string. "/a//b/" gives a and b,
            // both with the mark; "/a/b" gives it to a only.
            bool slash_after;
        };
        std::deque<tok> q;
        // Splits a string at runs of slashes and inserts the parts ahead of the queue in their
        // order. A string of slashes alone adds nothing, so a link to "/" ends up at the root with
        // no further step.
        auto push_front_path = [&](const std::string& s) {
            std::vector<tok> v;
            std::size_t i = 0;
            while (i < s.size()) {
                while (i < s.size() && s[i] == '/')
                    i++;
                if (i >= s.size())
                    break;
                std::size_t j = s.find('/', i);
                if (j == std::string::npos)
                    j = s.size();
                v.push_back({s.substr(i, j - i), j < s.size()});
                i = j;
            }
            q.insert(q.begin(), v.begin(), v.end());
        };
        pos cur = name[0] == '/' ? root : start;
        push_front_path(name);
        int links = 0;
        while (!q.empty()) {
            tok t = q.front();
            q.pop_front();
            bool last = q.empty();
            // Tested before every component, "." and ".." included, so "file/." fails just as
            // "file/x" does.
            if (!S_ISDIR(cur.n->mode))
                return {-ENOTDIR, {}};
            if (t.s == ".")
                continue;
            if (t.s == "..") {
                if (!(cur == root)) {
                    pos p = cur;
                    bool stay = false;
                    // At the root of a mount, ".." has to leave through the mountpoint. From the
                    // root of mount 2 stacked on mount 1 stacked on /mnt, the first turn finds the
                    // root of mount 1 and goes on, the second finds mnt in mount 0 and stops
                    // there; the parent of mnt is then the answer.
                    if (p.n == &mounts[size_t(p.m)].inst->root) {
                        // Climb to the mountpoint below, past mount roots.
                        bool found = false;
                        while (mounts[size_t(p.m)].parent >= 0) {
                            node* mp = mounts[size_t(p.m)].mountpoint;
                            p.m = mounts[size_t(p.m)].parent;
                            // The climb has reached the walk's root by way of a mount on top of
                            // it. ".." must not pass the root, so `found` stays false and the
                            // position is kept.
                            if (root == pos{p.m, mp})
                                break;
                            if (mp != &mounts[size_t(p.m)].inst->root) {
                                p.n = mp;
                                found = true;
                                break;
                            }
                        }
                        if (!found) {
                            cur = cross(cur);
                            stay = true;
                        }
                    }
                    // The parent may itself be covered by a mount, so the result is crossed again.
                    // A node without an entry in parent_of stays where it is.
                    if (!stay)
                        cur = cross({p.m, parent_of.count(p.n) ? parent_of[p.n] : p.n});
                } else {
                    cur = cross(cur);
                }
                continue;
            }
            // A trailing slash on the final component asks for a directory and follows a link
            // there even without LOOKUP_FOLLOW. The flags stay set while the link's body is
            // resolved, so "tofile/" with tofile pointing at "file" ends in -ENOTDIR.
            if (last && t.slash_after)
                flags |= LOOKUP_FOLLOW | LOOKUP_DIRECTORY;
            auto it = cur.n->children.find(t.s);
            if (it == cur.n->children.end())
                return {-ENOENT, {}};
            pos next = cross({cur.m, it->second.get()});
            // A link in the middle of a name is always followed; one at the end only on request.
            // When it is not followed, the link itself is the result.
            if (S_ISLNK(next.n->mode) && (!last || (flags & LOOKUP_FOLLOW))) {
                // The count covers the whole name, not one chain: the 40th link is still followed
                // and the 41st gives -ELOOP.
                if (++links > 40)
                    return {-ELOOP, {}};
                const std::string& body = next.n->target;
                // For a relative body `cur` is left alone, because it still is the directory that
                // holds the link.
                if (!body.empty() && body[0] == '/')
                    cur = root;
                push_front_path(body);
                continue;
            }
            cur = next;
        }
        // Checked once at the end, for the caller's LOOKUP_DIRECTORY as well as for one added by a
        // trailing slash.
        if ((flags & LOOKUP_DIRECTORY) && !S_ISDIR(cur.n->mode))
            return {-ENOTDIR, {}};
        return {0, cur};
    }

    // ---- The walk ----------------------------------------------------------------------

    // filename_lookup, or (ref) one walk in reference mode only.
    outcome walk(const std::string& name, unsigned flags, bool ref = false)
    {
        filename* fn = getname_kernel(name.c_str());
        path p;
        int err;
        if (ref) {
            // Calling path_lookupat directly with the caller's flags skips the lock-free attempt.
            // set_nameidata and restore_nameidata must pair up around it, as they install and
            // remove the task's current walk.
            nameidata nd;
            set_nameidata(&nd, AT_FDCWD, fn, nullptr);
            err = path_lookupat(&nd, flags, &p);
            restore_nameidata();
        } else {
            err = filename_lookup(AT_FDCWD, fn, flags, &p, nullptr);
        }
        putname(fn);
        // A failed walk leaves no path to release, so the return comes before `p` is touched.
        if (err)
            return {err, {}};
        // The mount index starts at -1 and stays there if the walk ended on a mount the fixture
        // does not know, which then differs from any index resolve can give.
        outcome o{0, {-1, static_cast<node*>(p.dentry->d_inode->i_private)}};
        for (std::size_t i = 0; i < mounts.size(); ++i)
            if (mounts[i].mnt == p.mnt)
                o.at.m = int(i);
        path_put(&p);
        return o;
    }
    pos root_pos() { return {0, &root_inst()->root}; }

    // What the model check met, so that a run that resolves nothing useful
    // fails.
    int found = 0, found_in_mounts = 0, failed = 0;

    // Compares the resolver with the walk in both modes. `start` reaches the resolver only, while
    // the walk starts at fs.pwd, so the caller must pass the position that fs.pwd stands for.
    // Positions are compared only when both sides succeed, because an error carries none.
    void expect_same(const std::string& name, unsigned flags, pos start)
    {
        outcome want = resolve(name, flags, start, root_pos());
        if (want.err)
            failed++;
        else {
            found++;
            found_in_mounts += want.at.m > 0;
        }
        for (bool ref : {false, true}) {
            outcome got = walk(name, flags, ref);
            EXPECT_EQ(got.err, want.err) << '"' << name << "\" ref=" << ref;
            if (!got.err && !want.err) {
                EXPECT_EQ(got.at.m, want.at.m) << '"' << name << "\" ref=" << ref;
                EXPECT_EQ(got.at.n, want.at.n) << '"' << name << "\" ref=" << ref;
            }
        }
    }
};

// ---- The model check ------------------------------------------------------------------

TEST_F(Walk, RandomTreesResolveAsTheRulesSay)
{
    // The fixed seed repeats the same sequence of random numbers on each run.
    std::mt19937 rng(216);
    for (int round = 0; round < 6; ++round) {
        // The first round uses the tree that the framework's own SetUp call made; later rounds
        // rebuild the fixture by hand. TearDown needs the vectors intact, and SetUp addresses
        // instances[0] and expects mounts to be empty, so they are cleared between the two. The
        // counters are not reset and add up over all rounds.
        if (round)
            TearDown(), instances.clear(), mounts.clear(), pinned.clear(), SetUp();
        // Candidates for mountpoints. Each new tree appends its root and directories, so a later
        // mount can land inside or right on top of an earlier one.
        std::vector<std::pair<int, node*>> dirs;  // (instance index, dir)
        // Six stems with a digit from 0 to 2 make 18 names, few enough that random names often
        // exist and the same name turns up in several directories.
        std::vector<std::string> names = {"a", "b", "c", "dd", "lnk", "x"};
        auto pick = [&](std::size_t n) { return std::size_t(rng() % n); };
        auto gen_tree = [&](walkfs::instance* inst, int idx) {
            std::vector<node*> local = {&inst->root};
            dirs.push_back({idx, &inst->root});
            // Twelve attempts, not twelve nodes: a name already present in the chosen directory is
            // skipped. Of the ten kinds, 0 to 4 make a directory, 5 and 6 a file, 7 to 9 a link.
            for (int i = 0; i < 12; ++i) {
                node* parent = local[pick(local.size())];
                std::string nm = names[pick(names.size())] + std::to_string(pick(3));
                if (parent->children.count(nm))
                    continue;
                int kind = int(pick(10));
                if (kind < 5) {
                    node* d = walkfs::add(inst, parent, nm, S_IFDIR | 0755);
                    local.push_back(d);
                    dirs.push_back({idx, d});
                } else if (kind < 7) {
                    walkfs::add(inst, parent, nm, S_IFREG | 0644);
                } else {
                    // The body stays empty until fill_links runs. Until then only directories are
                    // looked up, as mountpoints or on the way to them, so no walk meets an empty
                    // link.
                    walkfs::add(inst, parent, nm, S_IFLNK | 0777, "");
                }
            }
        };
        gen_tree(root_inst(), 0);
        // Link bodies from names of any tree, relative or absolute.
        auto random_name = [&](int parts) {
            std::string s = pick(4) == 0 ? "/" : "";
            for (int i = 0; i < parts; ++i) {
                // One part in twelve each is ".", ".." and "zz". The last is a sure miss, as every
                // node's name ends in a digit.
                int r = int(pick(12));
                if (r == 0)
                    s += ".";
                else if (r == 1)
                    s += "..";
                else if (r == 2)
                    s += "zz";
                else
                    s += names[pick(names.size())] + std::to_string(pick(3));
                if (i + 1 < parts)
                    s += pick(5) == 0 ? "//" : "/";
            }
            if (pick(5) == 0)
                s += "/";
            return s;
        };
        // Mounts stacked on directories, some on the root of an earlier one.
        int nmounts = 2 + int(pick(3));
        for (int i = 0; i < nmounts; ++i) {
            auto [inst_idx, d] = dirs[pick(dirs.size())];
            int mi = -1;
            for (std::size_t k = 0; k < mounts.size(); ++k)
                if (mounts[k].inst == instances[size_t(inst_idx)].get())
                    mi = int(k);
            // Only one mount is put on a given place. Stacks come from choosing the root of a
            // mounted tree, which is a different place from the directory below it.
            bool taken = false;
            for (auto& m : mounts)
                if (m.parent == mi && m.mountpoint == d)
                    taken = true;
            // Nothing is mounted on the walk's own root, which lets the resolver start absolute
            // names there without crossing.
            if (taken || (mi == 0 && d == &root_inst()->root))
                continue;
            int nm = mount_on(mi, d);
            gen_tree(mounts[size_t(nm)].inst, int(instances.size() - 1));
        }
        // A std::function because the lambda calls itself by name. Each body gets one to three
        // components.
        std::function<void(node*)> fill_links = [&](node* n) {
            for (auto& [nm, c] : n->children) {
                if (S_ISLNK(c->mode))
                    c->target = random_name(1 + int(pick(3)));
                fill_links(c.get());
            }
        };
        for (auto& inst : instances)
            fill_links(&inst->root);
        // Some link bodies come through get_link instead of the cached text.
        walkfs::cache_link_bodies = round % 2 == 0;

        // Names along real paths of the trees (through mounts), with dots,
        // misses and extra slashes mixed in.
        auto path_name = [&](int parts) {
            std::string s = "/";
            // Follows the name through the model while it is built, so the next component can be
            // chosen among children that exist. It moves only into directories; after a link, a
            // file or ".." it stays, and later components may then miss.
            pos at = root_pos();
            for (int i = 0; i < parts; ++i) {
                int r = int(pick(10));
                std::string comp;
                if (r == 0)
                    comp = ".";
                else if (r == 1)
                    comp = "..";
                else if (r == 2 || at.n->children.empty())
                    comp = "zz";
                else {
                    // Reached only with children present, so the modulus in pick is never zero.
                    auto it = at.n->children.begin();
                    std::advance(it, long(pick(at.n->children.size())));
                    comp = it->first;
                    pos next = cross({at.m, it->second.get()});
                    if (S_ISDIR(next.n->mode))
                        at = next;
                }
                s += comp;
                if (i + 1 < parts)
                    s += pick(6) == 0 ? "//" : "/";
            }
            if (pick(6) == 0)
                s += "/";
            return s;
        };
        for (int i = 0; i < 300; ++i) {
            // About one name in thirty is empty. Of the others two thirds follow real paths and
            // one third is random, each with one to five components.
            std::string name = pick(30) == 0 ? "" : pick(3) ? path_name(1 + int(pick(5))) : random_name(1 + int(pick(5)));
            unsigned flags = pick(2) ? LOOKUP_FOLLOW : 0;
            if (pick(6) == 0)
                flags |= LOOKUP_DIRECTORY;
            expect_same(name, flags, root_pos());
            // True for i = 49, 99 and so on up to 299, six times a round, for one randomly chosen
            // mount.
            if (i % 50 == 49)
                shrink_dcache_sb(mounts[pick(mounts.size())].mnt->mnt_sb);  // slow lookups again
        }
    }
    // Lower limits over all 1800 names of the six rounds, so that a generator producing only
    // misses cannot pass.
    EXPECT_GT(found, 200);
    EXPECT_GT(found_in_mounts, 20);
    EXPECT_GT(failed, 200);
}

// ---- Edges --------------------------------------------------------------------------------

TEST_F(Walk, SlashAloneEmptyNameAndTrailingSlash)
{
    walkfs::instance* r = root_inst();
    walkfs::add(r, &r->root, "file", S_IFREG | 0644);
    walkfs::add(r, &r->root, "tofile", S_IFLNK | 0777, "file");
    outcome o = walk("/", 0);
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.at.n, &r->root);
    EXPECT_EQ(walk("", 0).at.n, &r->root);  // a kernel name may be empty
    // The flags are zero, yet the slash makes the walk follow the link, and the file it leads to
    // is no directory.
    EXPECT_EQ(walk("tofile/", 0).err, -ENOTDIR);
    EXPECT_EQ(walk("file/", 0).err, -ENOTDIR);
    EXPECT_EQ(walk("file/x", 0).err, -ENOTDIR);
    // Without the slash and without LOOKUP_FOLLOW the link itself is the result.
    EXPECT_EQ(walk("tofile", 0).err, 0);
    EXPECT_EQ(walk("tofile", LOOKUP_DIRECTORY | LOOKUP_FOLLOW).err, -ENOTDIR);

    // An empty name with LOOKUP_EMPTY names the start point.
    filename* fn = getname_kernel("");
    path p;
    ASSERT_EQ(filename_lookup(AT_FDCWD, fn, LOOKUP_EMPTY, &p, nullptr), 0);
    EXPECT_EQ(p.dentry, mounts[0].mnt->mnt_root);
    path_put(&p);
    putname(fn);
}

TEST_F(Walk, LinkChainsOfFortyResolveAndFortyOneLoop)
{
    walkfs::instance* r = root_inst();
    walkfs::add(r, &r->root, "target", S_IFREG | 0644);
    // flat: each body is the next link; nested: each body continues after
    // the next link, so all of them are in progress at once.
    for (int n : {40, 41}) {
        for (const char* style : {"flat", "nested"}) {
            std::string prefix = std::string(style) + std::to_string(n) + "_";
            bool nested = style[0] == 'n';
            for (int i = 1; i <= n; ++i) {
                // For n = 40 the first flat link has the body "flat40_2" and the first nested one
                // "nested40_2/.". The last flat link leads to the file, the last nested one to the
                // directory itself.
                std::string body = i == n ? (nested ? "." : "target") : prefix + std::to_string(i + 1);
                if (nested && i < n)
                    body += "/.";
                walkfs::add(r, &r->root, prefix + std::to_string(i), S_IFLNK | 0777, body);
            }
            for (bool ref : {false, true}) {
                // Every link of the chain counts, so n = 40 just reaches the limit and n = 41
                // passes it, in both styles and both modes.
                outcome o = walk(prefix + "1", LOOKUP_FOLLOW, ref);
                EXPECT_EQ(o.err, n == 40 ? 0 : -ELOOP) << prefix << " ref=" << ref;
            }
        }
    }
    // Not following the last component counts no link.
    walkfs::add(r, &r->root, "one", S_IFLNK | 0777, "target");
    EXPECT_EQ(walk("one", 0).at.n->target, "target");
}

TEST_F(Walk, NestedWalksShareTheLinkCount)
{
    walkfs::instance* r = root_inst();
    walkfs::add(r, &r->root, "target", S_IFREG | 0644);
    for (int i = 1; i <= 30; ++i)
        walkfs::add(r, &r->root, "c" + std::to_string(i), S_IFLNK | 0777,
                    i == 30 ? "target" : "c" + std::to_string(i + 1));
    // An enclosing walk that has followed 20 links already.
    filename* outer_name = getname_kernel("/");
    nameidata outer;
    // Stays installed while the inner walks run, which makes them nested walks of the same task.
    set_nameidata(&outer, AT_FDCWD, outer_name, nullptr);
    outer.link_count = 20;
    // 20 links already followed and 30 more in the chain would make 50. The walk stops at the
    // first link over the limit, so the outer count reads 41 afterwards.
    EXPECT_EQ(walk("c1", LOOKUP_FOLLOW).err, -ELOOP);
    EXPECT_EQ(outer.link_count, 41);
    outer.link_count = 10;
    // 10 + 30 is exactly 40, which is still allowed, and the total is handed back to the outer
    // walk.
    EXPECT_EQ(walk("c1", LOOKUP_FOLLOW).err, 0);
    EXPECT_EQ(outer.link_count, 40);
    restore_nameidata();
    putname(outer_name);
    EXPECT_EQ(current->nameidata, nullptr);
}

TEST_F(Walk, DotDotAcrossMountsAndStackedMounts)
{
    walkfs::instance* r = root_inst();
    node* mp = walkfs::add(r, &r->root, "mnt", S_IFDIR | 0755);
    walkfs::add(r, &r->root, "sibling", S_IFREG | 0644);
    int lower = mount_on(0, mp);
    walkfs::add(mounts[size_t(lower)].inst, &mounts[size_t(lower)].inst->root, "hidden", S_IFREG | 0644);
    // Mounted on the root of the lower mount, so it covers "hidden" there.
    int upper = mount_on(lower, &mounts[size_t(lower)].inst->root);
    walkfs::add(mounts[size_t(upper)].inst, &mounts[size_t(upper)].inst->root, "seen", S_IFREG | 0644);
    // Two mounts stacked: the walk ends on the upper root.
    outcome o = walk("/mnt", 0);
    EXPECT_EQ(o.at.m, upper);
    EXPECT_EQ(walk("/mnt/hidden", 0).err, -ENOENT);
    EXPECT_EQ(walk("/mnt/seen", 0).err, 0);
    EXPECT_EQ(walk("/mnt/../sibling", 0).err, 0);
    EXPECT_EQ(walk("/mnt/..", 0).at.n, &r->root);
    EXPECT_EQ(walk("/../..", 0).at.n, &r->root);
    // "seen" is a file, so both sides must refuse the ".." after it with -ENOTDIR and not step
    // back textually.
    expect_same("/mnt/seen/../../sibling", 0, root_pos());
    EXPECT_EQ(walk("/mnt", LOOKUP_NO_XDEV).err, -EXDEV);
}

TEST_F(Walk, ScopedWalksStayBelowTheirStart)
{
    walkfs::instance* r = root_inst();
    node* jail = walkfs::add(r, &r->root, "jail", S_IFDIR | 0755);
    walkfs::add(r, &r->root, "outside", S_IFREG | 0644);
    walkfs::add(r, jail, "inside", S_IFREG | 0644);
    // The real root has no "inside", so this link can resolve only when the start point is taken
    // as the root.
    walkfs::add(r, jail, "abs", S_IFLNK | 0777, "/inside");
    walkfs::add(r, jail, "up", S_IFLNK | 0777, "../outside");
    dentry* jd = dentry_of(0, jail);
    // The path borrows the reference held in jd. fs.pwd is therefore set back before jd is put at
    // the end.
    fs.pwd = {mounts[0].mnt, jd};
    EXPECT_EQ(walk("..", LOOKUP_BENEATH).err, -EXDEV);
    EXPECT_EQ(walk("up", LOOKUP_BENEATH | LOOKUP_FOLLOW).err, -EXDEV);
    EXPECT_EQ(walk("abs", LOOKUP_BENEATH | LOOKUP_FOLLOW).err, -EXDEV);
    EXPECT_EQ(walk("/inside", LOOKUP_BENEATH).err, -EXDEV);
    EXPECT_EQ(walk("inside", LOOKUP_BENEATH).err, 0);
    // In-root: "/" and ".." stop at the start point.
    outcome o = walk("..", LOOKUP_IN_ROOT);
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.at.n, jail);
    EXPECT_EQ(walk("abs", LOOKUP_IN_ROOT | LOOKUP_FOLLOW).at.n, jail->children["inside"].get());
    // ".." stays in the jail, and the jail holds no "outside".
    EXPECT_EQ(walk("up", LOOKUP_IN_ROOT | LOOKUP_FOLLOW).err, -ENOENT);
    EXPECT_EQ(walk("/inside", LOOKUP_IN_ROOT).err, 0);
    EXPECT_EQ(walk("inside", LOOKUP_NO_SYMLINKS).err, 0);
    EXPECT_EQ(walk("abs", LOOKUP_NO_SYMLINKS | LOOKUP_FOLLOW).err, -ELOOP);
    fs.pwd = fs.root;
    dput(jd);
}

TEST_F(Walk, CachedLookupsFailWhereTheCacheMisses)
{
    walkfs::instance* r = root_inst();
    walkfs::add(r, &r->root, "f", S_IFREG | 0644);
    shrink_dcache_sb(mounts[0].mnt->mnt_sb);
    EXPECT_EQ(walk("f", LOOKUP_CACHED).err, -EAGAIN);
    // The full walk asks the file system and leaves the entry in the cache, which is why the
    // cached lookup after it succeeds.
    EXPECT_EQ(walk("f", 0).err, 0);
    EXPECT_EQ(walk("f", LOOKUP_CACHED).err, 0);
}

TEST_F(Walk, ProtectedSymlinksInStickyDirectories)
{
    walkfs::instance* r = root_inst();
    // Sticky and writable by all: the kind of directory where following another user's link is
    // restricted. The link's owner, 10, differs from the directory's owner, 30.
    node* tmp = walkfs::add(r, &r->root, "tmp", S_IFDIR | 01777);
    tmp->uid = 30;
    walkfs::add(r, tmp, "f", S_IFREG | 0644);
    node* l = walkfs::add(r, tmp, "l", S_IFLNK | 0777, "f");
    l->uid = 10;
    sysctl_protected_symlinks = 0;
    EXPECT_EQ(walk("/tmp/l", LOOKUP_FOLLOW).err, 0);
    sysctl_protected_symlinks = 1;
    EXPECT_EQ(walk("/tmp/l", LOOKUP_FOLLOW).err, -EACCES);
    EXPECT_EQ(walk("/tmp/l", LOOKUP_FOLLOW, true).err, -EACCES);
    // Only following is refused; naming the link itself still works.
    EXPECT_EQ(walk("/tmp/l", 0).err, 0);
    l->uid = 30;  // owned by the directory's owner
    // Drops unused cached entries so that the next walk looks the link up again with its new owner
    // in the model.
    shrink_dcache_sb(mounts[0].mnt->mnt_sb);
    EXPECT_EQ(walk("/tmp/l", LOOKUP_FOLLOW).err, 0);
    // The setting is global, so it is switched off again for the tests that follow.
    sysctl_protected_symlinks = 0;
}

// A rename made while a lock-free walk is inside the tree: the walk's
// checks see it, and the result is that of the tree after the rename.
dentry* rename_victim;
dentry* rename_target;
bool renamed;
int permission_renaming(mnt_idmap* idmap, inode* ino, int mask)
{
    // MAY_NOT_BLOCK marks a check from the lock-free walk. The flag limits the rename to one, so
    // the retry meets a tree that no longer changes.
    if ((mask & MAY_NOT_BLOCK) && !renamed) {
        renamed = true;
        d_move(rename_victim, rename_target);
    }
    return generic_permission(idmap, ino, mask);
}
const inode_operations renaming_dir_iops = {.lookup = walkfs::walkfs_lookup, .permission = permission_renaming};

TEST_F(Walk, RenameDuringALockFreeWalkIsSeen)
{
    walkfs::instance* r = root_inst();
    node* x = walkfs::add(r, &r->root, "x", S_IFDIR | 0755);
    node* z = walkfs::add(r, &r->root, "z", S_IFDIR | 0755);
    node* y = walkfs::add(r, x, "y", S_IFDIR | 0755);
    walkfs::add(r, y, "f", S_IFREG | 0644);
    walkfs::add(r, x, "f2", S_IFREG | 0644);
    // Warm the cache, then arm the rename of x/y to z/y on the next
    // lock-free permission check in y.
    ASSERT_EQ(walk("/x/y/f", 0).err, 0);
    ASSERT_EQ(walk("/x/f2", 0).err, 0);
    dentry* yd = dentry_of(0, y);
    dentry* zd = dentry_of(0, z);
    rename_victim = yd;
    rename_target = d_alloc_name(zd, "y");
    // Gives the new name a negative entry in the cache, which the moved dentry then takes the
    // place of.
    d_add(rename_target, nullptr);
    renamed = false;
    yd->d_inode->i_op = &renaming_dir_iops;
    // With this flag set, the walk could take the short permission check and never call the
    // renaming hook.
    yd->d_inode->i_opflags &= ~IOP_FASTPERM;
    // Move the model along with the dentry.
    z->children["y"] = std::move(x->children["y"]);
    // The move leaves a null pointer under the key. Without the erase the resolver would find "y"
    // and follow that pointer instead of reporting -ENOENT.
    x->children.erase("y");

    // Before the rename this name leads to /x/f2; afterwards x has no "y" and it must fail.
    // Returning f2 or a node under z would mix the two states.
    outcome o = walk("/x/y/../f2", 0);
    EXPECT_TRUE(renamed);
    outcome want = resolve("/x/y/../f2", 0, root_pos(), root_pos());
    EXPECT_EQ(want.err, -ENOENT);
    EXPECT_EQ(o.err, want.err);
    EXPECT_EQ(walk("/z/y/f", 0).err, 0);
    yd->d_inode->i_op = &walkfs::dir_iops;
    dput(rename_target);
    dput(yd);
    dput(zd);
}

TEST_F(Walk, ParentWalkStopsBeforeTheLastComponent)
{
    walkfs::instance* r = root_inst();
    node* d = walkfs::add(r, &r->root, "d", S_IFDIR | 0755);
    struct {
        const char* name;
        int kind;
        const char* last;
        node* parent;
    } cases[] = {
        {"/d/newfile", LAST_NORM, "newfile", d}, {"/d/..", LAST_DOTDOT, "..", d},
        {"d/.", LAST_DOT, ".", d},               {"/", LAST_ROOT, "", &r->root},
    };
    for (auto& c : cases) {
        filename* fn = getname_kernel(c.name);
        path parent;
        qstr last;
        int kind = -1;
        // The last component is not looked up, so a missing "newfile" is no error, and for ".."
        // the parent is d itself, not the directory above it.
        ASSERT_EQ(__filename_parentat(AT_FDCWD, fn, 0, &parent, &last, &kind, nullptr), 0) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
        // A name of slashes alone has no last component, so there is no text to compare.
        if (kind != LAST_ROOT) {
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.name), last.len), c.last) << c.name;
        }
        EXPECT_EQ(parent.dentry->d_inode->i_private, c.parent) << c.name;
        path_put(&parent);
        putname(fn);
    }
}

TEST_F(Walk, LinkToTheRootAlone)
{
    walkfs::instance* r = root_inst();
    node* d = walkfs::add(r, &r->root, "d", S_IFDIR | 0755);
    // The body has no components, so following it is nothing but a jump to the root, both as the
    // end of a name and with more to come.
    walkfs::add(r, d, "top", S_IFLNK | 0777, "/");
    walkfs::add(r, &r->root, "f", S_IFREG | 0644);
    EXPECT_EQ(walk("/d/top", LOOKUP_FOLLOW).at.n, &r->root);
    EXPECT_EQ(walk("/d/top/f", 0).at.n, r->root.children["f"].get());
}

int automounts;
// Counts the triggers and fails with -ENOENT, so a triggered mount shows both in the counter and
// in the walk's result.
vfsmount* automount_refused(path*)
{
    automounts++;
    return ERR_PTR<vfsmount>(-ENOENT);
}
const dentry_operations automount_dops = {.d_automount = automount_refused};

TEST_F(Walk, AutomountPointsTriggerOnlyWhenAsked)
{
    walkfs::instance* r = root_inst();
    node* a = walkfs::add(r, &r->root, "auto", S_IFDIR | 0755);
    dentry* d = dentry_of(0, a);
    spin_lock(&d->d_lockref.lock);
    d->d_op = &automount_dops;
    // Set after the operations are in place and cleared before they are removed, all under the
    // dentry's lock.
    d->d_flags |= DCACHE_NEED_AUTOMOUNT;
    spin_unlock(&d->d_lockref.lock);
    automounts = 0;
    // A stat-like lookup of the point itself does not trigger it.
    outcome o = walk("/auto", 0);
    EXPECT_EQ(o.err, 0);
    EXPECT_EQ(o.at.n, a);
    EXPECT_EQ(automounts, 0);
    EXPECT_EQ(walk("/auto", LOOKUP_AUTOMOUNT).err, -ENOENT);
    EXPECT_EQ(automounts, 1);
    // Going through the point to something below it triggers the mount even without
    // LOOKUP_AUTOMOUNT.
    EXPECT_EQ(walk("/auto/x", 0).err, -ENOENT);
    EXPECT_EQ(automounts, 2);
    EXPECT_EQ(walk("/auto", LOOKUP_NO_XDEV | LOOKUP_AUTOMOUNT).err, -EXDEV);
    spin_lock(&d->d_lockref.lock);
    d->d_flags &= ~DCACHE_NEED_AUTOMOUNT;
    d->d_op = nullptr;
    spin_unlock(&d->d_lockref.lock);
    dput(d);
}

// A link that moves the walk by itself, as /proc's descriptor links do.
path magic_target;
const char* magic_get_link(dentry* d, inode*, delayed_call*)
{
    // The lock-free walk passes no dentry. -ECHILD makes it come back in reference mode, where the
    // jump can take references.
    if (!d)
        return ERR_PTR<const char>(-ECHILD);
    // The jump takes over a reference to the path, so each call supplies a new one and the test
    // keeps its own. A null return then says that the walk has moved and there is no body to
    // parse.
    path_get(&magic_target);
    int err = nd_jump_link(&magic_target);
    return err ? ERR_PTR<const char>(err) : nullptr;
}
const inode_operations magic_iops = {.get_link = magic_get_link};

TEST_F(Walk, MagicLinksJumpUnlessRefused)
{
    walkfs::instance* r = root_inst();
    node* far = walkfs::add(r, &r->root, "far", S_IFDIR | 0755);
    walkfs::add(r, far, "inner", S_IFREG | 0644);
    node* m = walkfs::add(r, &r->root, "magic", S_IFLNK | 0777, "unused");
    magic_target = {mounts[0].mnt, dentry_of(0, far)};
    dentry* md = dentry_of(0, m);
    md->d_inode->i_op = &magic_iops;
    // With a cached body the walk would use that text and never call get_link.
    md->d_inode->i_link = nullptr;
    EXPECT_EQ(walk("/magic", LOOKUP_FOLLOW).at.n, far);
    EXPECT_EQ(walk("/magic/inner", 0).at.n, far->children["inner"].get());
    EXPECT_EQ(walk("/magic", LOOKUP_FOLLOW | LOOKUP_NO_MAGICLINKS).err, -ELOOP);
    // The target lies below the start point, yet a scoped walk refuses the jump itself.
    EXPECT_EQ(walk("magic/inner", LOOKUP_BENEATH).err, -EXDEV);
    dput(md);
    dput(magic_target.dentry);
}

TEST_F(Walk, WalksRelativeToADirectoryDescriptor)
{
    walkfs::instance* r = root_inst();
    node* d = walkfs::add(r, &r->root, "d", S_IFDIR | 0755);
    node* f = walkfs::add(r, d, "f", S_IFREG | 0644);
    dentry* dd = dentry_of(0, d);
    dentry* fd_ = dentry_of(0, f);
    auto open_at = [&](dentry* at) {
        // Not opened: the path is the test's and the release leaves it alone.
        orvek::file* file_ = alloc_empty_file(O_RDONLY, current_cred());
        EXPECT_FALSE(IS_ERR(file_));
        file_->f_path = {mounts[0].mnt, at};
        int fd = get_unused_fd_flags(0);
        EXPECT_GE(fd, 0);
        fd_install(unsigned(fd), file_);
        return fd;
    };
    int dirfd = open_at(dd), filefd = open_at(fd_);
    auto at = [&](int dfd, const char* name, unsigned flags) {
        filename* fn = getname_kernel(name);
        path p;
        int err = filename_lookup(dfd, fn, flags, &p, nullptr);
        putname(fn);
        node* n = err ? nullptr : static_cast<node*>(p.dentry->d_inode->i_private);
        if (!err)
            path_put(&p);
        return std::make_pair(err, n);
    };
    EXPECT_EQ(at(dirfd, "f", 0), std::make_pair(0, f));
    EXPECT_EQ(at(dirfd, "..", 0), std::make_pair(0, &r->root));
    // An absolute name ignores the descriptor.
    EXPECT_EQ(at(dirfd, "/d", 0), std::make_pair(0, d));
    EXPECT_EQ(at(filefd, "x", 0).first, -ENOTDIR);
    EXPECT_EQ(at(filefd, "", LOOKUP_EMPTY), std::make_pair(0, f));  // the file itself
    // A number with no open file behind it and a negative number other than AT_FDCWD both give
    // -EBADF.
    EXPECT_EQ(at(999, "f", 0).first, -EBADF);
    EXPECT_EQ(at(-5, "f", 0).first, -EBADF);
    // The files borrow the paths' dentries, so they are closed before those references are
    // dropped.
    close_fd(unsigned(dirfd));
    close_fd(unsigned(filefd));
    dput(dd);
    dput(fd_);
}

// ---- Names ------------------------------------------------------------------------------

class Names : public libtest::user_space {};

TEST_F(Names, LengthLimitsAndFaults)
{
    constexpr unsigned long BASE = 0x20000000;
    map(BASE, 3 * PAGE_SIZE);  // the page after is missing
    struct {
        std::size_t len;
        int err;
        bool inline_text;
    } cases[] = {{4079, 0, true}, {4095, 0, false}, {4096, -ENAMETOOLONG, false}, {1, 0, true}};
    for (auto& c : cases) {
        std::string text(c.len, 'n');
        put(BASE, text + std::string(1, '\0'));
        filename* fn = getname(user_ptr<const char>(BASE));
        if (c.err) {
            EXPECT_EQ(fn, ERR_PTR<filename>(c.err)) << c.len;
            continue;
        }
        ASSERT_FALSE(IS_ERR(fn)) << c.len;
        EXPECT_EQ(std::string(fn->name), text);
        // A short name is stored inside the filename object itself, a long one in a buffer of its
        // own. The text of 4095 characters needs the buffer and with its terminator makes 4096
        // bytes, the most that is accepted.
        EXPECT_EQ(fn->name == fn->iname, c.inline_text) << c.len;
        EXPECT_EQ(fn->uptr, user_ptr<const char>(BASE));
        putname(fn);

        filename* kn = getname_kernel(text.c_str());
        ASSERT_FALSE(IS_ERR(kn));
        EXPECT_EQ(kn->name == kn->iname, c.inline_text) << c.len;
        putname(kn);
    }
    EXPECT_EQ(getname_kernel(std::string(4096, 'k').c_str()), ERR_PTR<filename>(-ENAMETOOLONG));
    // A name that runs into the missing page.
    unsigned long end = BASE + 3 * PAGE_SIZE;
    // The five letters fill the mapping to its last byte without a terminator, so the copy has to
    // touch the missing page.
    put(end - 5, "abcde");
    EXPECT_EQ(getname(user_ptr<const char>(end - 5)), ERR_PTR<filename>(-EFAULT));
    // Here the limit of 4096 bytes is reached one byte before the mapping ends, so the length
    // error comes first and no fault is reported.
    put(end - 4097, std::string(4097, 'q'));
    EXPECT_EQ(getname(user_ptr<const char>(end - 4097)), ERR_PTR<filename>(-ENAMETOOLONG));
    EXPECT_EQ(getname(user_ptr<const char>(0x30000000)), ERR_PTR<filename>(-EFAULT));
    put(BASE, std::string(1, '\0'));
    EXPECT_EQ(getname(user_ptr<const char>(BASE)), ERR_PTR<filename>(-ENOENT));
    int empty = 0;
    filename* e = getname_uflags(user_ptr<const char>(BASE), int(AT_EMPTY_PATH));
    ASSERT_FALSE(IS_ERR(e));
    putname(e);
    // The caller learns through `empty` that the name was empty, although the call itself fails.
    EXPECT_EQ(getname_flags(user_ptr<const char>(BASE), 0, &empty), ERR_PTR<filename>(-ENOENT));
    EXPECT_EQ(empty, 1);
    // Callers may hand a failed result straight back, so an error pointer must be accepted here.
    putname(ERR_PTR<filename>(-ENOENT));
}

TEST(NameHash, MatchesTheCachesHash)
{
    // Fixes the value for a one-byte name with a null salt, so any change to the hash function
    // shows up here.
    EXPECT_EQ(full_name_hash(nullptr, "a", 1), 0x222D3D1Eu);
}

}  // namespace

int ORVEK_UNIT_MAIN(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The framework has to parse its own options, such as a test filter, before the tests are run.
    return walkfs::run_all_tests();
}
