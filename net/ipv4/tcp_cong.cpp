// The congestion-control framework and Reno.
//
// TODO(interim): not built yet: the congestion-control registry and Reno (the
// registry's text forms stay in tcp_interim.cpp). Each function below fails
// safe: it reports -EOPNOTSUPP (or the error its callers expect), drops the
// buffer it was given, finds nothing or does nothing.
#include <orvek/errno.h>
#include <orvek/err.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

int tcp_validate_congestion_control(tcp_congestion_ops* ca)
{
    return -EOPNOTSUPP;
}

int tcp_register_congestion_control(tcp_congestion_ops* ca)
{
    return -EOPNOTSUPP;
}

void tcp_unregister_congestion_control(tcp_congestion_ops* ca) {}

int tcp_update_congestion_control(tcp_congestion_ops* ca, tcp_congestion_ops* old_ca)
{
    return -EOPNOTSUPP;
}

tcp_congestion_ops* tcp_ca_find_key(u32 key)
{
    return nullptr;
}

char* tcp_ca_get_name_by_key(u32 key, char* buffer)
{
    return nullptr;
}

void tcp_assign_congestion_control(struct sock* sk) {}

void tcp_init_congestion_control(struct sock* sk) {}

void tcp_cleanup_congestion_control(struct sock* sk) {}

int tcp_set_congestion_control(struct sock* sk, const char* name, bool load, bool cap_net_admin)
{
    return -EOPNOTSUPP;
}

void tcp_set_ca_state(struct sock* sk, u8 ca_state) {}

u32 tcp_slow_start(tcp_sock* tp, u32 acked)
{
    return 0;
}

void tcp_cong_avoid_ai(tcp_sock* tp, u32 w, u32 acked) {}

u32 tcp_reno_ssthresh(struct sock* sk)
{
    return 0;
}

void tcp_reno_cong_avoid(struct sock* sk, u32 ack, u32 acked) {}

u32 tcp_reno_undo_cwnd(struct sock* sk)
{
    return 0;
}

// Reno has no hooks yet; nothing registers it.
constinit tcp_congestion_ops tcp_reno = {
    .name = "reno",
    .flags = TCP_CONG_NON_RESTRICTED,
};

}  // namespace orvek
