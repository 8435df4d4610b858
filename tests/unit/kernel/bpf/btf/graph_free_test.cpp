// Lists and trees in map values on clang's types: objects allocated with
// their types' metadata, pushed and added into an element's list head and
// tree root, and freed with them when the element is deleted.
#include <orvek/bpf.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_mem_alloc.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/rcupdate.h>

#include <cstring>
#include <vector>

#include "../real_maps.h"
#include "btf_fields.h"

namespace {

using namespace bpf_test;
using orvek::u32;
using orvek::u64;

// The layouts of fields.c's types.
struct foo {
    long long x;
    orvek::bpf_list_node node;
};
struct bar {
    orvek::bpf_rb_node rb;
    long long key;
};
// The lock takes 4 bytes and 4 bytes of padding follow, so head sits at 8 and root at 24, 40 bytes
// in all. The test casts a raw map value to this struct, so it must match the BTF type v_list
// field by field.
struct v_list {
    struct orvek::bpf_spin_lock lock;
    orvek::bpf_list_head head;
    orvek::bpf_rb_root root;
};

// The allocator links a unit through an llist_node placed directly before the object, so the
// search steps back from obj by that header and compares addresses. The list is read without being
// changed, and an empty one gives false.
bool unit_on(const orvek::llist_head* h, const void* obj)
{
    auto* unit = reinterpret_cast<const orvek::llist_node*>(static_cast<const char*>(obj) - sizeof(orvek::llist_node));
    for (const orvek::llist_node* p = h->first; p; p = p->next)
        if (p == unit)
            return true;
    return false;
}

// Back in the global allocator: on a free list or handed on by a trim.
bool freed(const void* obj)
{
    // Every cache of the array is searched, so the caller need not know which one an object came
    // from. Units still waiting for a grace period count too, which lets the test ask right after
    // the delete.
    for (orvek::bpf_mem_cache& c : orvek::bpf_global_ma.caches->cache)
        if (unit_on(&c.free_llist, obj) || unit_on(&c.free_llist_extra, obj) ||
            unit_on(&c.free_by_rcu_ttrace, obj) || unit_on(&c.waiting_for_gp_ttrace, obj))
            return true;
    return false;
}

u64 bar_less(u64 a, u64 b, u64, u64, u64)
{
    // rb is at offset 0 of bar, so a node's address is also its object's address. Moving rb would
    // break these casts.
    auto* x = reinterpret_cast<bar*>(uintptr_t(a));
    auto* y = reinterpret_cast<bar*>(uintptr_t(b));
    long long kx, ky;
    std::memcpy(&kx, reinterpret_cast<char*>(x) + offsetof(bar, key), 8);
    std::memcpy(&ky, reinterpret_cast<char*>(y) + offsetof(bar, key), 8);
    // The order is strict: for the two objects with key 3 the answer is 0 whichever comes first.
    return kx < ky;
}

struct GraphFree : RealMaps {
    int btf_fd = -1;
    orvek::btf* b = nullptr;

    void SetUp() override
    {
        orvek::bpf_attr a{};
        a.btf_load.btf = reinterpret_cast<uintptr_t>(fields_0);
        a.btf_load.btf_size = sizeof(fields_0);
        btf_fd = orvek::btf_new_fd(&a, orvek::KERNEL_BPFPTR(&a), sizeof(a));
        ASSERT_GE(btf_fd, 0);
        // This reference is held beside the descriptor, and TearDown drops both. The descriptor
        // stays open until then because the test names it in each map's attributes.
        b = orvek::btf_get_by_fd(btf_fd);
        ASSERT_FALSE(orvek::IS_ERR(b));
    }
    void TearDown() override
    {
        orvek::btf_put(b);
        orvek::host_syscall(6, unsigned(btf_fd));
        RealMaps::TearDown();
        // A round waits for the pending RCU callbacks and then runs the work they queued. That
        // work can queue callbacks of its own, hence more than one round.
        for (int i = 0; i < 3; i++) {
            orvek::rcu_barrier();
            wq_boot::run_queued_work();
        }
    }
    u32 id(const char* name, orvek::u8 kind = orvek::BTF_KIND_STRUCT)
    {
        orvek::s32 i = orvek::btf_find_by_name_kind(b, name, kind);
        EXPECT_GT(i, 0) << name;
        return u32(i);
    }
};

TEST_F(GraphFree, DeletingAnElementFreesTheObjectsOfItsListAndTree)
{
    static_assert(sizeof(v_list) == 40 && offsetof(foo, node) == 8 && offsetof(bar, rb) == 0);
    for (u32 type : {u32(orvek::BPF_MAP_TYPE_HASH), u32(orvek::BPF_MAP_TYPE_ARRAY)}) {
        SCOPED_TRACE(type);
        orvek::bpf_attr a = map_attr(type, 4, sizeof(v_list), 4);
        a.map_create.btf_fd = u32(btf_fd);
        a.map_create.btf_key_type_id = id("int", orvek::BTF_KIND_INT);
        a.map_create.btf_value_type_id = id("v_list");
        long fd = create(a);
        ASSERT_GE(fd, 0);
        orvek::bpf_map* map = real_map(fd);
        bytes key = {1, 0, 0, 0};
        ASSERT_EQ(map_update(fd, key, bytes(sizeof(v_list), 0)), 0);
        orvek::rcu_read_lock();
        // v is used after the read section ends: the element stays in the map until the delete or
        // update further down.
        auto* v = static_cast<v_list*>(map->ops->map_lookup_elem(map, key.data()));
        orvek::rcu_read_unlock();
        ASSERT_NE(v, nullptr);
        orvek::btf_struct_meta* foo_meta = orvek::btf_find_struct_meta(b, id("foo"));
        orvek::btf_struct_meta* bar_meta = orvek::btf_find_struct_meta(b, id("bar"));
        ASSERT_TRUE(foo_meta && bar_meta);
        // Allocated first: with the lock's interrupts off the caches
        // cannot refill.
        std::vector<void*> objs;
        // Key 3 comes twice, so the tree has to take equal keys. objs alternates foo at even
        // indexes and bar at odd ones, which the linking loop relies on.
        for (long long k : {5, 3, 9, 3}) {
            auto* f = static_cast<char*>(orvek::bpf_obj_new_impl(sizeof(foo), foo_meta));
            auto* r = static_cast<char*>(orvek::bpf_obj_new_impl(sizeof(bar), bar_meta));
            ASSERT_TRUE(f && r);
            std::memcpy(r + offsetof(bar, key), &k, 8);
            objs.push_back(f);
            objs.push_back(r);
        }
        orvek::bpf_spin_lock(u64(uintptr_t(&v->lock)), 0, 0, 0, 0);
        for (size_t i = 0; i < objs.size(); i += 2) {
            auto* f = static_cast<char*>(objs[i]);
            auto* r = static_cast<char*>(objs[i + 1]);
            EXPECT_EQ(orvek::bpf_list_push_back_impl(&v->head, reinterpret_cast<orvek::bpf_list_node*>(f + 8), foo_meta,
                                                     offsetof(foo, node)),
                      0);
            EXPECT_EQ(orvek::bpf_rbtree_add_impl(&v->root, reinterpret_cast<orvek::bpf_rb_node*>(r), bar_less,
                                                 bar_meta, 0),
                      0);
        }
        orvek::bpf_spin_unlock(u64(uintptr_t(&v->lock)), 0, 0, 0, 0);
        // Linked objects must not be on a free list yet; otherwise the check at the end would
        // prove nothing about the delete.
        for (void* p : objs)
            EXPECT_FALSE(freed(p));
        if (type == orvek::BPF_MAP_TYPE_HASH) {
            ASSERT_EQ(map_delete(fd, key), 0);
        } else {
            // An array's element cannot be deleted: an update in its place
            // frees the old value's fields.
            ASSERT_EQ(map_update(fd, key, bytes(sizeof(v_list), 0)), 0);
            // The array's storage outlives the update, so v can still be read here, unlike a
            // deleted hash element. An empty list is a head whose next points to itself.
            auto* head = reinterpret_cast<orvek::list_head*>(&v->head);
            EXPECT_EQ(orvek::bpf_list_pop_front(&v->head), nullptr);
            EXPECT_EQ(head->next, head);
            EXPECT_EQ(orvek::bpf_rbtree_first(&v->root), nullptr);
        }
        for (void* p : objs)
            EXPECT_TRUE(freed(p)) << p;
    }
}

}  // namespace
