// Priority-sorted lists: nodes in ascending priority (a smaller number sorts
// first), first in, first out within one priority. Besides the list of all
// nodes, the first node of each distinct priority is threaded on a priority
// circle, so an insertion walks the distinct priorities only.
#pragma once

#include <orvek/compiler.h>
#include <orvek/list.h>

namespace orvek {

struct plist_head {
    list_head order_link;
};

struct plist_node {
    int priority;
    list_head priority_link;
    list_head order_link;
};

#define PLIST_HEAD_INIT(head) {LIST_HEAD_INIT((head).order_link)}
#define PLIST_HEAD(head) ::orvek::plist_head head = PLIST_HEAD_INIT(head)
#define PLIST_NODE_INIT(node, priority) {(priority), LIST_HEAD_INIT((node).priority_link), LIST_HEAD_INIT((node).order_link)}

inline void plist_head_init(plist_head* head) { INIT_LIST_HEAD(&head->order_link); }
inline void plist_node_init(plist_node* node, int priority)
{
    node->priority = priority;
    INIT_LIST_HEAD(&node->priority_link);
    INIT_LIST_HEAD(&node->order_link);
}

inline bool plist_head_empty(const plist_head* head) { return list_empty(&head->order_link); }
inline bool plist_node_empty(const plist_node* node) { return list_empty(&node->order_link); }

inline plist_node* plist_first(const plist_head* head)
{
    return list_entry(head->order_link.next, plist_node, order_link);
}
inline plist_node* plist_last(const plist_head* head)
{
    return list_entry(head->order_link.prev, plist_node, order_link);
}
inline plist_node* plist_next(const plist_node* node)
{
    return list_entry(node->order_link.next, plist_node, order_link);
}

ORVEK_C_BEGIN
// Adds `node` behind the nodes of its priority. A node that is already on a
// list is reported and not added again.
void plist_add(plist_node* node, plist_head* head);
// Removes `node` from `head`.
void plist_del(plist_node* node, plist_head* head);
// Moves `node` behind the other nodes of its priority (round robin).
void plist_requeue(plist_node* node, plist_head* head);
ORVEK_C_END

}  // namespace orvek

#define plist_for_each_entry(pos, head, mem) list_for_each_entry(pos, &(head)->order_link, mem.order_link)
#define plist_for_each_entry_safe(pos, n, head, m) \
    list_for_each_entry_safe(pos, n, &(head)->order_link, m.order_link)
