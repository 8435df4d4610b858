// Keys: allocation with per-user quotas, random serials, instantiation,
// rejection, update, revocation, invalidation, expiry and the type registry.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/timekeeping.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

// These first two limits hold for each uid other than 0, and the root pair holds for uid 0.
// key_alloc, key_payload_reserve and key_change_owner read them afresh at each check, so lowering
// one takes back no charge already made.
int key_quota_maxkeys = 200;
int key_quota_maxbytes = 20000;
int key_quota_root_maxkeys = 1000000;
int key_quota_root_maxbytes = 25000000;
// In seconds: key_revoke asks for a collection at now + 300 with this default.
int key_gc_delay = 5 * 60;

// Keyed by serial. A key stays in here after its last reference is dropped, until the collector
// takes it off, so a walker can meet keys whose usage is zero.
constinit rb_root key_serial_tree = {};
constinit rb_root key_user_tree = {};
DEFINE_MUTEX(key_construction_mutex);
DECLARE_RWSEM(key_types_sem);

// uid 0's record exists from boot.
key_user root_key_user = {
    .node = {},
    .cons_lock = __MUTEX_INITIALIZER(root_key_user.cons_lock),
    .usage = REFCOUNT_INIT(3),
    .nkeys = {2},
    .nikeys = {2},
    .uid = GLOBAL_ROOT_UID,
    .qnkeys = 0,
    .qnbytes = 0,
};

key_tag default_domain_tag = {.rcu = {}, .usage = REFCOUNT_INIT(1), .removed = false};

namespace {

// Backs each struct key. Descriptions are separate allocations, freed with kfree.
kmem_cache* key_jar;
LIST_HEAD(key_types_list);

// The handler refuses writes outside extra1..extra2. The quota limits are therefore at least 1 and
// keep their value when the checks cast them to unsigned; the delay may also be 0, which makes
// collection due at once.
constinit ctl_table key_sysctls[] = {
    {.procname = "maxkeys", .data = &key_quota_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ONE),
     .extra2 = const_cast<int*>(SYSCTL_INT_MAX)},
    {.procname = "maxbytes", .data = &key_quota_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ONE),
     .extra2 = const_cast<int*>(SYSCTL_INT_MAX)},
    {.procname = "root_maxkeys", .data = &key_quota_root_maxkeys, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ONE),
     .extra2 = const_cast<int*>(SYSCTL_INT_MAX)},
    {.procname = "root_maxbytes", .data = &key_quota_root_maxbytes, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ONE),
     .extra2 = const_cast<int*>(SYSCTL_INT_MAX)},
    {.procname = "gc_delay", .data = &key_gc_delay, .maxlen = sizeof(int), .mode = 0644,
     .proc_handler = proc_dointvec_minmax, .extra1 = const_cast<int*>(SYSCTL_ZERO),
     .extra2 = const_cast<int*>(SYSCTL_INT_MAX)},
};

int init_security_keys_sysctls()
{
    register_sysctl_init("kernel/keys", key_sysctls, "key_sysctls");
    return 0;
}
early_initcall(init_security_keys_sysctls);

// Returns the record without taking a reference. On a miss it reports the empty link and its
// parent through the out pointers, either of which may be null; on a hit they are left unwritten.
// The reported position holds only until the tree next changes, so the caller must insert without
// sleeping in between.
key_user* key_user_find(kuid_t uid, rb_node*** link_out, rb_node** parent_out)
{
    rb_node** p = &key_user_tree.rb_node;
    rb_node* parent = nullptr;
    while (*p) {
        parent = *p;
        key_user* u = container_of(parent, key_user, node);
        if (uid < u->uid)
            p = &parent->left;
        else if (uid > u->uid)
            p = &parent->right;
        else
            return u;
    }
    if (link_out)
        *link_out = p;
    if (parent_out)
        *parent_out = parent;
    return nullptr;
}

// Picks an unused serial and inserts the key into the serial tree, which makes it visible to
// key_lookup.
void key_alloc_serial(key* k)
{
    u32 serial;
    do {
        // The shift leaves 31 bits, so the value stays positive as a signed serial; 0, 1 and 2 are
        // drawn again.
        get_random_bytes(&serial, sizeof(serial));
        serial >>= 1;
    } while (serial < 3);
    // Each pass descends from the root, because a changed serial needs a new parent and link for
    // the insertion.
    for (;;) {
        k->serial = key_serial_t(serial);
        rb_node** p = &key_serial_tree.rb_node;
        rb_node* parent = nullptr;
        key* clash = nullptr;
        while (*p) {
            parent = *p;
            key* x = container_of(parent, key, serial_node);
            if (k->serial < x->serial) {
                p = &parent->left;
            } else if (k->serial > x->serial) {
                p = &parent->right;
            } else {
                clash = x;
                break;
            }
        }
        if (!clash) {
            rb_link_node(&k->serial_node, parent, p);
            rb_insert_color(&k->serial_node, &key_serial_tree);
            return;
        }
        // Taken: the next free number above it, wrapping to 3.
        rb_node* at = &clash->serial_node;
        // Walks the tree in step with the candidate until there is a gap. If 100 clashes and 101
        // and 105 exist, 101 meets 101 and goes on, then 102 is below 105 and is tried. Running
        // off the end of the tree also means the number is free, while a wrap to 3 needs the full
        // descent to find out.
        for (;;) {
            ++serial;
            if (serial > 0x7fffffffu || serial < 3) {
                serial = 3;
                break;
            }
            at = rb_next(at);
            if (!at || key_serial_t(serial) < container_of(at, key, serial_node)->serial)
                break;
        }
    }
}

int quota_limit_keys(kuid_t uid) { return uid == GLOBAL_ROOT_UID ? key_quota_root_maxkeys : key_quota_maxkeys; }
int quota_limit_bytes(kuid_t uid) { return uid == GLOBAL_ROOT_UID ? key_quota_root_maxbytes : key_quota_maxbytes; }

// Stores the outcome: 0 gives KEY_IS_POSITIVE, an errno such as 126 gives -126. The release store
// orders the payload writes before the state, so a reader that acquires the state and finds it
// positive also sees the payload. Call it with key_construction_mutex held and after the payload
// is in place.
void mark_key_instantiated(key* k, int reject_error)
{
    smp_store_release(&k->state, s16(reject_error ? -reject_error : KEY_IS_POSITIVE));
}

// A successful update makes the key positive. One still under construction
// is then instantiated as instantiation would: counted among its owner's
// instantiated keys, its construction flag cleared. True when tasks waiting
// for the construction are to be woken (after the key's lock is released).
bool key_mark_updated(key* k)
{
    mutex_guard guard(&key_construction_mutex);
    // Must be read before the state is overwritten below. A key that was rejected earlier is
    // already counted in nikeys and must not be counted twice.
    if (key_read_state(k) == KEY_IS_UNINSTANTIATED)
        atomic_inc(&k->user->nikeys);
    mark_key_instantiated(k, 0);
    return test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
}

// Clears the whole structure first, so that free_preparse finds no stray pointers even after
// preparse has failed. With a null key the caller has to fill in orig_description and quotalen
// itself, as __key_create_or_update does.
void init_prep(key_preparsed_payload* prep, key* k, const void* data, size_t datalen)
{
    memset(prep, 0, sizeof(*prep));
    prep->orig_description = k ? k->description : nullptr;
    prep->data = data;
    prep->datalen = datalen;
    prep->quotalen = k ? k->type->def_datalen : 0;
    prep->expiry = KEY_EXPIRY_NEVER;
}

// Runs the type's instantiate once per key: under the mutex the state is checked first, and a key
// already instantiated or rejected gives -EBUSY. With a keyring, the caller must hold its link
// lock and pass the edit prepared by __key_link_begin. If instantiate fails, the key stays
// uninstantiated, unlinked and uncounted.
int __key_instantiate_and_link(key* k, key_preparsed_payload* prep, key* keyring, key* authkey,
                               assoc_array_edit** edit)
{
    int ret = -EBUSY;
    bool awaken = false;
    {
        mutex_guard guard(&key_construction_mutex);
        if (key_read_state(k) == KEY_IS_UNINSTANTIATED) {
            ret = k->type->instantiate(k, prep);
            if (ret == 0) {
                atomic_inc(&k->user->nikeys);
                // Comes after instantiate has set the payload and before the link, so a search
                // that reaches the key through the keyring finds it already positive.
                mark_key_instantiated(k, 0);
                awaken = test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
                if (keyring) {
                    // A keyring marked KEEP passes the mark on to keys instantiated into it.
                    if (test_bit(KEY_FLAG_KEEP, &keyring->flags))
                        set_bit(KEY_FLAG_KEEP, &k->flags);
                    __key_link(keyring, k, edit);
                }
                if (authkey)
                    key_invalidate(authkey);
                if (prep->expiry != KEY_EXPIRY_NEVER)
                    key_set_expiry(k, prep->expiry);
            }
        }
    }
    // Waiters are woken after the mutex is dropped, so they don't run straight into it. The flag
    // was cleared by an atomic test, so one finisher does the waking.
    if (awaken)
        wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
    return ret;
}

}  // namespace

// Returns the uid's record with a reference that key_user_put must give back, making the record on
// first use. Null means the allocation failed. A new record is zeroed and so starts without
// charges.
key_user* key_user_lookup(kuid_t uid)
{
    if (key_user* u = key_user_find(uid, nullptr, nullptr)) {
        refcount_inc(&u->usage);
        return u;
    }
    auto* candidate = static_cast<key_user*>(kzalloc(sizeof(key_user), GFP_KERNEL));
    if (!candidate)
        return nullptr;
    // The allocation may have slept: look again before inserting.
    rb_node** link;
    rb_node* parent;
    if (key_user* u = key_user_find(uid, &link, &parent)) {
        kfree(candidate);
        refcount_inc(&u->usage);
        return u;
    }
    refcount_set(&candidate->usage, 1);
    __mutex_init(&candidate->cons_lock, "key_user::cons_lock", nullptr);
    candidate->uid = uid;
    rb_link_node(&candidate->node, parent, link);
    rb_insert_color(&candidate->node, &key_user_tree);
    return candidate;
}

void key_user_put(key_user* user)
{
    // The record leaves the tree before it is freed, so no later lookup can reach freed memory.
    if (refcount_dec_and_test(&user->usage)) {
        rb_erase(&user->node, &key_user_tree);
        kfree(user);
    }
}

// Makes an uninstantiated key holding one reference for the caller, charged to uid unless
// KEY_ALLOC_NOT_IN_QUOTA is given. An empty or null description gives -EINVAL. The key keeps its
// own copy of the description, so the caller's string may go away afterwards.
key* key_alloc(key_type* type, const char* desc, kuid_t uid, kgid_t gid, const cred* c, key_perm_t perm,
               unsigned long flags, key_restriction* restrict_link)
{
    (void)c;
    if (!desc || !*desc)
        return ERR_PTR<key>(-EINVAL);
    if (type->vet_description) {
        int ret = type->vet_description(desc);
        if (ret < 0)
            return ERR_PTR<key>(ret);
    }
    size_t desclen = strlen(desc);
    // The charge is the description, its terminator and the type's default payload size: "abc"
    // with a def_datalen of 32 costs 3 + 1 + 32 = 36 bytes. key_payload_reserve later corrects the
    // payload part.
    u32 quotalen = u32(desclen + 1 + type->def_datalen);

    key_user* user = key_user_lookup(uid);
    if (!user)
        return ERR_PTR<key>(-ENOMEM);
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
        unsigned maxkeys = unsigned(quota_limit_keys(uid));
        unsigned maxbytes = unsigned(quota_limit_bytes(uid));
        // KEY_ALLOC_QUOTA_OVERRUN skips the limits but is still charged below. Otherwise, with a
        // limit of 200 keys, a user holding 199 may add one and a user holding 200 gets -EDQUOT.
        // The last comparison catches an unsigned sum that wrapped round to a small number.
        if (!(flags & KEY_ALLOC_QUOTA_OVERRUN)) {
            if (unsigned(user->qnkeys) + 1 > maxkeys || unsigned(user->qnbytes) + quotalen > maxbytes ||
                unsigned(user->qnbytes) + quotalen < unsigned(user->qnbytes)) {
                key_user_put(user);
                return ERR_PTR<key>(-EDQUOT);
            }
        }
        // Charged before the allocations, which may sleep, so that another task's check in the
        // meantime counts this key too. The failure path below takes the charge back.
        user->qnkeys++;
        user->qnbytes += int(quotalen);
    }

    auto* k = static_cast<key*>(kmem_cache_zalloc(key_jar, GFP_KERNEL));
    char* description = k ? kmemdup_nul(desc, desclen, GFP_KERNEL) : nullptr;
    if (!description) {
        if (k)
            kmem_cache_free(key_jar, k);
        if (!(flags & KEY_ALLOC_NOT_IN_QUOTA)) {
            user->qnkeys--;
            user->qnbytes -= int(quotalen);
        }
        key_user_put(user);
        return ERR_PTR<key>(-ENOMEM);
    }
    k->index_key.len_desc = desclen;
    k->index_key.description = description;
    k->index_key.type = type;
    key_set_index_key(&k->index_key);

    refcount_set(&k->usage, 1);
    init_rwsem(&k->sem);
    // The reference from key_user_lookup passes to the key and is dropped in
    // key_free_graveyard_entry or key_change_owner.
    k->user = user;
    k->quotalen = quotalen;
    k->datalen = u32(type->def_datalen);
    k->uid = uid;
    k->gid = gid;
    k->perm = perm;
    k->restrict_link = restrict_link;
    k->expiry = KEY_EXPIRY_NEVER;
    k->last_used_at = ktime_get_real_seconds();
    // Records that the key was charged. Later resizing, a change of owner and the final free touch
    // qnkeys and qnbytes only when this bit is set, so charges and refunds balance.
    if (!(flags & KEY_ALLOC_NOT_IN_QUOTA))
        k->flags |= 1ul << KEY_FLAG_IN_QUOTA;
    if (flags & KEY_ALLOC_BUILT_IN)
        k->flags |= 1ul << KEY_FLAG_BUILTIN;
    if (flags & KEY_ALLOC_UID_KEYRING)
        k->flags |= 1ul << KEY_FLAG_UID_KEYRING;
    if (flags & KEY_ALLOC_SET_KEEP)
        k->flags |= 1ul << KEY_FLAG_KEEP;

    // Paired with key_put_tag when the key is freed.
    refcount_inc(&k->domain_tag->usage);
    atomic_inc(&user->nkeys);
    // Must come last: from here on key_lookup can find the key by its serial, so its fields have
    // to be complete.
    key_alloc_serial(k);
    return k;
}

// Adjusts the owner's byte charge from the recorded payload length to a new one. With 19990 bytes
// used of 20000, growing from 10 to 30 asks for 20010 and gives -EDQUOT, with nothing changed.
// Shrinking is not checked against the limit, so it works even for a user who is over it.
int key_payload_reserve(key* k, size_t datalen)
{
    long delta = long(datalen) - long(k->datalen);
    if (delta != 0 && test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
        unsigned maxbytes = unsigned(quota_limit_bytes(k->user->uid));
        unsigned now = unsigned(k->user->qnbytes);
        if (delta > 0 && (now + unsigned(delta) > maxbytes || now + unsigned(delta) < now))
            return -EDQUOT;
        k->user->qnbytes += int(delta);
        // A negative delta relies on unsigned wrap-around to subtract. The description's share of
        // quotalen stays as it was.
        k->quotalen += u32(delta);
    }
    k->datalen = u32(datalen);
    return 0;
}

// An instantiate hook for types whose preparse has already built the payload: it reserves the
// quota, then moves the four pointers into the key. If the reservation fails, the pointers stay in
// prep for free_preparse to release.
int generic_key_instantiate(key* k, key_preparsed_payload* prep)
{
    int ret = key_payload_reserve(k, prep->quotalen);
    if (ret == 0) {
        smp_store_release(&k->payload.data[0], prep->payload.data[0]);
        for (int i = 1; i < 4; ++i)
            k->payload.data[i] = prep->payload.data[i];
        // The key owns the payload now. The caller runs free_preparse on this same prep
        // afterwards, and pointers left here would be released under the key.
        for (void*& d : prep->payload.data)
            d = nullptr;
    }
    return ret;
}

// Preparses the data, prepares the link if there is a keyring, then instantiates and links in one
// step. Whatever can fail in linking is done before the type's instantiate runs, because
// __key_link itself reports no error. A null keyring leaves the key unlinked.
int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring, key* authkey)
{
    key_preparsed_payload prep;
    assoc_array_edit* edit = nullptr;
    init_prep(&prep, k, data, datalen);
    int ret = 0;
    if (k->type->preparse) {
        ret = k->type->preparse(&prep);
        if (ret < 0)
            goto out_free;
    }
    if (keyring) {
        ret = __key_link_lock(keyring, &k->index_key);
        // No __key_link_end here, since the lock was not taken. Once it has been taken, each later
        // exit passes through out_end, even when __key_link_begin failed.
        if (ret < 0)
            goto out_free;
        ret = __key_link_begin(keyring, &k->index_key, &edit);
        if (ret < 0)
            goto out_end;
        // The restriction judges the preparsed payload, so it has to run after preparse and before
        // the key takes that payload over.
        if (keyring->restrict_link && keyring->restrict_link->check) {
            key_restriction* r = keyring->restrict_link;
            ret = r->check(keyring, k->type, &prep.payload, r->key);
            if (ret < 0)
                goto out_end;
        }
    }
    ret = __key_instantiate_and_link(k, &prep, keyring, authkey, &edit);
out_end:
    if (keyring)
        __key_link_end(keyring, &k->index_key, edit);
out_free:
    // Also runs after preparse has failed, so a type's free_preparse must cope with a partly
    // filled prep.
    if (k->type->preparse && k->type->free_preparse)
        k->type->free_preparse(&prep);
    return ret;
}

// Finishes construction with a negative result that lasts timeout seconds. A keyring with a
// restriction gives -EPERM up front and the key stays under construction. Other link failures
// don't stop the rejection: the key is still marked and its waiters woken, and the link error is
// what gets returned.
int key_reject_and_link(key* k, unsigned timeout, unsigned error, key* keyring, key* authkey)
{
    assoc_array_edit* edit = nullptr;
    int link_ret = 0;
    if (keyring) {
        if (keyring->restrict_link)
            return -EPERM;
        link_ret = __key_link_lock(keyring, &k->index_key);
        if (link_ret == 0) {
            link_ret = __key_link_begin(keyring, &k->index_key, &edit);
            if (link_ret < 0) {
                // Drops the lock at once. Clearing keyring then keeps the code below from linking
                // or from ending the link a second time.
                __key_link_end(keyring, &k->index_key, edit);
                edit = nullptr;
                keyring = nullptr;
            }
        } else {
            keyring = nullptr;
        }
    }
    int ret = -EBUSY;
    bool awaken = false;
    {
        mutex_guard guard(&key_construction_mutex);
        if (key_read_state(k) == KEY_IS_UNINSTANTIATED) {
            // Rejected keys count as instantiated too; key_free_graveyard_entry takes the count
            // back for any state other than uninstantiated.
            atomic_inc(&k->user->nikeys);
            mark_key_instantiated(k, int(error));
            key_set_expiry(k, ktime_get_real_seconds() + timeout);
            awaken = test_and_clear_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags);
            ret = 0;
            if (keyring && link_ret == 0)
                __key_link(keyring, k, &edit);
            if (authkey)
                key_invalidate(authkey);
        }
    }
    if (keyring)
        __key_link_end(keyring, &k->index_key, edit);
    if (awaken)
        wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
    // A key that was already finished gives -EBUSY, whatever became of the link.
    return ret == 0 ? link_ret : ret;
}

// Replaces the payload of a key the caller may write to. Preparsing happens before the key's sem
// is taken; the type's update and the change of state happen under it, so holders of the sem don't
// see one without the other.
int key_update(key_ref_t key_ref, const void* payload, size_t plen)
{
    key* k = key_ref_to_ptr(key_ref);
    int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0)
        return ret;
    if (!k->type->update)
        return -EOPNOTSUPP;
    key_preparsed_payload prep;
    init_prep(&prep, k, payload, plen);
    if (k->type->preparse) {
        ret = k->type->preparse(&prep);
        if (ret < 0)
            goto out;
    }
    {
        bool awaken = false;
        {
            rwsem_write_guard guard(&k->sem);
            ret = k->type->update(k, &prep);
            if (ret == 0)
                awaken = key_mark_updated(k);
        }
        if (awaken)
            wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
    }
out:
    if (k->type->preparse && k->type->free_preparse)
        k->type->free_preparse(&prep);
    return ret;
}

namespace {

// Updates a key found in the keyring: needs write permission on it.
key_ref_t __key_update(key_ref_t key_ref, key_preparsed_payload* prep)
{
    // Uses up the caller's reference: success hands the same reference back, failure drops it. The
    // caller keeps ownership of prep. A type without update gives -EEXIST here, where key_update
    // gives -EOPNOTSUPP.
    key* k = key_ref_to_ptr(key_ref);
    int ret = key_task_permission(key_ref, current_cred(), KEY_NEED_WRITE);
    if (ret < 0)
        goto error;
    ret = -EEXIST;
    if (!k->type->update)
        goto error;
    {
        bool awaken = false;
        {
            rwsem_write_guard guard(&k->sem);
            ret = k->type->update(k, prep);
            if (ret == 0)
                awaken = key_mark_updated(k);
        }
        if (awaken)
            wake_up_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT);
    }
    if (ret < 0)
        goto error;
    return key_ref;
error:
    key_put(k);
    return ERR_PTR<key_ref_opaque>(ret);
}

// Shared body of key_create and key_create_or_update. It holds key_types_sem for reading from the
// type lookup to key_type_put, so the type can't be unregistered meanwhile. The error labels undo
// the steps in reverse order, and success falls through them as well, with key_ref already holding
// the result.
key_ref_t __key_create_or_update(key_ref_t keyring_ref, const char* type_name, const char* description,
                                 const void* payload, size_t plen, key_perm_t perm, unsigned long flags,
                                 bool allow_update)
{
    keyring_index_key index_key = {};
    key_preparsed_payload prep;
    assoc_array_edit* edit = nullptr;
    const cred* c = current_cred();
    key* keyring = key_ref_to_ptr(keyring_ref);
    key_restriction* restrict_link = nullptr;
    key_ref_t key_ref;
    key* k;
    int ret;

    key_type* type = key_type_lookup(type_name);
    if (IS_ERR(type))
        return ERR_PTR<key_ref_opaque>(-ENODEV);
    index_key.type = type;
    key_ref = ERR_PTR<key_ref_opaque>(-EINVAL);
    // A null description is allowed only when the type has a preparse that can supply one.
    if (!type->instantiate || (!description && !type->preparse))
        goto error_put_type;
    key_ref = ERR_PTR<key_ref_opaque>(-ENOTDIR);
    if (keyring->type != &key_type_keyring)
        goto error_put_type;
    if (!(flags & KEY_ALLOC_BYPASS_RESTRICTION))
        restrict_link = keyring->restrict_link;

    init_prep(&prep, nullptr, payload, plen);
    prep.orig_description = description;
    prep.quotalen = type->def_datalen;
    if (type->preparse) {
        ret = type->preparse(&prep);
        if (ret < 0) {
            key_ref = ERR_PTR<key_ref_opaque>(ret);
            goto error_free_prep;
        }
        if (!description)
            description = prep.description;
        key_ref = ERR_PTR<key_ref_opaque>(-EINVAL);
        if (!description)
            goto error_free_prep;
    }
    index_key.description = description;
    index_key.len_desc = strlen(description);
    key_set_index_key(&index_key);

    ret = __key_link_lock(keyring, &index_key);
    if (ret < 0) {
        key_ref = ERR_PTR<key_ref_opaque>(ret);
        goto error_free_prep;
    }
    ret = __key_link_begin(keyring, &index_key, &edit);
    if (ret < 0) {
        key_ref = ERR_PTR<key_ref_opaque>(ret);
        goto error_link_end;
    }
    if (restrict_link && restrict_link->check) {
        ret = restrict_link->check(keyring, index_key.type, &prep.payload, restrict_link->key);
        if (ret < 0) {
            key_ref = ERR_PTR<key_ref_opaque>(ret);
            goto error_link_end;
        }
    }
    // Checked before the search for an existing key, so a caller without write access to the
    // keyring gets this error and not -EEXIST.
    ret = key_task_permission(keyring_ref, c, KEY_NEED_WRITE);
    if (ret < 0) {
        key_ref = ERR_PTR<key_ref_opaque>(ret);
        goto error_link_end;
    }

    // For key_create the search runs for every type, as any match means -EEXIST. When updating is
    // allowed, a type without an update method skips the search and a new key is made.
    if (index_key.type->update || !allow_update) {
        key_ref = find_key_to_update(keyring_ref, &index_key);
        if (key_ref) {
            if (!allow_update) {
                key_ref_put(key_ref);
                key_ref = ERR_PTR<key_ref_opaque>(-EEXIST);
                goto error_link_end;
            }
            goto found_matching_key;
        }
    }

    // Defaults for a caller that gave no permissions: the possessor gets view, search, link and
    // setattr, plus read or write where the type supports them, and the owner gets view only. A
    // readable, updatable type thus gives its possessor all six.
    if (perm == KEY_PERM_UNDEF) {
        perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
        if (index_key.type->read)
            perm |= KEY_POS_READ;
        if (index_key.type == &key_type_keyring || index_key.type->update)
            perm |= KEY_POS_WRITE;
    }
    k = key_alloc(index_key.type, description, c->fsuid, c->fsgid, c, perm, flags, nullptr);
    if (IS_ERR(k)) {
        key_ref = ERR_PTR<key_ref_opaque>(PTR_ERR(k));
        goto error_link_end;
    }
    ret = __key_instantiate_and_link(k, &prep, keyring, nullptr, &edit);
    if (ret < 0) {
        // The key is already in the serial tree, so it is not freed directly; dropping the last
        // reference hands it to the collector.
        key_put(k);
        key_ref = ERR_PTR<key_ref_opaque>(ret);
        goto error_link_end;
    }
    // The new key counts as possessed exactly when the keyring was reached through possession.
    key_ref = make_key_ref(k, is_key_possessed(keyring_ref));

error_link_end:
    // Has to come before free_preparse, because the index key may point at a description that
    // preparse supplied.
    __key_link_end(keyring, &index_key, edit);
error_free_prep:
    if (index_key.type->preparse && index_key.type->free_preparse)
        index_key.type->free_preparse(&prep);
error_put_type:
    key_type_put(type);
    return key_ref;

// The link lock is released before waiting: whoever constructs the key may need this same
// keyring's lock in key_instantiate_and_link, and would otherwise never finish. The exits from
// here go to error_free_prep, as ending the link again would unlock twice.
found_matching_key:
    // An existing key of this description: update it instead.
    __key_link_end(keyring, &index_key, edit);
    k = key_ref_to_ptr(key_ref);
    if (test_bit(KEY_FLAG_USER_CONSTRUCT, &k->flags)) {
        ret = wait_for_key_construction(k, true);
        if (ret < 0) {
            key_ref_put(key_ref);
            key_ref = ERR_PTR<key_ref_opaque>(ret);
            goto error_free_prep;
        }
    }
    // The reference now belongs to __key_update, so nothing is put here if it fails.
    key_ref = __key_update(key_ref, &prep);
    goto error_free_prep;
}

}  // namespace

key_ref_t key_create_or_update(key_ref_t keyring_ref, const char* type, const char* description,
                               const void* payload, size_t plen, key_perm_t perm, unsigned long flags)
{
    return __key_create_or_update(keyring_ref, type, description, payload, plen, perm, flags, true);
}

key_ref_t key_create(key_ref_t keyring_ref, const char* type, const char* description, const void* payload,
                     size_t plen, key_perm_t perm, unsigned long flags)
{
    return __key_create_or_update(keyring_ref, type, description, payload, plen, perm, flags, false);
}

void key_revoke(key* k)
{
    rwsem_write_guard guard(&k->sem);
    // The atomic test lets the type's revoke hook run once, however often the key is revoked.
    if (!test_and_set_bit(KEY_FLAG_REVOKED, &k->flags)) {
        if (k->type->revoke)
            k->type->revoke(k);
        time64_t now = ktime_get_real_seconds();
        // Brings the expiry forward to now, but an expiry already in the past is kept.
        if (k->expiry == 0 || k->expiry > now) {
            k->expiry = now;
            key_schedule_gc(now + key_gc_delay);
        }
    }
}

void key_invalidate(key* k)
{
    // A cheap exit without the lock for repeated calls. The atomic test under the sem still
    // decides which caller schedules the collection.
    if (test_bit(KEY_FLAG_INVALIDATED, &k->flags))
        return;
    down_write(&k->sem);
    bool set = !test_and_set_bit(KEY_FLAG_INVALIDATED, &k->flags);
    up_write(&k->sem);
    if (set)
        key_schedule_gc_links();
}

void key_set_timeout(key* k, unsigned timeout)
{
    // A timeout of 0 removes the expiry; 60 means 60 seconds from now.
    time64_t expiry = KEY_EXPIRY_NEVER;
    if (timeout > 0)
        expiry = ktime_get_real_seconds() + timeout;
    rwsem_write_guard guard(&k->sem);
    key_set_expiry(k, expiry);
}

// Null is ignored. The last put frees nothing itself: it queues the collector, which takes the key
// off the serial tree later, so this works without waiting for the teardown.
void key_put(key* k)
{
    if (k && refcount_dec_and_test(&k->usage))
        schedule_work(&key_gc_work);
}

// Returns the key with a new reference, or -ENOKEY. It checks neither permission nor state, so a
// revoked or expired key is found as well.
key* key_lookup(key_serial_t id)
{
    rb_node* n = key_serial_tree.rb_node;
    while (n) {
        key* k = container_of(n, key, serial_node);
        if (id < k->serial) {
            n = n->left;
        } else if (id > k->serial) {
            n = n->right;
        } else {
            // A key at zero references is waiting for the collector and must not be revived, so it
            // is treated as absent.
            if (!refcount_inc_not_zero(&k->usage))
                break;
            return k;
        }
    }
    return ERR_PTR<key>(-ENOKEY);
}

// On success returns with key_types_sem still held for reading, which keeps the type registered
// until key_type_put. On failure the sem is already released and key_type_put must not be called.
key_type* key_type_lookup(const char* type)
{
    down_read(&key_types_sem);
    for (key_type& t : list_entries<&key_type::link>(&key_types_list))
        if (strcmp(t.name, type) == 0)
            return &t;
    up_read(&key_types_sem);
    return ERR_PTR<key_type>(-ENOKEY);
}

void key_type_put(key_type*) { up_read(&key_types_sem); }

// Names are unique: a second type with the same name gives -EEXIST. The list links the caller's
// structure itself, so it must stay in place until it is unregistered.
int register_key_type(key_type* ktype)
{
    rwsem_write_guard guard(&key_types_sem);
    for (key_type& t : list_entries<&key_type::link>(&key_types_list))
        if (strcmp(t.name, ktype->name) == 0)
            return -EEXIST;
    list_add(&ktype->link, &key_types_list);
    pr_notice("Key type %s registered\n", ktype->name);
    return 0;
}

void unregister_key_type(key_type* ktype)
{
    // Taking the sem for writing waits for everyone who got a type from key_type_lookup and has
    // not yet put it.
    down_write(&key_types_sem);
    list_del_init(&ktype->link);
    // With the type off the list, lookups by name may go on while its keys are collected. Keeping
    // the read side still shuts out registration until that is done.
    downgrade_write(&key_types_sem);
    key_gc_keytype(ktype);
    pr_notice("Key type %s unregistered\n", ktype->name);
    up_read(&key_types_sem);
}

// Checks the new owner's limits before changing anything, so -EDQUOT or -ENOMEM leaves the key
// with its old owner.
int key_change_owner(key* k, kuid_t uid)
{
    key_user* newowner = key_user_lookup(uid);
    if (!newowner)
        return -ENOMEM;
    key_user* old = k->user;
    if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
        unsigned maxkeys = unsigned(quota_limit_keys(uid));
        unsigned maxbytes = unsigned(quota_limit_bytes(uid));
        if (unsigned(newowner->qnkeys) + 1 > maxkeys || unsigned(newowner->qnbytes) + k->quotalen > maxbytes ||
            unsigned(newowner->qnbytes) + k->quotalen < unsigned(newowner->qnbytes)) {
            key_user_put(newowner);
            return -EDQUOT;
        }
        newowner->qnkeys++;
        newowner->qnbytes += int(k->quotalen);
        old->qnkeys--;
        old->qnbytes -= int(k->quotalen);
    }
    // These counts cover every key, in quota or not, so they move outside the quota test.
    atomic_dec(&old->nkeys);
    atomic_inc(&newowner->nkeys);
    if (key_read_state(k) != KEY_IS_UNINSTANTIATED) {
        atomic_dec(&old->nikeys);
        atomic_inc(&newowner->nikeys);
    }
    // The key takes over the reference from key_user_lookup. The old record is put last because
    // that may free it.
    k->user = newowner;
    k->uid = uid;
    key_user_put(old);
    return 0;
}

bool key_default_cmp(const key* k, const key_match_data* match_data)
{
    return strcmp(k->description, static_cast<const char*>(match_data->raw_data)) == 0;
}

void key_init()
{
    // SLAB_PANIC stops the boot on failure, so the result needs no check.
    key_jar = kmem_cache_create("key_jar", sizeof(key), 0, SLAB_HWCACHE_ALIGN | SLAB_PANIC, nullptr);
    list_add_tail(&key_type_keyring.link, &key_types_list);
    list_add_tail(&key_type_dead.link, &key_types_list);
    list_add_tail(&key_type_user.link, &key_types_list);
    list_add_tail(&key_type_logon.link, &key_types_list);
    // Linked directly as the root with no parent, which is right only while the tree is empty;
    // this must run before the first key_user_lookup. The record is static, so its references must
    // never run out, or key_user_put would pass it to kfree.
    rb_link_node(&root_key_user.node, nullptr, &key_user_tree.rb_node);
    rb_insert_color(&root_key_user.node, &key_user_tree);
}

// Frees a key the collector took off the serial tree.
void key_free_graveyard_entry(key* k)
{
    // Only a positive key has a payload for the type to destroy; a rejected or unfinished one does
    // not.
    if (key_read_state(k) == KEY_IS_POSITIVE && k->type->destroy)
        k->type->destroy(k);
    key_user* user = k->user;
    if (test_bit(KEY_FLAG_IN_QUOTA, &k->flags)) {
        user->qnkeys--;
        user->qnbytes -= int(k->quotalen);
    }
    atomic_dec(&user->nkeys);
    if (key_read_state(k) != KEY_IS_UNINSTANTIATED)
        atomic_dec(&user->nikeys);
    // Comes after the counters are settled, since this may free the record.
    key_user_put(user);
    key_put_tag(k->domain_tag);
    kfree(k->description);
    // Wipes the key, payload words included, before its memory goes back to the cache.
    memset(k, 0, sizeof(*k));
    kmem_cache_free(key_jar, k);
}

}  // namespace orvek
