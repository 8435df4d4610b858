// TCP header options: parsing, the fast paths and PAWS.
//
// TODO(interim): not built yet: option parsing and PAWS. Each function below
// fails safe: it reports -EOPNOTSUPP (or the error its callers expect), drops
// the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_parse_options(const net* net, const sk_buff* skb, tcp_options_received* opt_rx, int estab, tcp_fastopen_cookie* foc) {}

u16 tcp_parse_mss_option(const tcphdr* th, u16 user_mss)
{
    return 0;
}

bool tcp_fast_parse_options(const net* net, const sk_buff* skb, const tcphdr* th, tcp_sock* tp)
{
    return false;
}

bool tcp_parse_aligned_timestamp(tcp_sock* tp, const tcphdr* th)
{
    return false;
}

void tcp_store_ts_recent(tcp_sock* tp) {}

bool tcp_paws_reject(const tcp_options_received* rx_opt, int rst)
{
    return false;
}

}  // namespace orvek
