// TCP's per-namespace state (the settings a namespace starts with, its
// connection tables and TIME_WAIT row, its default congestion control) and
// the IPv4 start-up: the reply control socket and the per-namespace
// operations.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inet_sock.h>
#include <orvek/ip.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/panic.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

// The fixed defaults; everything not set here starts at 0.
void tcp_sk_defaults(net* net)
{
    auto& v4 = net->ipv4;
    v4.sysctl_tcp_ecn = 2;
    v4.sysctl_tcp_ecn_fallback = 1;
    v4.sysctl_tcp_base_mss = TCP_BASE_MSS;
    v4.sysctl_tcp_min_snd_mss = 48;
    v4.sysctl_tcp_mtu_probe_floor = 48;
    v4.sysctl_tcp_probe_threshold = 8;
    v4.sysctl_tcp_probe_interval = 600;
    v4.sysctl_tcp_keepalive_time = int(TCP_KEEPALIVE_TIME);
    v4.sysctl_tcp_keepalive_probes = 9;
    v4.sysctl_tcp_keepalive_intvl = int(TCP_KEEPALIVE_INTVL);
    v4.sysctl_tcp_syn_retries = 6;
    v4.sysctl_tcp_synack_retries = 5;
    v4.sysctl_tcp_syncookies = 1;
    v4.sysctl_tcp_reordering = 3;
    v4.sysctl_tcp_retries1 = 3;
    v4.sysctl_tcp_retries2 = 15;
    v4.sysctl_tcp_orphan_retries = 0;
    // Mode 2 limits take-over of TIME_WAIT ports to loopback: tcp_twsk_unique() turns it into 0
    // unless the old connection was bound to the loopback interface or had a loopback address at
    // either end.
    v4.sysctl_tcp_tw_reuse = 2;
    v4.sysctl_tcp_fin_timeout = int(TCP_FIN_TIMEOUT);
    v4.sysctl_tcp_notsent_lowat = ~0u;
    v4.sysctl_tcp_no_ssthresh_metrics_save = 1;
    v4.sysctl_tcp_sack = 1;
    v4.sysctl_tcp_window_scaling = 1;
    v4.sysctl_tcp_timestamps = 1;
    v4.sysctl_tcp_recovery = 1;
    v4.sysctl_tcp_early_retrans = 3;
    v4.sysctl_tcp_tso_win_divisor = 3;
    v4.sysctl_tcp_tso_rtt_log = 9;
    v4.sysctl_tcp_autocorking = 1;
    v4.sysctl_tcp_slow_start_after_idle = 1;
    v4.sysctl_tcp_retrans_collapse = 1;
    v4.sysctl_tcp_max_reordering = 300;
    v4.sysctl_tcp_min_rtt_wlen = 300;
    v4.sysctl_tcp_adv_win_scale = 1;
    v4.sysctl_tcp_moderate_rcvbuf = 1;
    v4.sysctl_tcp_dsack = 1;
    v4.sysctl_tcp_app_win = 31;
    v4.sysctl_tcp_frto = 2;
    v4.sysctl_tcp_min_tso_segs = 2;
    v4.sysctl_tcp_limit_output_bytes = 1048576;
    v4.sysctl_tcp_challenge_ack_limit = 0x7fffffff;
    // Counted in jiffies, so HZ / 2 is half a second whatever the tick rate.
    v4.sysctl_tcp_invalid_ratelimit = HZ / 2;
    v4.sysctl_tcp_pacing_ss_ratio = 200;
    v4.sysctl_tcp_pacing_ca_ratio = 120;
    // Nanoseconds: a delay of 1 ms, with 100 microseconds of timer slack on the next line.
    v4.sysctl_tcp_comp_sack_delay_ns = 1000000;
    v4.sysctl_tcp_comp_sack_slack_ns = 100000;
    v4.sysctl_tcp_comp_sack_nr = 44;
    v4.sysctl_tcp_backlog_ack_defer = 1;
    v4.sysctl_tcp_fastopen = TFO_CLIENT_ENABLE;
    v4.sysctl_tcp_fastopen_blackhole_timeout = 0;
    atomic_set(&v4.tfo_active_disable_times, 0);
    v4.sysctl_tcp_plb_enabled = 0;
    v4.sysctl_tcp_plb_idle_rehash_rounds = 3;
    v4.sysctl_tcp_plb_rehash_rounds = 12;
    v4.sysctl_tcp_plb_suspend_rto_sec = 60;
    v4.sysctl_tcp_plb_cong_thresh = 128;
    v4.sysctl_tcp_syn_linear_timeouts = 4;
    v4.sysctl_tcp_shrink_window = 0;
    v4.sysctl_tcp_pingpong_thresh = 1;
}

// The established tables of a new namespace: private ones of the size its
// creator asks for, else the global ones.
void tcp_set_hashinfo(net* net)
{
    // The shared table is the starting choice, and the initial namespace always keeps it; a
    // private one replaces it only after its allocation has succeeded.
    inet_hashinfo* hinfo = &tcp_hashinfo;
    unsigned int ehash_entries = 0;
    if (net != &init_net) {
        // The size is read from the namespace of the task creating this one, not from net, whose
        // own setting has only just been initialised. A task without an nsproxy counts as being in
        // the initial namespace.
        const struct net* old = current->nsproxy ? current->nsproxy->net_ns : &init_net;
        unsigned int wanted = READ_ONCE(old->ipv4.sysctl_tcp_child_ehash_entries);
        if (wanted) {
            // The table is indexed through a mask of size minus one, so the size must be a power
            // of two: a request for 1000 gives 1024 buckets.
            ehash_entries = unsigned(roundup_pow_of_two(wanted));
            inet_hashinfo* own = inet_pernet_hashinfo_alloc(&tcp_hashinfo, ehash_entries);
            if (own) {
                hinfo = own;
            } else {
                pr_warn("TCP: Failed to allocate TCP ehash (entries: %u) for a netns, fallback to the global one\n",
                        ehash_entries);
                // Back to 0, so that the limits below are computed from the global table really in
                // use and not from the size that could not be had.
                ehash_entries = 0;
            }
        }
    }
    if (!ehash_entries)
        ehash_entries = tcp_hashinfo.ehash_mask + 1;
    net->ipv4.tcp_death_row.hashinfo = hinfo;
    // Both limits scale with the table. With 1024 buckets the row allows 512 TIME_WAIT sockets and
    // the SYN backlog stays at its floor of 128 (1024 / 128 is only 8); with 65536 they are 32768
    // and 512.
    net->ipv4.tcp_death_row.sysctl_max_tw_buckets = int(ehash_entries / 2);
    net->ipv4.sysctl_tcp_max_syn_backlog = int(ehash_entries / 128 > 128 ? ehash_entries / 128 : 128);
}

// A reference on the initial namespace's default, or Reno.
tcp_congestion_ops* tcp_inherit_congestion_control(net* net)
{
    // The initial namespace has nobody to inherit from and starts on Reno. Others also end up with
    // Reno when no default is set yet or when tcp_ca_get() refuses the reference.
    if (net != &init_net) {
        tcp_congestion_ops* ca = READ_ONCE(init_net.ipv4.tcp_congestion_control);
        if (ca && tcp_ca_get(ca))
            return ca;
    }
    return &tcp_reno;
}

void tcp_sk_exit(net* net)
{
    tcp_congestion_ops* ca = net->ipv4.tcp_congestion_control;
    if (ca)
        tcp_ca_put(ca);
}

// Held over a whole batch, from the purge to the last table freed, so two batches never tear down
// at the same time.
DEFINE_MUTEX(tcp_exit_batch_mutex);

void tcp_sk_exit_batch(list_head* net_exit_list)
{
    mutex_guard g(&tcp_exit_batch_mutex);
    // The purge must come first: the loop below frees private tables that TIME_WAIT sockets may
    // still be linked in, and expects their references on the row to be gone.
    tcp_twsk_purge(net_exit_list);
    for (struct net& net : list_entries<&net::exit_list>(net_exit_list)) {
        inet_hashinfo* hinfo = net.ipv4.tcp_death_row.hashinfo;
        // The global table is shared with other namespaces and outlives this one, so only a
        // private table is freed.
        if (hinfo && hinfo != &tcp_hashinfo)
            inet_pernet_hashinfo_free(hinfo);
        // With the pointer cleared, tcp_ehash_buckets() falls back to the global table instead of
        // reading freed memory.
        net.ipv4.tcp_death_row.hashinfo = nullptr;
        // Every minisocket is gone: only the row's own reference is left.
        WARN_ON_ONCE(!refcount_dec_and_test(&net.ipv4.tcp_death_row.tw_refcount));
        tcp_fastopen_ctx_destroy(&net);
    }
}

pernet_operations tcp_sk_ops = {
    .init = tcp_sk_init,
    .exit = tcp_sk_exit,
    .exit_batch = tcp_sk_exit_batch,
};

}  // namespace

// Cannot fail: a private table that cannot be allocated is replaced by the global one, and a
// missing congestion control by Reno.
int tcp_sk_init(net* net)
{
    tcp_sk_defaults(net);
    // The row's own reference, dropped in tcp_sk_exit_batch(), where it has to be the last one.
    refcount_set(&net->ipv4.tcp_death_row.tw_refcount, 1);
    tcp_set_hashinfo(net);
    // The buffer limits are copied as they stand now; a later change in the initial namespace does
    // not reach this one. The initial namespace is itself the source and is skipped.
    if (net != &init_net) {
        memcpy(net->ipv4.sysctl_tcp_wmem, init_net.ipv4.sysctl_tcp_wmem, sizeof(init_net.ipv4.sysctl_tcp_wmem));
        memcpy(net->ipv4.sysctl_tcp_rmem, init_net.ipv4.sysctl_tcp_rmem, sizeof(init_net.ipv4.sysctl_tcp_rmem));
    }
    net->ipv4.tcp_fastopen_ctx = nullptr;
    net->ipv4.tcp_congestion_control = tcp_inherit_congestion_control(net);
    return 0;
}

// Reports the bucket count of the table net uses, and through shared whether that is the global
// one. A namespace without a table is answered for as a user of the global one.
unsigned int tcp_ehash_buckets(const struct net* net, bool* shared)
{
    const inet_hashinfo* hinfo = net->ipv4.tcp_death_row.hashinfo;
    if (!hinfo)
        hinfo = &tcp_hashinfo;
    *shared = hinfo == &tcp_hashinfo;
    return hinfo->ehash_mask + 1;
}

// The global hash table must have been set up before this runs, since tcp_sk_init() derives limits
// from its mask. Failure of either the socket or the registration is fatal.
void tcp_v4_init()
{
    struct sock* sk;
    if (inet_ctl_sock_create(&sk, AF_INET, SOCK_RAW, IPPROTO_TCP, &init_net) < 0)
        panic("Failed to create the TCP control socket.\n");
    sock_set_flag(sk, SOCK_USE_WRITE_QUEUE);
    // Resets and ACKs leave unfragmented, with IP identification 0.
    inet_sk(sk)->pmtudisc = IP_PMTUDISC_DO;
    // From here on send_reply() can send; while the pointer is null it drops replies silently.
    ipv4_tcp_ctl_sk = sk;
    if (register_pernet_subsys(&tcp_sk_ops))
        panic("Failed to create the TCP control socket.\n");
    bpf_iter_register_tcp();
}

namespace {

// Late in start-up, once every built-in algorithm is registered: the
// initial namespace switches from Reno to CUBIC.
int tcp_congestion_default()
{
    // Namespaces created after this inherit CUBIC through tcp_inherit_congestion_control(); one
    // created earlier keeps what it was given.
    return tcp_set_default_congestion_control(&init_net, "cubic");
}
late_initcall(tcp_congestion_default);

}  // namespace

}  // namespace orvek
