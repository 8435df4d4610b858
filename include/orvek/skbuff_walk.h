// Walking a packet buffer's bytes without changing them: splicing them into
// a pipe, adding page ranges as fragments (also an iterator's pages),
// sending them through a socket, reading them as a sequence of contiguous
// blocks (and searching text through that), mapping them into a
// scatterlist, and dumping a buffer to the kernel log.
#pragma once

#include <orvek/skbuff.h>
#include <orvek/types.h>

namespace orvek {

struct iov_iter;
struct pipe_info;
struct scatterlist;
struct sock;
struct textsearch_config;

// The sequential-read cursor over bytes [lower_offset, upper_offset).
struct skb_seq_state {
    u32 lower_offset;
    u32 upper_offset;
    u32 frag_idx;
    u32 stepped_offset;
    sk_buff* root_skb;
    sk_buff* cur_skb;
    u8* frag_data;
    u32 frag_off;
};

ORVEK_C_BEGIN

// Moves up to len bytes from offset into the pipe (locked by the caller):
// what splice_to_pipe returns, or 0 when nothing was collected.
int skb_splice_bits(sk_buff* skb, struct sock* sk, unsigned int offset, pipe_info* pipe, unsigned int len,
                    unsigned int flags);
// Adds [offset, offset + size) of a page as a fragment, growing the last
// one when it continues it: 0 or -EMSGSIZE. len is not changed.
int skb_append_pagefrags(sk_buff* skb, page* p, int offset, size_t size, size_t max_frags);

// Adds the pages behind the iterator as fragments (by reference, up to
// the net.core "max_skb_frags" fragments and maxsize bytes), summing them
// into csum when the buffer has no checksum state: the bytes added, or the
// error when none were (-EMSGSIZE with no fragment free, -EIO for a slab
// page or one without references).
ssize_t skb_splice_from_iter(sk_buff* skb, iov_iter* iter, ssize_t maxsize, gfp_t gfp);

// Sends len bytes from offset (linear part, fragments, then the frag-list
// members) through the sock's socket, without waiting: the bytes sent, or
// the first error when none were. The locked form is for a caller that
// holds the sock's lock.
int skb_send_sock_locked(struct sock* sk, sk_buff* skb, int offset, int len);
int skb_send_sock(struct sock* sk, sk_buff* skb, int offset, int len);

void skb_prepare_seq_read(sk_buff* skb, unsigned int from, unsigned int to, skb_seq_state* st);
// The next contiguous block after consumed bytes: its length (0 at the end)
// and *data its start.
unsigned int skb_seq_read(unsigned int consumed, const u8** data, skb_seq_state* st);
void skb_abort_seq_read(skb_seq_state* st);
// The offset of the first match within [from, to), or 0xFFFFFFFF.
unsigned int skb_find_text(sk_buff* skb, unsigned int from, unsigned int to, textsearch_config* config);

// Fills scatterlist entries for [offset, offset + len): their number or
// -EMSGSIZE. The first form marks the last entry as the end.
int skb_to_sgvec(sk_buff* skb, scatterlist* sg, int offset, int len);
int skb_to_sgvec_nomark(sk_buff* skb, scatterlist* sg, int offset, int len);

// Prints the buffer's layout and a hex dump of its bytes (the first 304
// only unless full_pkt).
void skb_dump(const char* level, const sk_buff* skb, bool full_pkt);

ORVEK_C_END

}  // namespace orvek
