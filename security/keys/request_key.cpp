// Key requests: a key the caller's keyrings lack is created under
// construction and built by "/sbin/request-key", which acts for the
// requester through an authorisation key in its fresh session keyring.
// Other requesters wait on the key's construction bit.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/sprintf.h>
#include <orvek/err.h>
#include <orvek/fs.h>
#include <orvek/errno.h>
#include <orvek/pid.h>
#include <orvek/printk.h>
#include <orvek/proc_fs.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/umh.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

namespace {

// Finds a key in the caller's keyrings or, when the search ends in -EAGAIN and callout data was
// given, allocates one and has it built. request_key_and_link links the new key to a destination
// and passes an authorisation key to the type's own handler or to call_sbin_request_key. The
// authorisation key carries a counted record of the target, the destination and the requester's
// credentials, and loses it when revoked. complete_request_key ends a request by revoking the
// authorisation key or by rejecting the target for key_negative_timeout. Waiting for the result is
// a separate step, wait_for_key_construction.
constexpr unsigned key_negative_timeout = 60;

// The authorisation key type: never registered, so user space cannot make one.
int request_key_auth_preparse(key_preparsed_payload*) { return 0; }
void request_key_auth_free_preparse(key_preparsed_payload*) {}

// The payload is the record pointer itself, not a copy, so on success the key takes over the
// reference that request_key_auth_new set up. The release store publishes the record only after
// its fields are filled.
int request_key_auth_instantiate(key* k, key_preparsed_payload* prep)
{
    smp_store_release(&k->payload.data[0], const_cast<void*>(prep->data));
    return 0;
}

// Gives null once request_key_auth_detach has cleared the slot, and takes no reference. A user
// that must outlast a revocation should go through request_key_auth_get.
request_key_auth* get_request_key_auth(const key* k) { return static_cast<request_key_auth*>(k->payload.data[0]); }

// For a target with serial 31 the text begins "key:1f", as the description is the serial in hex.
// The pid and callout length follow only while the key still has its record.
void request_key_auth_describe(const key* k, seq_file* m)
{
    request_key_auth* rka = get_request_key_auth(k);
    seq_puts(m, "key:");
    seq_puts(m, k->description);
    if (key_is_positive(k) && rka) {
        // The pid as the reading /proc instance's namespace sees it.
        pid_t nr = m->file ? pid_nr_ns(rka->pid, proc_pid_ns(file_inode(m->file)->i_sb)) : pid_vnr(rka->pid);
        seq_printf(m, " pid:%d ci:%zu", nr, rka->callout_len);
    }
}

// Returns the full length even if less was copied, so a reader can size its buffer. With 10 bytes
// of callout data and a 4-byte buffer, 4 bytes are copied and 10 is returned; with a null buffer
// only the length is reported.
long request_key_auth_read(const key* k, char* buffer, size_t buflen)
{
    request_key_auth* rka = get_request_key_auth(k);
    if (!rka)
        return -EKEYREVOKED;
    long datalen = long(rka->callout_len);
    if (buffer && buflen > 0)
        memcpy(buffer, rka->callout_info, buflen < rka->callout_len ? buflen : rka->callout_len);
    return datalen;
}

// Drops what the record holds and frees it at once. request_key_auth_new calls it directly on
// records it could not finish, which is why cred may still be null. A record that was in use goes
// through request_key_auth_put instead.
void free_request_key_auth(request_key_auth* rka)
{
    key_put(rka->target_key);
    key_put(rka->dest_keyring);
    if (rka->cred)
        put_cred(rka->cred);
    put_pid(rka->pid);
    kfree(rka->callout_info);
    kfree(rka);
}

void request_key_auth_rcu_disposal(rcu_callback* head)
{
    free_request_key_auth(container_of(head, request_key_auth, rcu));
}

// Shared by revoke and destroy. A key is usually revoked first and destroyed later, and the null
// test makes the second call do nothing, so the key's reference is dropped once. The slot is
// cleared before the put so that new readers no longer pick up the record.
void request_key_auth_detach(key* k)
{
    request_key_auth* rka = get_request_key_auth(k);
    if (!rka)
        return;
    smp_store_release(&k->payload.data[0], static_cast<void*>(nullptr));
    request_key_auth_put(rka);
}

void request_key_auth_revoke(key* k) { request_key_auth_detach(k); }
void request_key_auth_destroy(key* k) { request_key_auth_detach(k); }

}  // namespace

// Visible outside this file because search_process_keyrings_rcu compares against it, to keep a
// search for an authorisation key out of the requester's keyrings.
key_type key_type_request_key_auth = {
    .name = ".request_key_auth",
    .def_datalen = sizeof(request_key_auth),
    .flags = 0,
    .preparse = request_key_auth_preparse,
    .free_preparse = request_key_auth_free_preparse,
    .instantiate = request_key_auth_instantiate,
    .revoke = request_key_auth_revoke,
    .destroy = request_key_auth_destroy,
    .describe = request_key_auth_describe,
    .read = request_key_auth_read,
    .link = {},
};

// Returns a counted reference, or null if the key was revoked. Flag, payload and count are handled
// under the key's semaphore, so the record cannot be detached between reading the pointer and
// raising the count.
request_key_auth* request_key_auth_get(key* authkey)
{
    rwsem_read_guard guard(&authkey->sem);
    request_key_auth* rka = nullptr;
    if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
        rka = get_request_key_auth(authkey);
        if (rka)
            refcount_inc(&rka->usage);
    }
    return rka;
}

// The last put delays the freeing by an RCU grace period, since readers under the RCU read lock
// may still hold the pointer without a count. Null is accepted.
void request_key_auth_put(request_key_auth* rka)
{
    if (rka && refcount_dec_and_test(&rka->usage))
        call_rcu(&rka->rcu, request_key_auth_rcu_disposal);
}

namespace {

// Builds the record and wraps it in an authorisation key whose description is the target's serial
// in hex. The returned key carries a reference for the caller; errors come back as error pointers
// with everything taken so far released.
key* request_key_auth_new(key* target, const char* op, const void* callout_info, size_t callout_len,
                          key* dest_keyring)
{
    const cred* c = current_cred();
    auto* rka = static_cast<request_key_auth*>(kzalloc(sizeof(request_key_auth), GFP_KERNEL));
    if (!rka)
        return ERR_PTR<key>(-ENOMEM);
    refcount_set(&rka->usage, 1);
    rka->callout_info = kmemdup(callout_info, callout_len, GFP_KERNEL);
    // A null copy is a failure only if there were bytes to copy, since callout data of length 0 is
    // allowed.
    if (!rka->callout_info && callout_len) {
        kfree(rka);
        return ERR_PTR<key>(-ENOMEM);
    }
    rka->callout_len = callout_len;
    strscpy(rka->op, op, sizeof(rka->op));

    if (c->reqkey_auth) {
        // A request-key program asking for more keys acts for the same
        // requester.
        key* authkey = c->reqkey_auth;
        down_read(&authkey->sem);
        request_key_auth* irka = get_request_key_auth(authkey);
        // The outer request may already be over, in which case there is no requester left to act
        // for. Both tests are made under the semaphore, and the credentials and pid get their own
        // references before it is released.
        if (test_bit(KEY_FLAG_REVOKED, &authkey->flags) || !irka) {
            up_read(&authkey->sem);
            free_request_key_auth(rka);
            return ERR_PTR<key>(-EKEYREVOKED);
        }
        rka->cred = get_cred(irka->cred);
        rka->pid = get_pid(irka->pid);
        up_read(&authkey->sem);
    } else {
        rka->cred = get_cred(c);
        rka->pid = get_task_pid(current, PIDTYPE_TGID);
    }
    rka->target_key = key_get(target);
    rka->dest_keyring = key_get(dest_keyring);

    char desc[20];
    // key_get_instantiation_authkey searches for this same "%x" form, so the two formats must
    // change together. A serial of 255 becomes "ff".
    snprintf(desc, sizeof(desc), "%x", target->serial);
    key* authkey = key_alloc(&key_type_request_key_auth, desc, c->fsuid, c->fsgid, c,
                             KEY_POS_VIEW | KEY_POS_READ | KEY_POS_SEARCH | KEY_POS_LINK | KEY_USR_VIEW,
                             KEY_ALLOC_NOT_IN_QUOTA, nullptr);
    if (IS_ERR(authkey)) {
        free_request_key_auth(rka);
        return authkey;
    }
    int ret = key_instantiate_and_link(authkey, rka, 0, nullptr, nullptr);
    if (ret < 0) {
        free_request_key_auth(rka);
        key_put(authkey);
        return ERR_PTR<key>(ret);
    }
    return authkey;
}

// The upcall's set-up and clean-up: the "_req" keyring becomes the new
// program's session keyring.
int umh_keys_init(usermodehelper_info* info, cred* c)
{
    // Runs on the credentials of the helper before its program starts. The install takes a
    // reference of its own, apart from the one that umh_keys_cleanup puts.
    return install_session_keyring_to_cred(c, static_cast<key*>(info->data));
}

void umh_keys_cleanup(usermodehelper_info* info) { key_put(static_cast<key*>(info->data)); }

int call_usermodehelper_keys(const char* path, char** argv, char** envp, key* session_keyring)
{
    usermodehelper_info* info =
        call_usermodehelper_setup(path, argv, envp, GFP_KERNEL, umh_keys_init, umh_keys_cleanup, session_keyring);
    if (!info)
        return -ENOMEM;
    // This reference belongs to info and is dropped by umh_keys_cleanup. It is taken only after
    // the set-up has succeeded, as otherwise no clean-up would put it, and before the exec, which
    // uses up info.
    key_get(session_keyring);
    return call_usermodehelper_exec(info, UMH_WAIT_PROC);
}

// Runs the program with the "_req" keyring as its session keyring: 0 when
// it left the target constructed and valid, else an error.
int run_request_key(request_key_auth* rka, key* keyring, key* user_session)
{
    static char request_key[] = "/sbin/request-key";
    const cred* c = current_cred();
    // Kept in a local variable because the checks after the run need the target even if the
    // authorisation key has been revoked meanwhile and has let go of its record.
    key* target = rka->target_key;
    // Twelve bytes hold any 32-bit value in decimal: "-2147483648" is 11 characters plus the
    // terminator.
    char uid_str[12], gid_str[12], key_str[12], keyring_str[3][12];
    snprintf(uid_str, sizeof(uid_str), "%d", int(from_kuid(&init_user_ns, c->fsuid)));
    snprintf(gid_str, sizeof(gid_str), "%d", int(from_kgid(&init_user_ns, c->fsgid)));
    snprintf(key_str, sizeof(key_str), "%d", target->serial);
    // The program gets a serial for each of the requester's keyrings, with 0 for a missing thread
    // or process keyring. The third is always a real keyring, as the user-session keyring stands
    // in for a missing session keyring.
    snprintf(keyring_str[0], 12, "%d", c->thread_keyring ? c->thread_keyring->serial : 0);
    snprintf(keyring_str[1], 12, "%d", c->process_keyring ? c->process_keyring->serial : 0);
    key* session = c->session_keyring ? c->session_keyring : user_session;
    snprintf(keyring_str[2], 12, "%d", session->serial);

    char home[] = "HOME=/";
    char path[] = "PATH=/sbin:/bin:/usr/sbin:/usr/bin";
    char* envp[] = {home, path, nullptr};
    char* argv[] = {request_key,    rka->op,        key_str,        uid_str, gid_str,
                    keyring_str[0], keyring_str[1], keyring_str[2], nullptr};
    int ret = call_usermodehelper_keys(request_key, argv, envp, keyring);
    // Only a negative value means the program could not be run. Its exit status comes back as a
    // positive number, 256 for exit code 1, and is ignored: what counts is whether the target was
    // built.
    if (ret < 0)
        return ret;
    // The program ran: the key's state tells how it went.
    if (test_bit(KEY_FLAG_USER_CONSTRUCT, &target->flags) || key_validate(target) < 0)
        return -ENOKEY;
    return 0;
}

// Gives the program a fresh "_req" keyring holding the authorisation key, by which it can find the
// key and act for the requester. A failure at any step still reaches complete_request_key, so the
// target does not stay under construction with others waiting on it.
int call_sbin_request_key(key* authkey, void*)
{
    const cred* c = current_cred();
    request_key_auth* rka = get_request_key_auth(authkey);
    key* user_session;
    int ret = look_up_user_keyrings(nullptr, &user_session);
    if (ret == 0) {
        char desc[20];
        snprintf(desc, sizeof(desc), "_req.%u", rka->target_key->serial);
        key* keyring = keyring_alloc(desc, c->fsuid, c->fsgid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ,
                                     KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
        if (IS_ERR(keyring)) {
            ret = int(PTR_ERR(keyring));
        } else {
            ret = key_link(keyring, authkey);
            if (ret == 0)
                ret = run_request_key(rka, keyring, user_session);
            key_put(keyring);
        }
        key_put(user_session);
    }
    complete_request_key(authkey, ret);
    return ret;
}

// The destination of a constructed key: the given keyring or the default
// the credentials name.
int construct_get_dest_keyring(key** destp)
{
    const cred* c = current_cred();
    key* dest = *destp;
    if (dest) {
        __key_get(dest);
        return 0;
    }
    bool do_perm_check = true;
    // The cases fall through from the narrowest keyring to the widest, starting at the one the
    // credentials name. With the thread keyring as default but neither a thread nor a process
    // keyring present, the session keyring is used, and failing that the user-session keyring. The
    // user keyring is chosen only when named.
    switch (c->reqkey_default) {
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        if (c->reqkey_auth) {
            key* authkey = c->reqkey_auth;
            {
                rwsem_read_guard guard(&authkey->sem);
                request_key_auth* rka = get_request_key_auth(authkey);
                if (!test_bit(KEY_FLAG_REVOKED, &authkey->flags) && rka)
                    dest = key_get(rka->dest_keyring);
            }
            if (dest) {
                // This destination was settled by the requester when the outer request was made,
                // and the helper's own credentials may lack write permission on it, so the check
                // below is skipped.
                do_perm_check = false;
                break;
            }
        }
        [[fallthrough]];
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        dest = key_get(c->thread_keyring);
        if (dest)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        dest = key_get(c->process_keyring);
        if (dest)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
        dest = key_get(c->session_keyring);
        if (dest)
            break;
        [[fallthrough]];
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING: {
        int ret = look_up_user_keyrings(nullptr, &dest);
        if (ret < 0)
            return ret;
        break;
    }
    case KEY_REQKEY_DEFL_USER_KEYRING: {
        int ret = look_up_user_keyrings(&dest, nullptr);
        if (ret < 0)
            return ret;
        break;
    }
    default:
        BUG();
    }
    if (dest && do_perm_check) {
        int ret = key_task_permission(make_key_ref(dest, true), c, KEY_NEED_WRITE);
        if (ret < 0) {
            key_put(dest);
            return ret;
        }
    }
    *destp = dest;
    return 0;
}

}  // namespace

// Ends a request. A negative error rejects the target, with the authorisation key passed along, so
// waiters wake to a negative key; anything else only revokes the authorisation key. If the record
// is already gone, the key is revoked whatever the error. The error is handed back unchanged for
// use in a return statement.
int complete_request_key(key* authkey, int error)
{
    request_key_auth* rka = get_request_key_auth(authkey);
    if (error < 0 && rka)
        key_reject_and_link(rka->target_key, key_negative_timeout, ENOKEY, nullptr, authkey);
    else
        key_revoke(authkey);
    return error;
}

// Returns 0 for a usable key, -ERESTARTSYS if a signal ended an interruptible wait, the stored
// error of a rejected key, or the result of key_validate for one that is, say, expired or revoked.
// The state is read only after the construction bit has cleared, as it is not settled before.
int wait_for_key_construction(key* k, bool intr)
{
    int ret = out_of_line_wait_on_bit(&k->flags, KEY_FLAG_USER_CONSTRUCT, bit_wait,
                                      intr ? TASK_INTERRUPTIBLE : TASK_UNINTERRUPTIBLE);
    if (ret)
        return -ERESTARTSYS;
    ret = key_read_state(k);
    if (ret < 0)
        return ret;
    return key_validate(k);
}

// Returns a referenced key or an error pointer. The key may still be under construction by another
// task, so a caller that needs its payload must call wait_for_key_construction. A non-null
// dest_keyring gets a link to the key whether it was found or made.
key* request_key_and_link(key_type* type, const char* description, key_tag* domain_tag, const void* callout_info,
                          size_t callout_len, void* aux, key* dest_keyring, unsigned long flags)
{
    keyring_search_context ctx = {};
    ctx.index_key.type = type;
    ctx.index_key.domain_tag = domain_tag;
    ctx.index_key.description = description;
    ctx.index_key.len_desc = strlen(description);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED | KEYRING_SEARCH_RECURSE;
    key_set_index_key(&ctx.index_key);
    if (type->match_preparse) {
        int ret = type->match_preparse(&ctx.match_data);
        if (ret < 0)
            return ERR_PTR<key>(ret);
    }
    rcu_read_lock();
    key_ref_t key_ref = search_process_keyrings_rcu(&ctx);
    rcu_read_unlock();
    key* k;
    if (!IS_ERR(key_ref)) {
        k = key_ref_to_ptr(key_ref);
        if (dest_keyring) {
            // A key that was found may belong to someone else, so linking it needs link permission
            // on the key. If that or the link fails, the search's reference is dropped and the
            // caller gets the error, not the key.
            int ret = key_task_permission(key_ref, ctx.cred, KEY_NEED_LINK);
            if (ret == 0)
                ret = key_link(dest_keyring, k);
            if (ret < 0) {
                key_put(k);
                k = ERR_PTR<key>(ret);
            }
        }
    } else if (PTR_ERR(key_ref) != -EAGAIN) {
        k = ERR_PTR<key>(PTR_ERR(key_ref));
    } else if (!callout_info) {
        k = ERR_PTR<key>(-ENOKEY);
    } else if (type == &key_type_keyring) {
        k = ERR_PTR<key>(-EPERM);
    } else {
        // From here dest has a reference of its own, even when it is the caller's keyring, and it
        // is put once the construction is over.
        k = nullptr;
        key* dest = dest_keyring;
        int ret = construct_get_dest_keyring(&dest);
        if (ret < 0) {
            k = ERR_PTR<key>(ret);
            goto out;
        }
        key_user* user = key_user_lookup(ctx.cred->fsuid);
        if (!user) {
            key_put(dest);
            k = ERR_PTR<key>(-ENOMEM);
            goto out;
        }
        const cred* c = ctx.cred;
        // The possessor may change attributes but gains read or write only if the type has a read
        // or update operation.
        key_perm_t perm = KEY_POS_VIEW | KEY_POS_SEARCH | KEY_POS_LINK | KEY_POS_SETATTR | KEY_USR_VIEW;
        if (type->read)
            perm |= KEY_POS_READ;
        if (type == &key_type_keyring || type->update)
            perm |= KEY_POS_WRITE;
        assoc_array_edit* edit = nullptr;
        bool constructed = false;
        {
            // Serialises the allocation of new keys for one user. The lock ends with this block,
            // before the upcall, so a program that itself requests keys is not blocked by it.
            mutex_guard cons(&user->cons_lock);
            key* nk = key_alloc(type, description, c->fsuid, c->fsgid, c, perm, flags, nullptr);
            if (IS_ERR(nk)) {
                k = nk;
            } else {
                // Set before the key can be reached through a keyring, so that a task finding it
                // there waits instead of using an empty key.
                set_bit(KEY_FLAG_USER_CONSTRUCT, &nk->flags);
                ret = dest ? __key_link_lock(dest, &ctx.index_key) : 0;
                // A destination that could not be locked (not a keyring)
                // has nothing to end.
                bool locked = dest && ret == 0;
                if (locked)
                    ret = __key_link_begin(dest, &ctx.index_key, &edit);
                if (ret < 0) {
                    if (locked)
                        __key_link_end(dest, &ctx.index_key, edit);
                    key_put(nk);
                    k = ERR_PTR<key>(ret);
                } else {
                    // Taken last, after cons_lock and the lock of the destination; the order must
                    // stay the same to avoid deadlock. It covers the repeated search and the link,
                    // so of two tasks wanting the same key in a shared keyring, the second finds
                    // the first one's key.
                    mutex_lock(&key_construction_mutex);
                    {
                        rcu_read_guard rcu;
                        key_ref = search_process_keyrings_rcu(&ctx);
                    }
                    if (!IS_ERR(key_ref)) {
                        // Another task added it meanwhile: no upcall.
                        mutex_unlock(&key_construction_mutex);
                        key_put(nk);
                        k = key_ref_to_ptr(key_ref);
                        if (dest) {
                            ret = __key_link_check_live_key(dest, k);
                            if (ret == 0)
                                __key_link(dest, k, &edit);
                            // The link operation begun earlier must be ended even if the live-key
                            // check failed and nothing was linked, since this is what releases the
                            // destination.
                            __key_link_end(dest, &ctx.index_key, edit);
                            if (ret < 0) {
                                key_put(k);
                                k = ERR_PTR<key>(ret);
                            }
                        }
                    } else {
                        if (dest)
                            __key_link(dest, nk, &edit);
                        mutex_unlock(&key_construction_mutex);
                        if (dest)
                            __key_link_end(dest, &ctx.index_key, edit);
                        // The allocation's reference passes to k and ends up with the caller; a
                        // link in the destination holds its own.
                        k = nk;
                        constructed = true;
                    }
                }
            }
        }
        key_user_put(user);
        if (constructed) {
            // Runs with none of the locks above held, since the request may wait for a user-space
            // program. Only the task that allocated the key gets here, so one key leads to one
            // upcall.
            key* authkey = request_key_auth_new(k, "create", callout_info, callout_len, dest);
            if (IS_ERR(authkey)) {
                ret = int(PTR_ERR(authkey));
            } else {
                ret = type->request_key ? type->request_key(authkey, aux) : call_sbin_request_key(authkey, aux);
                // A handler that fails is expected to have called complete_request_key first, and
                // the invalidated flag on the authorisation key is the trace of that.
                WARN_ON(ret < 0 && !test_bit(KEY_FLAG_INVALIDATED, &authkey->flags));
                key_put(authkey);
            }
            if (ret < 0) {
                // Needed when the failure came before a handler could complete the request, for
                // instance when no authorisation key could be made; otherwise waiters would sleep
                // on the construction bit. The caller receives ret itself, while later searches
                // that reach the rejected key see -ENOKEY.
                key_reject_and_link(k, key_negative_timeout, ENOKEY, nullptr, nullptr);
                key_put(k);
                k = ERR_PTR<key>(ret);
            }
        }
        key_put(dest);
    }
out:
    // Pairs with match_preparse, which has succeeded if control gets here. Its failure returns
    // directly, without this call.
    if (type->match_free)
        type->match_free(&ctx.match_data);
    return k;
}

// Finds the authorisation key that lets the current task instantiate the given target, by
// searching its keyrings for the serial in hex. Nothing found is reported as -ENOKEY, and the
// caller must put the key it gets.
key* key_get_instantiation_authkey(key_serial_t target_id)
{
    char description[16];
    snprintf(description, sizeof(description), "%x", target_id);
    keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_request_key_auth;
    ctx.index_key.description = description;
    ctx.index_key.len_desc = strlen(description);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
    key_set_index_key(&ctx.index_key);
    rcu_read_lock();
    key_ref_t authkey_ref = search_process_keyrings_rcu(&ctx);
    rcu_read_unlock();
    if (IS_ERR(authkey_ref)) {
        long e = PTR_ERR(authkey_ref);
        return ERR_PTR<key>(e == -EAGAIN ? -ENOKEY : e);
    }
    key* authkey = key_ref_to_ptr(authkey_ref);
    // The key may be revoked between the search and this point, so the flag is tested again on the
    // result.
    if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
        key_put(authkey);
        return ERR_PTR<key>(-EKEYREVOKED);
    }
    return authkey;
}

namespace {

// A request that waits, uninterruptibly, for the key's construction.
key* request_key_and_wait(key_type* type, const char* description, key_tag* domain_tag, const void* callout_info,
                          size_t callout_len, void* aux)
{
    key* k = request_key_and_link(type, description, domain_tag, callout_info, callout_len, aux, nullptr,
                                  KEY_ALLOC_IN_QUOTA);
    if (IS_ERR(k))
        return k;
    // The wait also covers a key another task is building. On failure the reference is dropped, so
    // the caller gets either a usable key or an error and has nothing to release in the second
    // case.
    int ret = wait_for_key_construction(k, false);
    if (ret < 0) {
        key_put(k);
        return ERR_PTR<key>(ret);
    }
    return k;
}

}  // namespace

// The callout text is passed on without its terminator: "abc" has length 3. A null text gives
// length 0 and also forbids construction, so the request then only searches.
key* request_key_tag(key_type* type, const char* description, key_tag* domain_tag, const char* callout_info)
{
    return request_key_and_wait(type, description, domain_tag, callout_info,
                                callout_info ? strlen(callout_info) : 0, nullptr);
}

key* request_key_with_auxdata(key_type* type, const char* description, key_tag* domain_tag,
                              const void* callout_info, size_t callout_len, void* aux)
{
    return request_key_and_wait(type, description, domain_tag, callout_info, callout_len, aux);
}

// Only searches: it starts no construction and waits for none. It does not enter an RCU read
// section itself, so the caller must hold the RCU read lock. Every failure is reported as -ENOKEY,
// and a key returned carries a reference. The type's match_preparse is not consulted, so the plain
// description decides.
key* request_key_rcu(key_type* type, const char* description, key_tag* domain_tag)
{
    keyring_search_context ctx = {};
    ctx.index_key.type = type;
    ctx.index_key.domain_tag = domain_tag;
    ctx.index_key.description = description;
    ctx.index_key.len_desc = strlen(description);
    ctx.cred = current_cred();
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = description;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    // The caller's own keyrings only, without descending into nested ones.
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK | KEYRING_SEARCH_SKIP_EXPIRED;
    key_set_index_key(&ctx.index_key);
    key_ref_t ref = search_cred_keyrings_rcu(&ctx);
    if (IS_ERR(ref))
        return ERR_PTR<key>(-ENOKEY);
    return key_ref_to_ptr(ref);
}

}  // namespace orvek
