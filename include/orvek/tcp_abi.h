/*
 * The user interface of TCP sockets: the option numbers of level 6 (which
 * are also its control-message types), the records some of them carry
 * (TCP_INFO, TCP_REPAIR_OPTIONS, TCP_REPAIR_WINDOW, TCP_ZEROCOPY_RECEIVE),
 * the statistics attributes of a transmit-timestamp report and the
 * unsent-bytes ioctl. Plain C with no includes, so that the kernel and the board's
 * user programs read the same numbers and layouts; a C program includes it
 * before its C library headers, which may define some of these names as
 * macros of the same value, and takes only the records its library lacks
 * (define ORVEK_TCP_ABI_NO_INFO to leave out struct tcp_info).
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* The generic-netlink family "tcp_metrics" (version 1): its commands, the
 * attributes of a request and of a reply, and the metric numbers of the
 * nested values attribute (attribute number = metric + 1). */
enum {
    TCP_METRICS_CMD_UNSPEC = 0,
    TCP_METRICS_CMD_GET = 1,
    TCP_METRICS_CMD_DEL = 2,
};
enum {
    TCP_METRICS_ATTR_UNSPEC = 0,
    TCP_METRICS_ATTR_ADDR_IPV4 = 1,   /* u32, network order */
    TCP_METRICS_ATTR_ADDR_IPV6 = 2,   /* 16 bytes */
    TCP_METRICS_ATTR_AGE = 3,         /* u64, milliseconds */
    TCP_METRICS_ATTR_TW_TSVAL = 4,    /* not used */
    TCP_METRICS_ATTR_TW_TS_STAMP = 5, /* not used */
    TCP_METRICS_ATTR_VALS = 6,        /* nested u32 values */
    TCP_METRICS_ATTR_FOPEN_MSS = 7,   /* u16 */
    TCP_METRICS_ATTR_FOPEN_SYN_DROPS = 8,   /* u16 */
    TCP_METRICS_ATTR_FOPEN_SYN_DROP_TS = 9, /* u64, milliseconds */
    TCP_METRICS_ATTR_FOPEN_COOKIE = 10,     /* binary */
    TCP_METRICS_ATTR_SADDR_IPV4 = 11, /* u32 */
    TCP_METRICS_ATTR_SADDR_IPV6 = 12, /* 16 bytes */
    TCP_METRICS_ATTR_PAD = 13,
    TCP_METRICS_ATTR_MAX = 13,
};
enum {
    TCP_METRIC_RTT = 0,      /* milliseconds on the wire */
    TCP_METRIC_RTTVAR = 1,   /* milliseconds on the wire */
    TCP_METRIC_SSTHRESH = 2,
    TCP_METRIC_CWND = 3,
    TCP_METRIC_REORDERING = 4,
    TCP_METRIC_RTT_US = 5,   /* export only */
    TCP_METRIC_RTTVAR_US = 6, /* export only */
    TCP_METRIC_MAX = 6,
};

/* Socket options of level 6. 14, 15 and 32 are not offered. */
enum {
    TCP_NODELAY = 1,
    TCP_MAXSEG = 2,
    TCP_CORK = 3,
    TCP_KEEPIDLE = 4,
    TCP_KEEPINTVL = 5,
    TCP_KEEPCNT = 6,
    TCP_SYNCNT = 7,
    TCP_LINGER2 = 8,
    TCP_DEFER_ACCEPT = 9,
    TCP_WINDOW_CLAMP = 10,
    TCP_INFO = 11,
    TCP_QUICKACK = 12,
    TCP_CONGESTION = 13,
    TCP_MD5SIG = 14,
    TCP_COOKIE_TRANSACTIONS = 15,
    TCP_THIN_LINEAR_TIMEOUTS = 16,
    TCP_THIN_DUPACK = 17,
    TCP_USER_TIMEOUT = 18,
    TCP_REPAIR = 19,
    TCP_REPAIR_QUEUE = 20,
    TCP_QUEUE_SEQ = 21,
    TCP_REPAIR_OPTIONS = 22,
    TCP_FASTOPEN = 23,
    TCP_TIMESTAMP = 24,
    TCP_NOTSENT_LOWAT = 25,
    TCP_CC_INFO = 26,
    TCP_SAVE_SYN = 27,
    TCP_SAVED_SYN = 28,
    TCP_REPAIR_WINDOW = 29,
    TCP_FASTOPEN_CONNECT = 30,
    TCP_ULP = 31,
    TCP_MD5SIG_EXT = 32,
    TCP_FASTOPEN_KEY = 33,
    TCP_FASTOPEN_NO_COOKIE = 34,
    TCP_ZEROCOPY_RECEIVE = 35,
    TCP_INQ = 36,
    TCP_TX_DELAY = 37,
};

/* The control message of TCP_INQ carries this type. */
enum { TCP_CM_INQ = TCP_INQ };

/* TCP_REPAIR values. */
enum {
    TCP_REPAIR_ON = 1,
    TCP_REPAIR_OFF = 0,
    TCP_REPAIR_OFF_NO_WP = -1,
};

/* TCP_REPAIR_QUEUE values. */
enum {
    TCP_NO_QUEUE = 0,
    TCP_RECV_QUEUE = 1,
    TCP_SEND_QUEUE = 2,
    TCP_QUEUES_NR = 3,
};

/* Codes of the TCP_REPAIR_OPTIONS pairs. */
enum {
    TCPOPT_REPAIR_MSS = 2,
    TCPOPT_REPAIR_WINDOW = 3,
    TCPOPT_REPAIR_SACK_PERM = 4,
    TCPOPT_REPAIR_TIMESTAMP = 8,
};

/* Bits of tcp_info.tcpi_options. */
enum {
    TCPI_OPT_TIMESTAMPS = 1,
    TCPI_OPT_SACK = 2,
    TCPI_OPT_WSCALE = 4,
    TCPI_OPT_ECN = 8,
    TCPI_OPT_ECN_SEEN = 16,
    TCPI_OPT_SYN_DATA = 32,
};

/* The flag of tcp_zerocopy_receive.flags: the reader unmapped the region. */
enum { TCP_RECEIVE_ZEROCOPY_FLAG_TLB_CLEAN_HINT = 0x1 };

/* Receive control flags (tcp_zerocopy_receive.msg_flags). */
enum {
    TCP_CMSG_INQ = 1,
    TCP_CMSG_TS = 2,
};

/* The queue ioctl of unsent bytes; SIOCINQ and SIOCOUTQ are the numbers
 * of FIONREAD and TIOCOUTQ, SIOCATMARK the socket layer's. */
enum { SIOCOUTQNSD = 0x894b };

/* One pair of TCP_REPAIR_OPTIONS. */
struct tcp_repair_opt {
    unsigned int opt_code;
    unsigned int opt_val;
};

/* TCP_REPAIR_WINDOW (20 bytes). */
struct tcp_repair_window {
    unsigned int snd_wl1;
    unsigned int snd_wnd;
    unsigned int max_window;
    unsigned int rcv_wnd;
    unsigned int rcv_wup;
};

#ifndef ORVEK_TCP_ABI_NO_INFO
/* TCP_INFO (248 bytes). Times in microseconds unless named otherwise. */
struct tcp_info {
    unsigned char tcpi_state;
    unsigned char tcpi_ca_state;
    unsigned char tcpi_retransmits;
    unsigned char tcpi_probes;
    unsigned char tcpi_backoff;
    unsigned char tcpi_options;
    /* High nibble: send window scale; low nibble: receive window scale. */
    unsigned char tcpi_wscale;
    /* 0x80: delivery rate application limited; 0x60: Fast Open failure. */
    unsigned char tcpi_flags;

    unsigned int tcpi_rto;
    unsigned int tcpi_ato;
    unsigned int tcpi_snd_mss;
    unsigned int tcpi_rcv_mss;

    unsigned int tcpi_unacked;
    unsigned int tcpi_sacked;
    unsigned int tcpi_lost;
    unsigned int tcpi_retrans;
    unsigned int tcpi_fackets;

    /* Milliseconds ago. */
    unsigned int tcpi_last_data_sent;
    unsigned int tcpi_last_ack_sent;
    unsigned int tcpi_last_data_recv;
    unsigned int tcpi_last_ack_recv;

    unsigned int tcpi_pmtu;
    unsigned int tcpi_rcv_ssthresh;
    unsigned int tcpi_rtt;
    unsigned int tcpi_rttvar;
    unsigned int tcpi_snd_ssthresh;
    unsigned int tcpi_snd_cwnd;
    unsigned int tcpi_advmss;
    unsigned int tcpi_reordering;

    unsigned int tcpi_rcv_rtt;
    unsigned int tcpi_rcv_space;

    unsigned int tcpi_total_retrans;

    unsigned long long tcpi_pacing_rate;
    unsigned long long tcpi_max_pacing_rate;
    unsigned long long tcpi_bytes_acked;
    unsigned long long tcpi_bytes_received;
    unsigned int tcpi_segs_out;
    unsigned int tcpi_segs_in;

    unsigned int tcpi_notsent_bytes;
    unsigned int tcpi_min_rtt;
    unsigned int tcpi_data_segs_in;
    unsigned int tcpi_data_segs_out;

    unsigned long long tcpi_delivery_rate;

    unsigned long long tcpi_busy_time;
    unsigned long long tcpi_rwnd_limited;
    unsigned long long tcpi_sndbuf_limited;

    unsigned int tcpi_delivered;
    unsigned int tcpi_delivered_ce;

    unsigned long long tcpi_bytes_sent;
    unsigned long long tcpi_bytes_retrans;
    unsigned int tcpi_dsack_dups;
    unsigned int tcpi_reord_seen;

    unsigned int tcpi_rcv_ooopack;

    unsigned int tcpi_snd_wnd;
    unsigned int tcpi_rcv_wnd;

    unsigned int tcpi_rehash;

    unsigned short tcpi_total_rto;
    unsigned short tcpi_total_rto_recoveries;
    /* Milliseconds. */
    unsigned int tcpi_total_rto_time;
} __attribute__((aligned(8)));
#endif

/* TCP_ZEROCOPY_RECEIVE (64 bytes). */
struct tcp_zerocopy_receive {
    unsigned long long address;        /* in: start of the mapped region */
    unsigned int length;               /* in: bytes wanted; out: bytes mapped */
    unsigned int recv_skip_hint;       /* out: bytes to read by copying first */
    unsigned int inq;                  /* out: bytes left in the queue */
    int err;                           /* out: pending socket error */
    unsigned long long copybuf_address; /* in: buffer for small reads */
    int copybuf_len;                   /* in: its size; out: bytes copied or an error */
    unsigned int flags;                /* in: TCP_RECEIVE_ZEROCOPY_FLAG_* */
    unsigned long long msg_control;    /* in/out: control data (timestamps) */
    unsigned long long msg_controllen;
    unsigned int msg_flags;            /* in: TCP_CMSG_TS; out: control flags */
    unsigned int reserved;             /* must be 0 */
} __attribute__((aligned(8)));

/* Attributes of the statistics record of a transmit-timestamp report
 * (netlink attributes, in this numbering). */
enum {
    TCP_NLA_PAD = 0,
    TCP_NLA_BUSY = 1,
    TCP_NLA_RWND_LIMITED = 2,
    TCP_NLA_SNDBUF_LIMITED = 3,
    TCP_NLA_DATA_SEGS_OUT = 4,
    TCP_NLA_TOTAL_RETRANS = 5,
    TCP_NLA_PACING_RATE = 6,
    TCP_NLA_DELIVERY_RATE = 7,
    TCP_NLA_SND_CWND = 8,
    TCP_NLA_REORDERING = 9,
    TCP_NLA_MIN_RTT = 10,
    TCP_NLA_RECUR_RETRANS = 11,
    TCP_NLA_DELIVERY_RATE_APP_LMT = 12,
    TCP_NLA_SNDQ_SIZE = 13,
    TCP_NLA_CA_STATE = 14,
    TCP_NLA_SND_SSTHRESH = 15,
    TCP_NLA_DELIVERED = 16,
    TCP_NLA_DELIVERED_CE = 17,
    TCP_NLA_BYTES_SENT = 18,
    TCP_NLA_BYTES_RETRANS = 19,
    TCP_NLA_DSACK_DUPS = 20,
    TCP_NLA_REORD_SEEN = 21,
    TCP_NLA_SRTT = 22,
    TCP_NLA_TIMEOUT_REHASH = 23,
    TCP_NLA_BYTES_NOTSENT = 24,
    TCP_NLA_EDT = 25,
    TCP_NLA_TTL = 26,
    TCP_NLA_REHASH = 27,
};

#ifdef __cplusplus
static_assert(sizeof(tcp_repair_window) == 20);
#ifndef ORVEK_TCP_ABI_NO_INFO
static_assert(sizeof(tcp_info) == 248);
static_assert(__builtin_offsetof(tcp_info, tcpi_rto) == 8 && __builtin_offsetof(tcp_info, tcpi_pacing_rate) == 104 &&
              __builtin_offsetof(tcp_info, tcpi_delivery_rate) == 160 &&
              __builtin_offsetof(tcp_info, tcpi_bytes_sent) == 200 && __builtin_offsetof(tcp_info, tcpi_rehash) == 236 &&
              __builtin_offsetof(tcp_info, tcpi_total_rto) == 240 &&
              __builtin_offsetof(tcp_info, tcpi_total_rto_time) == 244);
#endif
static_assert(sizeof(tcp_zerocopy_receive) == 64);
static_assert(__builtin_offsetof(tcp_zerocopy_receive, copybuf_address) == 24 &&
              __builtin_offsetof(tcp_zerocopy_receive, copybuf_len) == 32 &&
              __builtin_offsetof(tcp_zerocopy_receive, msg_control) == 40 &&
              __builtin_offsetof(tcp_zerocopy_receive, msg_flags) == 56);
}  // namespace orvek
#endif
