// The path walk over mutated names and link bodies: a fixed tree of two
// mounted instances of the test file system (directories, files, links
// whose bodies come from the input, a mount stacked on a directory), walked
// as the name lookups of the system calls walk it. Each input is walked
// twice, the lock-free way first (with its fall-back to references) and in
// reference mode only; the answers must agree, and every reference a walk
// took must be given back.
//
// Input: a flag byte, then up to four link bodies and the name, separated
// by NUL bytes (the name is the last piece).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/start.h>

#include "fs/walkfs_core.h"
#include "fuzz_support.h"
#include "namei.h"

namespace orvek {
namespace {

struct tree {
    walkfs::instance top, sub;
    vfsmount* top_mnt = nullptr;
    vfsmount* sub_mnt = nullptr;
    walkfs::node* links[4] = {};
    std::vector<dentry*> pinned;  // every dentry the set-up looked up
    fs_struct fs{};
};
tree* t;

// The dentry of a name below a directory, looked up through the file
// system and kept (a reference is held for the life of the process).
dentry* child(dentry* dir, const char* name)
{
    dentry* c = d_alloc_name(dir, name);
    inode* ino = dir->d_inode;
    inode_lock_shared(ino);
    dentry* found = d_lookup(dir, &c->d_name);
    if (!found) {
        dentry* r = ino->i_op->lookup(ino, c, 0);
        found = r ? r : dget(c);
    }
    inode_unlock_shared(ino);
    dput(c);
    t->pinned.push_back(found);
    return found;
}

//   /            a/ b/ f   a/l0   l1   f   d/ (the sub mount: x/ x/l2  l3  y)
//   /a/up -> ".." (fixed), /chain0..3 -> a fixed chain ending in "a"
void build(void*)
{
    using walkfs::add;
    t = new tree;
    walkfs::cache_link_bodies = false;  // bodies are read at each walk
    walkfs::node* r = &t->top.root;
    walkfs::node* a = add(&t->top, r, "a", S_IFDIR | 0755);
    walkfs::node* b = add(&t->top, a, "b", S_IFDIR | 0700);
    add(&t->top, b, "f", S_IFREG | 0644);
    t->links[0] = add(&t->top, a, "l0", S_IFLNK | 0777, "b");
    add(&t->top, a, "up", S_IFLNK | 0777, "..");
    t->links[1] = add(&t->top, r, "l1", S_IFLNK | 0777, "a");
    add(&t->top, r, "f", S_IFREG | 0644);
    add(&t->top, r, "d", S_IFDIR | 0755);
    add(&t->top, r, "chain0", S_IFLNK | 0777, "chain1");
    add(&t->top, r, "chain1", S_IFLNK | 0777, "/chain2");
    add(&t->top, r, "chain2", S_IFLNK | 0777, "./chain3");
    add(&t->top, r, "chain3", S_IFLNK | 0777, "a");
    walkfs::node* x = add(&t->sub, &t->sub.root, "x", S_IFDIR | 0755);
    t->links[2] = add(&t->sub, x, "l2", S_IFLNK | 0777, "..");
    t->links[3] = add(&t->sub, &t->sub.root, "l3", S_IFLNK | 0777, "/d/x");
    add(&t->sub, &t->sub.root, "y", S_IFREG | 0600);

    t->top_mnt = walkfs::mount_instance(&t->top);
    t->sub_mnt = walkfs::mount_instance(&t->sub);
    if (IS_ERR_OR_NULL(t->top_mnt) || IS_ERR_OR_NULL(t->sub_mnt))
        std::abort();
    dentry* root = t->top_mnt->mnt_root;
    dentry* da = child(root, "a");
    if (!walkfs::attach_mount(t->top_mnt, child(root, "d"), t->sub_mnt))
        std::abort();
    t->fs.users = 1;
    t->fs.root = {t->top_mnt, root};
    t->fs.pwd = {t->top_mnt, da};
    current->fs = &t->fs;
}

struct walk_input {
    unsigned flags;
    bool ref_only;
    bool preset_root;
    const char* name;
};
struct outcome {
    int err;
    vfsmount* mnt;
    dentry* d;
};
outcome result;

void walk(void* arg)
{
    auto* in = static_cast<walk_input*>(arg);
    filename* fn = getname_kernel(in->name);
    path p{};
    path root = {t->top_mnt, t->pinned[0]};  // "/a" as the walk's root
    const path* rootp = in->preset_root ? &root : nullptr;
    int err;
    if (IS_ERR(fn)) {
        err = int(PTR_ERR(fn));
    } else if (in->ref_only) {
        nameidata nd;
        set_nameidata(&nd, AT_FDCWD, fn, rootp);
        err = path_lookupat(&nd, in->flags & ~(LOOKUP_RCU | LOOKUP_CACHED), &p);
        restore_nameidata();
        putname(fn);
    } else {
        err = filename_lookup(AT_FDCWD, fn, in->flags, &p, rootp);
        putname(fn);
    }
    result = {err, err ? nullptr : p.mnt, err ? nullptr : p.dentry};
    if (!err)
        path_put(&p);
}

void check_counts(const walk_input& in, const std::vector<int>& counts, const char* how)
{
    for (size_t i = 0; i < t->pinned.size(); ++i) {
        if (int(d_count(t->pinned[i])) != counts[i]) {
            std::fprintf(stderr, "pathwalk: \"%s\" flags %#x, walked %s: dentry %zu has %d references, %d before\n",
                         in.name, in.flags, how, i, int(d_count(t->pinned[i])), counts[i]);
            std::abort();
        }
    }
}

// The end of one input: what the walks freed after a grace period (dentries
// killed on the way, their names) is freed now, as the simulated board
// without a tick never ends a grace period on its own.
void settle(void*) { rcu_barrier(); }

// Unused dentries of both instances go, the negative ones of the fuzzed
// names with them.
void prune(void*)
{
    shrink_dcache_parent(t->top_mnt->mnt_root);
    shrink_dcache_parent(t->sub_mnt->mnt_root);
    rcu_barrier();
}

// The scoped and restricting flags an input can ask for, one at a time.
constexpr unsigned scope_flags[8] = {
    0, LOOKUP_BENEATH, LOOKUP_IN_ROOT, LOOKUP_NO_SYMLINKS, LOOKUP_NO_XDEV,
    LOOKUP_NO_MAGICLINKS, LOOKUP_CACHED, LOOKUP_BENEATH | LOOKUP_NO_XDEV,
};

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    using namespace orvek;
    fuzz::quiet_log();
    host_boot(ORVEK_HOST_DTB, BOOT_STAGE_WORKQUEUE);
    host_run_in_kernel(build, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    using namespace orvek;
    if (size < 1)
        return 0;
    fuzz::quiet_log();
    uint8_t f = data[0];
    std::vector<std::string> pieces;
    std::string cur;
    for (size_t i = 1; i < size; ++i) {
        if (data[i] == 0 && pieces.size() < 4) {
            pieces.push_back(cur);
            cur.clear();
        } else if (data[i] != 0) {
            cur.push_back(char(data[i]));
        }
    }
    // The last piece is the name; the ones before it replace link bodies.
    for (size_t i = 0; i < pieces.size(); ++i)
        t->links[i]->target = pieces[i];

    walk_input in{};
    in.flags = (f & 1 ? LOOKUP_FOLLOW : 0) | (f & 2 ? LOOKUP_DIRECTORY : 0) | (f & 4 ? LOOKUP_EMPTY : 0) |
               scope_flags[(f >> 3) & 7];
    in.preset_root = f & 0x40;
    in.name = cur.c_str();

    // The first walks bring every dentry the name reaches into the cache (a
    // new child holds a reference to its parent); the next two, in
    // reference mode and lock-free, must then leave every count as it was.
    // A walk that stopped with -EAGAIN (a scoped "..", below) may not have
    // reached the end of the name, so a later walk can legitimately cache
    // new dentries: a walk's counts are only compared when no earlier walk
    // stopped that way.
    bool stopped_early = false;
    for (bool ref_only : {false, true, false}) {
        in.ref_only = ref_only;
        host_run_in_kernel(walk, &in);
        stopped_early |= result.err == -EAGAIN;
    }
    std::vector<int> counts;
    for (dentry* d : t->pinned)
        counts.push_back(int(d_count(d)));
    in.ref_only = true;
    host_run_in_kernel(walk, &in);
    outcome ref = result;
    if (!stopped_early)
        check_counts(in, counts, "in reference mode");
    stopped_early |= ref.err == -EAGAIN;
    in.ref_only = false;
    host_run_in_kernel(walk, &in);
    outcome rcu = result;
    if (!stopped_early)
        check_counts(in, counts, "lock-free");

    // -EAGAIN is no answer: LOOKUP_CACHED gives it for what the lock-free
    // walk cannot resolve (the reference walk runs without the flag), and a
    // scoped walk gives it when the mount or rename sequence moved during
    // its "..", as giving back a reference to these mounts (they belong to
    // no namespace) moves the mount sequence.
    bool comparable = rcu.err != -EAGAIN && ref.err != -EAGAIN;
    if (comparable && (rcu.err != ref.err || rcu.mnt != ref.mnt || rcu.d != ref.d)) {
        std::fprintf(stderr, "pathwalk: \"%s\" flags %#x: %d %p %p (lock-free first), %d %p %p (references)\n",
                     in.name, in.flags, rcu.err, (void*)rcu.mnt, (void*)rcu.d, ref.err, (void*)ref.mnt, (void*)ref.d);
        std::abort();
    }
    // Names that do not exist leave negative dentries; unused ones go now
    // and then, so that a long run's cache stays small.
    static unsigned runs;
    host_run_in_kernel(++runs % 4096 == 0 ? prune : settle, nullptr);
    return 0;
}
