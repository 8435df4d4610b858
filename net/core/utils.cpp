// Small shared routines of the network core: IPv4 and IPv6 addresses from
// text, the network message rate limit, and incremental updates of
// Internet checksums when a field of a packet is rewritten.
#include <orvek/byteorder.h>
#include <orvek/checksum.h>
#include <orvek/errno.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/kstrtox.h>
#include <orvek/net.h>
#include <orvek/netdevice.h>
#include <orvek/printk.h>
#include <orvek/skbuff.h>
#include <orvek/string.h>

namespace orvek {

// ---- Rate limit ---------------------------------------------------------------------

constinit ratelimit net_ratelimit_state = {
    .interval = DEFAULT_RATELIMIT_INTERVAL, .burst = DEFAULT_RATELIMIT_BURST, .printed = 0, .missed = 0,
    .begin = 0, .flags = 0};

int net_ratelimit() { return ___ratelimit(&net_ratelimit_state, "net_ratelimit"); }

// ---- Address text -------------------------------------------------------------------

be32 in_aton(const char* str)
{
    u32 l = 0;
    for (int i = 0; i < 4; i++) {
        l <<= 8;
        if (*str != '\0') {
            unsigned val = 0;
            while (*str != '\0' && *str != '.' && *str != '\n') {
                val = val * 10 + unsigned(*str - '0');
                str++;
            }
            l |= val & 0xff;
            if (*str != '\0')
                str++;
        }
    }
    return cpu_to_be32(l);
}

namespace {

// Character classes; a hexadecimal digit carries its value in the low bits.
constexpr u32 C_VALUE = 0x0000000f;
constexpr u32 C_HEX = 0x00010000;
constexpr u32 C_DIGIT = 0x00020000;
constexpr u32 C_COLON_1 = 0x00040000;    // a single colon may come
constexpr u32 C_COLON_1_2 = 0x00080000;  // a colon that may start a double colon
constexpr u32 C_COLON_2 = 0x00100000;    // the second colon of a double colon
constexpr u32 C_COLON = C_COLON_1 | C_COLON_1_2 | C_COLON_2;
constexpr u32 C_DOT = 0x00200000;
constexpr u32 C_DELIM = 0x00400000;
constexpr u32 C_NULL = 0x00800000;  // no digit of the current word yet

u32 classify(char ch, int delim)
{
    int c = static_cast<unsigned char>(ch);
    if (c == delim || c == '\0')
        return C_DELIM;
    if (c >= '0' && c <= '9')
        return C_HEX | C_DIGIT | u32(c - '0');
    if (c >= 'a' && c <= 'f')
        return C_HEX | u32(c - 'a' + 10);
    if (c >= 'A' && c <= 'F')
        return C_HEX | u32(c - 'A' + 10);
    if (c == ':')
        return C_COLON;
    if (c == '.')
        return C_DOT;
    // With delimiter -1 whatever an address cannot hold ends it.
    return delim == -1 ? C_DELIM : 0;
}

}  // namespace

int in4_pton(const char* src, int srclen, u8* dst, int delim, const char** end)
{
    if (srclen < 0)
        srclen = int(strlen(src));
    u8 out[4];
    int groups = 0;
    int digits = 0;
    unsigned value = 0;
    int ret = 0;
    const char* s = src;
    for (int pos = 0;; pos++, s++) {
        u32 c = classify(pos < srclen ? *s : '\0', delim);
        if (c & C_DIGIT) {
            value = value * 10 + (c & C_VALUE);
            if (value > 255)
                break;
            digits++;
            continue;
        }
        if (!(c & (C_DOT | C_DELIM | C_COLON)))
            break;
        // A dot, delimiter or colon closes a group of at least one digit.
        if (digits == 0)
            break;
        out[groups++] = u8(value);
        value = 0;
        digits = 0;
        if (c & (C_DELIM | C_COLON)) {
            ret = groups == 4;
            break;
        }
        if (groups == 4)
            break;
    }
    if (ret)
        memcpy(dst, out, 4);
    if (end)
        *end = s;
    return ret;
}

int in6_pton(const char* src, int srclen, u8* dst, int delim, const char** end)
{
    if (srclen < 0)
        srclen = int(strlen(src));
    u8 buf[16] = {};
    int d = 0;        // bytes stored
    int dc = -1;      // where the double colon stands
    u32 word = 0;
    u32 allowed = C_HEX | C_COLON_1_2 | C_NULL;
    bool word_empty = true;
    const char* s = src;
    const char* group = src;  // the start of the current group
    int ret = 0;

    for (int pos = 0;; pos++, s++) {
        u32 c = classify(pos < srclen ? *s : '\0', delim);
        if (!(c & allowed & (C_HEX | C_COLON | C_DOT | C_DELIM)))
            break;
        if (c & (C_COLON | C_DELIM)) {
            if (!word_empty) {
                buf[d++] = u8(word >> 8);
                buf[d++] = u8(word);
            }
            word = 0;
            word_empty = true;
            if (c & C_DELIM) {
                ret = 1;
                break;
            }
            if (allowed & C_COLON_2) {
                // The second colon of a double colon.
                dc = d;
                allowed = C_DELIM;
                if (d < 16)
                    allowed |= C_HEX;
                else
                    allowed |= C_NULL;
            } else if (allowed & C_COLON_1_2) {
                // After a word either colon form may follow; at the start
                // only a double colon may.
                allowed = (allowed & C_COLON_1) ? (C_COLON_2 | C_HEX) : C_COLON_2;
            } else {
                allowed = C_HEX;
            }
            if (d >= 16)
                allowed &= ~(C_HEX | C_COLON);
            group = s + 1;
            continue;
        }
        if (c & C_DOT) {
            // An IPv4 tail fills the next four bytes and ends the text.
            ret = in4_pton(group, srclen - int(group - src), buf + d, delim, &s);
            if (ret)
                d += 4;
            break;
        }
        // A hexadecimal digit.
        word = (word << 4) | (c & C_VALUE);
        word_empty = false;
        allowed = C_COLON_1 | C_DELIM;
        if (!(word & 0xf000))
            allowed |= C_HEX;
        bool eighth = d == 14;
        if (dc < 0 && !eighth) {
            allowed |= C_COLON_1_2;
            allowed &= ~C_DELIM;
        }
        if (eighth)
            allowed &= ~C_COLON;
        int free_bytes = 16 - d;
        if ((dc >= 0 && free_bytes >= 4) || free_bytes == 4)
            allowed |= C_DOT;
        if (d >= 16)
            allowed &= ~(C_HEX | C_COLON);
    }
    if (ret) {
        if (dc >= 0) {
            // The words after the double colon move to the end.
            int tail = d - dc;
            memmove(buf + 16 - tail, buf + dc, size_t(tail));
            memset(buf + dc, 0, size_t(16 - tail - dc));
        }
        memcpy(dst, buf, 16);
    }
    if (end)
        *end = s;
    return ret;
}

namespace {

constexpr int INET_ADDRSTRLEN = 16;
constexpr int INET6_ADDRSTRLEN = 48;

int inet4_pton(const char* src, u16 port_num, sockaddr_storage* addr)
{
    auto* addr4 = reinterpret_cast<sockaddr_in*>(addr);
    int srclen = int(strlen(src));
    if (srclen > INET_ADDRSTRLEN)
        return -EINVAL;
    u8 bytes[4];
    if (in4_pton(src, srclen, bytes, '\n', nullptr) == 0)
        return -EINVAL;
    addr4->sin_family = AF_INET;
    addr4->sin_port = cpu_to_be16(port_num);
    memcpy(&addr4->sin_addr.s_addr, bytes, 4);
    return 0;
}

// fe80::/10
bool ipv6_link_local(const u8* a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }

int inet6_pton(struct net* net, const char* src, u16 port_num, sockaddr_storage* addr)
{
    auto* addr6 = reinterpret_cast<sockaddr_in6*>(addr);
    int srclen = int(strlen(src));
    if (srclen > INET6_ADDRSTRLEN)
        return -EINVAL;
    const char* end;
    if (in6_pton(src, srclen, addr6->sin6_addr.s6_addr, '%', &end) == 0)
        return -EINVAL;
    if (ipv6_link_local(addr6->sin6_addr.s6_addr) && src + srclen != end && *end == '%') {
        // The scope names a device of the namespace, or is a number.
        char scope_id[IFNAMSIZ];
        const char* scope = end + 1;
        size_t len = strlen(scope);
        if (len >= IFNAMSIZ)
            return -EINVAL;
        memcpy(scope_id, scope, len + 1);
        rcu_read_guard rcu;
        net_device* dev = net ? dev_get_by_name_rcu(net, scope_id) : nullptr;
        if (dev)
            addr6->sin6_scope_id = u32(dev->ifindex);
        else if (kstrtouint(scope_id, 0, &addr6->sin6_scope_id))
            return -EINVAL;
    }
    addr6->sin6_family = AF_INET6;
    addr6->sin6_port = cpu_to_be16(port_num);
    return 0;
}

}  // namespace

int inet_pton_with_scope(struct net* net, u16 af, const char* src, const char* port, sockaddr_storage* addr)
{
    u16 port_num = 0;
    if (port && kstrtou16(port, 0, &port_num))
        return -EINVAL;
    int ret;
    switch (af) {
    case AF_INET:
        ret = inet4_pton(src, port_num, addr);
        break;
    case AF_INET6:
        ret = inet6_pton(net, src, port_num, addr);
        break;
    case AF_UNSPEC:
        ret = inet4_pton(src, port_num, addr);
        if (ret)
            ret = inet6_pton(net, src, port_num, addr);
        break;
    default:
        pr_err("unexpected address family %d\n", int(af));
        ret = -EINVAL;
    }
    return ret;
}

bool inet_addr_is_any(const sockaddr* addr)
{
    if (addr->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
        static constexpr u8 zero[16] = {};
        return memcmp(in6->sin6_addr.s6_addr, zero, 16) == 0;
    }
    if (addr->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
        return u32(in->sin_addr.s_addr) == 0;
    }
    pr_warn("unexpected address family %u\n", unsigned(addr->sa_family));
    return false;
}

// ---- Checksum updates -----------------------------------------------------------------
//
// One's-complement updates (RFC 1624): a field holding ~sum becomes
// ~(sum - old + new). A partial checksum's field holds the pseudo-header sum
// uncomplemented. A complete buffer's full sum covers the checksum field,
// so it moves opposite to the field when a pseudo-header value changes.

namespace {

__wsum field_sum(const be16* field) { return __wsum(be16_to_cpu(*field)); }
void field_set(be16* field, u16 v) { *field = cpu_to_be16(v); }

}  // namespace

void inet_proto_csum_replace4(be16* sum, sk_buff* skb, be32 from, be32 to, bool pseudohdr)
{
    __wsum f = be32_to_cpu(from);
    __wsum t = be32_to_cpu(to);
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        field_set(sum, csum_fold(csum_add(csum_sub(~field_sum(sum) & 0xffff, f), t)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr)
            skb->csum = ~csum_add(csum_sub(~skb->csum, f), t);
    } else if (pseudohdr) {
        field_set(sum, u16(~csum_fold(csum_add(csum_sub(field_sum(sum), f), t))));
    }
}

void inet_proto_csum_replace16(be16* sum, sk_buff* skb, const be32* from, const be32* to, bool pseudohdr)
{
    __wsum diff = 0;
    for (int i = 0; i < 4; i++)
        diff = csum_add(csum_sub(diff, be32_to_cpu(from[i])), be32_to_cpu(to[i]));
    if (skb->ip_summed != CHECKSUM_PARTIAL)
        field_set(sum, csum_fold(csum_add(diff, ~field_sum(sum) & 0xffff)));
    else if (pseudohdr)
        field_set(sum, u16(~csum_fold(csum_add(diff, field_sum(sum)))));
}

void inet_proto_csum_replace_by_diff(be16* sum, sk_buff* skb, u32 diff, bool pseudohdr, bool ipv6)
{
    if (skb->ip_summed != CHECKSUM_PARTIAL) {
        field_set(sum, csum_fold(csum_add(diff, ~field_sum(sum) & 0xffff)));
        if (skb->ip_summed == CHECKSUM_COMPLETE && pseudohdr && !ipv6)
            skb->csum = ~csum_add(diff, ~skb->csum);
    } else if (pseudohdr) {
        field_set(sum, u16(~csum_fold(csum_add(diff, field_sum(sum)))));
    }
}

}  // namespace orvek
