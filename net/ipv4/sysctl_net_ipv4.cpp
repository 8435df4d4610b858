// The "net/ipv4" sysctl tables: the global one, registered once in the
// initial namespace, and the per-namespace one whose values live in each
// namespace's IPv4 state.
//
// The initial namespace registers the static per-namespace table itself;
// every other namespace registers a copy in which each pointer into the
// initial namespace (storage and limits) is moved to the same place in the
// new one. The handlers that need the namespace find it from the entry's
// storage.
#include <orvek/bottom_half.h>
#include <orvek/cred.h>
#include <orvek/errno.h>
#include <orvek/inet_hashtables.h>
#include <orvek/inetpeer.h>
#include <orvek/init.h>
#include <orvek/ip.h>
#include <orvek/ip_fib.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/printk.h>
#include <orvek/ratelimit.h>
#include <orvek/seqlock.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/tcp.h>
#include <orvek/udp.h>
#include <orvek/uidgid.h>

namespace orvek {

// Publishes the IPv4 tunables as files and checks written text before it reaches the values the
// stack reads. Plain entries use the generic proc handlers with bounds taken from the table.
// Handlers that convert or cross-check values copy the current state into a local, run a generic
// handler over a temporary ctl_table aimed at that copy, and store the result only after it
// passes. At boot sysctl_ipv4_init registers the global table and then the per-namespace
// operations, whose init step prepares and registers one table per namespace and whose exit step
// takes it down again. The initial namespace's table doubles as the template for the others.
constinit unsigned int sysctl_fib_sync_mem = 512 * 1024;

namespace {

// The namespace whose IPv4 field `field` the pointer p is.
#define NET_OF(p, field)                                   \
    reinterpret_cast<struct net*>(static_cast<char*>(p) -  \
                                  (reinterpret_cast<char*>(&init_net.ipv4.field) - reinterpret_cast<char*>(&init_net)))

// Bounds of the entries below.
const int ip_local_port_range_min = 1;
// Together with the minimum above, applied to each of the two ports separately; their order is
// checked in the handler.
const int ip_local_port_range_max = 65535;
const int ip_privileged_port_min = 0;
// Port 0 is allowed here, unlike in the ephemeral range: a value of 0 leaves no port privileged.
const int ip_privileged_port_max = 65535;
// A TTL of 0 is refused, as such a packet could not travel beyond the sending host.
const int ip_ttl_min = 1;
const int ip_ttl_max = 255;
const int tcp_retr1_max = 255;
const int tcp_syn_retries_min = 1;
const int tcp_syn_retries_max = 127;
// These two bounds serve both tcp_min_snd_mss and tcp_mtu_probe_floor.
const int tcp_min_snd_mss_min = 48;
const int tcp_min_snd_mss_max = 65535;
// 0xffffffff / 100 is 42949672, the largest value whose product with 100 still fits in 32 bits.
const unsigned int u32_max_div_HZ = 0xffffffffu / 100;
const int tcp_app_win_max = 31;
// Negative values are accepted for this entry, so it has to remain a signed int with a signed
// handler.
const int tcp_adv_win_scale_min = -31;
const int tcp_adv_win_scale_max = 31;
const int one_day_secs = 24 * 3600;
// Lower bound for tcp_rmem; it applies to each element of that array.
const int four_k = 4096;
const unsigned int tcp_child_ehash_entries_max = 16 * 1024 * 1024;
const unsigned int udp_child_hash_entries_max = 65536;
// Shared by the idle-rehash and the rehash round counts.
const int tcp_plb_max_rounds = 31;
const int tcp_plb_max_cong_thresh = 256;
const int tcp_syn_linear_timeouts_max = 127;
const unsigned int fib_multipath_hash_fields_min = 1;
// 4095 is twelve set bits. With the minimum of 1, an empty field set is refused.
const unsigned int fib_multipath_hash_fields_max = 4095;
// 64 KiB to 64 MiB; the initial value of sysctl_fib_sync_mem, 512 KiB, lies inside.
const unsigned int fib_sync_mem_min = 64 * 1024;
const unsigned int fib_sync_mem_max = 64 * 1024 * 1024;
// Group ids as numbers: 0 to the largest valid one.
const unsigned long ping_group_min = 0;
// This is 2^32 - 2: the value one above it, all bits set, is the invalid group id.
const unsigned long ping_group_max = 4294967294ul;

// The text of one or two Fast Open keys, "%08x-%08x-%08x-%08x" each,
// separated by ",", with room to spare.
constexpr int TCP_FASTOPEN_KEY_BUF_LENGTH = 74;
// The reserved-port map: one bit per port.
constexpr int IP_LOCAL_RESERVED_PORTS_BITS = 65536;

// Fills a ctl_table by position, so the order of the initialisers must follow the struct. Omitted
// limits become null. It is used both for the static tables, where it has to be constexpr, and for
// the short-lived tables the handlers build on their stack. The const_cast is there because the
// struct's limit pointers are not const, although limits are only read.
constexpr ctl_table entry(const char* name, void* data, int maxlen, umode_t mode, proc_handler_fn* handler,
                          const void* min = nullptr, const void* max = nullptr)
{
    return ctl_table{name, data, maxlen, mode, 0, handler, nullptr, const_cast<void*>(min), const_cast<void*>(max)};
}

// The two entries shaped most often: an int and a byte of the namespace.
#define NS_INT(name, field, handler, ...) \
    entry(name, &init_net.ipv4.field, int(sizeof(int)), 0644, handler, ##__VA_ARGS__)
// The field must really be a u8, because the entry is one byte long and its handler works on
// bytes; wider fields go through NS_INT or a direct entry. Limits are still passed as pointers to
// int-sized values.
#define NS_U8(name, field, ...) \
    entry(name, &init_net.ipv4.field, int(sizeof(u8)), 0644, proc_dou8vec_minmax, ##__VA_ARGS__)

// Stores an already validated range. Callers must have checked the order and limits of the two
// ports, as nothing is refused here.
void set_local_port_range(struct net* net, const int range[2])
{
    // True when both ends are odd or both even: 32768 and 60999 differ and pass silently, 32768
    // and 61000 draw the warning. The range is stored either way.
    bool same_parity = !((range[0] ^ range[1]) & 1);
    // Bottom halves go off before the lock is taken: a softirq on this CPU that read the range in
    // the middle of the write would retry forever, since the writer it interrupted could not
    // finish.
    local_bh_disable();
    write_seqlock(&net->ipv4.ip_local_ports_lock);
    if (same_parity && !net->ipv4.ip_local_ports_parity_warned) {
        // Set under the lock, so each namespace warns once, however often its range is rewritten.
        net->ipv4.ip_local_ports_parity_warned = true;
        pr_err_ratelimited("ip_local_port_range: prefer different parity for start/end values.\n");
    }
    // Both ports share one 32-bit word, low port in the lower half, so a single load yields a
    // matching pair. For 32768 to 60999 the word is 0xEE478000.
    WRITE_ONCE(net->ipv4.ip_local_ports_range, u32(range[0]) | (u32(range[1]) << 16));
    write_sequnlock(&net->ipv4.ip_local_ports_lock);
    local_bh_enable();
}

// Two ports, 1 to 65535; the high one may not lie below the low one, nor
// the low one below the first unprivileged port.
int ipv4_local_port_range(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = NET_OF(table->data, ip_local_ports_range);
    int range[2];
    // The array starts out as the current range, which is what a read prints.
    inet_get_local_port_range(net, &range[0], &range[1]);
    // The parsing goes to the local array, so a refused write leaves the stored range alone. The
    // length of two ints is what makes the handler treat it as a pair.
    ctl_table tmp = entry(nullptr, range, int(sizeof(range)), table->mode, nullptr, &ip_local_port_range_min,
                          &ip_local_port_range_max);
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        // Checks that single-value bounds can't express. With the first unprivileged port at 1024,
        // writing 1000 2000 fails because 1000 is below 1024, and 3000 2000 fails because the ends
        // are reversed; 1024 2000 is stored.
        if (range[1] < range[0] || range[0] < READ_ONCE(net->ipv4.sysctl_ip_prot_sock))
            ret = -EINVAL;
        else
            set_local_port_range(net, range);
    }
    return ret;
}

// The first port an unprivileged binder may take: 0 to 65535, and not
// above the low end of the ephemeral range.
int ipv4_privileged_ports(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = NET_OF(table->data, sysctl_ip_prot_sock);
    int pports = READ_ONCE(net->ipv4.sysctl_ip_prot_sock);
    // Parses into a local copy, because the comparison with the port range has to come before the
    // store.
    ctl_table tmp = entry(nullptr, &pports, int(sizeof(pports)), table->mode, nullptr, &ip_privileged_port_min,
                          &ip_privileged_port_max);
    int ret = proc_dointvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        int low, high;
        inet_get_local_port_range(net, &low, &high);
        // The counterpart of the check in ipv4_local_port_range; between them they keep the first
        // unprivileged port at or below the low end of the ephemeral range. With a range starting
        // at 32768, 32768 is accepted and 32769 gives -EINVAL.
        if (pports > low)
            ret = -EINVAL;
        else
            WRITE_ONCE(net->ipv4.sysctl_ip_prot_sock, pports);
    }
    return ret;
}

// Shows the stored range as group ids of the writer's user namespace; a
// written pair must map to valid groups there, and a pair whose upper end
// lies below its lower end stores the empty range 1 0.
int ipv4_ping_group_range(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = NET_OF(table->data, ping_group_range);
    user_namespace* user_ns = current_user_ns();
    kgid_t low, high;
    unsigned int seq;
    // Repeats until no writer intervened, so the two ids come from the same write and not from two
    // different ranges.
    do {
        seq = read_seqbegin(&net->ipv4.ping_group_range_lock);
        low = net->ipv4.ping_group_range[0];
        high = net->ipv4.ping_group_range[1];
    } while (read_seqretry(&net->ipv4.ping_group_range_lock, seq));
    // The munged conversion always yields a number: an id with no mapping in the reader's user
    // namespace shows as the overflow id instead of failing. The array is unsigned long to match
    // the vector handler used below.
    unsigned long urange[2] = {from_kgid_munged(user_ns, low), from_kgid_munged(user_ns, high)};
    ctl_table tmp = entry(nullptr, urange, int(sizeof(urange)), table->mode, nullptr, &ping_group_min,
                          &ping_group_max);
    int ret = proc_doulongvec_minmax(&tmp, write, buffer, lenp, ppos);
    if (!write || ret)
        return ret;
    // The casts lose nothing, since the handler has already limited both numbers to
    // ping_group_max.
    low = make_kgid(user_ns, u32(urange[0]));
    high = make_kgid(user_ns, u32(urange[1]));
    if (!gid_valid(low) || !gid_valid(high))
        return -EINVAL;
    // Both the written numbers and the mapped ids are compared, because a mapping need not
    // preserve order. If a user namespace maps 0-9 to 1000-1009 and 10-19 to 500-509, writing 5 15
    // gives 1005 and 505, which is stored as the empty range.
    if (urange[1] < urange[0] || high < low) {
        low = make_kgid(&init_user_ns, 1);
        high = make_kgid(&init_user_ns, 0);
    }
    // Both ends change inside one write section, which is what the retry loop above relies on.
    write_seqlock(&net->ipv4.ping_group_range_lock);
    net->ipv4.ping_group_range[0] = low;
    net->ipv4.ping_group_range[1] = high;
    write_sequnlock(&net->ipv4.ping_group_range_lock);
    return 0;
}

// The namespace's default congestion control by name.
int proc_tcp_congestion_control(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = NET_OF(table->data, tcp_congestion_control);
    char val[TCP_CA_NAME_MAX];
    // Puts the current name in the buffer before the string handler runs, so a read shows it and a
    // write replaces it.
    tcp_get_default_congestion_control(net, val);
    ctl_table tmp = entry(nullptr, val, int(sizeof(val)), table->mode, nullptr);
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    // The new name is looked up only after a complete write, and the setter's error, such as for
    // an unknown name, becomes the result of the write.
    if (write && ret == 0)
        ret = tcp_set_default_congestion_control(net, val);
    return ret;
}

// A list of names built by fill in a buffer of its own; a written list is
// handed to set, when given.
int name_list(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, size_t room,
              void (*fill)(char*, size_t), int (*set)(char*))
{
    // The allocation size is also the entry's length, so the string handler stays inside the
    // buffer. Allocation failure is caught below through tmp.data.
    ctl_table tmp = entry(nullptr, kmalloc(room, GFP_USER), int(room), table->mode, nullptr);
    if (!tmp.data)
        return -ENOMEM;
    // The list must be built before proc_dostring, which on a read copies the buffer out and on a
    // write overwrites it.
    fill(static_cast<char*>(tmp.data), room);
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    // With no set function the written text is simply dropped; the two callers that pass null have
    // read-only entries.
    if (write && ret == 0 && set)
        ret = set(static_cast<char*>(tmp.data));
    // Freed whatever the outcome of parsing or setting, so set must not keep a pointer into the
    // text.
    kfree(tmp.data);
    return ret;
}

// Read-only list: its entry has mode 0444, hence no set function.
int proc_tcp_available_congestion_control(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return name_list(table, write, buffer, lenp, ppos, TCP_CA_BUF_MAX, tcp_get_available_congestion_control,
                     nullptr);
}

// The one list here that can be changed. Neither callback receives a namespace, so the list is not
// per namespace; ipv4_sysctl_init_net takes the write permission away from the copies.
int proc_allowed_congestion_control(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return name_list(table, write, buffer, lenp, ppos, TCP_CA_BUF_MAX, tcp_get_allowed_congestion_control,
                     tcp_set_allowed_congestion_control);
}

// Like the available congestion controls, but with its entry in the global table.
int proc_tcp_available_ulp(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    return name_list(table, write, buffer, lenp, ppos, TCP_ULP_BUF_MAX, tcp_get_available_ulp, nullptr);
}

// Four hexadecimal words, each the little-endian value of 4 key bytes.
bool parse_fastopen_key(const char* text, u8 key[TCP_FASTOPEN_KEY_LENGTH])
{
    u32 w[4];
    // Four matched numbers are required; a text that stops after three is refused and key is left
    // untouched.
    if (sscanf(text, "%x-%x-%x-%x", &w[0], &w[1], &w[2], &w[3]) != 4)
        return false;
    // Lowest byte first: the word 04030201 becomes the bytes 01 02 03 04. The shifts give the same
    // bytes on a CPU of either byte order.
    for (int i = 0; i < 4; i++)
        for (int b = 0; b < 4; b++)
            key[i * 4 + b] = u8(w[i] >> (8 * b));
    // The explicit variant is used because an ordinary memset of a local that is about to die may
    // be optimised away.
    memzero_explicit(w, sizeof(w));
    return true;
}

// Inverse of the loop in parse_fastopen_key: bytes 01 02 03 04 give 0x04030201, so text read from
// the file and written back yields the same key.
u32 fastopen_key_word(const u8* bytes)
{
    return u32(bytes[0]) | (u32(bytes[1]) << 8) | (u32(bytes[2]) << 16) | (u32(bytes[3]) << 24);
}

// The namespace's primary Fast Open key and, when there is one, its backup,
// as text; a written text installs them. The keys are secret: every copy
// made here is wiped.
int proc_tcp_fastopen_key(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = NET_OF(table->data, tcp_fastopen_ctx);
    // Zeroed heap memory for the text, freed through kfree_sensitive at the end.
    ctl_table tmp = entry(nullptr, kzalloc(TCP_FASTOPEN_KEY_BUF_LENGTH, GFP_KERNEL), TCP_FASTOPEN_KEY_BUF_LENGTH,
                          table->mode, nullptr);
    if (!tmp.data)
        return -ENOMEM;
    char* text = static_cast<char*>(tmp.data);
    // Two 64-bit words per key, hence the factor of 2; the loop below steps through them as bytes,
    // TCP_FASTOPEN_KEY_LENGTH at a time.
    u64 keys[TCP_FASTOPEN_KEY_MAX * 2] = {};
    int n_keys = tcp_fastopen_get_cipher(net, nullptr, keys);
    if (n_keys == 0)
        n_keys = 1;  // an all-zero key
    const u8* bytes = reinterpret_cast<const u8*>(keys);
    size_t off = 0;
    for (int i = 0; i < n_keys; i++) {
        const u8* k = bytes + i * TCP_FASTOPEN_KEY_LENGTH;
        // One key prints as 35 characters, four groups of 8 and three dashes. Two keys with the
        // comma need 71, or 72 with the terminating zero, which fits the 74-byte buffer.
        off += size_t(scnprintf(text + off, TCP_FASTOPEN_KEY_BUF_LENGTH - off, "%s%08x-%08x-%08x-%08x",
                                i ? "," : "", fastopen_key_word(k), fastopen_key_word(k + 4),
                                fastopen_key_word(k + 8), fastopen_key_word(k + 12)));
    }
    // The binary keys are no longer needed once the text exists, so they are wiped before user
    // data is handled.
    memzero_explicit(keys, sizeof(keys));
    int ret = proc_dostring(&tmp, write, buffer, lenp, ppos);
    if (write && ret == 0) {
        u8 key[TCP_FASTOPEN_KEY_MAX][TCP_FASTOPEN_KEY_LENGTH];
        // The text is split in place: the comma becomes the end of the primary key and backup
        // points just past it. Without a comma backup stays null.
        char* backup = strchr(text, ',');
        if (backup)
            *backup++ = '\0';
        // Both keys are parsed before anything is installed, so a bad backup leaves the old
        // primary in force. key[1] is filled only if a backup was given, which is why null is
        // passed in its place otherwise.
        if (!parse_fastopen_key(text, key[0]) || (backup && !parse_fastopen_key(backup, key[1])))
            ret = -EINVAL;
        else
            ret = tcp_fastopen_reset_cipher(net, nullptr, key[0], backup ? key[1] : nullptr);
        // Runs for refused texts too, as the first key may already have been parsed.
        memzero_explicit(key, sizeof(key));
    }
    // Clears the buffer before releasing it, since it holds the keys as text.
    kfree_sensitive(tmp.data);
    return ret;
}

// An integer, at least 0; a written one also clears the count of Fast Open
// black holes found so far.
int proc_tfo_blackhole_detect_timeout(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = NET_OF(table->data, sysctl_tcp_fastopen_blackhole_timeout);
    // Works on the stored value directly, because the lower limit already sits in the table entry
    // and no other check is needed.
    int ret = proc_dointvec_minmax(table, write, buffer, lenp, ppos);
    // Writing the value already in force resets the count as well.
    if (write && ret == 0)
        atomic_set(&net->ipv4.tfo_active_disable_times, 0);
    return ret;
}

// A bucket count as shown: negated for a namespace other than the initial
// one that shares the global table.
int show_buckets(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos, const struct net* net,
                 unsigned int buckets, bool shared)
{
    // The count is made signed so that it can carry the mark: a namespace sharing a global table
    // of 65536 buckets shows -65536, one with its own table of that size 65536.
    int entries = int(buckets);
    if (!net_eq(net, &init_net) && shared)
        entries = -entries;
    // The number exists only in this local, so a write could change nothing but the copy; both
    // entries that use this are mode 0444.
    ctl_table tmp = entry(nullptr, &entries, int(sizeof(entries)), table->mode, nullptr);
    return proc_dointvec(&tmp, write, buffer, lenp, ppos);
}

int proc_tcp_ehash_entries(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // This entry's data is the namespace itself, moved from init_net when the table is copied, so
    // no field offset has to be subtracted.
    const struct net* net = static_cast<const struct net*>(table->data);
    bool shared = false;
    unsigned int buckets = tcp_ehash_buckets(net, &shared);
    return show_buckets(table, write, buffer, lenp, ppos, net, buckets, shared);
}

int proc_udp_hash_entries(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // The storage is the namespace's table pointer, which serves only to find the namespace; the
    // count is read from the table it points to.
    const struct net* net = NET_OF(table->data, udp_table);
    const struct udp_table* t = net->ipv4.udp_table;
    // mask is the bucket count minus one, so a mask of 1023 shows as 1024. Sharing is recognised
    // by the pointer being that of the global table.
    return show_buckets(table, write, buffer, lenp, ppos, net, t->mask + 1, t == &udp_table);
}

// A successful write tells the netevent chain, changed or not.
int proc_fib_multipath_hash_policy(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    // The namespace is needed only for the notification; the value itself is handled through the
    // table entry and its limits of 0 to 3.
    struct net* net = NET_OF(table->data, sysctl_fib_multipath_hash_policy);
    int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);
    if (write && ret == 0)
        call_netevent_notifiers(NETEV_IPV4_MPATH_HASH_UPDATE, net);
    return ret;
}

// The value lives in the FIB's block of the namespace, which extra1 names;
// the bounds are 1 to 4095.
int proc_fib_multipath_hash_fields(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = static_cast<struct net*>(table->extra1);
    // A separate table is needed because extra1 holds the namespace here: given the original
    // entry, the generic handler would read the namespace's memory as a lower limit. data still
    // points at the real storage, so a valid write takes effect directly.
    ctl_table tmp = entry(nullptr, table->data, table->maxlen, table->mode, nullptr,
                          &fib_multipath_hash_fields_min, &fib_multipath_hash_fields_max);
    int ret = proc_douintvec_minmax(&tmp, write, buffer, lenp, ppos);
    // Uses the same event as the hash policy, so listeners have to look at both settings when it
    // arrives.
    if (write && ret == 0)
        call_netevent_notifiers(NETEV_IPV4_MPATH_HASH_UPDATE, net);
    return ret;
}

// Stores the byte, then tells the netevent chain about each successful write, even one that
// repeats the old value.
int ipv4_fwd_update_priority(ctl_table* table, int write, void* buffer, size_t* lenp, loff_t* ppos)
{
    struct net* net = NET_OF(table->data, sysctl_ip_fwd_update_priority);
    int ret = proc_dou8vec_minmax(table, write, buffer, lenp, ppos);
    if (write && ret == 0)
        call_netevent_notifiers(NETEV_IPV4_FWD_PRIORITY_UPDATE, net);
    return ret;
}

// Values that exist once for the whole system; registered for the initial namespace alone, so
// other namespaces don't get these files. The available-ULP entry has no storage because its
// handler builds the text on each access.
constinit ctl_table ipv4_table[] = {
    entry("tcp_max_orphans", &sysctl_tcp_max_orphans, int(sizeof(int)), 0644, proc_dointvec),
    entry("inet_peer_threshold", &inet_peer_threshold, int(sizeof(int)), 0644, proc_dointvec),
    entry("inet_peer_minttl", &inet_peer_minttl, int(sizeof(int)), 0644, proc_dointvec_jiffies),
    entry("inet_peer_maxttl", &inet_peer_maxttl, int(sizeof(int)), 0644, proc_dointvec_jiffies),
    entry("tcp_mem", &sysctl_tcp_mem, int(sizeof(sysctl_tcp_mem)), 0644, proc_doulongvec_minmax),
    entry("tcp_low_latency", &sysctl_tcp_low_latency, int(sizeof(int)), 0644, proc_dointvec),
    entry("tcp_available_ulp", nullptr, int(TCP_ULP_BUF_MAX), 0444, proc_tcp_available_ulp),
    entry("udp_mem", &sysctl_udp_mem, int(sizeof(sysctl_udp_mem)), 0644, proc_doulongvec_minmax),
    entry("fib_sync_mem", &sysctl_fib_sync_mem, int(sizeof(sysctl_fib_sync_mem)), 0644, proc_douintvec_minmax,
          &fib_sync_mem_min, &fib_sync_mem_max),
};

// Template for all namespaces. Storage must lie inside init_net to become per namespace, and so
// must a limit that is itself a setting: tcp_reordering is capped by the same namespace's
// tcp_max_reordering. An entry with null data becomes read-only outside the initial namespace,
// apart from fib_multipath_hash_fields. The length is normally in bytes and decides how many
// elements a vector has, but ip_local_reserved_ports gives it in bits.
constinit ctl_table ipv4_net_table[] = {
    NS_INT("tcp_max_tw_buckets", tcp_death_row.sysctl_max_tw_buckets, proc_dointvec),
    NS_U8("icmp_echo_ignore_all", sysctl_icmp_echo_ignore_all, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("icmp_echo_enable_probe", sysctl_icmp_echo_enable_probe, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("icmp_echo_ignore_broadcasts", sysctl_icmp_echo_ignore_broadcasts, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("icmp_ignore_bogus_error_responses", sysctl_icmp_ignore_bogus_error_responses, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("icmp_errors_use_inbound_ifaddr", sysctl_icmp_errors_use_inbound_ifaddr, SYSCTL_ZERO, SYSCTL_ONE),
    NS_INT("icmp_ratelimit", sysctl_icmp_ratelimit, proc_dointvec_ms_jiffies),
    NS_INT("icmp_ratemask", sysctl_icmp_ratemask, proc_dointvec),
    NS_INT("icmp_msgs_per_sec", sysctl_icmp_msgs_per_sec, proc_dointvec_minmax, SYSCTL_ZERO),
    NS_INT("icmp_msgs_burst", sysctl_icmp_msgs_burst, proc_dointvec_minmax, SYSCTL_ZERO),
    entry("ping_group_range", &init_net.ipv4.ping_group_range, int(sizeof(kgid_t) * 2), 0644,
          ipv4_ping_group_range),
    NS_U8("raw_l3mdev_accept", sysctl_raw_l3mdev_accept, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("tcp_ecn", sysctl_tcp_ecn, SYSCTL_ZERO, SYSCTL_TWO),
    NS_U8("tcp_ecn_fallback", sysctl_tcp_ecn_fallback, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("ip_dynaddr", sysctl_ip_dynaddr),
    NS_U8("ip_early_demux", sysctl_ip_early_demux),
    NS_U8("udp_early_demux", sysctl_udp_early_demux),
    NS_U8("tcp_early_demux", sysctl_tcp_early_demux),
    NS_U8("nexthop_compat_mode", sysctl_nexthop_compat_mode, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("ip_default_ttl", sysctl_ip_default_ttl, &ip_ttl_min, &ip_ttl_max),
    entry("ip_local_port_range", &init_net.ipv4.ip_local_ports_range, int(2 * sizeof(int)), 0644,
          ipv4_local_port_range),
    entry("ip_local_reserved_ports", &init_net.ipv4.sysctl_local_reserved_ports, IP_LOCAL_RESERVED_PORTS_BITS,
          0644, proc_do_large_bitmap),
    NS_U8("ip_no_pmtu_disc", sysctl_ip_no_pmtu_disc),
    NS_U8("ip_forward_use_pmtu", sysctl_ip_fwd_use_pmtu),
    entry("ip_forward_update_priority", &init_net.ipv4.sysctl_ip_fwd_update_priority, int(sizeof(u8)), 0644,
          ipv4_fwd_update_priority, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("ip_nonlocal_bind", sysctl_ip_nonlocal_bind),
    NS_U8("ip_autobind_reuse", sysctl_ip_autobind_reuse, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("fwmark_reflect", sysctl_fwmark_reflect),
    NS_U8("tcp_fwmark_accept", sysctl_tcp_fwmark_accept),
    NS_U8("tcp_l3mdev_accept", sysctl_tcp_l3mdev_accept, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("tcp_mtu_probing", sysctl_tcp_mtu_probing),
    NS_INT("tcp_base_mss", sysctl_tcp_base_mss, proc_dointvec),
    NS_INT("tcp_min_snd_mss", sysctl_tcp_min_snd_mss, proc_dointvec_minmax, &tcp_min_snd_mss_min,
           &tcp_min_snd_mss_max),
    NS_INT("tcp_mtu_probe_floor", sysctl_tcp_mtu_probe_floor, proc_dointvec_minmax, &tcp_min_snd_mss_min,
           &tcp_min_snd_mss_max),
    NS_INT("tcp_probe_threshold", sysctl_tcp_probe_threshold, proc_dointvec),
    entry("tcp_probe_interval", &init_net.ipv4.sysctl_tcp_probe_interval, int(sizeof(u32)), 0644,
          proc_douintvec_minmax, nullptr, &u32_max_div_HZ),
    NS_U8("igmp_link_local_mcast_reports", sysctl_igmp_llm_reports),
    NS_INT("igmp_max_memberships", sysctl_igmp_max_memberships, proc_dointvec),
    NS_INT("igmp_max_msf", sysctl_igmp_max_msf, proc_dointvec),
    NS_INT("igmp_qrv", sysctl_igmp_qrv, proc_dointvec_minmax, SYSCTL_ONE),
    entry("tcp_congestion_control", &init_net.ipv4.tcp_congestion_control, int(TCP_CA_NAME_MAX), 0644,
          proc_tcp_congestion_control),
    entry("tcp_available_congestion_control", nullptr, int(TCP_CA_BUF_MAX), 0444,
          proc_tcp_available_congestion_control),
    entry("tcp_allowed_congestion_control", nullptr, int(TCP_CA_BUF_MAX), 0644, proc_allowed_congestion_control),
    NS_INT("tcp_keepalive_time", sysctl_tcp_keepalive_time, proc_dointvec_jiffies),
    NS_U8("tcp_keepalive_probes", sysctl_tcp_keepalive_probes),
    NS_INT("tcp_keepalive_intvl", sysctl_tcp_keepalive_intvl, proc_dointvec_jiffies),
    NS_U8("tcp_syn_retries", sysctl_tcp_syn_retries, &tcp_syn_retries_min, &tcp_syn_retries_max),
    NS_U8("tcp_synack_retries", sysctl_tcp_synack_retries),
    NS_U8("tcp_syncookies", sysctl_tcp_syncookies),
    NS_U8("tcp_migrate_req", sysctl_tcp_migrate_req, SYSCTL_ZERO, SYSCTL_ONE),
    NS_INT("tcp_reordering", sysctl_tcp_reordering, proc_dointvec_minmax, SYSCTL_ONE,
           &init_net.ipv4.sysctl_tcp_max_reordering),
    NS_U8("tcp_retries1", sysctl_tcp_retries1, nullptr, &tcp_retr1_max),
    NS_U8("tcp_retries2", sysctl_tcp_retries2),
    NS_U8("tcp_orphan_retries", sysctl_tcp_orphan_retries),
    NS_INT("tcp_fin_timeout", sysctl_tcp_fin_timeout, proc_dointvec_jiffies),
    entry("tcp_notsent_lowat", &init_net.ipv4.sysctl_tcp_notsent_lowat, int(sizeof(unsigned int)), 0644,
          proc_douintvec),
    NS_U8("tcp_tw_reuse", sysctl_tcp_tw_reuse, SYSCTL_ZERO, SYSCTL_TWO),
    NS_INT("tcp_max_syn_backlog", sysctl_tcp_max_syn_backlog, proc_dointvec),
    NS_INT("tcp_fastopen", sysctl_tcp_fastopen, proc_dointvec),
    entry("tcp_fastopen_key", &init_net.ipv4.tcp_fastopen_ctx, TCP_FASTOPEN_KEY_BUF_LENGTH, 0600,
          proc_tcp_fastopen_key),
    NS_INT("tcp_fastopen_blackhole_timeout_sec", sysctl_tcp_fastopen_blackhole_timeout,
           proc_tfo_blackhole_detect_timeout, SYSCTL_ZERO),
    NS_U8("fib_multipath_use_neigh", sysctl_fib_multipath_use_neigh, SYSCTL_ZERO, SYSCTL_ONE),
    entry("fib_multipath_hash_policy", &init_net.ipv4.sysctl_fib_multipath_hash_policy, int(sizeof(u8)), 0644,
          proc_fib_multipath_hash_policy, SYSCTL_ZERO, SYSCTL_THREE),
    // The storage (the FIB's) and the namespace are filled in at
    // registration.
    entry("fib_multipath_hash_fields", nullptr, int(sizeof(u32)), 0644, proc_fib_multipath_hash_fields),
    entry("ip_unprivileged_port_start", &init_net.ipv4.sysctl_ip_prot_sock, int(sizeof(int)), 0644,
          ipv4_privileged_ports),
    NS_U8("udp_l3mdev_accept", sysctl_udp_l3mdev_accept, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("tcp_sack", sysctl_tcp_sack),
    NS_U8("tcp_window_scaling", sysctl_tcp_window_scaling),
    NS_U8("tcp_timestamps", sysctl_tcp_timestamps),
    NS_U8("tcp_early_retrans", sysctl_tcp_early_retrans, SYSCTL_ZERO, SYSCTL_FOUR),
    NS_U8("tcp_recovery", sysctl_tcp_recovery),
    NS_U8("tcp_thin_linear_timeouts", sysctl_tcp_thin_linear_timeouts),
    NS_U8("tcp_slow_start_after_idle", sysctl_tcp_slow_start_after_idle),
    NS_U8("tcp_retrans_collapse", sysctl_tcp_retrans_collapse),
    NS_U8("tcp_stdurg", sysctl_tcp_stdurg),
    NS_U8("tcp_rfc1337", sysctl_tcp_rfc1337),
    NS_U8("tcp_abort_on_overflow", sysctl_tcp_abort_on_overflow),
    NS_U8("tcp_fack", sysctl_tcp_fack),
    NS_INT("tcp_max_reordering", sysctl_tcp_max_reordering, proc_dointvec_minmax, SYSCTL_ONE),
    NS_U8("tcp_dsack", sysctl_tcp_dsack),
    NS_U8("tcp_app_win", sysctl_tcp_app_win, SYSCTL_ZERO, &tcp_app_win_max),
    NS_INT("tcp_adv_win_scale", sysctl_tcp_adv_win_scale, proc_dointvec_minmax, &tcp_adv_win_scale_min,
           &tcp_adv_win_scale_max),
    NS_U8("tcp_frto", sysctl_tcp_frto),
    NS_U8("tcp_no_metrics_save", sysctl_tcp_nometrics_save),
    NS_U8("tcp_no_ssthresh_metrics_save", sysctl_tcp_no_ssthresh_metrics_save, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("tcp_moderate_rcvbuf", sysctl_tcp_moderate_rcvbuf),
    NS_U8("tcp_tso_win_divisor", sysctl_tcp_tso_win_divisor),
    NS_U8("tcp_workaround_signed_windows", sysctl_tcp_workaround_signed_windows),
    NS_INT("tcp_limit_output_bytes", sysctl_tcp_limit_output_bytes, proc_dointvec),
    NS_INT("tcp_challenge_ack_limit", sysctl_tcp_challenge_ack_limit, proc_dointvec),
    NS_U8("tcp_min_tso_segs", sysctl_tcp_min_tso_segs, SYSCTL_ONE),
    NS_U8("tcp_tso_rtt_log", sysctl_tcp_tso_rtt_log),
    NS_INT("tcp_min_rtt_wlen", sysctl_tcp_min_rtt_wlen, proc_dointvec_minmax, SYSCTL_ZERO, &one_day_secs),
    NS_U8("tcp_autocorking", sysctl_tcp_autocorking, SYSCTL_ZERO, SYSCTL_ONE),
    NS_INT("tcp_invalid_ratelimit", sysctl_tcp_invalid_ratelimit, proc_dointvec_ms_jiffies),
    NS_INT("tcp_pacing_ss_ratio", sysctl_tcp_pacing_ss_ratio, proc_dointvec_minmax, SYSCTL_ZERO,
           SYSCTL_ONE_THOUSAND),
    NS_INT("tcp_pacing_ca_ratio", sysctl_tcp_pacing_ca_ratio, proc_dointvec_minmax, SYSCTL_ZERO,
           SYSCTL_ONE_THOUSAND),
    entry("tcp_wmem", &init_net.ipv4.sysctl_tcp_wmem, int(sizeof(init_net.ipv4.sysctl_tcp_wmem)), 0644,
          proc_dointvec_minmax, SYSCTL_ONE),
    entry("tcp_rmem", &init_net.ipv4.sysctl_tcp_rmem, int(sizeof(init_net.ipv4.sysctl_tcp_rmem)), 0644,
          proc_dointvec_minmax, &four_k),
    entry("tcp_comp_sack_delay_ns", &init_net.ipv4.sysctl_tcp_comp_sack_delay_ns, int(sizeof(unsigned long)),
          0644, proc_doulongvec_minmax),
    entry("tcp_comp_sack_slack_ns", &init_net.ipv4.sysctl_tcp_comp_sack_slack_ns, int(sizeof(unsigned long)),
          0644, proc_doulongvec_minmax),
    NS_U8("tcp_comp_sack_nr", sysctl_tcp_comp_sack_nr, SYSCTL_ZERO),
    NS_U8("tcp_backlog_ack_defer", sysctl_tcp_backlog_ack_defer, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("tcp_reflect_tos", sysctl_tcp_reflect_tos, SYSCTL_ZERO, SYSCTL_ONE),
    entry("tcp_ehash_entries", &init_net, int(sizeof(int)), 0444, proc_tcp_ehash_entries),
    entry("tcp_child_ehash_entries", &init_net.ipv4.sysctl_tcp_child_ehash_entries, int(sizeof(unsigned int)),
          0644, proc_douintvec_minmax, SYSCTL_ZERO, &tcp_child_ehash_entries_max),
    entry("udp_hash_entries", &init_net.ipv4.udp_table, int(sizeof(int)), 0444, proc_udp_hash_entries),
    entry("udp_child_hash_entries", &init_net.ipv4.sysctl_udp_child_hash_entries, int(sizeof(unsigned int)),
          0644, proc_douintvec_minmax, SYSCTL_ZERO, &udp_child_hash_entries_max),
    NS_INT("udp_rmem_min", sysctl_udp_rmem_min, proc_dointvec_minmax, SYSCTL_ONE),
    NS_INT("udp_wmem_min", sysctl_udp_wmem_min, proc_dointvec_minmax, SYSCTL_ONE),
    NS_U8("fib_notify_on_flag_change", sysctl_fib_notify_on_flag_change, SYSCTL_ZERO, SYSCTL_TWO),
    NS_U8("tcp_plb_enabled", sysctl_tcp_plb_enabled, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("tcp_plb_idle_rehash_rounds", sysctl_tcp_plb_idle_rehash_rounds, SYSCTL_ZERO, &tcp_plb_max_rounds),
    NS_U8("tcp_plb_rehash_rounds", sysctl_tcp_plb_rehash_rounds, SYSCTL_ZERO, &tcp_plb_max_rounds),
    NS_U8("tcp_plb_suspend_rto_sec", sysctl_tcp_plb_suspend_rto_sec),
    NS_INT("tcp_plb_cong_thresh", sysctl_tcp_plb_cong_thresh, proc_dointvec_minmax, SYSCTL_ZERO,
           &tcp_plb_max_cong_thresh),
    NS_U8("tcp_syn_linear_timeouts", sysctl_tcp_syn_linear_timeouts, SYSCTL_ZERO, &tcp_syn_linear_timeouts_max),
    NS_U8("tcp_shrink_window", sysctl_tcp_shrink_window, SYSCTL_ZERO, SYSCTL_ONE),
    NS_U8("tcp_pingpong_thresh", sysctl_tcp_pingpong_thresh, SYSCTL_ONE),
};
constexpr size_t ipv4_net_table_size = sizeof(ipv4_net_table) / sizeof(ipv4_net_table[0]);
// The counts are pinned, so adding or removing an entry means updating the number here as well.
static_assert(sizeof(ipv4_table) / sizeof(ipv4_table[0]) == 9);
static_assert(ipv4_net_table_size == 119);

#undef NS_INT
#undef NS_U8

}  // namespace

// Sets up a namespace's net/ipv4 files: copies and adjusts the table unless this is the initial
// namespace, fills in the entry that lives in the FIB's block, registers, then allocates the
// reserved-port map. It returns 0, or -ENOMEM with everything undone.
int ipv4_sysctl_init_net(struct net* net)
{
    ctl_table* table = ipv4_net_table;
    if (!net_eq(net, &init_net)) {
        // The registered table has to live as long as its registration, so the copy is kept until
        // ipv4_sysctl_exit_net.
        table = static_cast<ctl_table*>(kmemdup(ipv4_net_table, sizeof(ipv4_net_table), GFP_KERNEL));
        if (!table)
            return -ENOMEM;
        for (size_t i = 0; i < ipv4_net_table_size; i++) {
            // Concerns tcp_allowed_congestion_control, whose 0644 becomes 0444. This test must
            // come before the relocation and before the FIB entry gets its storage in the later
            // loop.
            ctl_table& e = table[i];
            // The lists without storage are the initial namespace's to
            // change.
            if (!e.data && e.proc_handler != proc_fib_multipath_hash_fields)
                e.mode &= umode_t(~0222);
            e.data = net_relocate(net, e.data);
            // Limits are moved too. Those pointing at constants, such as ip_ttl_min, lie outside
            // init_net and remain shared.
            e.extra1 = net_relocate(net, e.extra1);
            e.extra2 = net_relocate(net, e.extra2);
        }
    }
    // Runs for the initial namespace as well, changing the static table itself. Copies made later
    // inherit those values, and this loop then replaces them with the new namespace's own.
    for (size_t i = 0; i < ipv4_net_table_size; i++) {
        if (table[i].proc_handler == proc_fib_multipath_hash_fields) {
            // The entry is recognised by its handler rather than its position, so the table can be
            // reordered freely.
            table[i].data = &net_fib(net)->fib_multipath_hash_fields;
            table[i].extra1 = net;
        }
    }
    // The entry count is passed explicitly, as the table has no terminating empty entry.
    net->ipv4.ipv4_hdr = register_net_sysctl_sz(net, "net/ipv4", table, ipv4_net_table_size);
    if (!net->ipv4.ipv4_hdr)
        goto err_reg;
    // One bit per port: 65536 / 8 gives 8192 bytes. Zeroed memory means that no port is reserved
    // at first.
    net->ipv4.sysctl_local_reserved_ports =
        static_cast<unsigned long*>(kzalloc(IP_LOCAL_RESERVED_PORTS_BITS / 8, GFP_KERNEL));
    if (!net->ipv4.sysctl_local_reserved_ports)
        goto err_ports;
    return 0;

// Undoes the steps in reverse and falls through to err_reg, so the table is freed only after its
// registration is gone.
err_ports:
    unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
    net->ipv4.ipv4_hdr = nullptr;
err_reg:
    // The initial namespace registers the static array, which must not be passed to kfree.
    if (table != ipv4_net_table)
        kfree(table);
    return -ENOMEM;
}

// Reverses ipv4_sysctl_init_net; it expects a namespace whose init succeeded, since it
// dereferences the header at once.
void ipv4_sysctl_exit_net(struct net* net)
{
    // Fetched first, because the header must not be touched after it has been unregistered.
    const ctl_table* table = net->ipv4.ipv4_hdr->ctl_table_arg;
    // The files go away before the table and the port map are freed, as their handlers use both.
    unregister_net_sysctl_table(net->ipv4.ipv4_hdr);
    net->ipv4.ipv4_hdr = nullptr;
    if (table != ipv4_net_table)
        kfree(table);
    kfree(net->ipv4.sysctl_local_reserved_ports);
    net->ipv4.sysctl_local_reserved_ports = nullptr;
}

namespace {

// Called for each namespace as it is created and destroyed; registering them also covers the
// namespaces that already exist, the initial one included.
pernet_operations ipv4_sysctl_ops = {
    .init = ipv4_sysctl_init_net,
    .exit = ipv4_sysctl_exit_net,
};

// Kept so that the global table can be unregistered if the second step of sysctl_ipv4_init fails.
ctl_table_header* ipv4_global_hdr;

}  // namespace

// Registers the global table first and the per-namespace operations second; it is all or nothing.
int sysctl_ipv4_init()
{
    ipv4_global_hdr = register_net_sysctl(&init_net, "net/ipv4", ipv4_table);
    if (!ipv4_global_hdr)
        return -ENOMEM;
    if (register_pernet_subsys(&ipv4_sysctl_ops)) {
        // Takes back the first step, so a failed start leaves no global files behind.
        unregister_net_sysctl_table(ipv4_global_hdr);
        ipv4_global_hdr = nullptr;
        return -ENOMEM;
    }
    return 0;
}

// Runs once during boot, at the device initcall level.
device_initcall(sysctl_ipv4_init);

}  // namespace orvek
