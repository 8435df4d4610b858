// Priority-sorted list insertion, removal and round-robin requeueing.
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/plist.h>

namespace orvek {

void plist_add(plist_node* node, plist_head* head)
{
    bool linked = WARN_ON(!plist_node_empty(node));
    linked |= WARN_ON(!list_empty(&node->priority_link));
    if (linked)
        return;  // adding it again would corrupt both lists

    list_head* insert_before = &head->order_link;
    if (!plist_head_empty(head)) {
        // Walk the distinct priorities; the node goes before the first
        // higher one, or at the end.
        plist_node* first = plist_first(head);
        plist_node* iter = first;
        plist_node* prev = nullptr;
        do {
            if (node->priority < iter->priority) {
                insert_before = &iter->order_link;
                break;
            }
            prev = iter;
            iter = list_entry(iter->priority_link.next, plist_node, priority_link);
        } while (iter != first);

        if (!prev || prev->priority != node->priority)
            list_add_tail(&node->priority_link, &iter->priority_link);
    }
    list_add_tail(&node->order_link, insert_before);
}

void plist_del(plist_node* node, plist_head* head)
{
    if (!list_empty(&node->priority_link)) {
        if (node->order_link.next != &head->order_link) {
            plist_node* next = list_entry(node->order_link.next, plist_node, order_link);
            // The follower of the same priority takes the node's place on
            // the priority circle.
            if (list_empty(&next->priority_link))
                list_add(&next->priority_link, &node->priority_link);
        }
        list_del_init(&node->priority_link);
    }
    list_del_init(&node->order_link);
}

void plist_requeue(plist_node* node, plist_head* head)
{
    BUG_ON(plist_head_empty(head));
    BUG_ON(plist_node_empty(node));

    if (node == plist_last(head))
        return;
    plist_node* iter = plist_next(node);
    if (node->priority != iter->priority)
        return;

    plist_del(node, head);

    list_head* insert_before = &head->order_link;
    for (list_head* pos = &iter->order_link; pos != &head->order_link; pos = pos->next) {
        plist_node* candidate = list_entry(pos, plist_node, order_link);
        if (candidate->priority != node->priority) {
            insert_before = pos;
            break;
        }
    }
    list_add_tail(&node->order_link, insert_before);
}

EXPORT_SYMBOL(plist_add);
EXPORT_SYMBOL(plist_del);
EXPORT_SYMBOL(plist_requeue);

}  // namespace orvek
