// A kernfs hierarchy per test, a file system type that mounts it (one super
// block per hierarchy and tag), and helpers that reach its files through the
// VFS: lookup by path, open, read, write, poll and listing.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/cred.h>
#include <orvek/dcache.h>
#include <orvek/delay.h>
#include <orvek/dirent.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/fs_context.h>
#include <orvek/kernfs.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/path.h>
#include <orvek/slab.h>

#include "fs/walkfs.h"
#include "lib/workqueue_boot.h"

namespace kernfs_test {

using namespace orvek;

// What the next mount of the test type mounts.
inline kernfs_root* mount_root;
// The tag that goes with mount_root. mount() sets it just before each kern_mount and SetUp clears
// it, so a tag from one test doesn't carry over to the next.
inline const void* mount_ns;
inline constexpr unsigned long TEST_MAGIC = 0x6b66;

// kernfs_free_fs_context goes first, while fs_private still points at a live kernfs_fs_context.
// Freeing that memory first would hand it a dangling pointer.
inline void test_free_fc(fs_context* fc)
{
    kernfs_free_fs_context(fc);
    kfree(fc->fs_private);
}

inline const fs_context_operations test_fc_ops = {.free = test_free_fc, .get_tree = kernfs_get_tree};

// Copies mount_root and mount_ns as they stand at this call, so both must be set before
// kern_mount. The zeroing allocation leaves the fields not set here null or zero.
inline int test_init_fs_context(fs_context* fc)
{
    auto* kfc = static_cast<kernfs_fs_context*>(kzalloc(sizeof(kernfs_fs_context), GFP_KERNEL));
    if (!kfc)
        return -ENOMEM;
    kfc->root = mount_root;
    // The tests pass addresses of uninitialised ints as tags, so a tag counts by its address and
    // not by what it points to.
    kfc->ns_tag = const_cast<void*>(mount_ns);
    kfc->magic = TEST_MAGIC;
    fc->fs_private = kfc;
    fc->ops = &test_fc_ops;
    return 0;
}

inline fs_type test_fs_type = {.name = "kernfs_test", .init_fs_context = test_init_fs_context, .kill_sb = kernfs_kill_sb};

// Lets the kernel's other tasks and deferred clean-up run.
inline void settle() { walkfs::settle(); }

// A file node's operations filled from closures, with the calls counted.
struct test_file {
    using io_fn = std::function<int(kernfs_open_file*, char*, unsigned, long long)>;
    io_fn read;
    io_fn write;
    int releases = 0;
};

// Gives each test a fresh hierarchy: root lives from SetUp to TearDown, top is its topmost node,
// and mounts collects what mount() made so that TearDown can undo it.
class KernfsTest : public ::testing::Test {
public:
    kernfs_root* root = nullptr;
    kernfs_node* top = nullptr;
    std::vector<vfsmount*> mounts;

    // Derived fixtures override this to choose the root's flags. SetUp makes the call after
    // construction, so the override is the one that runs.
    virtual unsigned root_flags() const { return 0; }

    void SetUp() override
    {
        // SetUp runs once per test, but the type stays registered for the whole process, hence the
        // static guard.
        static bool registered;
        if (!registered) {
            ASSERT_EQ(register_filesystem(&test_fs_type), 0);
            registered = true;
        }
        root = kernfs_create_root(nullptr, root_flags(), nullptr);
        ASSERT_FALSE(IS_ERR(root));
        top = kernfs_root_to_node(root);
        mount_root = root;
        mount_ns = nullptr;
    }

    void TearDown() override
    {
        // Mounts go before the root, because their super blocks refer to the hierarchy. settle()
        // then lets deferred clean-up run before the next test starts.
        for (vfsmount* m : mounts)
            kern_unmount(m);
        mounts.clear();
        kernfs_destroy_root(root);
        settle();
    }

    // A mount of this test's hierarchy with tag ns.
    vfsmount* mount(const void* ns = nullptr)
    {
        mount_ns = ns;
        vfsmount* m = kern_mount(&test_fs_type);
        // A gtest ASSERT needs a function that returns void, so the failure is recorded here and
        // the caller gets null.
        EXPECT_FALSE(IS_ERR(m));
        if (IS_ERR(m))
            return nullptr;
        mounts.push_back(m);
        return m;
    }

    // The returned node carries no reference for the caller; the tree holds it. A test that wants
    // to look at the node after its removal must kernfs_get it first.
    kernfs_node* mkdir(kernfs_node* parent, const char* name, const void* ns = nullptr)
    {
        kernfs_node* kn = kernfs_create_dir_ns(parent, name, 0755, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, nullptr, ns);
        EXPECT_FALSE(IS_ERR(kn)) << name;
        return IS_ERR(kn) ? nullptr : kn;
    }

    kernfs_node* mkfile(kernfs_node* parent, const char* name, const kernfs_ops* ops, void* priv = nullptr,
                        const void* ns = nullptr, umode_t mode = 0644)
    {
        kernfs_node* kn =
            __kernfs_create_file(parent, name, mode, GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, 0, ops, priv, ns, nullptr);
        EXPECT_FALSE(IS_ERR(kn)) << name;
        return IS_ERR(kn) ? nullptr : kn;
    }

    // The dentry at path below the mount's root, or an error pointer.
    static dentry* lookup(vfsmount* m, const std::string& path)
    {
        // d holds one reference throughout. Each step takes the child's before dropping the
        // parent's, so a failed step leaks nothing. An empty path returns the root's dentry with a
        // reference.
        dentry* d = dget(m->mnt_root);
        std::string rest = path;
        while (!rest.empty()) {
            size_t slash = rest.find('/');
            std::string name = rest.substr(0, slash);
            rest = slash == std::string::npos ? "" : rest.substr(slash + 1);
            // Leading, doubled and trailing slashes give empty names, so "/a//b" walks like "a/b".
            if (name.empty())
                continue;
            dentry* next = lookup_positive_unlocked(name.c_str(), d, int(name.size()));
            dput(d);
            if (IS_ERR(next))
                return next;
            d = next;
        }
        return d;
    }

    static file* open(vfsmount* m, const std::string& path, int flags)
    {
        dentry* d = lookup(m, path);
        if (IS_ERR(d))
            return ERR_PTR<file>(PTR_ERR(d));
        orvek::path p = {m, d};
        file* f = dentry_open(&p, flags, current_cred());
        dput(d);
        return f;
    }

    static ssize_t read(file* f, void* buf, size_t len, loff_t* pos) { return kernel_read(f, buf, len, pos); }
    static ssize_t write(file* f, const void* buf, size_t len, loff_t* pos) { return kernel_write(f, buf, len, pos); }
    static unsigned poll(file* f) { return f->f_op->poll(f, nullptr); }
    static void close(file* f) { __fput_sync(f); }

    // Reads a directory in calls that each take at most per_call entries,
    // running between_calls after each call; the names in listing order.
    static std::vector<std::string> list(file* dir, size_t per_call, const std::function<void()>& between_calls = {})
    {
        // ctx must stay the first member: the callback gets just a dir_context pointer and casts
        // it back to the collector.
        struct collector {
            dir_context ctx;
            std::vector<std::string>* names;
            size_t room;
        };
        std::vector<std::string> names;
        for (;;) {
            collector c = {{[](dir_context* ctx, const char* name, int len, loff_t, u64, unsigned) {
                                auto* self = reinterpret_cast<collector*>(ctx);
                                // Refusing an entry ends the call without recording it. With
                                // per_call 1 the first name is taken and the second refused, and
                                // the next call resumes from the directory's f_pos.
                                if (!self->room)
                                    return false;
                                self->room--;
                                self->names->push_back(std::string(name, size_t(len)));
                                return true;
                            },
                            dir->f_pos},
                           &names,
                           per_call};
            size_t before = names.size();
            int rc = iterate_dir(dir, &c.ctx);
            EXPECT_EQ(rc, 0);
            // A call that adds no name marks the end, so per_call must be at least 1.
            // between_calls doesn't run after that last call.
            if (names.size() == before)
                return names;
            if (between_calls)
                between_calls();
        }
    }
};

}  // namespace kernfs_test
