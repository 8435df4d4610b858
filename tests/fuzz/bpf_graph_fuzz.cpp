// Lists and red-black trees of allocated objects on fuzzed sequences of
// the kfuncs, against a model.
//
// Counted objects (a key, a reference count, a list node and a tree node)
// are made, pushed to either end of two lists, popped from either end,
// added to two trees ordered by key, removed through either tree, looked
// at first, acquired and dropped by the references the caller holds, and
// the lists and trees freed whole as their value's are. The model keeps
// each object's count (the caller's references plus its list and tree
// memberships), the order of each list and the order of each tree (equal
// keys after those already there), and predicts every result; the lists'
// and trees' contents and every count are compared after each step. At
// the end of an input everything is released and the grace periods run,
// so that nothing stays allocated.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/bpf_mem_alloc.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/errno.h>
#include <orvek/host/platform.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/sched.h>
#include <orvek/start.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr unsigned NR_HEADS = 2;
constexpr unsigned MAX_OBJECTS = 24;
constexpr unsigned MAX_STEPS = 400;

// The object, in 4-byte words as the allocator aligns it.
struct item {
    u32 key;
    u32 rc;
    unsigned char lnode[sizeof(bpf_list_node)];
    unsigned char rnode[sizeof(bpf_rb_node)];
};
constexpr u32 LNODE = offsetof(item, lnode);
constexpr u32 RNODE = offsetof(item, rnode);

struct item_record {
    alignas(btf_record) unsigned char buf[sizeof(btf_record) + 3 * sizeof(btf_field)] = {};
    btf_record& rec = *reinterpret_cast<btf_record*>(buf);
    btf_struct_meta meta = {0, &rec};
    item_record()
    {
        rec.cnt = 3;
        rec.field_mask = BPF_REFCOUNT | BPF_LIST_NODE | BPF_RB_NODE;
        rec.spin_lock_off = rec.timer_off = -EINVAL;
        rec.refcount_off = offsetof(item, rc);
        rec.fields[0] = {offsetof(item, rc), 4, BPF_REFCOUNT, {}};
        rec.fields[1] = {LNODE, sizeof(bpf_list_node), BPF_LIST_NODE, {}};
        rec.fields[2] = {RNODE, sizeof(bpf_rb_node), BPF_RB_NODE, {}};
    }
};

// The value holding the lists and trees, with its lock.
struct value {
    u32 lock;
    u32 pad;
    bpf_list_head heads[NR_HEADS];
    bpf_rb_root roots[NR_HEADS];
};

struct model_item {
    item* obj;
    u32 count;
    int list = -1;  // the list it is in
    int tree = -1;
};

struct state {
    item_record ir;
    value v{};
    btf_field head_field{}, root_field{};
    std::vector<model_item> items;          // live objects
    std::vector<item*> held;                // the caller's references
    std::deque<item*> lists[NR_HEADS];      // front to back
    std::multimap<u32, item*> trees[NR_HEADS];  // in order
};

state* st;

[[noreturn]] void fail(const char* what, unsigned step, long got, long want)
{
    std::fprintf(stderr, "graph step %u: %s: got %ld, expected %ld\n", step, what, got, want);
    std::abort();
}

void expect(bool ok, const char* what, unsigned step, long got = 0, long want = 0)
{
    if (!ok)
        fail(what, step, got, want);
}

model_item* find(item* o)
{
    for (model_item& m : st->items)
        if (m.obj == o)
            return &m;
    return nullptr;
}

item* of_lnode(void* n) { return n ? reinterpret_cast<item*>(static_cast<char*>(n) - LNODE) : nullptr; }
item* of_rnode(const void* n)
{
    return n ? reinterpret_cast<item*>(const_cast<char*>(static_cast<const char*>(n)) - RNODE) : nullptr;
}
bpf_list_node* lnode(item* o) { return reinterpret_cast<bpf_list_node*>(o->lnode); }
bpf_rb_node* rnode(item* o) { return reinterpret_cast<bpf_rb_node*>(o->rnode); }

u64 key_less(u64 a, u64 b, u64, u64, u64)
{
    return of_rnode(reinterpret_cast<void*>(uintptr_t(a)))->key < of_rnode(reinterpret_cast<void*>(uintptr_t(b)))->key;
}

// One reference less in the model; the object leaves it at 0.
void model_put(item* o, unsigned step)
{
    model_item* m = find(o);
    expect(m && m->count, "a put of a live object", step);
    if (--m->count == 0) {
        expect(m->list < 0 && m->tree < 0, "freed while a member", step);
        st->items.erase(st->items.begin() + (m - st->items.data()));
    }
}

// Takes one of the caller's references (chosen by the input), or none.
item* take_held(fuzz::byte_reader& in)
{
    if (st->held.empty())
        return nullptr;
    size_t i = in.byte() % st->held.size();
    item* o = st->held[i];
    st->held.erase(st->held.begin() + i);
    return o;
}

item* peek_held(fuzz::byte_reader& in)
{
    return st->held.empty() ? nullptr : st->held[in.byte() % st->held.size()];
}

void check_all(unsigned step)
{
    for (unsigned h = 0; h < NR_HEADS; h++) {
        auto* head = reinterpret_cast<list_head*>(&st->v.heads[h]);
        if (head->next) {
            size_t i = 0;
            for (list_head* p = head->next; p != head; p = p->next, i++) {
                expect(i < st->lists[h].size(), "list longer than the model", step, long(i));
                expect(of_lnode(p) == st->lists[h][i], "list order", step, long(i));
                expect(reinterpret_cast<bpf_list_node_kern*>(p)->owner == &st->v.heads[h], "list owner", step);
            }
            expect(i == st->lists[h].size(), "list length", step, long(i), long(st->lists[h].size()));
        } else {
            expect(st->lists[h].empty(), "never-used list with members", step);
        }
        auto* root = reinterpret_cast<rb_root_cached*>(&st->v.roots[h]);
        auto it = st->trees[h].begin();
        for (rb_node* p = rb_first(&root->rb_root); p; p = rb_next(p), ++it) {
            expect(it != st->trees[h].end(), "tree larger than the model", step);
            expect(of_rnode(p) == it->second, "tree order", step, long(it->first));
        }
        expect(it == st->trees[h].end(), "tree smaller than the model", step);
        item* first = of_rnode(bpf_rbtree_first(&st->v.roots[h]));
        expect(first == (st->trees[h].empty() ? nullptr : st->trees[h].begin()->second), "first", step);
    }
    for (const model_item& m : st->items)
        expect(m.obj->rc == m.count, "count", step, long(m.obj->rc), long(m.count));
}

void run_step(fuzz::byte_reader& in, unsigned step)
{
    u8 code = in.byte();
    unsigned h = (code >> 4) & 1;
    bool back = code & 0x20;
    switch (code & 0xf) {
    case 0: {  // a new object
        if (st->items.size() >= MAX_OBJECTS)
            break;
        auto* o = static_cast<item*>(bpf_obj_new_impl(sizeof(item), &st->ir.meta));
        if (!o)
            break;
        o->key = in.byte() & 7;
        st->items.push_back({o, 1});
        st->held.push_back(o);
        break;
    }
    case 1: {  // push, giving the reference away
        item* o = take_held(in);
        if (!o)
            break;
        model_item* m = find(o);
        int want = m->list < 0 ? 0 : -EINVAL;
        int got = back ? bpf_list_push_back_impl(&st->v.heads[h], lnode(o), &st->ir.meta, LNODE)
                       : bpf_list_push_front_impl(&st->v.heads[h], lnode(o), &st->ir.meta, LNODE);
        expect(got == want, "push", step, got, want);
        if (want) {
            model_put(o, step);
        } else {
            m->list = int(h);
            back ? st->lists[h].push_back(o) : st->lists[h].push_front(o);
        }
        break;
    }
    case 2: {  // pop, getting the list's reference
        item* got = of_lnode(back ? bpf_list_pop_back(&st->v.heads[h]) : bpf_list_pop_front(&st->v.heads[h]));
        item* want = nullptr;
        if (!st->lists[h].empty()) {
            want = back ? st->lists[h].back() : st->lists[h].front();
            back ? st->lists[h].pop_back() : st->lists[h].pop_front();
        }
        expect(got == want, "pop", step, long(uintptr_t(got)), long(uintptr_t(want)));
        if (got) {
            find(got)->list = -1;
            st->held.push_back(got);
        }
        break;
    }
    case 3: {  // tree add, giving the reference away
        item* o = take_held(in);
        if (!o)
            break;
        model_item* m = find(o);
        int want = m->tree < 0 ? 0 : -EINVAL;
        int got = bpf_rbtree_add_impl(&st->v.roots[h], rnode(o), key_less, &st->ir.meta, RNODE);
        expect(got == want, "add", step, got, want);
        if (want) {
            model_put(o, step);
        } else {
            m->tree = int(h);
            st->trees[h].emplace(o->key, o);
        }
        break;
    }
    case 4: {  // tree remove of a held object, a member of this tree or not
        item* o = peek_held(in);
        if (!o)
            break;
        model_item* m = find(o);
        bool member = m->tree == int(h);
        item* got = of_rnode(bpf_rbtree_remove(&st->v.roots[h], rnode(o)));
        expect(got == (member ? o : nullptr), "remove", step, long(uintptr_t(got)));
        if (member) {
            auto& t = st->trees[h];
            t.erase(std::find_if(t.begin(), t.end(), [o](auto& kv) { return kv.second == o; }));
            m->tree = -1;
            st->held.push_back(o);
        }
        break;
    }
    case 5: {  // acquire
        item* o = peek_held(in);
        if (!o)
            break;
        expect(bpf_refcount_acquire_impl(o, &st->ir.meta) == o, "acquire", step);
        find(o)->count++;
        st->held.push_back(o);
        break;
    }
    case 6: {  // drop
        item* o = take_held(in);
        if (!o)
            break;
        bpf_obj_drop_impl(o, &st->ir.meta);
        model_put(o, step);
        break;
    }
    case 7: {  // the value's list goes away
        bpf_list_head_free(&st->head_field, &st->v.heads[h], &st->v.lock);
        for (item* o : st->lists[h]) {
            find(o)->list = -1;
            model_put(o, step);
        }
        st->lists[h].clear();
        break;
    }
    case 8: {  // the value's tree goes away
        bpf_rb_root_free(&st->root_field, &st->v.roots[h], &st->v.lock);
        std::vector<item*> gone;
        for (auto& kv : st->trees[h])
            gone.push_back(kv.second);
        st->trees[h].clear();
        for (item* o : gone) {
            find(o)->tree = -1;
            model_put(o, step);
        }
        break;
    }
    default:
        break;
    }
}

struct fuzz_input {
    const uint8_t* data;
    size_t size;
};

void run(void* arg)
{
    auto* fi = static_cast<fuzz_input*>(arg);
    fuzz::byte_reader in{fi->data, fi->size};
    state s;
    st = &s;
    s.head_field.offset = offsetof(value, heads);
    s.head_field.size = sizeof(bpf_list_head);
    s.head_field.type = BPF_LIST_HEAD;
    s.head_field.graph_root.node_offset = LNODE;
    s.head_field.graph_root.value_rec = &s.ir.rec;
    s.root_field = s.head_field;
    s.root_field.type = BPF_RB_ROOT;
    s.root_field.graph_root.node_offset = RNODE;
    for (unsigned step = 0; step < MAX_STEPS && in.left; step++) {
        run_step(in, step);
        check_all(step);
    }
    // Everything goes: the lists and trees, then the caller's references.
    for (unsigned h = 0; h < NR_HEADS; h++) {
        bpf_list_head_free(&s.head_field, &s.v.heads[h], &s.v.lock);
        bpf_rb_root_free(&s.root_field, &s.v.roots[h], &s.v.lock);
    }
    for (item* o : s.held)
        bpf_obj_drop_impl(o, &s.ir.meta);
    rcu_barrier();
    rcu_barrier_tasks_trace();
    st = nullptr;
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The grace periods the counted objects wait for take the tick.
    fuzz::boot_initcalls([](void*) {});
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
