// The test module xfrm_test of the IPsec boot test (tests/user/xfrm_check.c):
// an IPv4 ESP type with the null cipher (RFC 4303 framing, an 8-byte check
// value of FNV-1a over the SPI and the protected bytes, so that a changed
// byte is caught), its receive handler, a key manager that only counts what
// it is told, and the misc device /dev/xfrm_test (minor 243). A write to the
// device is one command:
//
//   state esp|ah SPI SRC DST   a transport association SRC -> DST
//   policy in|out SRC DST      a policy for SRC/32 -> DST/32 wanting ESP
//                              in transport mode
//   policy block-in|block-out SRC DST
//                              a policy for SRC/32 -> DST/32 that blocks
//   flush                      removes every state and policy made here
//
// (SPI in hex or decimal, addresses dotted quads); a failed command returns
// the error of the step that failed. A read gives one line per state made,
// "spi=0x... replay_window=N replay=N integrity=N", then the key manager's
// "acquires=N state_events=N" and the namespace's count of socket policies
// of each direction, "socket_in=N socket_out=N". The key manager also
// compiles socket policies (IP_XFRM_POLICY): the text "block-in" or
// "block-out" is a policy of that direction blocking every flow of the
// socket, "esp-in" or "esp-out" one that wants ESP in transport mode for
// every flow.
#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/in_abi.h>
#include <orvek/ip_sockopt_abi.h>
#include <orvek/libfs.h>
#include <orvek/miscdevice.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/socket_abi.h>
#include <orvek/sprintf.h>
#include <orvek/uaccess.h>
#include <orvek/xfrm.h>

namespace orvek {

namespace {

constexpr unsigned ESP_HLEN = 8;  // SPI and sequence number
constexpr unsigned ESP_ICV = 8;
constexpr int MAX_STATES = 8;
constexpr int MAX_POLICIES = 16;

u64 check_value(be32 spi, const u8* p, unsigned n)
{
    u64 h = 1469598103934665603ull ^ be32_to_cpu(spi);
    for (unsigned i = 0; i < n; i++) {
        h ^= p[i];
        h *= 1099511628211ull;
    }
    return h;
}

void put_check_value(u64 h, u8* out)
{
    for (int i = 0; i < 8; i++)
        out[i] = u8(h >> (56 - 8 * i));
}

// The received ESP datagram is at data; what it carried is left there, and
// the protocol that follows is returned.
int esp_null_input(xfrm_state* x, sk_buff* skb)
{
    // The data is read and changed in place (here and by the mode after),
    // so it is made one private piece first: a copy that others share (a
    // packet socket's clone) and the pages of a TCP segment over loopback.
    if (skb->len < ESP_HLEN + 2 + ESP_ICV)
        return -EINVAL;
    if (skb_unclone(skb, GFP_ATOMIC) || skb_linearize(skb))
        return -ENOMEM;
    const unsigned n = skb->len;
    u8* d = skb->data;
    u8 want[ESP_ICV];
    put_check_value(check_value(*static_cast<const be32*>(x->data), d, n - ESP_ICV), want);
    unsigned diff = 0;
    for (unsigned i = 0; i < ESP_ICV; i++)
        diff |= unsigned(want[i] ^ d[n - ESP_ICV + i]);
    if (diff)
        return -EBADMSG;
    const unsigned padlen = d[n - ESP_ICV - 2];
    const int nexthdr = d[n - ESP_ICV - 1];
    if (ESP_HLEN + 2 + padlen + ESP_ICV > n)
        return -EINVAL;
    skb_trim(skb, n - ESP_ICV - 2 - padlen);
    skb_pull(skb, ESP_HLEN);
    // Transport mode: the IP header is to end where the payload starts.
    skb_set_transport_header(skb, -int(skb->transport_header - skb->network_header));
    return nexthdr;
}

// The gap for the header is at the transport header; the link-layer mark
// points at the byte naming the protocol that follows.
int esp_null_output(xfrm_state* x, sk_buff* skb)
{
    const unsigned padlen = (4 - (skb->len + 2) % 4) % 4;
    // The trailer is written behind the data: one private piece with room
    // for it (a TCP segment is a clone of the one its socket keeps, its
    // data in pages).
    const int tail = int(padlen + 2 + ESP_ICV);
    if (skb_unclone(skb, GFP_ATOMIC) || skb_linearize(skb) ||
        (skb_tailroom(skb) < tail && pskb_expand_head(skb, 0, tail - skb_tailroom(skb), GFP_ATOMIC)))
        return -ENOBUFS;
    u8* proto = skb_mac_header(skb);
    const u8 nexthdr = *proto;
    *proto = IPPROTO_ESP;
    u8* t = static_cast<u8*>(skb_put(skb, padlen + 2 + ESP_ICV));
    for (unsigned i = 0; i < padlen; i++)
        t[i] = u8(i + 1);
    t[padlen] = u8(padlen);
    t[padlen + 1] = nexthdr;
    u8* esph = skb_transport_header(skb);
    __builtin_memcpy(esph, &x->id.spi, 4);
    put_unaligned_be32(XFRM_SKB_CB(skb)->seq_low, esph + 4);
    skb_push(skb, unsigned(skb->data - esph));
    put_check_value(check_value(*static_cast<const be32*>(x->data), esph, skb->len - ESP_ICV),
                    skb->data + skb->len - ESP_ICV);
    skb_push(skb, unsigned(skb->data - skb_network_header(skb)));
    return 0;
}

int esp_null_init_state(xfrm_state* x, void*)
{
    if (x->props.mode != XFRM_MODE_TRANSPORT)
        return -EINVAL;
    // The type's own data, no crypto transform: the SPI that keys the
    // check value. The path MTU code measures such a state by its header.
    x->data = &x->id.spi;
    x->props.header_len = int(ESP_HLEN);
    x->props.trailer_len = int(2 + 3 + ESP_ICV);
    return 0;
}

void esp_null_destructor(xfrm_state*) {}

const xfrm_type esp_null_type = {
    .owner = THIS_MODULE,
    .proto = IPPROTO_ESP,
    .flags = XFRM_TYPE_REPLAY_PROT,
    .init_state = esp_null_init_state,
    .destructor = esp_null_destructor,
    .input = esp_null_input,
    .output = esp_null_output,
    .reject = nullptr,
};

int esp_null_rcv(sk_buff* skb) { return xfrm4_rcv(skb); }
int esp_null_rcv_spi(sk_buff* skb, int nexthdr, be32 spi, int encap_type)
{
    return xfrm_input(skb, nexthdr, spi, encap_type);
}
int esp_null_cb(sk_buff*, int) { return 0; }
int esp_null_err(sk_buff*, u32) { return 0; }

xfrm4_protocol esp_null_handler = {
    .receive = esp_null_rcv,
    .receive_with_spi = esp_null_rcv_spi,
    .callback = esp_null_cb,
    .error = esp_null_err,
    .next = nullptr,
    .priority = 0,
};

// The key manager: always listening, it declines every negotiation and
// counts what it is told.
unsigned km_acquires;
unsigned km_state_events;

int km_test_acquire(xfrm_state*, const xfrm_template*, const xfrm_policy*)
{
    km_acquires++;
    return -EINVAL;
}
bool km_test_listening(const xfrm_km_event*) { return true; }

// A blocking policy of the family's whole space; the caller sets its
// selector's addresses when it has them.
xfrm_policy* block_policy()
{
    xfrm_policy* p = xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p)
        return nullptr;
    p->family = AF_INET;
    p->selector.family = AF_INET;
    p->action = XFRM_POLICY_BLOCK;
    p->template_count = 0;
    return p;
}

xfrm_policy* km_test_socket_policy(sock*, int opt, u8* data, int len, int* dir)
{
    auto is = [&](const char* text) {
        int i = 0;
        while (i < len && text[i] && data[i] == u8(text[i]))
            i++;
        return i == len && !text[i];
    };
    const bool esp = is("esp-in") || is("esp-out");
    int d = is("block-in") || is("esp-in") ? XFRM_POLICY_IN : is("block-out") || is("esp-out") ? XFRM_POLICY_OUT : -1;
    if (opt != IP_XFRM_POLICY || d < 0) {
        *dir = -EINVAL;
        return nullptr;
    }
    xfrm_policy* p = block_policy();
    if (p && esp) {
        p->action = XFRM_POLICY_ALLOW;
        p->template_count = 1;
        xfrm_template& t = p->xfrm_vec[0];
        t.id.ipsec_proto = IPPROTO_ESP;
        t.outer_family = AF_INET;
        t.mode = XFRM_MODE_TRANSPORT;
        t.any_algorithm = 1;
    }
    *dir = p ? d : -ENOMEM;
    return p;
}
int km_test_state_event(xfrm_state*, const xfrm_km_event*)
{
    km_state_events++;
    return 0;
}

xfrm_key_manager km_test = {
    .list = {},
    .state_event = km_test_state_event,
    .acquire = km_test_acquire,
    .socket_policy = km_test_socket_policy,
    .mapping_change = nullptr,
    .policy_event = nullptr,
    .report = nullptr,
    .migrate = nullptr,
    .listening = km_test_listening,
};

// What the device made, each with its reference; writes are serialised by
// the device's single-writer rule below.
xfrm_state* states[MAX_STATES];
struct made_policy {
    xfrm_policy* policy;
    int dir;
} policies[MAX_POLICIES];
int state_count;
int policy_count;
atomic_t busy;

// One word of the command in `*s` (split at spaces), or null at the end.
char* next_word(char** s)
{
    char* p = *s;
    while (*p == ' ' || *p == '\t' || *p == '\n')
        p++;
    if (!*p)
        return nullptr;
    char* w = p;
    while (*p && *p != ' ' && *p != '\t' && *p != '\n')
        p++;
    if (*p)
        *p++ = '\0';
    *s = p;
    return w;
}

bool streq(const char* a, const char* b)
{
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

bool parse_u32(const char* s, u32* out)
{
    unsigned base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X'))
        base = 16, s += 2;
    if (!*s)
        return false;
    u64 v = 0;
    for (; *s; s++) {
        unsigned d;
        if (*s >= '0' && *s <= '9')
            d = unsigned(*s - '0');
        else if (base == 16 && *s >= 'a' && *s <= 'f')
            d = unsigned(*s - 'a' + 10);
        else if (base == 16 && *s >= 'A' && *s <= 'F')
            d = unsigned(*s - 'A' + 10);
        else
            return false;
        v = v * base + d;
        if (v > 0xffffffffull)
            return false;
    }
    *out = u32(v);
    return true;
}

bool parse_addr(const char* s, xfrm_address_t* out)
{
    u32 a = 0;
    for (int i = 0; i < 4; i++) {
        unsigned v = 0, digits = 0;
        while (*s >= '0' && *s <= '9' && digits < 4)
            v = v * 10 + unsigned(*s++ - '0'), digits++;
        if (!digits || v > 255)
            return false;
        a = a << 8 | v;
        if (i < 3 && *s++ != '.')
            return false;
    }
    if (*s)
        return false;
    *out = {};
    out->a4 = cpu_to_be32(a);
    return true;
}

int add_state(u8 proto, u32 spi, const xfrm_address_t& src, const xfrm_address_t& dst)
{
    if (state_count == MAX_STATES)
        return -ENOSPC;
    if (!spi)
        return -EINVAL;
    xfrm_state* x = xfrm_state_alloc(&init_net);
    if (!x)
        return -ENOMEM;
    x->id.daddr = dst;
    x->id.spi = cpu_to_be32(spi);
    x->id.proto = proto;
    x->props.family = AF_INET;
    x->props.saddr = src;
    x->props.mode = XFRM_MODE_TRANSPORT;
    x->props.replay_window = 32;
    x->selector.family = AF_INET;
    x->selector.src_addr = src;
    x->selector.src_prefix_len = 32;
    x->selector.dst_addr = dst;
    x->selector.dst_prefix_len = 32;
    int err = xfrm_init_state(x);
    if (!err)
        err = xfrm_state_add(x);
    if (err) {
        x->walk.state = XFRM_STATE_DEAD;
        xfrm_state_put(x);
        return err;
    }
    xfrm_state_hold(x);
    states[state_count++] = x;
    return 0;
}

int add_policy(int dir, const xfrm_address_t& src, const xfrm_address_t& dst, bool block = false)
{
    if (policy_count == MAX_POLICIES)
        return -ENOSPC;
    xfrm_policy* p = block ? block_policy() : xfrm_policy_alloc(&init_net, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    p->family = AF_INET;
    p->selector.family = AF_INET;
    p->selector.src_addr = src;
    p->selector.src_prefix_len = 32;
    p->selector.dst_addr = dst;
    p->selector.dst_prefix_len = 32;
    if (!block) {
        p->action = XFRM_POLICY_ALLOW;
        p->template_count = 1;
        xfrm_template& t = p->xfrm_vec[0];
        t.id.ipsec_proto = IPPROTO_ESP;
        t.id.dst_addr = dst;
        t.src_addr = src;
        t.outer_family = AF_INET;
        t.mode = XFRM_MODE_TRANSPORT;
        t.any_algorithm = 1;
    }
    int err = xfrm_policy_insert(dir, p, 1);
    if (err) {
        p->walk.dead = 1;
        xfrm_policy_destroy(p);
        return err;
    }
    xfrm_pol_hold(p);
    policies[policy_count++] = {p, dir};
    return 0;
}

void flush_all()
{
    while (policy_count) {
        made_policy& m = policies[--policy_count];
        xfrm_policy_delete(m.policy, m.dir);
        xfrm_pol_put(m.policy);
    }
    while (state_count) {
        xfrm_state* x = states[--state_count];
        xfrm_state_delete(x);
        xfrm_state_put(x);
    }
}

int run_command(char* line)
{
    char* word = next_word(&line);
    if (!word)
        return -EINVAL;
    if (streq(word, "flush")) {
        if (next_word(&line))
            return -EINVAL;
        flush_all();
        return 0;
    }
    const bool state = streq(word, "state");
    if (!state && !streq(word, "policy"))
        return -EINVAL;
    char* kind = next_word(&line);
    if (!kind)
        return -EINVAL;
    u32 spi = 0;
    if (state) {
        char* s = next_word(&line);
        if (!s || !parse_u32(s, &spi))
            return -EINVAL;
    }
    char* s = next_word(&line);
    char* d = next_word(&line);
    xfrm_address_t src, dst;
    if (!s || !d || next_word(&line) || !parse_addr(s, &src) || !parse_addr(d, &dst))
        return -EINVAL;
    if (state) {
        if (streq(kind, "esp"))
            return add_state(IPPROTO_ESP, spi, src, dst);
        if (streq(kind, "ah"))
            return add_state(IPPROTO_AH, spi, src, dst);
        return -EINVAL;
    }
    if (streq(kind, "in"))
        return add_policy(XFRM_POLICY_IN, src, dst);
    if (streq(kind, "out"))
        return add_policy(XFRM_POLICY_OUT, src, dst);
    if (streq(kind, "block-in"))
        return add_policy(XFRM_POLICY_IN, src, dst, true);
    if (streq(kind, "block-out"))
        return add_policy(XFRM_POLICY_OUT, src, dst, true);
    return -EINVAL;
}

ssize_t xfrm_test_write(file*, const char __user* buf, size_t len, loff_t*)
{
    char line[128];
    if (len >= sizeof line)
        return -EINVAL;
    if (copy_from_user(line, buf, len))
        return -EFAULT;
    line[len] = '\0';
    if (atomic_cmpxchg(&busy, 0, 1) != 0)
        return -EBUSY;
    int err = run_command(line);
    atomic_set(&busy, 0);
    return err ? err : ssize_t(len);
}

ssize_t xfrm_test_read(file*, char __user* buf, size_t count, loff_t* pos)
{
    char text[MAX_STATES * 80 + 96];
    int n = 0;
    if (atomic_cmpxchg(&busy, 0, 1) != 0)
        return -EBUSY;
    for (int i = 0; i < state_count; i++) {
        const xfrm_state* x = states[i];
        n += scnprintf(text + n, sizeof text - size_t(n), "spi=0x%x replay_window=%u replay=%u integrity=%u\n",
                       be32_to_cpu(x->id.spi), x->stats.replay_window_drops, x->stats.replay_drops,
                       x->stats.integrity_failures);
    }
    n += scnprintf(text + n, sizeof text - size_t(n), "acquires=%u state_events=%u socket_in=%u socket_out=%u\n",
                   km_acquires, km_state_events, READ_ONCE(init_net.xfrm.policy_counts[XFRM_POLICY_MAX + XFRM_POLICY_IN]),
                   READ_ONCE(init_net.xfrm.policy_counts[XFRM_POLICY_MAX + XFRM_POLICY_OUT]));
    atomic_set(&busy, 0);
    return simple_read_from_buffer(buf, count, pos, text, size_t(n));
}

const file_operations xfrm_test_fops = {.owner = THIS_MODULE, .read = xfrm_test_read, .write = xfrm_test_write};

misc_device xfrm_test_dev = {.minor = 243, .name = "xfrm_test", .fops = &xfrm_test_fops};

int xfrm_test_init()
{
    int err = xfrm_register_type(&esp_null_type, AF_INET);
    if (err)
        return err;
    err = xfrm4_protocol_register(&esp_null_handler, IPPROTO_ESP);
    if (err)
        goto out_type;
    xfrm_register_km(&km_test);
    err = misc_register(&xfrm_test_dev);
    if (err)
        goto out_km;
    pr_info("xfrm_test: registered\n");
    return 0;
out_km:
    xfrm_unregister_km(&km_test);
    xfrm4_protocol_deregister(&esp_null_handler, IPPROTO_ESP);
out_type:
    xfrm_unregister_type(&esp_null_type, AF_INET);
    return err;
}

void xfrm_test_exit()
{
    misc_deregister(&xfrm_test_dev);
    flush_all();
    xfrm_unregister_km(&km_test);
    xfrm4_protocol_deregister(&esp_null_handler, IPPROTO_ESP);
    xfrm_unregister_type(&esp_null_type, AF_INET);
    pr_info("xfrm_test: unregistered\n");
}

}  // namespace

module_init(xfrm_test_init)
module_exit(xfrm_test_exit)

}  // namespace orvek
