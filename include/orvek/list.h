// Intrusive doubly linked lists (`list_head`) and hash lists (`hlist`).
//
// The node is a field of the record it links; the record is found from the node
// with the typed `owner_of<&T::member>(node)` (or `list_entry`), and a list's
// records are visited with `list_entries<&T::member>`. Every insertion and removal
// of a `list_head` checks the nodes it touches first: a corrupted neighbour or a
// double add is reported with a warning and the operation is skipped, so the list
// stays as it was; the hash-list operations run no check. The owner's lock guards each list.
#pragma once

#include <orvek/compiler.h>
#include <orvek/kernel.h>
#include <orvek/types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace orvek {

struct list_head {
    list_head* next;
    list_head* prev;
};

struct hlist_node;
struct hlist_head {
    hlist_node* first;
};
struct hlist_node {
    hlist_node* next;
    hlist_node** pprev;
};

// Values stored into a deleted node: never valid addresses, so a use after
// deletion faults and the deletion check recognises a second delete.
constexpr uintptr_t LIST_POISON1 = 0x100;
constexpr uintptr_t LIST_POISON2 = 0x122;

template <typename T>
inline T* list_poison1() { return reinterpret_cast<T*>(LIST_POISON1); }
template <typename T>
inline T* list_poison2() { return reinterpret_cast<T*>(LIST_POISON2); }

ORVEK_C_BEGIN
// Full check of the insertion of `new_` between `prev` and `next`: warns with
// the first failure found and returns false, or returns true.
[[gnu::cold]] bool __list_add_valid_or_report(list_head* new_, list_head* prev, list_head* next);
// Full check of the removal of `entry`: warns with the first failure found and
// returns false, or returns true.
[[gnu::cold]] bool __list_del_entry_valid_or_report(list_head* entry);
ORVEK_C_END

// The fast checks run before every link change. A NULL or poisoned neighbour
// goes to the full check instead of being followed, so a corrupted or twice
// deleted node is always reported and never dereferenced. NULL and both
// poisons lie at or below the higher poison, where no node can be, so one
// unsigned comparison tells all three; any other value that low goes to the
// full check as well.
static_assert(LIST_POISON1 < LIST_POISON2);
inline bool list_ptr_suspect(const list_head* p) { return reinterpret_cast<uintptr_t>(p) <= LIST_POISON2; }

// The fast check of the insertion of `new_` between `prev` and `next` alone,
// with no report: true when the insertion is sound. A caller that tests it
// before the insertion and hands any other case to a path that inserts
// through list_add keeps every check.
inline bool list_add_links_ok(const list_head* new_, const list_head* prev, const list_head* next)
{
    return !list_ptr_suspect(prev) && !list_ptr_suspect(next) && next->prev == prev && prev->next == next &&
           new_ != prev && new_ != next;
}

inline bool __list_add_valid(list_head* new_, list_head* prev, list_head* next)
{
    if (likely(list_add_links_ok(new_, prev, next)))
        return true;
    return __list_add_valid_or_report(new_, prev, next);
}

// The fast check of the removal of `entry` alone, with no report: true when
// its links are sound. A caller that tests it before the removal and hands
// any other case to a path that removes through list_del keeps every check.
inline bool list_del_links_ok(const list_head* entry)
{
    const list_head* prev = entry->prev;
    const list_head* next = entry->next;
    return !list_ptr_suspect(prev) && !list_ptr_suspect(next) && prev->next == entry && next->prev == entry;
}

inline bool __list_del_entry_valid(list_head* entry)
{
    if (likely(list_del_links_ok(entry)))
        return true;
    return __list_del_entry_valid_or_report(entry);
}

// ---- list_head ------------------------------------------------------------

#define LIST_HEAD_INIT(name) {&(name), &(name)}
#define LIST_HEAD(name) ::orvek::list_head name = LIST_HEAD_INIT(name)

inline void INIT_LIST_HEAD(list_head* list)
{
    WRITE_ONCE(list->next, list);
    WRITE_ONCE(list->prev, list);
}

// Links `new_` between two consecutive nodes that list_add_links_ok accepted.
inline void __list_link(list_head* new_, list_head* prev, list_head* next)
{
    next->prev = new_;
    new_->next = next;
    new_->prev = prev;
    WRITE_ONCE(prev->next, new_);
}

// Links `new_` between two known consecutive nodes, if the check allows it.
inline void __list_add(list_head* new_, list_head* prev, list_head* next)
{
    if (!__list_add_valid(new_, prev, next))
        return;
    __list_link(new_, prev, next);
}

// Adds `new_` right after `head` (stack order).
inline void list_add(list_head* new_, list_head* head) { __list_add(new_, head, head->next); }
// Adds `new_` right before `head`: at the tail when given the list's head.
inline void list_add_tail(list_head* new_, list_head* head) { __list_add(new_, head->prev, head); }

inline void __list_del(list_head* prev, list_head* next)
{
    next->prev = prev;
    WRITE_ONCE(prev->next, next);
}

// Unlinks `entry` if the check allows it; the entry's own fields are kept.
inline bool __list_del_entry(list_head* entry)
{
    if (!__list_del_entry_valid(entry))
        return false;
    __list_del(entry->prev, entry->next);
    return true;
}

// Unlinks `entry` and poisons it; it must be added again before any other use.
inline void list_del(list_head* entry)
{
    __list_del_entry(entry);
    entry->next = list_poison1<list_head>();
    entry->prev = list_poison2<list_head>();
}

// Unlinks `entry` and leaves it as an empty list of its own.
inline void list_del_init(list_head* entry)
{
    __list_del_entry(entry);
    INIT_LIST_HEAD(entry);
}

// Puts `new_` in `old`'s place; `old` keeps its stale pointers.
inline void list_replace(list_head* old, list_head* new_)
{
    new_->next = old->next;
    new_->next->prev = new_;
    new_->prev = old->prev;
    new_->prev->next = new_;
}
inline void list_replace_init(list_head* old, list_head* new_)
{
    list_replace(old, new_);
    INIT_LIST_HEAD(old);
}

// Moves `list` from its list to right after `head`.
inline void list_move(list_head* list, list_head* head)
{
    if (__list_del_entry(list))
        list_add(list, head);
}
// Moves `list` from its list to the tail of `head`.
inline void list_move_tail(list_head* list, list_head* head)
{
    if (__list_del_entry(list))
        list_add_tail(list, head);
}

// Moves the run first..last (a part of one list) to the tail of `head`.
inline void list_bulk_move_tail(list_head* head, list_head* first, list_head* last)
{
    first->prev->next = last->next;
    last->next->prev = first->prev;
    head->prev->next = first;
    first->prev = head->prev;
    last->next = head;
    head->prev = last;
}

inline bool list_is_first(const list_head* list, const list_head* head) { return list->prev == head; }
inline bool list_is_last(const list_head* list, const list_head* head) { return list->next == head; }
inline bool list_is_head(const list_head* list, const list_head* head) { return list == head; }
inline bool list_empty(const list_head* head) { return READ_ONCE(head->next) == head; }
inline bool list_is_singular(const list_head* head) { return !list_empty(head) && head->next == head->prev; }

// Moves the first entry to the tail.
inline void list_rotate_left(list_head* head)
{
    if (!list_empty(head))
        list_move_tail(head->next, head);
}
// Rotates so that `list` becomes the first entry.
inline void list_rotate_to_front(list_head* list, list_head* head) { list_move_tail(head, list); }

inline void __list_cut_position(list_head* list, list_head* head, list_head* entry)
{
    list_head* new_first = entry->next;
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry;
    entry->next = list;
    head->next = new_first;
    new_first->prev = head;
}

// Moves the entries of `head` up to and including `entry` to `list`, which
// must be empty (its former contents are dropped). `entry` must be on `head`.
inline void list_cut_position(list_head* list, list_head* head, list_head* entry)
{
    if (list_empty(head))
        return;
    if (list_is_singular(head) && !list_is_head(entry, head) && entry != head->next)
        return;
    if (list_is_head(entry, head))
        INIT_LIST_HEAD(list);
    else
        __list_cut_position(list, head, entry);
}

// Moves the entries of `head` before `entry` to `list` (which must be empty).
inline void list_cut_before(list_head* list, list_head* head, list_head* entry)
{
    if (head->next == entry) {
        INIT_LIST_HEAD(list);
        return;
    }
    list->next = head->next;
    list->next->prev = list;
    list->prev = entry->prev;
    list->prev->next = list;
    head->next = entry;
    entry->prev = head;
}

inline void __list_splice(const list_head* list, list_head* prev, list_head* next)
{
    list_head* first = list->next;
    list_head* last = list->prev;
    first->prev = prev;
    prev->next = first;
    last->next = next;
    next->prev = last;
}

// Joins the entries of `list` at the front of `head`; `list` is left stale.
inline void list_splice(const list_head* list, list_head* head)
{
    if (!list_empty(list))
        __list_splice(list, head, head->next);
}
// Joins the entries of `list` at the tail of `head`; `list` is left stale.
inline void list_splice_tail(list_head* list, list_head* head)
{
    if (!list_empty(list))
        __list_splice(list, head->prev, head);
}
// As list_splice, and `list` is re-initialised empty.
inline void list_splice_init(list_head* list, list_head* head)
{
    if (!list_empty(list)) {
        __list_splice(list, head, head->next);
        INIT_LIST_HEAD(list);
    }
}
// As list_splice_tail, and `list` is re-initialised empty.
inline void list_splice_tail_init(list_head* list, list_head* head)
{
    if (!list_empty(list)) {
        __list_splice(list, head->prev, head);
        INIT_LIST_HEAD(list);
    }
}

inline size_t list_count_nodes(const list_head* head)
{
    size_t count = 0;
    for (const list_head* p = head->next; p != head; p = p->next)
        ++count;
    return count;
}

// ---- typed owners and iteration ---------------------------------------------

// Offset of a data member given as a pointer to member. Computed on a
// suitably aligned address that is never dereferenced; it folds to a
// constant in optimised code.
template <typename T, typename M>
inline size_t member_offset(M T::*member)
{
    constexpr uintptr_t probe = 0x1000;
    auto* owner = reinterpret_cast<const volatile T*>(probe);
    return reinterpret_cast<uintptr_t>(&(owner->*member)) - probe;
}

template <typename T>
struct member_pointer_traits;
template <typename T, typename M>
struct member_pointer_traits<M T::*> {
    using owner = T;
    using member = M;
};

// The record that holds `node` as its member `Member` (typed container_of).
template <auto Member>
inline typename member_pointer_traits<decltype(Member)>::owner* owner_of(
    typename member_pointer_traits<decltype(Member)>::member* node)
{
    using T = typename member_pointer_traits<decltype(Member)>::owner;
    return reinterpret_cast<T*>(reinterpret_cast<char*>(node) - member_offset(Member));
}

// Iterator over the records threaded on an intrusive structure through their
// member `Member`. `Step` gives the node after a node; iteration stops at
// `end`. The next node is read before the current record is handed out, so
// a loop body may remove (and free) the current record, but no other.
template <auto Member, auto Step>
class intrusive_iterator {
    using T = typename member_pointer_traits<decltype(Member)>::owner;
    using node_type = typename member_pointer_traits<decltype(Member)>::member;

public:
    intrusive_iterator(node_type* node, node_type* end)
        : node_(node), next_(node != end ? Step(node) : end), end_(end)
    {
    }
    T& operator*() const { return *owner_of<Member>(node_); }
    T* operator->() const { return owner_of<Member>(node_); }
    intrusive_iterator& operator++()
    {
        node_ = next_;
        next_ = node_ != end_ ? Step(node_) : end_;
        return *this;
    }
    bool operator==(const intrusive_iterator& other) const { return node_ == other.node_; }
    bool operator!=(const intrusive_iterator& other) const { return node_ != other.node_; }

private:
    node_type* node_;
    node_type* next_;
    node_type* end_;
};

inline list_head* list_step(list_head* node) { return node->next; }

// Range over the records on a list, for range-for:
//     for (foo& f : list_entries<&foo::link>(&head)) ...
template <auto Member>
class list_entries {
    static_assert(std::is_same_v<typename member_pointer_traits<decltype(Member)>::member, list_head>);

public:
    using iterator = intrusive_iterator<Member, list_step>;
    explicit list_entries(list_head* head) : head_(head) {}
    iterator begin() const { return iterator(head_->next, head_); }
    iterator end() const { return iterator(head_, head_); }

private:
    list_head* head_;
};

}  // namespace orvek

// The classic iteration macros, for code that keeps the cursor outside the loop.
#define list_entry(ptr, type, member) container_of(ptr, type, member)
#define list_first_entry(ptr, type, member) list_entry((ptr)->next, type, member)
#define list_last_entry(ptr, type, member) list_entry((ptr)->prev, type, member)
#define list_first_entry_or_null(ptr, type, member)                                \
    ({                                                                             \
        ::orvek::list_head* __head = (ptr);                                        \
        ::orvek::list_head* __pos = READ_ONCE(__head->next);                       \
        __pos != __head ? list_entry(__pos, type, member) : nullptr;               \
    })
#define list_next_entry(pos, member) list_entry((pos)->member.next, __typeof__(*(pos)), member)
#define list_prev_entry(pos, member) list_entry((pos)->member.prev, __typeof__(*(pos)), member)
#define list_entry_is_head(pos, head, member) (&(pos)->member == (head))

#define list_for_each(pos, head) for (pos = (head)->next; !::orvek::list_is_head(pos, (head)); pos = pos->next)
#define list_for_each_prev(pos, head) for (pos = (head)->prev; !::orvek::list_is_head(pos, (head)); pos = pos->prev)
#define list_for_each_safe(pos, n, head) \
    for (pos = (head)->next, n = pos->next; !::orvek::list_is_head(pos, (head)); pos = n, n = pos->next)
#define list_for_each_prev_safe(pos, n, head) \
    for (pos = (head)->prev, n = pos->prev; !::orvek::list_is_head(pos, (head)); pos = n, n = pos->prev)

#define list_for_each_entry(pos, head, member)                                   \
    for (pos = list_first_entry(head, __typeof__(*pos), member);                 \
         !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))
#define list_for_each_entry_reverse(pos, head, member)                           \
    for (pos = list_last_entry(head, __typeof__(*pos), member);                  \
         !list_entry_is_head(pos, head, member); pos = list_prev_entry(pos, member))
#define list_for_each_entry_continue(pos, head, member)                          \
    for (pos = list_next_entry(pos, member); !list_entry_is_head(pos, head, member); \
         pos = list_next_entry(pos, member))
#define list_for_each_entry_from(pos, head, member) \
    for (; !list_entry_is_head(pos, head, member); pos = list_next_entry(pos, member))
#define list_for_each_entry_safe(pos, n, head, member)                           \
    for (pos = list_first_entry(head, __typeof__(*pos), member),                 \
        n = list_next_entry(pos, member);                                        \
         !list_entry_is_head(pos, head, member); pos = n, n = list_next_entry(n, member))
#define list_for_each_entry_safe_reverse(pos, n, head, member)                   \
    for (pos = list_last_entry(head, __typeof__(*pos), member),                  \
        n = list_prev_entry(pos, member);                                        \
         !list_entry_is_head(pos, head, member); pos = n, n = list_prev_entry(n, member))

namespace orvek {

// ---- hlist ------------------------------------------------------------------

#define HLIST_HEAD_INIT {nullptr}
#define HLIST_HEAD(name) ::orvek::hlist_head name = {nullptr}

inline void INIT_HLIST_HEAD(hlist_head* h) { h->first = nullptr; }
inline void INIT_HLIST_NODE(hlist_node* n)
{
    n->next = nullptr;
    n->pprev = nullptr;
}
inline bool hlist_unhashed(const hlist_node* n) { return !n->pprev; }
inline bool hlist_empty(const hlist_head* h) { return !READ_ONCE(h->first); }

inline void __hlist_del(hlist_node* n)
{
    hlist_node* next = n->next;
    hlist_node** pprev = n->pprev;
    WRITE_ONCE(*pprev, next);
    if (next)
        WRITE_ONCE(next->pprev, pprev);
}

// Unlinks `n` and poisons it.
inline void hlist_del(hlist_node* n)
{
    __hlist_del(n);
    n->next = list_poison1<hlist_node>();
    n->pprev = list_poison2<hlist_node*>();
}

// Unlinks `n` if it is hashed and leaves it unhashed.
inline void hlist_del_init(hlist_node* n)
{
    if (!hlist_unhashed(n)) {
        __hlist_del(n);
        INIT_HLIST_NODE(n);
    }
}

inline void hlist_add_head(hlist_node* n, hlist_head* h)
{
    hlist_node* first = h->first;
    WRITE_ONCE(n->next, first);
    if (first)
        WRITE_ONCE(first->pprev, &n->next);
    WRITE_ONCE(h->first, n);
    WRITE_ONCE(n->pprev, &h->first);
}

// Adds `n` before `next`, which must be hashed.
inline void hlist_add_before(hlist_node* n, hlist_node* next)
{
    WRITE_ONCE(n->pprev, next->pprev);
    WRITE_ONCE(n->next, next);
    WRITE_ONCE(next->pprev, &n->next);
    WRITE_ONCE(*(n->pprev), n);
}

// Adds `n` behind `prev`, which must be hashed.
inline void hlist_add_behind(hlist_node* n, hlist_node* prev)
{
    WRITE_ONCE(n->next, prev->next);
    WRITE_ONCE(prev->next, n);
    WRITE_ONCE(n->pprev, &prev->next);
    if (n->next)
        WRITE_ONCE(n->next->pprev, &n->next);
}

// Makes `n` a node that can be deleted without being on a list.
inline void hlist_add_fake(hlist_node* n) { n->pprev = &n->next; }
inline bool hlist_fake(hlist_node* h) { return h->pprev == &h->next; }

// Moves the whole list from `old` to `new_`; `old` becomes empty.
inline void hlist_move_list(hlist_head* old, hlist_head* new_)
{
    new_->first = old->first;
    if (new_->first)
        new_->first->pprev = &new_->first;
    old->first = nullptr;
}

inline size_t hlist_count_nodes(const hlist_head* head)
{
    size_t count = 0;
    for (const hlist_node* p = head->first; p; p = p->next)
        ++count;
    return count;
}

inline hlist_node* hlist_step(hlist_node* node) { return node->next; }

// Range over the records on a hash list (see list_entries).
template <auto Member>
class hlist_entries {
    static_assert(std::is_same_v<typename member_pointer_traits<decltype(Member)>::member, hlist_node>);

public:
    using iterator = intrusive_iterator<Member, hlist_step>;
    explicit hlist_entries(hlist_head* head) : head_(head) {}
    iterator begin() const { return iterator(head_->first, nullptr); }
    iterator end() const { return iterator(nullptr, nullptr); }

private:
    hlist_head* head_;
};

}  // namespace orvek

#define hlist_entry(ptr, type, member) container_of(ptr, type, member)
#define hlist_entry_safe(ptr, type, member)                                        \
    ({                                                                             \
        __typeof__(ptr) ____ptr = (ptr);                                           \
        ____ptr ? hlist_entry(____ptr, type, member) : nullptr;                    \
    })
#define hlist_for_each(pos, head) for (pos = (head)->first; pos; pos = pos->next)
#define hlist_for_each_safe(pos, n, head) \
    for (pos = (head)->first; pos && ({ n = pos->next; true; }); pos = n)
#define hlist_for_each_entry(pos, head, member)                                           \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*(pos)), member); pos;          \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_continue(pos, member)                                        \
    for (pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member); pos;     \
         pos = hlist_entry_safe((pos)->member.next, __typeof__(*(pos)), member))
#define hlist_for_each_entry_safe(pos, n, head, member)                                   \
    for (pos = hlist_entry_safe((head)->first, __typeof__(*pos), member);                 \
         pos && ({ n = pos->member.next; true; });                                        \
         pos = hlist_entry_safe(n, __typeof__(*pos), member))

namespace orvek {

// ---- list sort ----------------------------------------------------------------

// Compares two entries: a value above 0 means `a` must come after `b`.
using list_cmp_func_t = int (*)(void* priv, const list_head* a, const list_head* b);

ORVEK_C_BEGIN
// Stable merge sort of the list at `head`, in place, without allocation.
void list_sort(void* priv, list_head* head, list_cmp_func_t cmp);
ORVEK_C_END

}  // namespace orvek
