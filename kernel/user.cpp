// Per-user records: one user_struct per kernel uid, hashed by uid, shared by
// every credentials record of that uid whatever its namespace.
#include <orvek/cred.h>
#include <orvek/gfp.h>
#include <orvek/init.h>
#include <orvek/slab.h>
#include <orvek/spinlock.h>

namespace orvek {

// uid 0 is never unhashed: its record is static and starts with the boot
// credentials' reference.
user_struct root_user_record = {
    .count = {{1}},
    .epoll_watch_count = 0,
    .unix_files_in_flight = 0,
    .pipe_pages = {0},
    .hash_link = {},
    .uid = GLOBAL_ROOT_UID,
    .locked_pages = {0},
    .rate_limit = {.interval = 0, .burst = 0, .printed = 0, .missed = 0, .begin = 0, .flags = 0},
};

namespace {

constexpr unsigned UIDHASH_SZ = 128;
constinit hlist_head uid_hash[UIDHASH_SZ] = {};
constinit spinlock_t uidhash_lock = {};
constinit kmem_cache* uid_cachep = nullptr;

// The rate limit of a new user: 100 reports a second, and a window ends
// without the "callbacks suppressed" line.
constexpr int USER_RATELIMIT_INTERVAL = 100;
constexpr int USER_RATELIMIT_BURST = 100;
constexpr unsigned long RATELIMIT_MSG_ON_RELEASE = 1;

hlist_head* uidhashentry(kuid_t uid) { return &uid_hash[((uid >> 7) + uid) & (UIDHASH_SZ - 1)]; }

// Under uidhash_lock: the hashed record with a new reference, or null.
user_struct* uid_hash_find(kuid_t uid, hlist_head* head)
{
    for (hlist_node* n = head->first; n; n = n->next) {
        user_struct* u = container_of(n, user_struct, hash_link);
        if (u->uid == uid) {
            refcount_inc(&u->count);
            return u;
        }
    }
    return nullptr;
}

}  // namespace

void uid_cache_init()
{
    if (uid_cachep)
        return;
    uid_cachep = kmem_cache_create("uid_cache", sizeof(user_struct), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    for (auto& h : uid_hash)
        h.first = nullptr;
    root_user_record.epoll_watch_count = 0;
    spin_irqsave_guard guard(&uidhash_lock);
    hlist_add_head(&root_user_record.hash_link, uidhashentry(GLOBAL_ROOT_UID));
}

user_struct* find_user(kuid_t uid)
{
    spin_irqsave_guard guard(&uidhash_lock);
    return uid_hash_find(uid, uidhashentry(uid));
}

user_struct* alloc_uid(kuid_t uid)
{
    hlist_head* head = uidhashentry(uid);
    user_struct* up;
    {
        spin_irqsave_guard guard(&uidhash_lock);
        up = uid_hash_find(uid, head);
    }
    if (up)
        return up;
    auto* nw = static_cast<user_struct*>(kmem_cache_zalloc(uid_cachep, GFP_KERNEL));
    if (!nw)
        return nullptr;
    nw->uid = uid;
    refcount_set(&nw->count, 1);
    nw->rate_limit.interval = USER_RATELIMIT_INTERVAL;
    nw->rate_limit.burst = USER_RATELIMIT_BURST;
    nw->rate_limit.flags = RATELIMIT_MSG_ON_RELEASE;
    // Another caller may have hashed the uid while this one allocated.
    spin_irqsave_guard guard(&uidhash_lock);
    up = uid_hash_find(uid, head);
    if (up) {
        kmem_cache_free(uid_cachep, nw);
        return up;
    }
    hlist_add_head(&nw->hash_link, head);
    return nw;
}

void free_uid(user_struct* up)
{
    if (!up)
        return;
    unsigned long flags;
    if (refcount_dec_and_lock_irqsave(&up->count, &uidhash_lock, &flags)) {
        hlist_del_init(&up->hash_link);
        spin_unlock_irqrestore(&uidhash_lock, flags);
        kmem_cache_free(uid_cachep, up);
    }
}

namespace {

__init int uid_cache_initcall()
{
    uid_cache_init();
    return 0;
}
subsys_initcall(uid_cache_initcall);

}  // namespace

}  // namespace orvek
