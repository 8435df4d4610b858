// /proc/keys and /proc/key-users: the keys the reader may view, and each
// user's quota state, restricted to ids that map into the namespace of the
// credentials that opened the file.
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/panic.h>
#include <orvek/proc_fs.h>
#include <orvek/sprintf.h>
#include <orvek/seq_file.h>
#include <orvek/timekeeping.h>
#include <orvek/user_namespace.h>

#include "internal.h"

namespace orvek {

namespace {

// Two sequential listings walk red-black trees, one of keys ordered by serial and one of key
// users, and skip entries whose uid has no mapping in the opener's user namespace. For keys the
// file position is a serial number, so a later read resumes by tree search; for users it is a
// count of visible entries. The show step for keys applies a further view check, with possession
// worked out from the opener's keyrings. All checks use the credentials stored at open, not those
// of the task that reads.
const cred* opener_cred(const seq_file* m) { return m->file->f_cred; }

bool maps(const seq_file* m, kuid_t uid) { return from_kuid(opener_cred(m)->user_ns, uid) != u32(-1); }

key* first_key_from(seq_file* m, loff_t pos)
{
    rb_node* n = key_serial_tree.rb_node;
    key* best = nullptr;
    // Finds the lowest serial not below pos: a match is remembered and the search goes left for a
    // smaller one. With serials 10, 20 and 30, pos 11 gives 20.
    while (n) {
        key* k = container_of(n, key, serial_node);
        if (k->serial >= pos) {
            best = k;
            n = n->left;
        } else {
            n = n->right;
        }
    }
    rb_node* at = best ? &best->serial_node : nullptr;
    while (at && !maps(m, container_of(at, key, serial_node)->uid))
        at = rb_next(at);
    return at ? container_of(at, key, serial_node) : nullptr;
}

void* proc_keys_start(seq_file* m, loff_t* pos)
{
    // Positions above the largest signed 32-bit value end the listing before any tree search.
    if (*pos > 0x7fffffff)
        return nullptr;
    key* k = first_key_from(m, *pos);
    // The position moves up to the serial actually found, since the requested one may be missing
    // or unmapped.
    if (k)
        *pos = k->serial;
    return k;
}

void* proc_keys_next(seq_file* m, void* v, loff_t* pos)
{
    rb_node* at = rb_next(&static_cast<key*>(v)->serial_node);
    while (at && !maps(m, container_of(at, key, serial_node)->uid))
        at = rb_next(at);
    if (!at) {
        // Stepping past the last serial keeps a later start from finding that key again.
        ++*pos;
        return nullptr;
    }
    key* k = container_of(at, key, serial_node);
    *pos = k->serial;
    return k;
}

void proc_keys_stop(seq_file*, void*) {}

// Whether the opener reaches this very key through its own keyrings.
bool opener_possesses(const cred* c, key* k)
{
    keyring_search_context ctx = {};
    ctx.index_key = k->index_key;
    ctx.cred = c;
    ctx.match_data.cmp = lookup_user_key_possessed;
    ctx.match_data.raw_data = k;
    // The compare callback gets the key itself as raw data, so the search looks for this key and
    // not just one with an equal index key.
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    // State checks are off so that possession is still found for keys that are revoked or expired,
    // which the listing also shows.
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
    rcu_read_lock();
    key_ref_t r = search_cred_keyrings_rcu(&ctx);
    rcu_read_unlock();
    if (IS_ERR(r))
        return false;
    // A successful search hands back a reference, which is dropped because only the yes or no
    // matters.
    key_ref_put(r);
    return true;
}

void format_timeout(char* out, size_t n, const key* k, time64_t now)
{
    time64_t expiry = READ_ONCE(k->expiry);
    if (expiry == KEY_EXPIRY_NEVER) {
        snprintf(out, n, "perm");
        return;
    }
    if (now >= expiry) {
        snprintf(out, n, "expd");
        return;
    }
    // The difference is at least 1 here, so the unsigned cast cannot wrap. Division rounds down:
    // 3599 seconds print as 59m, 90000 as 1d.
    unsigned long long t = static_cast<unsigned long long>(expiry - now);
    if (t < 60)
        snprintf(out, n, "%llus", t);
    else if (t < 60 * 60)
        snprintf(out, n, "%llum", t / 60);
    else if (t < 60 * 60 * 24)
        snprintf(out, n, "%lluh", t / (60 * 60));
    else if (t < 60 * 60 * 24 * 7)
        snprintf(out, n, "%llud", t / (60 * 60 * 24));
    else
        snprintf(out, n, "%lluw", t / (60 * 60 * 24 * 7));
}

int proc_keys_show(seq_file* m, void* v)
{
    key* k = static_cast<key*>(v);
    const cred* c = opener_cred(m);
    // Without the possessor view bit, possession could not change the outcome of a view check, so
    // the keyring search is skipped.
    bool possessed = (k->perm & KEY_POS_VIEW) && opener_possesses(c, k);
    // Returning 0 with nothing printed leaves the key out and lets the listing go on.
    if (key_task_permission(make_key_ref(k, possessed), c, KEY_NEED_VIEW) < 0)
        return 0;
    // Holds the longest result: 20 digits, a unit letter and the terminator.
    char timeout[24];
    format_timeout(timeout, sizeof(timeout), k, ktime_get_real_seconds());
    // One read of the flags serves every flag letter on the line.
    unsigned long flags = READ_ONCE(k->flags);
    int state = key_read_state(k);
    auto flag = [&](unsigned bit, char ch) { return (flags >> bit) & 1 ? ch : '-'; };
    user_namespace* ns = c->user_ns;
    seq_printf(m, "%08x %c%c%c%c%c%c%c %5d %4s %08x %5d %5d %-9.9s ", k->serial,
               state != KEY_IS_UNINSTANTIATED ? 'I' : '-', flag(KEY_FLAG_REVOKED, 'R'), flag(KEY_FLAG_DEAD, 'D'),
               flag(KEY_FLAG_IN_QUOTA, 'Q'), flag(KEY_FLAG_USER_CONSTRUCT, 'U'), state < 0 ? 'N' : '-',
               flag(KEY_FLAG_INVALIDATED, 'i'), int(refcount_read(&k->usage)), timeout, k->perm,
               int(from_kuid_munged(ns, k->uid)), int(from_kgid_munged(ns, k->gid)), k->type->name);
    if (k->type->describe)
        k->type->describe(k, m);
    seq_putc(m, '\n');
    return 0;
}

key_user* nth_key_user(seq_file* m, loff_t n)
{
    for (rb_node* at = rb_first(&key_user_tree); at; at = rb_next(at)) {
        key_user* u = container_of(at, key_user, node);
        if (!maps(m, u->uid))
            continue;
        // Only mapped users use up the count, so position 0 is the first visible user, whatever
        // comes before it in the tree.
        if (n-- == 0)
            return u;
    }
    return nullptr;
}

void* proc_key_users_start(seq_file* m, loff_t* pos) { return nth_key_user(m, *pos); }

void* proc_key_users_next(seq_file* m, void*, loff_t* pos)
{
    // Each step recounts from the start of the tree, so the previous entry is not needed.
    ++*pos;
    return nth_key_user(m, *pos);
}

int proc_key_users_show(seq_file* m, void* v)
{
    key_user* u = static_cast<key_user*>(v);
    // The root limits go by global root, so a namespace's own root may print as 0 yet show the
    // ordinary limits.
    bool root = u->uid == GLOBAL_ROOT_UID;
    seq_printf(m, "%5u: %5d %d/%d %d/%d %d/%d\n", from_kuid_munged(opener_cred(m)->user_ns, u->uid),
               int(refcount_read(&u->usage)), atomic_read(&u->nkeys), atomic_read(&u->nikeys), u->qnkeys,
               root ? key_quota_root_maxkeys : key_quota_maxkeys, u->qnbytes,
               root ? key_quota_root_maxbytes : key_quota_maxbytes);
    return 0;
}

int key_proc_init()
{
    if (!proc_create_seq_private("keys", 0, nullptr, &proc_keys_ops, 0, nullptr))
        panic("Cannot create /proc/keys\n");
    if (!proc_create_seq_private("key-users", 0, nullptr, &proc_key_users_ops, 0, nullptr))
        panic("Cannot create /proc/key-users\n");
    return 0;
}
device_initcall(key_proc_init);

}  // namespace

const seq_operations proc_keys_ops = {
    .start = proc_keys_start,
    .stop = proc_keys_stop,
    .next = proc_keys_next,
    .show = proc_keys_show,
};

const seq_operations proc_key_users_ops = {
    .start = proc_key_users_start,
    .stop = proc_keys_stop,
    .next = proc_key_users_next,
    .show = proc_key_users_show,
};

}  // namespace orvek
