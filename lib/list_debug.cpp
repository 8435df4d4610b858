// The full checks behind every list insertion and removal. The inline fast
// checks call these only when something looks wrong; each reports the first
// failure it finds with a warning, and the caller then skips the link change.
#include <orvek/bug.h>
#include <orvek/export.h>
#include <orvek/list.h>

namespace orvek {

bool __list_add_valid_or_report(list_head* new_, list_head* prev, list_head* next)
{
    if (WARN(prev == nullptr, "list_add corruption. prev is NULL.\n") ||
        WARN(next == nullptr, "list_add corruption. next is NULL.\n") ||
        WARN(next->prev != prev,
             "list_add corruption. next->prev should be prev (%px), but was %px. (next=%px).\n",
             prev, next->prev, next) ||
        WARN(prev->next != next,
             "list_add corruption. prev->next should be next (%px), but was %px. (prev=%px).\n",
             next, prev->next, prev) ||
        WARN(new_ == prev || new_ == next, "list_add double add: new=%px, prev=%px, next=%px.\n",
             new_, prev, next))
        return false;
    return true;
}

bool __list_del_entry_valid_or_report(list_head* entry)
{
    list_head* prev = entry->prev;
    list_head* next = entry->next;
    if (WARN(next == nullptr, "list_del corruption, %px->next is NULL\n", entry) ||
        WARN(prev == nullptr, "list_del corruption, %px->prev is NULL\n", entry) ||
        WARN(next == list_poison1<list_head>(), "list_del corruption, %px->next is LIST_POISON1 (%px)\n",
             entry, list_poison1<list_head>()) ||
        WARN(prev == list_poison2<list_head>(), "list_del corruption, %px->prev is LIST_POISON2 (%px)\n",
             entry, list_poison2<list_head>()) ||
        WARN(prev->next != entry,
             "list_del corruption. prev->next should be %px, but was %px. (prev=%px)\n", entry,
             prev->next, prev) ||
        WARN(next->prev != entry,
             "list_del corruption. next->prev should be %px, but was %px. (next=%px)\n", entry,
             next->prev, next))
        return false;
    return true;
}

EXPORT_SYMBOL(__list_add_valid_or_report);
EXPORT_SYMBOL(__list_del_entry_valid_or_report);

}  // namespace orvek
