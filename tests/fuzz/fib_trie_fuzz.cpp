// Bytes as route inserts, deletes and lookups on a fresh FIB trie table,
// checked against a linear model: after every change the trie's invariants
// hold, and every lookup answers the model's longest covering prefix (its
// lowest-priority route's type or error) or -EAGAIN.
//
// Input: records of an operation byte (bits 0-1: insert, delete, lookup,
// lookup; bits 2-3: route type - host route through the loopback device,
// blackhole, unreachable, prohibit; bits 4-5: priority), a prefix-length
// byte (taken modulo 33) and four key bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/errno.h>
#include <orvek/ip_fib.h>
#include <orvek/net_namespace.h>
#include <orvek/netdevice.h>
#include <orvek/netlink_abi.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/start.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "fib_lookup.h"

namespace orvek {
namespace {

using fuzz_input = fuzz::input_cursor;

constexpr u8 TYPES[] = {RTN_UNICAST, RTN_BLACKHOLE, RTN_UNREACHABLE, RTN_PROHIBIT};

// Length 0 is a case of its own because shifting a 32-bit value by 32 is undefined; length 24
// gives 0xffffff00.
u32 mask_of(int plen) { return plen ? ~u32(0) << (32 - plen) : 0; }

// (prefix, length, priority) -> type.
using model_t = std::map<std::tuple<u32, int, u32>, u8>;

// Takes the prefix in host byte order, with its host bits already clear. NLM_F_EXCL makes an
// insert of an existing route fail, which the model's -EEXIST relies on.
fib_config config_of(u32 prefix, int plen, u8 type, u32 prio)
{
    fib_config cfg = {};
    cfg.fc_dst = cpu_to_be32(prefix);
    cfg.fc_dst_len = u8(plen);
    cfg.fc_type = type;
    cfg.fc_priority = prio;
    cfg.fc_table = RT_TABLE_MAIN;
    cfg.fc_protocol = RTPROT_STATIC;
    cfg.fc_nlflags = NLM_F_CREATE | NLM_F_EXCL;
    cfg.fc_nlinfo.nl_net = &init_net;
    // Of the four types, just the unicast route needs a device to leave through; the others are
    // answered by their type alone.
    if (type == RTN_UNICAST) {
        cfg.fc_scope = RT_SCOPE_HOST;
        cfg.fc_oif = init_net.loopback_dev->ifindex;
    }
    return cfg;
}

void fail(const char* what, u32 key, int got, int want)
{
    std::fprintf(stderr, "fib_trie: %s %08x: got %d, model %d\n", what, key, got, want);
    std::abort();
}

// The RTNL lock is held from before the table is created until after it is freed, so the trie and
// the model change in step.
void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    model_t model;
    rtnl_lock();
    fib_table* tb = fib_trie_table(RT_TABLE_MAIN, nullptr);
    if (!tb)
        std::abort();
    u8 rec[6];
    while (in->take(rec, sizeof(rec))) {
        int op = rec[0] & 3;
        u8 type = TYPES[(rec[0] >> 2) & 3];
        u32 prio = (rec[0] >> 4) & 3;
        int plen = rec[1] % 33;
        u32 key;
        std::memcpy(&key, rec + 2, 4);
        u32 prefix = key & mask_of(plen);
        if (op == 0) {
            fib_config cfg = config_of(prefix, plen, type, prio);
            int got = fib_table_insert(&init_net, tb, &cfg, nullptr);
            // The type is not part of the key: the same prefix, length and priority with another
            // type still counts as a duplicate.
            auto k = std::make_tuple(prefix, plen, prio);
            int want = model.count(k) ? -EEXIST : 0;
            if (got != want)
                fail("insert", prefix, got, want);
            if (!got)
                model[k] = type;
        } else if (op == 1) {
            // Type 0 and scope RT_SCOPE_NOWHERE match any type and scope, so the model can pick
            // its route by prefix, length and priority alone.
            fib_config cfg = config_of(prefix, plen, 0, prio);
            cfg.fc_scope = RT_SCOPE_NOWHERE;
            cfg.fc_oif = 0;
            int got = fib_table_delete(&init_net, tb, &cfg, nullptr);
            // Priority 0 in a delete matches the first (lowest) priority.
            auto it = model.end();
            // The map sorts priorities upwards within a prefix and length. With priorities 1 and 3
            // stored, a delete with 0 takes 1, one with 3 takes 3, and one with 2 expects -ESRCH.
            for (auto i = model.lower_bound({prefix, plen, 0}); i != model.end(); ++i) {
                if (std::get<0>(i->first) != prefix || std::get<1>(i->first) != plen)
                    break;
                if (!prio || std::get<2>(i->first) == prio) {
                    it = i;
                    break;
                }
            }
            int want = it == model.end() ? -ESRCH : 0;
            if (got != want)
                fail("delete", prefix, got, want);
            if (!got)
                model.erase(it);
        } else {
            ipv4_flow fl4 = {};
            // A lookup uses the whole key, host bits included, and ignores the record's length
            // byte.
            fl4.daddr = cpu_to_be32(key);
            fib_result res = {};
            rcu_read_lock();
            int got = fib_table_lookup(tb, &fl4, &res, LOOKUP_F_NOREF);
            rcu_read_unlock();
            int want = -EAGAIN;
            int want_plen = -1;
            for (int l = 32; l >= 0 && want == -EAGAIN; l--) {
                auto i = model.lower_bound({key & mask_of(l), l, 0});
                if (i == model.end() || std::get<0>(i->first) != (key & mask_of(l)) || std::get<1>(i->first) != l)
                    continue;
                want = fib_props[i->second].error;
                want_plen = l;
            }
            if (got != want)
                fail("lookup", key, got, want);
            if (!got && res.prefixlen != want_plen)
                fail("lookup length", key, res.prefixlen, want_plen);
        }
        if (int err = fib_trie_check(tb))
            fail("trie check", key, err, 0);
    }
    // Ascending order matters here too: a priority 0 delete is a wildcard, but that route comes
    // first within its prefix and length, so it removes itself.
    for (auto& [k, type] : model) {
        fib_config cfg = config_of(std::get<0>(k), std::get<1>(k), type, std::get<2>(k));
        if (fib_table_delete(&init_net, tb, &cfg, nullptr))
            fail("final delete", std::get<0>(k), -1, 0);
    }
    fib_free_table(tb);
    rtnl_unlock();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

// Boot has to come before the first input, since config_of reads the loopback device's index.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
