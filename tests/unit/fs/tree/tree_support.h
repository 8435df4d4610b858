// A mount namespace for tests of mount trees: a root walkfs instance made
// the namespace's root mount and the running task's root and working
// directory, and "treefs", a registered type whose every mount is a new
// superblock of the walkfs instance named by treefs::next.
#pragma once

#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/d_path.h>
#include <orvek/fs_context.h>
#include <orvek/fs_struct.h>
#include <orvek/mount.h>
#include <orvek/namei.h>
#include <orvek/nsproxy.h>
#include <orvek/page_layout.h>
#include <orvek/sched.h>

#include "fs/walkfs.h"

#include "mount.h"
#include "namei.h"
#include "pnode.h"

namespace treefs {

// The instance the next treefs mount shows (its superblock's s_fs_info).
inline walkfs::instance* next = nullptr;
// The latest time the next superblock can represent.
inline orvek::s64 time_max = std::numeric_limits<long long>::max();

// The instances a superblock was made for.
inline std::set<walkfs::instance*> made;

inline int fill_super(orvek::superblock* sb, orvek::fs_context*)
{
    auto* inst = static_cast<walkfs::instance*>(sb->s_fs_info);
    made.insert(inst);
    sb->s_root = orvek::d_make_root(walkfs::make_inode(sb, &inst->root));
    sb->s_time_max = time_max;
    return sb->s_root ? 0 : -12;
}

inline int get_tree(orvek::fs_context* fc) { return orvek::get_tree_nodev(fc, fill_super); }
inline const orvek::fs_context_operations ops = {.get_tree = get_tree};
inline int init(orvek::fs_context* fc)
{
    fc->ops = &ops;
    fc->s_fs_info = next;
    return 0;
}
inline orvek::fs_type type = {.name = "treefs", .init_fs_context = init, .kill_sb = walkfs::walkfs_kill_sb};

}  // namespace treefs

namespace treetest {

using namespace orvek;

class Namespace : public ::testing::Test {
protected:
    walkfs::instance root_inst;
    // Instances for new mounts, kept alive past their superblocks.
    std::vector<std::unique_ptr<walkfs::instance>> insts;
    mnt_ns* ns = nullptr;
    mnt_namespace* saved_ns = nullptr;
    fs_struct fs{};
    fs_struct* saved_fs = nullptr;
    vfsmount* root = nullptr;

    static void SetUpTestSuite() { ASSERT_EQ(register_filesystem(&treefs::type), 0); }
    static void TearDownTestSuite() { unregister_filesystem(&treefs::type); }

    // Directories (and files, with a trailing '!') of the root instance.
    void dirs(std::initializer_list<const char*> names) { add_paths(&root_inst, names); }
    static void add_paths(walkfs::instance* inst, std::initializer_list<const char*> names)
    {
        for (const char* name : names) {
            std::string s(name);
            bool file = !s.empty() && s.back() == '!';
            if (file)
                s.pop_back();
            walkfs::node* dir = &inst->root;
            size_t start = 0;
            for (;;) {
                size_t slash = s.find('/', start);
                std::string part = s.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
                bool last = slash == std::string::npos;
                auto it = dir->children.find(part);
                if (it == dir->children.end())
                    dir = walkfs::add(inst, dir, part, last && file ? (S_IFREG | 0644) : (S_IFDIR | 0755));
                else
                    dir = it->second.get();
                if (last)
                    break;
                start = slash + 1;
            }
        }
    }

    void SetUp() override
    {
        prepare();
        root = walkfs::mount_instance(&root_inst);
        ASSERT_FALSE(IS_ERR(root));
        ns = alloc_mnt_ns(&init_user_ns, false);
        ASSERT_FALSE(IS_ERR(ns));
        mount* r = real_mount(root);
        r->mnt_ns_ = ns;
        r->mnt.mnt_flags |= MNT_LOCKED;
        ns->root = r;
        ns->mounts = 1;
        list_add(&r->mnt_list, &ns->list);
        saved_ns = current->nsproxy->mnt_ns;
        current->nsproxy->mnt_ns = ns;
        fs.users = 1;
        fs.root = fs.pwd = {root, root->mnt_root};
        saved_fs = current->fs;
        current->fs = &fs;
    }
    void TearDown() override
    {
        current->fs = saved_fs;
        down_write(&namespace_sem);
        lock_mount_hash();
        umount_tree(real_mount(root), 0);
        unlock_mount_hash();
        namespace_unlock();
        current->nsproxy->mnt_ns = saved_ns;
        free_mnt_ns(ns);
        walkfs::settle();
        EXPECT_EQ(root_inst.kills, 1);
        for (auto& i : insts) {
            EXPECT_EQ(i->kills, treefs::made.count(i.get()) ? 1 : 0) << "an instance's superblock was not released";
            treefs::made.erase(i.get());
        }
    }
    // The root instance's tree, before it is mounted.
    virtual void prepare() {}

    // A new instance with the given paths, for the next treefs mount.
    walkfs::instance* instance(std::initializer_list<const char*> names = {})
    {
        insts.push_back(std::make_unique<walkfs::instance>());
        add_paths(insts.back().get(), names);
        treefs::next = insts.back().get();
        return treefs::next;
    }

    static long mount_at(const char* dev, const char* target, const char* type, unsigned long flags,
                         void* data = nullptr)
    {
        path p;
        int err = kern_path(target, LOOKUP_FOLLOW, &p);
        if (err)
            return err;
        // Options go in a whole page, as the mount call copies them.
        static char page[PAGE_SIZE];
        if (data) {
            std::memset(page, 0, sizeof(page));
            std::strncpy(page, static_cast<const char*>(data), sizeof(page) - 1);
            data = page;
        }
        long ret = path_mount(dev, &p, type, flags, data);
        path_put(&p);
        return ret;
    }
    // A new treefs mount of a fresh instance on target.
    long new_mount(const char* target, std::initializer_list<const char*> names = {}, unsigned long flags = 0)
    {
        instance(names);
        return mount_at("none", target, "treefs", flags);
    }
    static long bind(const char* from, const char* to, bool rec = false)
    {
        return mount_at(from, to, nullptr, MS_BIND | (rec ? MS_REC : 0));
    }
    static long make(const char* target, unsigned long type) { return mount_at(nullptr, target, nullptr, type); }

    // The mount on top of the path (no reference kept).
    static mount* at(const char* name)
    {
        path p;
        if (kern_path(name, LOOKUP_FOLLOW, &p))
            return nullptr;
        mount* m = real_mount(p.mnt);
        path_put(&p);
        return m;
    }
    // Where a mount sits: its mountpoint's path in its parent, "/" for the
    // root, "(detached)" when it has no parent.
    static std::string where(const mount* m)
    {
        if (!mnt_has_parent(m))
            return m->mnt_ns_ ? "/" : "(detached)";
        char buf[256];
        path p = {&m->mnt_parent->mnt, m->mnt_mountpoint};
        char* s = d_path(&p, buf, sizeof(buf));
        return IS_ERR(s) ? "(error)" : s;
    }
    // Every mount of the namespace, by where it sits, in list order.
    std::vector<mount*> mounts() const
    {
        std::vector<mount*> v;
        mount* m;
        list_for_each_entry(m, &ns->list, mnt_list) v.push_back(m);
        return v;
    }
};

}  // namespace treetest
