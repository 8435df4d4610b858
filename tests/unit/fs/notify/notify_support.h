// A recording notification backend for the tests of the core: every event a
// mark receives, every mark the core frees, every event and group it
// releases is written down in the group's log. Marks keep the creator's
// reference as the backend's own, which freeing_mark gives back, as a
// backend's watch table does.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/fsnotify_backend.h>

#include "fs/open/tmpfs_root.h"
#include "fsnotify.h"

namespace notifytest {

using namespace orvek;

struct record {
    int mark;  // id of the receiving mark; -1 for a group-wide handle_event
    u32 mask;
    inode* ino;
    inode* dir;
    std::string name;
    u32 cookie;
    unsigned report_mask;  // handle_event only
};

struct log {
    std::vector<record> events;
    std::vector<int> freeing;  // marks handed to freeing_mark
    std::vector<int> freed;    // marks handed to free_mark
    int events_freed = 0;
    bool priv_freed = false;
};

struct tmark {
    fsnotify_mark fsn;
    int id;
};

struct tevent {
    fsnotify_event fse;
    int id;
};

inline log* log_of(fsnotify_group* g) { return static_cast<log*>(g->priv); }
inline int id_of(fsnotify_mark* m) { return reinterpret_cast<tmark*>(m)->id; }

inline int record_inode_event(fsnotify_mark* mark, u32 mask, inode* ino, inode* dir, const qstr* name, u32 cookie)
{
    std::string n = name ? std::string(reinterpret_cast<const char*>(name->name), name->len) : "";
    log_of(mark->group)->events.push_back({id_of(mark), mask, ino, dir, n, cookie, 0});
    return 0;
}

inline int record_group_event(fsnotify_group* group, u32 mask, const void* data, int data_type, inode* dir,
                              const qstr* name, u32 cookie, fsnotify_iter_info* it)
{
    std::string n = name ? std::string(reinterpret_cast<const char*>(name->name), name->len) : "";
    log_of(group)->events.push_back({-1, mask, fsnotify_data_inode(data, data_type), dir, n, cookie, it->report_mask});
    return 0;
}

inline void record_freeing(fsnotify_mark* mark, fsnotify_group* group)
{
    log_of(group)->freeing.push_back(id_of(mark));
    fsnotify_put_mark(mark);  // the backend's reference
}

inline void record_free_mark(fsnotify_mark* mark)
{
    log_of(mark->group)->freed.push_back(id_of(mark));
    delete reinterpret_cast<tmark*>(mark);
}

inline void record_free_event(fsnotify_group* group, fsnotify_event* event)
{
    log_of(group)->events_freed++;
    delete reinterpret_cast<tevent*>(event);
}

inline void record_free_priv(fsnotify_group* group) { log_of(group)->priv_freed = true; }

inline const fsnotify_ops inode_ops = {
    .handle_event = nullptr,
    .handle_inode_event = record_inode_event,
    .free_group_priv = record_free_priv,
    .freeing_mark = record_freeing,
    .free_event = record_free_event,
    .free_mark = record_free_mark,
};

inline const fsnotify_ops group_ops = {
    .handle_event = record_group_event,
    .handle_inode_event = nullptr,
    .free_group_priv = record_free_priv,
    .freeing_mark = record_freeing,
    .free_event = record_free_event,
    .free_mark = record_free_mark,
};

inline void ensure_core()
{
    if (!fsnotify_mark_connector_cachep)
        fsnotify_init();
}

// A group with its log; destroyed (and checked to be freed) by the fixture.
struct tgroup {
    log lg;
    fsnotify_group* g = nullptr;
};

class NotifyTest : public opentest::TmpfsRoot {
protected:
    std::vector<std::unique_ptr<tgroup>> groups;
    int next_id = 1;

    void SetUp() override
    {
        ensure_core();
        TmpfsRoot::SetUp();
    }
    void TearDown() override
    {
        for (auto& t : groups)
            destroy(t.get());
        groups.clear();
        TmpfsRoot::TearDown();
    }

    tgroup* group(const fsnotify_ops* ops = &inode_ops, unsigned flags = 0)
    {
        groups.push_back(std::make_unique<tgroup>());
        tgroup* t = groups.back().get();
        t->g = fsnotify_alloc_group(ops, flags);
        EXPECT_FALSE(IS_ERR(t->g));
        t->g->priv = &t->lg;
        return t;
    }
    static void destroy(tgroup* t)
    {
        if (!t->g)
            return;
        fsnotify_destroy_group(t->g);
        t->g = nullptr;
        EXPECT_TRUE(t->lg.priv_freed) << "the group was freed with its last reference";
    }

    // A mark of the group on an object slot: the mark, or null with *err.
    tmark* add(tgroup* t, fsnotify_mark_connector** connp, int type, u32 mask, int* err = nullptr,
               const kernel_fsid_t* fsid = nullptr)
    {
        auto* m = new tmark{};
        fsnotify_init_mark(&m->fsn, t->g);
        m->id = next_id++;
        m->fsn.mask = mask;
        int e = fsnotify_add_mark(&m->fsn, connp, type, 0, fsid);
        if (err)
            *err = e;
        else
            EXPECT_EQ(e, 0);
        if (e) {
            fsnotify_put_mark(&m->fsn);  // never attached: released at once
            return nullptr;
        }
        return m;
    }
    tmark* watch(tgroup* t, const std::string& name, u32 mask, int* err = nullptr)
    {
        return add(t, fsnotify_inode_connp(ino(name)), FSNOTIFY_OBJ_TYPE_INODE, mask, err);
    }
    static void unwatch(tmark* m) { fsnotify_destroy_mark(&m->fsn, m->fsn.group); }

    // Writes (or reads) a byte through a new open file of name.
    void write_byte(const std::string& name, unsigned flags = O_WRONLY)
    {
        int err = 0;
        file* f = open(name, flags, &err);
        ASSERT_NE(f, nullptr) << name << " " << err;
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
        fput(f);
        settle();
    }
    // Writes a byte and reads it back through one file open for both.
    void write_and_read_byte(const std::string& name)
    {
        int err = 0;
        file* f = open(name, O_RDWR | O_NONBLOCK, &err);
        ASSERT_NE(f, nullptr) << name << " " << err;
        loff_t pos = 0;
        EXPECT_EQ(kernel_write(f, "x", 1, &pos), 1);
        char c = 0;
        pos = 0;
        EXPECT_EQ(kernel_read(f, &c, 1, &pos), 1);
        EXPECT_EQ(c, 'x');
        fput(f);
        settle();
    }
    // An attribute change through notify_change, as chmod makes it.
    void change_mode(const std::string& name, umode_t perm)
    {
        path p = lookup(name);
        inode* i = d_inode(p.dentry);
        iattr attr{};
        attr.ia_valid = ATTR_MODE;
        attr.ia_mode = umode_t((i->i_mode & S_IFMT) | perm);
        inode_lock(i);
        EXPECT_EQ(notify_change(&nop_mnt_idmap, p.dentry, &attr, nullptr), 0);
        inode_unlock(i);
        path_put(&p);
    }
    static int rename(const std::string& from, const std::string& to)
    {
        return do_renameat2(AT_FDCWD, getname_kernel(from.c_str()), AT_FDCWD, getname_kernel(to.c_str()), 0);
    }
    static int unlink(const std::string& name) { return do_unlinkat(AT_FDCWD, getname_kernel(name.c_str())); }
    static dentry* dentry_of(const std::string& name)
    {
        path p = lookup(name);
        dentry* d = p.dentry;
        path_put(&p);  // tmpfs keeps its names in the cache
        return d;
    }
};

}  // namespace notifytest
