// Netfilter packet loggers: per family two logger slots filled by modules,
// the logger each namespace binds per family (selectable through
// net/netfilter/nf_log/<family>), and the bounded buffer for one log line.
//
// Locking: the tables change under the logger mutex and are read under RCU.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct module;
struct net;
struct net_device;
struct sk_buff;

constexpr int NF_LOG_TYPE_LOG = 0;
constexpr int NF_LOG_TYPE_ULOG = 1;
constexpr int NF_LOG_TYPE_MAX = 2;

// Only the first byte, the logger type, is read by the core.
struct nf_loginfo {
    u8 type;
};

using nf_logfn = void(struct net* net, u8 pf, unsigned int hooknum, const sk_buff* skb, const net_device* in,
                      const net_device* out, const nf_loginfo* li, const char* prefix);

struct nf_logger {
    const char* name;
    int type;
    nf_logfn* logfn;
    ::orvek::module* me;
};

// A log line: its length and at most S_SIZE characters of text.
constexpr unsigned NF_LOG_BUF_TEXT = 1024 - sizeof(unsigned int);
constexpr unsigned NF_LOG_S_SIZE = NF_LOG_BUF_TEXT - 1;
struct nf_log_buf {
    unsigned int count;
    char buf[NF_LOG_BUF_TEXT];
};
static_assert(sizeof(nf_log_buf) == 1024);

ORVEK_C_BEGIN
extern int sysctl_nf_log_all_netns;

int nf_log_register(u8 pf, nf_logger* logger);
void nf_log_unregister(nf_logger* logger);
int nf_log_set(struct net* net, u8 pf, const nf_logger* logger);
void nf_log_unset(struct net* net, const nf_logger* logger);
int nf_log_bind_pf(struct net* net, u8 pf, const nf_logger* logger);
void nf_log_unbind_pf(struct net* net, u8 pf);
int nf_logger_find_get(int pf, int type);
void nf_logger_put(int pf, int type);
void nf_log_packet(struct net* net, u8 pf, unsigned int hooknum, const sk_buff* skb, const net_device* in,
                   const net_device* out, const nf_loginfo* li, const char* fmt, ...) __printf(8, 9);
void nf_log_trace(struct net* net, u8 pf, unsigned int hooknum, const sk_buff* skb, const net_device* in,
                  const net_device* out, const nf_loginfo* li, const char* fmt, ...) __printf(8, 9);
nf_log_buf* nf_log_buf_open();
int nf_log_buf_add(nf_log_buf* m, const char* f, ...) __printf(2, 3);
void nf_log_buf_close(nf_log_buf* m);
ORVEK_C_END

}  // namespace orvek
