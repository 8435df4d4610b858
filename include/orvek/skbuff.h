// Packet buffers.
//
// TODO(interim): the linear part of a packet buffer, enough to append to its
// tail, until the socket and packet-buffer subsystem exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct sk_buff {
    unsigned char* head;
    unsigned char* data;
    unsigned char* tail;
    unsigned char* end;
    unsigned int len;
    unsigned int data_len;  // bytes in paged fragments
};

inline bool skb_is_nonlinear(const sk_buff* skb) { return skb->data_len != 0; }
inline int skb_tailroom(const sk_buff* skb) { return skb_is_nonlinear(skb) ? 0 : int(skb->end - skb->tail); }
inline unsigned char* skb_tail_pointer(const sk_buff* skb) { return skb->tail; }

ORVEK_C_BEGIN
// Extends the data at the tail by len bytes; the caller has checked the room.
void* skb_put(sk_buff* skb, unsigned int len);
ORVEK_C_END

}  // namespace orvek
