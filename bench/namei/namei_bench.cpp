// filename_lookup of an 8-component name whose dentries are all cached: the
// lock-free walk (as filename_lookup runs it first) against one walk forced
// into reference mode, in lookups per second of the same run.
//
//   cmake --build build/host --target bench_namei
//   build/host/bench/bench_namei
#include <string>

#include <benchmark/benchmark.h>

#include <orvek/dcache.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/fs_struct.h>
#include <orvek/list_lru.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/sched.h>

#include "../booted_main.h"

#include "namei.h"

namespace {

// Builds a chain of eight nested directories in memory and times the lookup of its full path in
// two walk modes. cached_tree wires up the superblock, root, mount and fs_struct by hand and
// points the current task at them, so that an absolute name resolves inside this tree. Both
// benchmarks share the one tree, built on first use once the board has booted, and drop the path
// reference each successful lookup returns.
orvek::dentry* cached_lookup(orvek::inode*, orvek::dentry* d, unsigned) { return orvek::d_splice_alias(nullptr, d); }
const orvek::inode_operations dir_ops = {.lookup = cached_lookup};

// The current task keeps a pointer to fs, and the inodes one to sb, so the object must stay in
// place for as long as lookups run.
struct cached_tree {
    orvek::superblock sb{};
    orvek::fs_struct fs{};
    orvek::vfsmount* mnt = nullptr;
    orvek::filename* name = nullptr;

    orvek::inode* make_dir()
    {
        orvek::inode* dir = orvek::new_inode(&sb);
        // Octal mode: a directory (040000) with permissions 755.
        dir->i_mode = 0040755;
        dir->i_op = &dir_ops;
        return dir;
    }
    cached_tree()
    {
        static const orvek::superblock_operations ops = {};
        sb.s_op = &ops;
        sb.s_flags = orvek::SB_ACTIVE | orvek::SB_BORN;
        sb.s_user_ns = &orvek::init_user_ns;
        atomic_set(&sb.s_active, 1);
        // The lists and LRUs must be ready before the first make_dir, since new_inode links the
        // inode to the superblock.
        INIT_LIST_HEAD(&sb.s_inodes);
        INIT_LIST_HEAD(&sb.s_mounts);
        orvek::list_lru_init(&sb.s_dentry_lru);
        orvek::list_lru_init(&sb.s_inode_lru);
        orvek::dentry* d = orvek::d_make_root(make_dir());
        sb.s_root = d;
        std::string path;
        // Each new dentry becomes the parent of the next, so the path grows to
        // /component0/component1 and on to /component7.
        for (int i = 0; i < 8; ++i) {
            std::string comp = "component" + std::to_string(i);
            path += "/" + comp;
            orvek::dentry* c = orvek::d_alloc_name(d, comp.c_str());
            // d_add attaches the inode and hashes the dentry, which lets a walk find it by name.
            // Its reference is never dropped, so it stays cached.
            orvek::d_add(c, make_dir());
            d = c;
        }
        orvek::fs_context fc{};
        fc.root = sb.s_root;
        mnt = orvek::vfs_create_mount(&fc);
        fs.users = 1;
        fs.root = fs.pwd = {mnt, sb.s_root};
        orvek::current->fs = &fs;
        // Made once and reused, which keeps building the name out of the timed loops.
        name = orvek::getname_kernel(path.c_str());
    }
};

cached_tree& tree()
{
    static cached_tree t;
    return t;
}

void BM_FilenameLookupRcu(benchmark::State& state)
{
    cached_tree& t = tree();
    for (auto _ : state) {
        orvek::path p;
        int err = orvek::filename_lookup(orvek::AT_FDCWD, t.name, 0, &p, nullptr);
        if (err)
            state.SkipWithError("lookup failed");
        else
            orvek::path_put(&p);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FilenameLookupRcu);

void BM_FilenameLookupRefWalk(benchmark::State& state)
{
    cached_tree& t = tree();
    for (auto _ : state) {
        orvek::path p;
        orvek::nameidata nd;
        // Installs nd as the task's current lookup state, so restore_nameidata must follow on
        // success and failure alike.
        orvek::set_nameidata(&nd, orvek::AT_FDCWD, t.name, nullptr);
        // Flags of 0 leave out LOOKUP_RCU, so the walk takes references from its first step.
        int err = orvek::path_lookupat(&nd, 0, &p);
        orvek::restore_nameidata();
        if (err)
            state.SkipWithError("lookup failed");
        else
            orvek::path_put(&p);
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_FilenameLookupRefWalk);

void run_benchmarks(void*) { benchmark::RunSpecifiedBenchmarks(); }

}  // namespace

// The caches and the initial mount tree are the booted board's.
int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks, orvek::BOOT_STAGE_WORKQUEUE); }
