// Passive open children and TIME_WAIT processing.
//
// TODO(interim): not built yet: the request check, child creation and
// TIME_WAIT processing. Each function below fails safe: it reports -EOPNOTSUPP
// (or the error its callers expect), drops the buffer it was given, finds
// nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

struct sock* tcp_check_req(struct sock* sk, sk_buff* skb, request_sock* req, bool fastopen, bool* lost_race)
{
    return nullptr;
}

struct sock* tcp_create_openreq_child(const struct sock* sk, request_sock* req, sk_buff* skb)
{
    return nullptr;
}

void tcp_openreq_init_rwin(request_sock* req, const struct sock* sk_listener, const dst_entry* dst) {}

void tcp_ca_openreq_child(struct sock* sk, const dst_entry* dst) {}

int tcp_child_process(struct sock* parent, struct sock* child, sk_buff* skb)
{
    return -EOPNOTSUPP;
}

void tcp_time_wait(struct sock* sk, int state, int timeo) {}

tcp_tw_status tcp_timewait_state_process(inet_timewait_sock* tw, sk_buff* skb, const tcphdr* th)
{
    inet_twsk_put(tw);
    return TCP_TW_SUCCESS;
}

void tcp_twsk_destructor(struct sock* sk) {}

void tcp_twsk_purge(list_head* net_exit_list) {}

}  // namespace orvek
