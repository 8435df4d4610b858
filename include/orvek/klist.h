// Lists whose nodes are reference-counted, so an iterator may hold (and
// sleep on) its current node while others remove nodes. A removed node is
// marked dead and stays linked until the last iterator lets go of it;
// klist_remove waits for that moment.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/refcount.h>
#include <orvek/spinlock.h>

namespace orvek {

struct klist_node;

struct klist {
    spinlock_t lock;  // guards list and its nodes' links and dead bits (their references are atomic)
    list_head list;   // under lock
    void (*get)(klist_node* n);  // called when a node is added; may be null; set at creation
    void (*put)(klist_node* n);  // called when a node's last reference goes; may be null; set at creation
};

struct klist_node {
    void* owner;  // the klist, with bit 0 set once the node is dead; null when detached
    list_head node;
    refcount_t refs;  // 1 while only the list holds the node
};

// The node held is named `cur`: in kernel sources `current` means the
// running task.
struct klist_iter {
    klist* list;
    klist_node* cur;
};

#define KLIST_INIT(_name, _get, _put) {{}, LIST_HEAD_INIT(_name.list), _get, _put}
#define DEFINE_KLIST(_name, _get, _put) ::orvek::klist _name = KLIST_INIT(_name, _get, _put)

ORVEK_C_BEGIN
void klist_init(klist* k, void (*get)(klist_node*), void (*put)(klist_node*));
void klist_add_head(klist_node* n, klist* k);
void klist_add_tail(klist_node* n, klist* k);
void klist_add_behind(klist_node* n, klist_node* pos);
void klist_add_before(klist_node* n, klist_node* pos);
// Marks the node dead and drops the list's reference.
void klist_del(klist_node* n);
// As klist_del, then sleeps until the node has really left the list.
void klist_remove(klist_node* n);
bool klist_node_attached(klist_node* n);
void klist_iter_init(klist* k, klist_iter* i);
// Starts at n when a reference can still be taken on it, else at the head.
void klist_iter_init_node(klist* k, klist_iter* i, klist_node* n);
void klist_iter_exit(klist_iter* i);
// The next (previous) live node, holding a reference on it; null at the end.
klist_node* klist_next(klist_iter* i);
klist_node* klist_prev(klist_iter* i);
ORVEK_C_END

}  // namespace orvek
