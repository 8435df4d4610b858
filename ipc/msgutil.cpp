// Message text chains shared by System V and POSIX message queues: one
// page holding the header and the first chunk, then page-sized segments,
// so no large contiguous allocation is ever needed.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>
#include <orvek/wait.h>

#include "util.h"

namespace orvek {

namespace {

// Builds, fills, reads out and frees a message whose text lies directly behind each header in the
// chain. load_msg allocates the whole chain before it copies anything in, and store_msg later
// walks it in the same order. Both split the length by DATALEN_MSG first and DATALEN_SEG after
// that, which has to match the split alloc_msg made.
char* msg_text(ipc_message* msg) { return reinterpret_cast<char*>(msg + 1); }
char* seg_text(ipc_message_segment* seg) { return reinterpret_cast<char*>(seg + 1); }

ipc_message* alloc_msg(size_t len)
{
    size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    auto* msg = static_cast<ipc_message*>(kmalloc(sizeof(ipc_message) + alen, GFP_KERNEL_ACCOUNT));
    if (!msg)
        return nullptr;
    msg->next = nullptr;
    msg->security = nullptr;
    len -= alen;
    // pseg is the link to fill next. Each link is null before the next allocation starts, so
    // free_msg can walk a half-built chain when a segment fails.
    ipc_message_segment** pseg = &msg->next;
    while (len > 0) {
        cond_resched();
        alen = len < DATALEN_SEG ? len : DATALEN_SEG;
        auto* seg = static_cast<ipc_message_segment*>(kmalloc(sizeof(ipc_message_segment) + alen, GFP_KERNEL_ACCOUNT));
        if (!seg) {
            free_msg(msg);
            return nullptr;
        }
        seg->next = nullptr;
        *pseg = seg;
        pseg = &seg->next;
        len -= alen;
    }
    return msg;
}

}  // namespace

ipc_message* load_msg(const void __user* src, size_t len)
{
    ipc_message* msg = alloc_msg(len);
    if (!msg)
        return ERR_PTR<ipc_message>(-ENOMEM);
    auto* from = static_cast<const char __user*>(src);
    size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    if (copy_from_user(msg_text(msg), from, alen))
        goto fault;
    for (ipc_message_segment* seg = msg->next; seg; seg = seg->next) {
        len -= alen;
        from += alen;
        alen = len < DATALEN_SEG ? len : DATALEN_SEG;
        if (copy_from_user(seg_text(seg), from, alen))
            goto fault;
    }
    return msg;
fault:
    free_msg(msg);
    return ERR_PTR<ipc_message>(-EFAULT);
}

// len may be shorter than the stored text but must not exceed it, because the chunk sizes come
// from len alone.
int store_msg(void __user* dest, ipc_message* msg, size_t len)
{
    auto* to = static_cast<char __user*>(dest);
    size_t alen = len < DATALEN_MSG ? len : DATALEN_MSG;
    if (copy_to_user(to, msg_text(msg), alen))
        return -1;
    // len still counts the chunk just copied, so len equal to alen means nothing is left and
    // further segments are skipped.
    for (ipc_message_segment* seg = msg->next; seg && len > alen; seg = seg->next) {
        len -= alen;
        to += alen;
        alen = len < DATALEN_SEG ? len : DATALEN_SEG;
        if (copy_to_user(to, seg_text(seg), alen))
            return -1;
    }
    return 0;
}

void free_msg(ipc_message* msg)
{
    ipc_message_segment* seg = msg->next;
    kfree(msg);
    while (seg) {
        // The link has to be read before kfree takes the segment that holds it.
        ipc_message_segment* next = seg->next;
        cond_resched();
        kfree(seg);
        seg = next;
    }
}

}  // namespace orvek
