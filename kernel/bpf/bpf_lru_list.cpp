// The per-CPU free list and the LRU of preallocated hash maps. Each
// operation runs with interrupts disabled for its whole duration; with one
// CPU that excludes every other user, programs started from interrupts
// included, so the per-CPU parts have exactly one instance.
#include "bpf_lru_list.h"

#include <orvek/bug.h>
#include <orvek/cpumask.h>
#include <orvek/errno.h>
#include <orvek/gfp.h>
#include <orvek/irqflags.h>
#include <orvek/kernel.h>
#include <orvek/percpu.h>
#include <orvek/percpu_alloc.h>

namespace orvek {

namespace {

// Fixed at 0, so each per-CPU pointer below resolves to the single instance. The loops over
// NR_CPUS keep their general form and run once.
inline unsigned this_cpu() { return 0; }

}  // namespace

// ---- Per-CPU free list ------------------------------------------------------------------------------

int pcpu_freelist_init(pcpu_freelist* s)
{
    s->freelist = static_cast<pcpu_freelist_head*>(__alloc_percpu_gfp(sizeof(pcpu_freelist_head), 4, GFP_KERNEL));
    if (!s->freelist)
        return -ENOMEM;
    per_cpu_ptr(s->freelist, 0)->first = nullptr;
    s->extralist.first = nullptr;
    return 0;
}

void pcpu_freelist_destroy(pcpu_freelist* s) { free_percpu(s->freelist); }

namespace {

// Nodes are added and taken at the head, so the one freed last is handed out first.
inline void push_head(pcpu_freelist_head* head, pcpu_freelist_node* node)
{
    node->next = head->first;
    WRITE_ONCE(head->first, node);
}

inline pcpu_freelist_node* pop_head(pcpu_freelist_head* head)
{
    pcpu_freelist_node* node = READ_ONCE(head->first);
    // An empty list gives null and is left as it is. The popped node keeps its old next pointer,
    // which the next push overwrites.
    if (node)
        WRITE_ONCE(head->first, node->next);
    return node;
}

}  // namespace

// The caller has to have interrupts disabled. An interrupt that pushed or popped between reading
// the head and writing it would have its change overwritten.
void __pcpu_freelist_push(pcpu_freelist* s, pcpu_freelist_node* node)
{
    push_head(per_cpu_ptr(s->freelist, this_cpu()), node);
}

void pcpu_freelist_push(pcpu_freelist* s, pcpu_freelist_node* node)
{
    unsigned long flags = local_irq_save();
    __pcpu_freelist_push(s, node);
    local_irq_restore(flags);
}

void pcpu_freelist_populate(pcpu_freelist* s, void* buf, u32 elem_size, u32 nr_elems)
{
    // count / CPUs each, one more for the first count mod CPUs; all to the
    // one CPU here, in address order.
    char* p = static_cast<char*>(buf);
    u32 i = 0;
    for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
        // Ten elements on four CPUs would give 3, 3, 2 and 2; with one CPU it gets all ten.
        u32 n = nr_elems / NR_CPUS + (cpu < nr_elems % NR_CPUS ? 1 : 0);
        pcpu_freelist_head* head = per_cpu_ptr(s->freelist, cpu);
        // The link is stored in the element itself, so elem_size has to leave room for it. Since
        // each push goes to the head, the element with the highest address is popped first. The
        // 64-bit product keeps large buffers from wrapping the offset.
        for (u32 k = 0; k < n; k++, i++)
            push_head(head, reinterpret_cast<pcpu_freelist_node*>(p + u64(i) * elem_size));
    }
}

pcpu_freelist_node* __pcpu_freelist_pop(pcpu_freelist* s)
{
    unsigned cpu = this_cpu();
    // Tries the own list first, then the others in turn, and the extra list last. The result is
    // null only when all of them are empty.
    for (unsigned n = 0; n < NR_CPUS; n++) {
        if (pcpu_freelist_node* node = pop_head(per_cpu_ptr(s->freelist, cpu)))
            return node;
        cpu = (cpu + 1) % NR_CPUS;
    }
    return pop_head(&s->extralist);
}

pcpu_freelist_node* pcpu_freelist_pop(pcpu_freelist* s)
{
    unsigned long flags = local_irq_save();
    pcpu_freelist_node* node = __pcpu_freelist_pop(s);
    local_irq_restore(flags);
    return node;
}

// ---- LRU ----------------------------------------------------------------------------------------------

namespace {

// Local types mark nodes on a bpf_lru_locallist, the rest mark nodes on a bpf_lru_list. The move
// functions below check this, because using the wrong kind would spoil the counts.
inline bool is_local_type(u8 type) { return type == BPF_LRU_LOCAL_LIST_T_FREE || type == BPF_LRU_LOCAL_LIST_T_PENDING; }
// Types without a counter are ignored by inc_count and dec_count, so callers can pass any type
// without testing it first.
inline bool is_counted(u8 type) { return type < NR_BPF_LRU_LIST_COUNT; }

inline bpf_lru_node* node_of(list_head* l) { return container_of(l, bpf_lru_node, list); }

// The local types are numbered on from the shared ones, so 3 is subtracted to get an index into
// this array.
inline list_head* local_free_list(bpf_lru_locallist* loc) { return &loc->lists[BPF_LRU_LOCAL_LIST_T_FREE - 3]; }
inline list_head* local_pending_list(bpf_lru_locallist* loc)
{
    return &loc->lists[BPF_LRU_LOCAL_LIST_T_PENDING - 3];
}

inline void inc_count(bpf_lru_list* l, u8 type)
{
    if (is_counted(type))
        l->counts[type]++;
}
inline void dec_count(bpf_lru_list* l, u8 type)
{
    if (is_counted(type))
        l->counts[type]--;
}

void node_move_to_free(bpf_lru_list* l, bpf_lru_node* node, list_head* free_list, u8 tgt_free_type)
{
    // A node with a local type is not on one of l's lists and was never counted there.
    if (WARN_ON_ONCE(is_local_type(node->type)))
        return;
    // The rotation position must not point at a node leaving the list.
    if (l->next_inactive_rotation == &node->list)
        l->next_inactive_rotation = l->next_inactive_rotation->prev;
    // Uses the old type, so it has to come before the type is overwritten.
    dec_count(l, node->type);
    node->type = tgt_free_type;
    list_move(&node->list, free_list);
}

// Brings a node from a local list into the shared lists. The reference mark is cleared, so the
// node has to be used again to be spared next time; callers look at the mark before the call to
// choose tgt_type.
void node_move_in(bpf_lru_list* l, bpf_lru_node* node, u8 tgt_type)
{
    if (WARN_ON_ONCE(!is_local_type(node->type)) || WARN_ON_ONCE(is_local_type(tgt_type)))
        return;
    inc_count(l, tgt_type);
    node->type = tgt_type;
    node->ref = 0;
    list_move(&node->list, &l->lists[tgt_type]);
}

void node_move(bpf_lru_list* l, bpf_lru_node* node, u8 tgt_type)
{
    if (WARN_ON_ONCE(is_local_type(node->type)) || WARN_ON_ONCE(is_local_type(tgt_type)))
        return;
    // With an unchanged type the counts stay, but the node still moves to the head below. That is
    // how a referenced active node is renewed.
    if (node->type != tgt_type) {
        dec_count(l, node->type);
        inc_count(l, tgt_type);
        node->type = tgt_type;
    }
    node->ref = 0;
    if (l->next_inactive_rotation == &node->list)
        l->next_inactive_rotation = l->next_inactive_rotation->prev;
    list_move(&node->list, &l->lists[tgt_type]);
}

bool inactive_low(const bpf_lru_list* l)
{
    // Equal counts are not low: 9 inactive against 10 active starts a rotation of the active list,
    // 10 against 10 does not.
    return l->counts[BPF_LRU_LIST_T_INACTIVE] < l->counts[BPF_LRU_LIST_T_ACTIVE];
}

// From the tail (oldest): referenced nodes back to the active head, the
// others to the inactive head; at most nr_scans nodes, or up to the node
// that was first when the walk began.
void rotate_active(bpf_lru* lru, bpf_lru_list* l)
{
    list_head* active = &l->lists[BPF_LRU_LIST_T_ACTIVE];
    // Remembered because referenced nodes return to the head of this same list. For A B C with C
    // referenced the list becomes C A B; the walk goes on with B and stops at A instead of meeting
    // C again.
    list_head* first = active->next;
    u32 i = 0;
    for (list_head *cur = active->prev, *prev; cur != active; cur = prev) {
        prev = cur->prev;
        bpf_lru_node* node = node_of(cur);
        node_move(l, node, node->ref ? BPF_LRU_LIST_T_ACTIVE : BPF_LRU_LIST_T_INACTIVE);
        if (cur == first || ++i == lru->nr_scans)
            break;
    }
}

// From the rotation position towards newer nodes: referenced nodes go to
// the active list, the others stay for the next shrink.
void rotate_inactive(bpf_lru* lru, bpf_lru_list* l)
{
    list_head* inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
    if (list_empty(inactive))
        return;
    // The walk runs through prev and wraps round, so the node just behind the start is the last
    // one of a full round. If that is the list head, the node after it is taken instead.
    list_head* last = l->next_inactive_rotation->next;
    if (last == inactive)
        last = last->next;
    list_head* cur = l->next_inactive_rotation;
    list_head* next = cur;
    u32 i = 0;
    while (i < lru->nr_scans) {
        // The list head is no node: it is stepped over and does not count as a scan.
        if (cur == inactive) {
            cur = cur->prev;
            continue;
        }
        bpf_lru_node* node = node_of(cur);
        // Saved before the move, which may relink cur into the active list.
        next = cur->prev;
        if (node->ref)
            node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
        if (cur == last)
            break;
        cur = next;
        i++;
    }
    // The next call resumes here, so successive calls cover the whole list even if nr_scans is
    // small. This also replaces any adjustment node_move made on the way. It may be the list head,
    // which the walk skips.
    l->next_inactive_rotation = next;
}

void list_rotate(bpf_lru* lru, bpf_lru_list* l)
{
    // The active list goes first, so that nodes it demotes are already on the inactive list when a
    // shrink follows.
    if (inactive_low(l))
        rotate_active(lru, l);
    rotate_inactive(lru, l);
}

// Scans at most nr_scans nodes from the oldest. A referenced node gets a second chance on the
// active list; another is freed only if del_from_htab agrees, and stays in place if not. Returns
// how many were freed, which can be fewer than tgt_nshrink.
u32 shrink_inactive(bpf_lru* lru, bpf_lru_list* l, u32 tgt_nshrink, list_head* free_list, u8 tgt_free_type)
{
    list_head* inactive = &l->lists[BPF_LRU_LIST_T_INACTIVE];
    u32 nshrinked = 0, i = 0;
    for (list_head *cur = inactive->prev, *prev; cur != inactive && i < lru->nr_scans; cur = prev, i++) {
        prev = cur->prev;
        bpf_lru_node* node = node_of(cur);
        if (node->ref) {
            node_move(l, node, BPF_LRU_LIST_T_ACTIVE);
        } else if (lru->del_from_htab(lru->del_arg, node)) {
            node_move_to_free(l, node, free_list, tgt_free_type);
            if (++nshrinked == tgt_nshrink)
                break;
        }
    }
    return nshrinked;
}

u32 list_shrink(bpf_lru* lru, bpf_lru_list* l, u32 tgt_nshrink, list_head* free_list, u8 tgt_free_type)
{
    if (u32 n = shrink_inactive(lru, l, tgt_nshrink, free_list, tgt_free_type))
        return n;
    // Nothing unreferenced could go: force out the oldest node whose
    // element the table gives up, referenced or not.
    list_head* force = &l->lists[BPF_LRU_LIST_T_INACTIVE];
    if (list_empty(force))
        force = &l->lists[BPF_LRU_LIST_T_ACTIVE];
    // There is no scan limit here: the walk goes on until the table gives up one element, and one
    // is enough. 0 means that it refused every node of the chosen list.
    for (list_head *cur = force->prev, *prev; cur != force; cur = prev) {
        prev = cur->prev;
        bpf_lru_node* node = node_of(cur);
        if (lru->del_from_htab(lru->del_arg, node)) {
            node_move_to_free(l, node, free_list, tgt_free_type);
            return 1;
        }
    }
    return 0;
}

void flush_pending(bpf_lru_list* l, bpf_lru_locallist* loc)
{
    list_head* pending = local_pending_list(loc);
    // Goes from the oldest to the newest, and each node is put at the head of its target, so the
    // order by age is kept.
    for (list_head *cur = pending->prev, *prev; cur != pending; cur = prev) {
        prev = cur->prev;
        bpf_lru_node* node = node_of(cur);
        node_move_in(l, node, node->ref ? BPF_LRU_LIST_T_ACTIVE : BPF_LRU_LIST_T_INACTIVE);
    }
}

void pop_free_to_local(bpf_lru* lru, bpf_lru_locallist* loc)
{
    bpf_lru_list* l = &lru->common_lru.lru_list;
    unsigned long flags = local_irq_save();
    // The order matters: pending nodes have to be on the shared lists before they can be rotated
    // or shrunk, and shrinking is left for what the free list cannot supply.
    flush_pending(l, loc);
    list_rotate(lru, l);
    u32 nfree = 0;
    list_head* gfree = &l->lists[BPF_LRU_LIST_T_FREE];
    for (list_head *cur = gfree->next, *next; cur != gfree && nfree < lru->target_free; cur = next) {
        next = cur->next;
        node_move_to_free(l, node_of(cur), local_free_list(loc), BPF_LRU_LOCAL_LIST_T_FREE);
        nfree++;
    }
    // Asks only for the shortfall: with a target of 10 and 7 free nodes found, 3 more. It may get
    // fewer or none, so the caller has to check the local list again.
    if (nfree < lru->target_free)
        list_shrink(lru, l, lru->target_free - nfree, local_free_list(loc), BPF_LRU_LOCAL_LIST_T_FREE);
    local_irq_restore(flags);
}

// Needs interrupts disabled and a node that is on no list. The hash is stored first, so it is in
// the element before the node can be found on the pending list and offered to del_from_htab.
void set_pending(bpf_lru* lru, bpf_lru_locallist* loc, bpf_lru_node* node, u32 hash, unsigned cpu)
{
    *reinterpret_cast<u32*>(reinterpret_cast<char*>(node) + lru->hash_offset) = hash;
    node->cpu = u16(cpu);
    node->type = BPF_LRU_LOCAL_LIST_T_PENDING;
    node->ref = 0;
    list_add(&node->list, local_pending_list(loc));
}

bpf_lru_node* local_free_pop(bpf_lru_locallist* loc)
{
    list_head* free = local_free_list(loc);
    if (list_empty(free))
        return nullptr;
    bpf_lru_node* node = node_of(free->next);
    list_del(&node->list);
    return node;
}

// A pending node of another (here: the same) CPU's local list whose
// element the table gives up: unreferenced ones first.
bpf_lru_node* local_pending_pop(bpf_lru* lru, bpf_lru_locallist* loc)
{
    list_head* pending = local_pending_list(loc);
    // The first pass takes only unreferenced nodes, the second any node. The mark is tested before
    // the callback, because a successful callback has already removed the element from the table.
    for (int pass = 0; pass < 2; pass++) {
        for (list_head *cur = pending->prev, *prev; cur != pending; cur = prev) {
            prev = cur->prev;
            bpf_lru_node* node = node_of(cur);
            if ((pass == 1 || !node->ref) && lru->del_from_htab(lru->del_arg, node)) {
                list_del(&node->list);
                return node;
            }
        }
    }
    return nullptr;
}

// Tries the local free list, then a refill from the shared lists, then stealing. The node is
// returned on the pending list and moves to the shared lists at the next refill. Null means that
// no element could be given up.
bpf_lru_node* common_lru_pop_free(bpf_lru* lru, u32 hash)
{
    unsigned cpu = this_cpu();
    bpf_lru_locallist* loc = per_cpu_ptr(lru->common_lru.local_list, cpu);
    unsigned long flags = local_irq_save();
    bpf_lru_node* node = local_free_pop(loc);
    if (!node) {
        pop_free_to_local(lru, loc);
        node = local_free_pop(loc);
    }
    if (node)
        set_pending(lru, loc, node, hash, cpu);
    local_irq_restore(flags);
    if (node)
        return node;

    // Steal, going round every CPU once from the one named last time.
    unsigned first = loc->next_steal;
    unsigned steal = first;
    do {
        bpf_lru_locallist* victim = per_cpu_ptr(lru->common_lru.local_list, steal);
        flags = local_irq_save();
        node = local_free_pop(victim);
        if (!node)
            node = local_pending_pop(lru, victim);
        local_irq_restore(flags);
        // Once the round is back at the first CPU without a node, the loop ends. With one CPU that
        // is after a single try on its own lists.
        steal = (steal + 1) % NR_CPUS;
    } while (!node && steal != first);
    loc->next_steal = u16(steal);
    // Interrupts were on since the steal, but the node is on no list then and belongs to this call
    // alone.
    if (node) {
        flags = local_irq_save();
        set_pending(lru, loc, node, hash, cpu);
        local_irq_restore(flags);
    }
    return node;
}

bpf_lru_node* percpu_lru_pop_free(bpf_lru* lru, u32 hash)
{
    bpf_lru_list* l = per_cpu_ptr(lru->percpu_lru, this_cpu());
    bpf_lru_node* node = nullptr;
    unsigned long flags = local_irq_save();
    // Rotation runs on every pop here, while the common LRU rotates only when a local list is
    // refilled.
    list_rotate(lru, l);
    list_head* free = &l->lists[BPF_LRU_LIST_T_FREE];
    if (list_empty(free))
        list_shrink(lru, l, PERCPU_FREE_TARGET, free, BPF_LRU_LIST_T_FREE);
    if (!list_empty(free)) {
        node = node_of(free->next);
        *reinterpret_cast<u32*>(reinterpret_cast<char*>(node) + lru->hash_offset) = hash;
        node->ref = 0;
        // The node goes straight to the inactive list, as there is no pending stage in this mode.
        // Its first use then decides whether a later rotation promotes it.
        node_move(l, node, BPF_LRU_LIST_T_INACTIVE);
    }
    local_irq_restore(flags);
    return node;
}

void list_init(bpf_lru_list* l)
{
    for (u32 i = 0; i < NR_BPF_LRU_LIST_T; i++)
        INIT_LIST_HEAD(&l->lists[i]);
    for (u32 i = 0; i < NR_BPF_LRU_LIST_COUNT; i++)
        l->counts[i] = 0;
    // Starts at the list head, which rotate_inactive steps over to reach the oldest node.
    l->next_inactive_rotation = &l->lists[BPF_LRU_LIST_T_INACTIVE];
}

}  // namespace

// Sets up one of two layouts, chosen by percpu; the other functions follow the stored flag. The
// LRU holds no nodes until bpf_lru_populate, which also sets target_free for the common layout.
int bpf_lru_init(bpf_lru* lru, bool percpu, u32 hash_offset, del_from_htab_func del_from_htab, void* del_arg)
{
    if (percpu) {
        lru->percpu_lru = static_cast<bpf_lru_list*>(__alloc_percpu_gfp(sizeof(bpf_lru_list), 4, GFP_KERNEL));
        if (!lru->percpu_lru)
            return -ENOMEM;
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++)
            list_init(per_cpu_ptr(lru->percpu_lru, cpu));
        lru->nr_scans = PERCPU_LRU_NR_SCANS;
    } else {
        lru->common_lru.local_list =
            static_cast<bpf_lru_locallist*>(__alloc_percpu_gfp(sizeof(bpf_lru_locallist), 4, GFP_KERNEL));
        if (!lru->common_lru.local_list)
            return -ENOMEM;
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
            bpf_lru_locallist* loc = per_cpu_ptr(lru->common_lru.local_list, cpu);
            for (u32 i = 0; i < NR_BPF_LRU_LOCAL_LIST_T; i++)
                INIT_LIST_HEAD(&loc->lists[i]);
            loc->next_steal = u16(cpu);
        }
        list_init(&lru->common_lru.lru_list);
        lru->nr_scans = COMMON_LRU_NR_SCANS;
    }
    lru->percpu = percpu;
    lru->del_from_htab = del_from_htab;
    lru->del_arg = del_arg;
    lru->hash_offset = hash_offset;
    return 0;
}

void bpf_lru_destroy(bpf_lru* lru)
{
    if (lru->percpu)
        free_percpu(lru->percpu_lru);
    else
        free_percpu(lru->common_lru.local_list);
}

void bpf_lru_populate(bpf_lru* lru, void* buf, u32 node_offset, u32 elem_size, u32 nr_elems)
{
    char* p = static_cast<char*>(buf);
    if (lru->percpu) {
        u32 i = 0;
        for (unsigned cpu = 0; cpu < NR_CPUS; cpu++) {
            bpf_lru_list* l = per_cpu_ptr(lru->percpu_lru, cpu);
            for (u32 k = 0; k < nr_elems / NR_CPUS; k++, i++) {
                auto* node = reinterpret_cast<bpf_lru_node*>(p + u64(i) * elem_size + node_offset);
                // Recorded so that bpf_lru_push_free returns the node to the list it came from. In
                // the common layout set_pending does this instead.
                node->cpu = u16(cpu);
                node->type = BPF_LRU_LIST_T_FREE;
                node->ref = 0;
                list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
            }
        }
        return;
    }
    bpf_lru_list* l = &lru->common_lru.lru_list;
    for (u32 i = 0; i < nr_elems; i++) {
        auto* node = reinterpret_cast<bpf_lru_node*>(p + u64(i) * elem_size + node_offset);
        node->type = BPF_LRU_LIST_T_FREE;
        node->ref = 0;
        list_add(&node->list, &l->lists[BPF_LRU_LIST_T_FREE]);
    }
    // At least 1, even for a single element, where 1 / 2 gives 0. With a target of 0 a refill
    // would move and shrink nothing, and every pop would fall through to stealing.
    lru->target_free = clamp(nr_elems / NR_CPUS / 2, 1u, LOCAL_FREE_TARGET);
}

bpf_lru_node* bpf_lru_pop_free(bpf_lru* lru, u32 hash)
{
    return lru->percpu ? percpu_lru_pop_free(lru, hash) : common_lru_pop_free(lru, hash);
}

void bpf_lru_push_free(bpf_lru* lru, bpf_lru_node* node)
{
    if (lru->percpu) {
        bpf_lru_list* l = per_cpu_ptr(lru->percpu_lru, node->cpu);
        unsigned long flags = local_irq_save();
        node_move_to_free(l, node, &l->lists[BPF_LRU_LIST_T_FREE], BPF_LRU_LIST_T_FREE);
        local_irq_restore(flags);
        return;
    }
    // A node that is already free is reported and left where it is.
    if (WARN_ON_ONCE(node->type == BPF_LRU_LIST_T_FREE || node->type == BPF_LRU_LOCAL_LIST_T_FREE))
        return;
    if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
        bpf_lru_locallist* loc = per_cpu_ptr(lru->common_lru.local_list, node->cpu);
        unsigned long flags = local_irq_save();
        // Tested again because an interrupt may have flushed the pending list after the first
        // test. The node is then on a shared list and is freed by the code below instead.
        if (node->type == BPF_LRU_LOCAL_LIST_T_PENDING) {
            node->ref = 0;
            list_move(&node->list, local_free_list(loc));
            node->type = BPF_LRU_LOCAL_LIST_T_FREE;
            local_irq_restore(flags);
            return;
        }
        local_irq_restore(flags);
    }
    bpf_lru_list* l = &lru->common_lru.lru_list;
    if (WARN_ON_ONCE(is_local_type(node->type)))
        return;
    unsigned long flags = local_irq_save();
    // Also takes the node out of the active or inactive count and moves the rotation position off
    // it if needed.
    node_move_to_free(l, node, &l->lists[BPF_LRU_LIST_T_FREE], BPF_LRU_LIST_T_FREE);
    local_irq_restore(flags);
}

}  // namespace orvek
