// The event queue of a group: bounded insertion with merge and one overflow
// event, and taking events off.
#include <orvek/bug.h>
#include <orvek/fasync.h>
#include <orvek/signum.h>

#include "fsnotify.h"

namespace orvek {

namespace {

bool fsnotify_event_queued(const fsnotify_event* event) { return !list_empty(&event->list); }

}  // namespace

int fsnotify_insert_event(fsnotify_group* group, fsnotify_event* event,
                          int (*merge)(fsnotify_group*, fsnotify_event*),
                          void (*insert)(fsnotify_group*, fsnotify_event*))
{
    int ret = FSNOTIFY_EVENT_QUEUED;
    {
        spin_guard g(&group->notification_lock);
        if (group->shutdown)
            return FSNOTIFY_EVENT_DROPPED;
        if (event == group->overflow_event || group->q_len >= group->max_events) {
            ret = FSNOTIFY_EVENT_DROPPED;
            // Readers learn of lost events once, until they take the overflow event off.
            if (!group->overflow_event || fsnotify_event_queued(group->overflow_event))
                return ret;
            event = group->overflow_event;
        } else if (!list_empty(&group->notification_list) && merge) {
            int merged = merge(group, event);
            if (merged)
                return merged;
        }
        group->q_len++;
        list_add_tail(&event->list, &group->notification_list);
        if (insert)
            insert(group, event);
    }
    wake_up(&group->notification_waitq);
    kill_fasync(&group->fsn_fa, SIGIO, POLL_IN);
    return ret;
}

fsnotify_event* fsnotify_peek_first_event(fsnotify_group* group)
{
    if (list_empty(&group->notification_list))
        return nullptr;
    return list_first_entry(&group->notification_list, fsnotify_event, list);
}

fsnotify_event* fsnotify_remove_first_event(fsnotify_group* group)
{
    fsnotify_event* event = fsnotify_peek_first_event(group);
    if (!event)
        return nullptr;
    // An empty link tells that the (overflow) event is no longer queued.
    list_del_init(&event->list);
    group->q_len--;
    return event;
}

void fsnotify_destroy_event(fsnotify_group* group, fsnotify_event* event)
{
    // The overflow event lives as long as the group.
    if (!event || event == group->overflow_event)
        return;
    // Freeing an event that is still queued would leave the queue pointing
    // at freed memory: it is taken off first.
    if (WARN_ON_ONCE(!list_empty(&event->list))) {
        spin_guard g(&group->notification_lock);
        list_del_init(&event->list);
        group->q_len--;
    }
    group->ops->free_event(group, event);
}

void fsnotify_flush_notify(fsnotify_group* group)
{
    spin_lock(&group->notification_lock);
    while (fsnotify_event* event = fsnotify_remove_first_event(group)) {
        spin_unlock(&group->notification_lock);
        fsnotify_destroy_event(group, event);
        spin_lock(&group->notification_lock);
    }
    spin_unlock(&group->notification_lock);
}

}  // namespace orvek
