// Allocated objects, lists, trees and the other generic kfuncs: objects
// from the global allocator with their special fields, references,
// lists and red-black trees of objects with their owners, task references,
// casts, RCU sections, and the release of lists and trees held in values.
//
// The list and tree kfuncs run with the spin lock of the value that holds
// the head or root. A node's owner word says where it is: none, the
// sentinel while an add is under way, or the head or root it belongs to;
// an add claims the node with a compare-and-exchange so that two adds of
// one node cannot both succeed.
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_mem_alloc.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kernel.h>
#include <orvek/list.h>
#include <orvek/pid.h>
#include <orvek/pid_namespace.h>
#include <orvek/rbtree.h>
#include <orvek/rcupdate.h>
#include <orvek/refcount.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// The owner word of a node while an add is claiming it.
void* const NODE_BEING_ADDED = reinterpret_cast<void*>(uintptr_t(0xeb9f));

const btf_record* meta_record(void* meta)
{
    return meta ? static_cast<btf_struct_meta*>(meta)->record : nullptr;
}

// A head that was never used (a zeroed map value) becomes an empty list.
list_head* list_head_ready(bpf_list_head* head)
{
    auto* h = reinterpret_cast<list_head*>(head);
    if (unlikely(!h->next))
        INIT_LIST_HEAD(h);
    return h;
}

// Claims a node for an add: false when it is already in a list or tree or
// being added, in which case the object that holds it has been dropped.
bool claim_node(void** owner, void* node, const btf_record* rec, u64 off)
{
    if (cmpxchg(owner, static_cast<void*>(nullptr), NODE_BEING_ADDED) == nullptr)
        return true;
    __bpf_obj_drop_impl(static_cast<char*>(node) - off, rec, false);
    return false;
}

int list_add_node(bpf_list_head* head, bpf_list_node* node, void* meta, u64 off, bool tail)
{
    list_head* h = list_head_ready(head);
    auto* n = reinterpret_cast<bpf_list_node_kern*>(node);
    const btf_record* rec = meta_record(meta);
    if (!claim_node(&n->owner, n, rec, off))
        return -EINVAL;
    list_head* prev = tail ? h->prev : h;
    list_head* next = tail ? h : h->next;
    if (!__list_add_valid(&n->node, prev, next)) {
        // A corrupted list (reported by the check) takes no node: the
        // program has given its reference away, so the object goes.
        WRITE_ONCE(n->owner, nullptr);
        __bpf_obj_drop_impl(reinterpret_cast<char*>(n) - off, rec, false);
        return -EINVAL;
    }
    __list_link(&n->node, prev, next);
    WRITE_ONCE(n->owner, static_cast<void*>(head));
    return 0;
}

bpf_list_node* list_remove_node(bpf_list_head* head, bool tail)
{
    list_head* h = list_head_ready(head);
    if (list_empty(h))
        return nullptr;
    list_head* n = tail ? h->prev : h->next;
    auto* node = container_of(n, bpf_list_node_kern, node);
    if (WARN_ON_ONCE(READ_ONCE(node->owner) != static_cast<void*>(head)))
        return nullptr;
    if (!__list_del_entry_valid(n))
        return nullptr;
    list_del_init(n);
    WRITE_ONCE(node->owner, nullptr);
    return reinterpret_cast<bpf_list_node*>(node);
}

}  // namespace

// ---- Objects ----------------------------------------------------------------------------------------

void* bpf_obj_new_impl(u64 size, void* meta)
{
    void* p = bpf_mem_alloc(&bpf_global_ma, size_t(size));
    if (!p)
        return nullptr;
    // Only the special fields are set: the other bytes may hold a
    // previous use's contents.
    bpf_obj_init(meta_record(meta), p);
    return p;
}

void __bpf_obj_drop_impl(void* p, const btf_record* rec, bool)
{
    bool counted = btf_record_has_field(rec, BPF_REFCOUNT);
    if (counted && !refcount_dec_and_test(reinterpret_cast<refcount_t*>(static_cast<char*>(p) + rec->refcount_off)))
        return;
    bpf_obj_free_fields(rec, p);
    // Holders of a counted object may still read it under RCU.
    if (counted)
        bpf_mem_free_rcu(&bpf_global_ma, p);
    else
        bpf_mem_free(&bpf_global_ma, p);
}

void bpf_obj_drop_impl(void* p, void* meta)
{
    __bpf_obj_drop_impl(p, meta_record(meta), false);
}

void* bpf_refcount_acquire_impl(void* p, void* meta)
{
    const btf_record* rec = meta_record(meta);
    if (WARN_ON_ONCE(!btf_record_has_field(rec, BPF_REFCOUNT)))
        return nullptr;
    auto* ref = reinterpret_cast<refcount_t*>(static_cast<char*>(p) + rec->refcount_off);
    return refcount_inc_not_zero(ref) ? p : nullptr;
}

// ---- Lists ------------------------------------------------------------------------------------------

int bpf_list_push_front_impl(bpf_list_head* head, bpf_list_node* node, void* meta, u64 off)
{
    return list_add_node(head, node, meta, off, false);
}

int bpf_list_push_back_impl(bpf_list_head* head, bpf_list_node* node, void* meta, u64 off)
{
    return list_add_node(head, node, meta, off, true);
}

bpf_list_node* bpf_list_pop_front(bpf_list_head* head) { return list_remove_node(head, false); }

bpf_list_node* bpf_list_pop_back(bpf_list_head* head) { return list_remove_node(head, true); }

// ---- Trees ------------------------------------------------------------------------------------------

int bpf_rbtree_add_impl(bpf_rb_root* root, bpf_rb_node* node, u64 (*less)(u64, u64, u64, u64, u64), void* meta,
                        u64 off)
{
    auto* r = reinterpret_cast<rb_root_cached*>(root);
    auto* n = reinterpret_cast<bpf_rb_node_kern*>(node);
    if (!claim_node(&n->owner, n, meta_record(meta), off))
        return -EINVAL;
    rb_node** link = &r->rb_root.rb_node;
    rb_node* parent = nullptr;
    bool leftmost = true;
    while (*link) {
        parent = *link;
        if (less(u64(uintptr_t(n)), u64(uintptr_t(parent)), 0, 0, 0)) {
            link = &parent->left;
        } else {
            link = &parent->right;
            leftmost = false;
        }
    }
    rb_link_node(&n->node, parent, link);
    rb_insert_color_cached(&n->node, r, leftmost);
    WRITE_ONCE(n->owner, static_cast<void*>(root));
    return 0;
}

bpf_rb_node* bpf_rbtree_remove(bpf_rb_root* root, bpf_rb_node* node)
{
    auto* r = reinterpret_cast<rb_root_cached*>(root);
    auto* n = reinterpret_cast<bpf_rb_node_kern*>(node);
    if (READ_ONCE(n->owner) != static_cast<void*>(root))
        return nullptr;
    rb_erase_cached(&n->node, r);
    RB_CLEAR_NODE(&n->node);
    WRITE_ONCE(n->owner, nullptr);
    return node;
}

bpf_rb_node* bpf_rbtree_first(bpf_rb_root* root)
{
    return reinterpret_cast<bpf_rb_node*>(rb_first_cached(reinterpret_cast<rb_root_cached*>(root)));
}

// ---- Freeing lists and trees of a value that goes away -----------------------------------------------

void bpf_list_head_free(const btf_field* field, void* list_head_field, void* spin_lock)
{
    auto* orig_head = static_cast<list_head*>(list_head_field);
    list_head* pos = orig_head;
    bpf_spin_lock(u64(uintptr_t(spin_lock)), 0, 0, 0, 0);
    if (orig_head->next && !list_empty(orig_head))
        pos = orig_head->next;
    INIT_LIST_HEAD(orig_head);
    bpf_spin_unlock(u64(uintptr_t(spin_lock)), 0, 0, 0, 0);
    // The detached chain ends where it comes back to the head's address;
    // objects are dropped outside the lock, each one's next read first.
    // A counted object may outlive the list: its node is left detached
    // and ownerless, as a pop leaves it, so that it can be added again and
    // is never taken for a member of a list that reuses this head.
    while (pos != orig_head) {
        char* obj = reinterpret_cast<char*>(pos) - field->graph_root.node_offset;
        auto* node = container_of(pos, bpf_list_node_kern, node);
        pos = pos->next;
        INIT_LIST_HEAD(&node->node);
        WRITE_ONCE(node->owner, nullptr);
        __bpf_obj_drop_impl(obj, field->graph_root.value_rec, false);
    }
}

void bpf_rb_root_free(const btf_field* field, void* rb_root_field, void* spin_lock)
{
    auto* root = static_cast<rb_root_cached*>(rb_root_field);
    bpf_spin_lock(u64(uintptr_t(spin_lock)), 0, 0, 0, 0);
    rb_root_cached orig = *root;
    *root = RB_ROOT_CACHED;
    bpf_spin_unlock(u64(uintptr_t(spin_lock)), 0, 0, 0, 0);
    rb_node* pos = rb_first_postorder(&orig.rb_root);
    // Detached and ownerless before the drop, as for lists: a surviving
    // node must not pass for a member of a tree that reuses this root.
    while (pos) {
        char* obj = reinterpret_cast<char*>(pos) - field->graph_root.node_offset;
        auto* node = container_of(pos, bpf_rb_node_kern, node);
        pos = rb_next_postorder(pos);
        RB_CLEAR_NODE(&node->node);
        WRITE_ONCE(node->owner, nullptr);
        __bpf_obj_drop_impl(obj, field->graph_root.value_rec, false);
    }
}

// ---- Tasks, casts and RCU sections --------------------------------------------------------------------

task_struct* bpf_task_acquire(task_struct* p)
{
    return refcount_inc_not_zero(&p->rcu_users) ? p : nullptr;
}

void bpf_task_release(task_struct* p) { put_task_struct_rcu_user(p); }

task_struct* bpf_task_from_pid(s32 pid)
{
    rcu_read_guard rcu;
    task_struct* p = find_task_by_pid_ns(pid, &init_pid_ns);
    if (p)
        p = bpf_task_acquire(p);
    return p;
}

void* bpf_cast_to_kern_ctx(void* obj) { return obj; }

void* bpf_rdonly_cast(void* obj, u32) { return obj; }

// Programs already run inside a read-side section and are not preempted;
// the checker uses the markers to bound where RCU pointers may be used.
void bpf_rcu_read_lock() {}

void bpf_rcu_read_unlock() {}

// ---- Registration -------------------------------------------------------------------------------------

namespace {

// Any program type: 0 has no name in the type table.
constexpr u32 PROG_TYPE_ANY = 0;

// The image carries no type information of its own, so the sets name no
// function.
constinit btf_id_flags_set generic_btf_ids = {0, 0};
constinit btf_id_flags_set common_btf_ids = {0, 0};

const btf_kfunc_id_set generic_kfunc_set = {nullptr, &generic_btf_ids, nullptr};
const btf_kfunc_id_set common_kfunc_set = {nullptr, &common_btf_ids, nullptr};

// The task type and its releasing kfunc.
const btf_id_dtor_kfunc generic_dtors[] = {{0, 0}};

}  // namespace

int kfunc_init()
{
    int ret = register_btf_kfunc_id_set(PROG_TYPE_TRACING, &generic_kfunc_set);
    if (!ret)
        ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_SCHED_CLS, &generic_kfunc_set);
    if (!ret)
        ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_STRUCT_OPS, &generic_kfunc_set);
    if (!ret)
        ret = register_btf_id_dtor_kfuncs(generic_dtors, ARRAY_SIZE(generic_dtors), nullptr);
    if (!ret)
        ret = register_btf_kfunc_id_set(PROG_TYPE_ANY, &common_kfunc_set);
    return ret;
}
late_initcall(kfunc_init);

}  // namespace orvek
