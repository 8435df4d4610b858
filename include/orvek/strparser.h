// The stream parser: cuts the byte stream of a connected stream socket (or
// buffers fed to it) into the user's messages. The user's parse function
// tells a message's length from its start; complete messages are handed
// over as one buffer chain.
//
// Locking: in receive-callback mode the parser runs under the socket's
// lock (from the data-ready callback, or from its work item); in general
// mode under the user's lock and unlock callbacks.
#pragma once

#include <orvek/compiler.h>
#include <orvek/skbuff.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct sock;
struct read_descriptor_t;
struct stream_parser;

using strp_recv_actor_t = int (*)(read_descriptor_t* desc, sk_buff* skb, unsigned int offset, size_t len);

struct strp_callback_table {
    // The message length from its start, 0 for more data, or an error.
    int (*parse_message)(stream_parser* strp, sk_buff* head);
    // Takes ownership of a complete message.
    void (*receive_message)(stream_parser* strp, sk_buff* head);
    int (*read_socket)(stream_parser* strp, read_descriptor_t* desc, strp_recv_actor_t actor);
    int (*read_done)(stream_parser* strp, int err);
    void (*abort)(stream_parser* strp, int err);
    void (*lock)(stream_parser* strp);
    void (*unlock)(stream_parser* strp);
};

struct stream_parser {
    struct sock* sk;
    u32 stopped : 1;
    u32 paused : 1;
    u32 aborted : 1;
    u32 interrupted : 1;
    u32 unrecoverable : 1;
    sk_buff** next_link;
    sk_buff* head;
    unsigned int missing_bytes;
    delayed_work message_timer;
    work_struct read_work;
    u64 messages;
    u64 bytes;
    u32 mem_failures;
    u32 need_more_header;
    u32 too_big;
    u32 timeouts;
    u32 bad_header_length;
    strp_callback_table cb;
};

// The per-message record of a head buffer, behind the user's private area
// of the control block.
struct strp_message {
    int message_len;     // 0 until the parse function gave the length
    int message_offset;  // where the message starts in the head's data
    int collected_len;   // bytes accumulated so far
};
constexpr unsigned STRP_CB_OFFSET = 24;
static_assert(STRP_CB_OFFSET + sizeof(strp_message) <= sizeof(sk_buff::cb));
inline strp_message* strp_msg(sk_buff* skb) { return reinterpret_cast<strp_message*>(skb->cb + STRP_CB_OFFSET); }

ORVEK_C_BEGIN
// -EINVAL without parse_msg or rcv_msg, or in general mode without lock
// and unlock.
int strp_init(stream_parser* strp, struct sock* sk, const strp_callback_table* cb);
void strp_data_ready(stream_parser* strp);
int strp_process(stream_parser* strp, sk_buff* orig_skb, unsigned int orig_offset, size_t orig_len,
                 size_t max_msg_size, long timeo);
void strp_check_rcv(stream_parser* strp);
void strp_stop(stream_parser* strp);
void strp_unpause(stream_parser* strp);
void __strp_unpause(stream_parser* strp);
void strp_done(stream_parser* strp);
ORVEK_C_END

}  // namespace orvek
