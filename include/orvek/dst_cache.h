// A per-CPU cache of one route entry and the source address that went with
// it, for tunnel endpoints that would otherwise look a route up per packet.
// It is invalidated lazily: a reset stamps the time, and a slot refreshed
// (by a miss) no later than the stamp is stale. Callers run with bottom
// halves disabled; an uninitialised cache (no slots) is a no-op or a miss.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/jiffies.h>
#include <orvek/types.h>

namespace orvek {

struct dst_entry;

struct dst_cache_pcpu {
    unsigned long refresh_stamp;  // jiffies of the last miss
    dst_entry* entry;             // counted, or null
    u32 check_cookie;
    union {
        u8 source_addr[16];
        be32 in_saddr;
    };
};

struct dst_cache {
    dst_cache_pcpu* percpu_slots;
    unsigned long reset_stamp;
};

ORVEK_C_BEGIN
[[nodiscard]] int dst_cache_init(dst_cache* cache, gfp_t gfp);
void dst_cache_destroy(dst_cache* cache);
void dst_cache_reset_now(dst_cache* cache);
void dst_cache_set_ip4(dst_cache* cache, dst_entry* dst, be32 saddr);
// cookie: the IPv6 route's validation cookie.
void dst_cache_set_ip6(dst_cache* cache, dst_entry* dst, const u8 saddr[16], u32 cookie);
// The cached entry with a reference taken, or null (a miss).
dst_entry* dst_cache_get(dst_cache* cache);
dst_entry* dst_cache_get_ip4(dst_cache* cache, be32* saddr);
dst_entry* dst_cache_get_ip6(dst_cache* cache, u8 saddr[16]);
ORVEK_C_END

// Lazy reset: every slot is stale from now on.
inline void dst_cache_reset(dst_cache* cache) { cache->reset_stamp = jiffies; }

}  // namespace orvek
