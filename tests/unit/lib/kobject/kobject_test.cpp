// Kernel objects: naming, addition and its undo, the release of an ancestry
// on the last put, paths, ksets and the namespace-type registry; and random
// sequences of add, rename, move, delete and put checked against a model of
// the /sys tree.
#include <gtest/gtest.h>

#include "support/uevent_listener.h"

#include <orvek/errno.h>
#include <orvek/kobject.h>
#include <orvek/slab.h>
#include <orvek/sysfs.h>

#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "lib/test_support.h"

#include "support/as_caller.h"

namespace {

int releases;

struct counted {
    orvek::kobject kobj;
    int id;
};

void counted_release(orvek::kobject* kobj)
{
    ++releases;
    delete container_of(kobj, counted, kobj);
}

const orvek::kobj_type counted_type = {.release = counted_release, .sysfs_ops = &orvek::kobj_sysfs_ops};

counted* make(int id = 0)
{
    auto* c = new counted{};
    c->id = id;
    orvek::kobject_init(&c->kobj, &counted_type);
    return c;
}

std::string list(const char* path)
{
    char buf[4096];
    ssize_t n = orvek::sysfs_list_dir(path, buf, sizeof buf);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

TEST(Kobject, SlashesInNamesBecomeBangs)
{
    counted* c = make();
    ASSERT_EQ(orvek::kobject_add(&c->kobj, nullptr, "%s/%s", "a", "b"), 0);
    EXPECT_STREQ(orvek::kobject_name(&c->kobj), "a!b");
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/a!b"), 0755);
    orvek::kobject_put(&c->kobj);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/a!b"), 0);
}

TEST(Kobject, PathOfAKsetMemberWithoutParent)
{
    orvek::kset* set = orvek::kset_create_and_add("pathset", nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    counted* c = make();
    c->kobj.kset = set;
    ASSERT_EQ(orvek::kobject_add(&c->kobj, nullptr, "member"), 0);
    char* path = orvek::kobject_get_path(&c->kobj, orvek::GFP_KERNEL);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/pathset/member");
    orvek::kfree(path);
    EXPECT_EQ(c->kobj.parent, &set->kobj) << "the kset's kobject becomes the parent";
    orvek::kobject_put(&c->kobj);
    orvek::kset_unregister(set);
}

TEST(Kobject, DuplicateNameFailsAndLeavesTheKset)
{
    orvek::kset* set = orvek::kset_create_and_add("dupset", nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    counted* a = make();
    a->kobj.kset = set;
    ASSERT_EQ(orvek::kobject_add(&a->kobj, nullptr, "same"), 0);
    unsigned set_refs = orvek::refcount_read(&set->kobj.kref);
    counted* b = make();
    b->kobj.kset = set;
    libtest::log_capture log;
    EXPECT_EQ(orvek::kobject_add(&b->kobj, nullptr, "same"), -EEXIST);
    EXPECT_NE(log.text().find("kobject: kobject_add_internal failed for same with -EEXIST, don't try to register "
                              "things with the same name in the same directory."),
              std::string::npos);
    EXPECT_TRUE(orvek::list_empty(&b->kobj.entry));
    EXPECT_EQ(b->kobj.parent, nullptr);
    EXPECT_EQ(orvek::refcount_read(&set->kobj.kref), set_refs) << "the kset reference is given back";
    EXPECT_FALSE(orvek::kobject_in_sysfs(&b->kobj));
    int before = releases;
    orvek::kobject_put(&b->kobj);
    EXPECT_EQ(releases, before + 1);
    orvek::kobject_put(&a->kobj);
    orvek::kset_unregister(set);
}

TEST(Kobject, PutOfAnUnaddedObjectLeavesTheParentAlone)
{
    counted* parent = make();
    ASSERT_EQ(orvek::kobject_add(&parent->kobj, nullptr, "lonely_parent"), 0);
    counted* c = make();
    ASSERT_EQ(orvek::kobject_set_name(&c->kobj, "never-added-%d", 7), 0);
    c->kobj.parent = &parent->kobj;
    unsigned refs = orvek::refcount_read(&parent->kobj.kref);
    int before = releases;
    orvek::kobject_put(&c->kobj);  // the name is freed: ASan sees no leak
    EXPECT_EQ(releases, before + 1);
    EXPECT_EQ(orvek::refcount_read(&parent->kobj.kref), refs);
    orvek::kobject_put(&parent->kobj);
}

TEST(Kobject, LastPutReleasesTheWholeAncestry)
{
    counted* a = make(1);
    counted* b = make(2);
    counted* c = make(3);
    ASSERT_EQ(orvek::kobject_add(&a->kobj, nullptr, "anc_a"), 0);
    ASSERT_EQ(orvek::kobject_add(&b->kobj, &a->kobj, "b"), 0);
    ASSERT_EQ(orvek::kobject_add(&c->kobj, &b->kobj, "c"), 0);
    int before = releases;
    orvek::kobject_put(&a->kobj);
    orvek::kobject_put(&b->kobj);
    EXPECT_EQ(releases, before) << "the child still holds its parents";
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/anc_a/b/c"), 0755);
    orvek::kobject_put(&c->kobj);
    EXPECT_EQ(releases, before + 3);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/anc_a"), 0);
}

TEST(Kobject, FindObjSkipsNothingPastAMemberBeingReleased)
{
    orvek::kset* set = orvek::kset_create_and_add("findset", nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    counted* a = make();
    counted* b = make();
    a->kobj.kset = set;
    b->kobj.kset = set;
    ASSERT_EQ(orvek::kobject_add(&a->kobj, nullptr, "x"), 0);
    ASSERT_EQ(orvek::kobject_add(&b->kobj, nullptr, "y"), 0);
    orvek::kobject* found = orvek::kset_find_obj(set, "y");
    EXPECT_EQ(found, &b->kobj);
    orvek::kobject_put(found);
    // A count of zero is what a member being released has.
    orvek::refcount_set(&a->kobj.kref, 0);
    EXPECT_EQ(orvek::kset_find_obj(set, "x"), nullptr);
    orvek::refcount_set(&a->kobj.kref, 1);
    orvek::kobject_put(&a->kobj);
    orvek::kobject_put(&b->kobj);
    orvek::kset_unregister(set);
}

TEST(Kobject, NamespaceTypeRegistry)
{
    static const orvek::kobj_ns_type_ops other = {.type = orvek::KOBJ_NS_TYPE_NONE};
    static const orvek::kobj_ns_type_ops net = {.type = orvek::KOBJ_NS_TYPE_NET,
                                                .may_mount = [] { return false; }};
    EXPECT_EQ(orvek::kobj_ns_type_register(&other), -EINVAL);
    // The network core registers the network type at start-up: a second
    // record is refused, and the core's own answers the mount question
    // (the capability to administer the caller's network namespace).
    EXPECT_EQ(orvek::kobj_ns_type_register(&net), -EBUSY);
    EXPECT_TRUE(orvek::kobj_ns_current_may_mount(orvek::KOBJ_NS_TYPE_NET));
    {
        test_support::as_caller user(1000, 1000, 0);
        EXPECT_FALSE(orvek::kobj_ns_current_may_mount(orvek::KOBJ_NS_TYPE_NET));
        EXPECT_TRUE(orvek::kobj_ns_current_may_mount(orvek::KOBJ_NS_TYPE_NONE));
    }
}

TEST(Kobject, InitTwiceComplainsAndResetsTheCount)
{
    counted* c = make();
    orvek::kobject_get(&c->kobj);
    libtest::log_capture log;
    orvek::kobject_init(&c->kobj, &counted_type);
    EXPECT_NE(log.text().find("tried to init an initialized object, something is seriously wrong."),
              std::string::npos);
    EXPECT_EQ(orvek::refcount_read(&c->kobj.kref), 1u);
    orvek::kobject_put(&c->kobj);
}

TEST(Kobject, RefusalsOfAddition)
{
    EXPECT_EQ(orvek::kobject_add(nullptr, nullptr, "x"), -EINVAL);
    counted raw{};
    libtest::log_capture log;
    EXPECT_EQ(orvek::kobject_add(&raw.kobj, nullptr, "raw"), -EINVAL);
    EXPECT_NE(log.text().find("tried to add an uninitialized object"), std::string::npos);
    counted* c = make();
    EXPECT_EQ(orvek::kobject_add(&c->kobj, nullptr, "%s", ""), -EINVAL) << "an empty name";
    orvek::kobject_put(&c->kobj);
}

TEST(Kobject, RenameAndMoveAreAnnouncedWithTheOldPath)
{
    orvek::kset* set = orvek::kset_create_and_add("moveset", nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    counted* a = make();
    counted* other = make();
    a->kobj.kset = set;
    other->kobj.kset = set;
    ASSERT_EQ(orvek::kobject_add(&a->kobj, nullptr, "a"), 0);
    ASSERT_EQ(orvek::kobject_add(&other->kobj, nullptr, "other"), 0);
    test_support::uevent_listener listener;
    ASSERT_TRUE(listener.ok());
    std::vector<std::string> msgs;
    ASSERT_EQ(orvek::kobject_rename(&a->kobj, "b"), 0);
    msgs = listener.take();
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/moveset/b"), 0755);
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].substr(0, msgs[0].find('\0')), "move@/moveset/b");
    EXPECT_NE(msgs[0].find(std::string("DEVPATH_OLD=/moveset/a\0", 23)), std::string::npos);
    EXPECT_EQ(orvek::kobject_rename(&a->kobj, "other"), -EEXIST);
    EXPECT_STREQ(orvek::kobject_name(&a->kobj), "b");

    ASSERT_EQ(orvek::kobject_move(&a->kobj, &other->kobj), 0);
    for (auto& m : listener.take())
        msgs.push_back(m);
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/moveset/other/b"), 0755);
    EXPECT_EQ(a->kobj.parent, &other->kobj);
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_NE(msgs[1].find(std::string("DEVPATH_OLD=/moveset/b\0", 23)), std::string::npos);
    ASSERT_EQ(orvek::kobject_move(&a->kobj, nullptr), 0) << "back to the kset's directory";
    EXPECT_EQ(orvek::sysfs_path_mode("/sys/moveset/b"), 0755);
    orvek::kobject_put(&a->kobj);
    orvek::kobject_put(&other->kobj);
    orvek::kset_unregister(set);
}

// ---- Random sequences against a model ----

struct model_obj {
    counted* c;
    int parent;  // model id, -1 for the test root
    std::string name;
    bool in_sysfs;
    bool owned;
    bool released;
};

class tree_model {
public:
    explicit tree_model(orvek::kobject* root) : root_(root) {}
    std::map<int, model_obj> objs;

    // An object's directory is in the tree while it and its ancestors are.
    bool visible(int id) const
    {
        if (id < 0)
            return true;
        const model_obj& o = objs.at(id);
        return !o.released && o.in_sysfs && visible(o.parent);
    }
    std::string path(int id) const
    {
        if (id < 0)
            return "/sys/kmodel";
        const model_obj& o = objs.at(id);
        return path(o.parent) + "/" + o.name;
    }
    bool name_taken(int parent, const std::string& name, int except = -2) const
    {
        for (const auto& [id, o] : objs)
            if (id != except && visible(id) && o.parent == parent && o.name == name)
                return true;
        return false;
    }
    // Objects referenced by a child in sysfs, or owned by the test.
    void settle()
    {
        bool changed = true;
        while (changed) {
            changed = false;
            for (auto& [id, o] : objs) {
                if (o.released || o.owned)
                    continue;
                bool held = false;
                for (const auto& [cid, co] : objs)
                    if (!co.released && co.in_sysfs && co.parent == id)
                        held = true;
                if (!held) {
                    o.released = true;
                    changed = true;
                }
            }
        }
    }
    std::string listing(int dir) const
    {
        std::set<std::string> names;
        for (const auto& [id, o] : objs)
            if (o.parent == dir && visible(id))
                names.insert(o.name + "/\n");
        std::string s;
        for (const auto& n : names)
            s += n;
        return s;
    }
    orvek::kobject* kobj(int id) const { return id < 0 ? root_ : &objs.at(id).c->kobj; }

private:
    orvek::kobject* root_;
};

TEST(KobjectModel, RandomSequencesMatchTheTree)
{
    orvek::kobject* root = orvek::kobject_create_and_add("kmodel", nullptr);
    ASSERT_NE(root, nullptr);
    tree_model m(root);
    std::mt19937 rng(2026);
    const char* names[] = {"n0", "n1", "n2", "n3"};
    int next_id = 0;
    int start_releases = releases;
    auto pick = [&](auto pred) -> int {
        std::vector<int> ids;
        for (const auto& [id, o] : m.objs)
            if (pred(id, o))
                ids.push_back(id);
        return ids.empty() ? -2 : ids[rng() % ids.size()];
    };
    for (int step = 0; step < 1000; ++step) {
        int op = int(rng() % 5);
        if (op == 0 || m.objs.size() < 3) {
            // Add under the root or an owned object whose directory exists.
            int parent = rng() % 3 == 0 ? -1 : pick([&](int id, const model_obj& o) { return o.owned && m.visible(id); });
            if (parent == -2)
                parent = -1;
            std::string name = names[rng() % 4];
            counted* c = make(next_id);
            int err = orvek::kobject_add(&c->kobj, m.kobj(parent), "%s", name.c_str());
            bool expect_fail = m.name_taken(parent, name);
            ASSERT_EQ(err, expect_fail ? -EEXIST : 0) << "step " << step;
            if (err) {
                orvek::kobject_put(&c->kobj);
                ++start_releases;  // released at once, outside the model
                continue;
            }
            m.objs[next_id++] = {c, parent, name, true, true, false};
        } else if (op == 1) {
            int id = pick([&](int, const model_obj& o) { return o.owned && o.in_sysfs; });
            if (id == -2)
                continue;
            model_obj& o = m.objs[id];
            std::string name = names[rng() % 4];
            int err = orvek::kobject_rename(&o.c->kobj, name.c_str());
            int expect = !m.visible(id) ? -ENOENT : m.name_taken(o.parent, name, id) ? -EEXIST : 0;
            ASSERT_EQ(err, expect) << "step " << step;
            if (!err)
                o.name = name;
        } else if (op == 2) {
            int id = pick([&](int, const model_obj& o) { return o.owned && o.in_sysfs; });
            if (id == -2)
                continue;
            int to = rng() % 3 == 0 ? -1 : pick([&](int pid, const model_obj& p) { return p.owned && m.visible(pid); });
            if (to == -2)
                to = -1;
            bool cycle = false;
            for (int a = to; a >= 0; a = m.objs[a].parent)
                if (a == id)
                    cycle = true;
            if (cycle)
                continue;
            model_obj& o = m.objs[id];
            int err = orvek::kobject_move(&o.c->kobj, m.kobj(to));
            int expect = !m.visible(id) ? -ENOENT
                         : to == o.parent ? 0
                         : m.name_taken(to, o.name, id) ? -EEXIST
                                                          : 0;
            ASSERT_EQ(err, expect) << "step " << step;
            if (!err)
                o.parent = to;
        } else if (op == 3) {
            int id = pick([&](int, const model_obj& o) { return o.owned && o.in_sysfs; });
            if (id == -2)
                continue;
            orvek::kobject_del(&m.objs[id].c->kobj);
            m.objs[id].in_sysfs = false;
        } else {
            int id = pick([&](int, const model_obj& o) { return o.owned; });
            if (id == -2)
                continue;
            orvek::kobject_put(&m.objs[id].c->kobj);
            m.objs[id].owned = false;
        }
        m.settle();
        int released = 0;
        for (const auto& [id, o] : m.objs)
            released += o.released;
        ASSERT_EQ(releases - start_releases, released) << "step " << step;
        ASSERT_EQ(list("/sys/kmodel"), m.listing(-1)) << "step " << step;
        for (const auto& [id, o] : m.objs) {
            if (m.visible(id)) {
                ASSERT_EQ(list(m.path(id).c_str()), m.listing(id)) << "step " << step;
            }
        }
    }
    for (auto& [id, o] : m.objs) {
        if (o.owned) {
            orvek::kobject_put(&o.c->kobj);
            o.owned = false;
        }
    }
    m.settle();
    for (const auto& [id, o] : m.objs)
        EXPECT_TRUE(o.released) << id;
    EXPECT_EQ(list("/sys/kmodel"), "");
    orvek::kobject_put(root);
}

}  // namespace
