// TODO(interim): ICMP errors are recorded, not sent, until ICMP exists. Each
// call of __icmp_send keeps the error's type, code and info and a copy of
// the offending packet's IPv4 header and first 8 payload bytes (what an
// error would quote), in a small ring that tests read back.
#include <orvek/icmp_record.h>
#include <orvek/ip.h>
#include <orvek/spinlock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constinit spinlock_t icmp_record_lock = {};
icmp_record records[ICMP_RECORD_SLOTS];
unsigned int record_count;

}  // namespace

void __icmp_send(sk_buff* skb_in, int type, int code, be32 info, const ip_opts* opt)
{
    icmp_record r{};
    r.type = type;
    r.code = code;
    r.info = info;
    r.opt_len = opt ? opt->opt_len : 0;
    if (skb_in && skb_network_header(skb_in) >= skb_in->head &&
        skb_network_header(skb_in) + sizeof(iphdr) <= skb_tail_pointer(skb_in)) {
        unsigned avail = unsigned(skb_tail_pointer(skb_in) - skb_network_header(skb_in));
        r.quoted_len = avail < sizeof(r.quoted) ? avail : unsigned(sizeof(r.quoted));
        memcpy(r.quoted, skb_network_header(skb_in), r.quoted_len);
    }
    spin_irqsave_guard g(&icmp_record_lock);
    records[record_count % ICMP_RECORD_SLOTS] = r;
    record_count++;
}

unsigned int icmp_record_take(icmp_record* out, unsigned int max)
{
    spin_irqsave_guard g(&icmp_record_lock);
    unsigned int n = record_count < ICMP_RECORD_SLOTS ? record_count : ICMP_RECORD_SLOTS;
    unsigned int first = record_count - n;
    unsigned int i = 0;
    for (; i < n && i < max; i++)
        out[i] = records[(first + i) % ICMP_RECORD_SLOTS];
    record_count = 0;
    return i;
}

}  // namespace orvek
