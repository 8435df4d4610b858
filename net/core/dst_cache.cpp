// The per-CPU destination cache of tunnel endpoints. One CPU: the per-CPU
// area is the single slot.
#include <orvek/bug.h>
#include <orvek/dst.h>
#include <orvek/dst_cache.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/percpu_alloc.h>
#include <orvek/string.h>

namespace orvek {

namespace {

dst_cache_pcpu* this_slot(dst_cache* cache) { return cache->percpu_slots; }

// The old entry is released before the new one is held, so the caller needs its own reference to
// dst; it may be the very entry the slot already holds.
void dst_cache_per_cpu_dst_set(dst_cache_pcpu* slot, dst_entry* dst, u32 cookie)
{
    dst_release(slot->entry);
    if (dst)
        dst_hold(dst);
    slot->entry = dst;
    slot->check_cookie = cookie;
}

// The slot's entry with a reference, or null after dropping a stale one.
dst_entry* dst_cache_per_cpu_get(dst_cache* cache, dst_cache_pcpu* slot)
{
    dst_entry* dst = slot->entry;
    if (!dst)
        goto fail;
    dst_hold(dst);
    // The stamp must be strictly later than the reset. After a reset at 1000, a slot stamped at
    // 1000 is stale and one stamped at 1001 is usable.
    if (unlikely(!time_after(slot->refresh_stamp, READ_ONCE(cache->reset_stamp)) ||
                 !dst_check(dst, slot->check_cookie))) {
        // Drops the slot's reference; the next line drops the one taken above.
        dst_cache_per_cpu_dst_set(slot, nullptr, 0);
        dst_release(dst);
        goto fail;
    }
    return dst;
fail:
    // A miss stamps the slot because the caller is expected to look up a route and store it with a
    // set function, which does not touch the stamp.
    slot->refresh_stamp = jiffies;
    return nullptr;
}

}  // namespace

int dst_cache_init(dst_cache* cache, gfp_t gfp)
{
    cache->percpu_slots = static_cast<dst_cache_pcpu*>(__alloc_percpu_gfp(sizeof(dst_cache_pcpu), 4, gfp | __GFP_ZERO));
    if (!cache->percpu_slots)
        return -ENOMEM;
    cache->reset_stamp = jiffies;
    return 0;
}

// Does not clear percpu_slots, so it must run once per successful init. A cache that was never set
// up has a null pointer and is skipped.
void dst_cache_destroy(dst_cache* cache)
{
    if (!cache->percpu_slots)
        return;
    dst_release(this_slot(cache)->entry);
    free_percpu(cache->percpu_slots);
}

void dst_cache_reset_now(dst_cache* cache)
{
    if (!cache->percpu_slots)
        return;
    cache->reset_stamp = jiffies;
    dst_cache_pcpu* slot = this_slot(cache);
    dst_entry* dst = slot->entry;
    // The slot is emptied before the release, so it never names an entry whose reference is gone.
    slot->check_cookie = 0;
    slot->entry = nullptr;
    dst_release(dst);
}

dst_entry* dst_cache_get(dst_cache* cache)
{
    if (!cache->percpu_slots)
        return nullptr;
    return dst_cache_per_cpu_get(cache, this_slot(cache));
}

// Writes *saddr only on a hit; on null the caller's value is unchanged. The returned entry carries
// a reference the caller must release.
dst_entry* dst_cache_get_ip4(dst_cache* cache, be32* saddr)
{
    if (!cache->percpu_slots)
        return nullptr;
    dst_cache_pcpu* slot = this_slot(cache);
    dst_entry* dst = dst_cache_per_cpu_get(cache, slot);
    if (dst)
        *saddr = slot->in_saddr;
    return dst;
}

dst_entry* dst_cache_get_ip6(dst_cache* cache, u8 saddr[16])
{
    if (!cache->percpu_slots)
        return nullptr;
    dst_cache_pcpu* slot = this_slot(cache);
    dst_entry* dst = dst_cache_per_cpu_get(cache, slot);
    if (dst)
        memcpy(saddr, slot->source_addr, 16);
    return dst;
}

void dst_cache_set_ip4(dst_cache* cache, dst_entry* dst, be32 saddr)
{
    if (!cache->percpu_slots)
        return;
    dst_cache_pcpu* slot = this_slot(cache);
    // IPv4 entries are stored with cookie 0, which is what dst_check receives on the next get.
    dst_cache_per_cpu_dst_set(slot, dst, 0);
    slot->in_saddr = saddr;
}

void dst_cache_set_ip6(dst_cache* cache, dst_entry* dst, const u8 saddr[16], u32 cookie)
{
    if (!cache->percpu_slots)
        return;
    dst_cache_pcpu* slot = this_slot(cache);
    dst_cache_per_cpu_dst_set(slot, dst, cookie);
    memcpy(slot->source_addr, saddr, 16);
}

}  // namespace orvek
