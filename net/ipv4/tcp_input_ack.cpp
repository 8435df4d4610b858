// ACK processing: the send window, queue cleaning, RTT estimation, pacing
// rate and send-buffer growth.
//
// TODO(interim): not built yet: ACK processing and RTT estimation. Each
// function below fails safe: it reports -EOPNOTSUPP (or the error its callers
// expect), drops the buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

void tcp_synack_rtt_meas(struct sock* sk, request_sock* req) {}

void tcp_rearm_rto(struct sock* sk) {}

void tcp_check_space(struct sock* sk) {}

void tcp_sndbuf_expand(struct sock* sk) {}

void clean_acked_data_enable(inet_connection_sock* icsk, void (*cad)(struct sock* sk, u32 ack_seq)) {}

void clean_acked_data_disable(inet_connection_sock* icsk) {}

void clean_acked_data_flush() {}

int tcp_ack(struct sock* sk, const sk_buff* skb, int flag)
{
    return -EOPNOTSUPP;
}

bool tcp_ack_update_rtt(struct sock* sk, int flag, long seq_rtt_us, long sack_rtt_us, long ca_rtt_us, rate_sample* rs)
{
    return false;
}

void tcp_update_pacing_rate(struct sock* sk) {}

void tcp_in_ack_event(struct sock* sk, u32 flags) {}

void tcp_process_tlp_ack(struct sock* sk, u32 ack, int flag) {}

}  // namespace orvek
