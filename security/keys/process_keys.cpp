// Process keyrings: the thread, process and session keyrings of the
// credentials, the per-user keyrings of each user namespace, the search
// through them and the resolution of key ids from user space.
//
// Credentials are never changed in place: a lookup that installs a
// keyring commits new credentials and starts again with them.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/sprintf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/sched/signal.h>
#include <orvek/string.h>
#include <orvek/task_work.h>
#include <orvek/timekeeping.h>
#include <orvek/user_namespace.h>
#include <orvek/wait.h>

#include "internal.h"

namespace orvek {

namespace {

// Looks up and installs the keyrings that credentials refer to, and turns a key id into a
// referenced, permission-checked key. lookup_user_key is the main path: it pins the current
// credentials, picks a keyring or a key by serial, waits for construction and checks access. When
// a keyring is missing it calls an install function, which commits new credentials, and then it
// starts over. Searches go through search_process_keyrings_rcu, which may repeat them with the
// credentials of the requester a request-key program acts for. Per-user keyrings hang off one
// register for each user namespace, guarded by keyring_sem, while key_session_mutex serialises
// joining a session keyring by name.
DEFINE_MUTEX(key_session_mutex);

constexpr key_perm_t KEY_USER_KEYRING_PERM = 0x1f3f0000;  // possessor all but setattr, owner all

// The namespace's register of user keyrings, made on first use.
key* get_user_register(user_namespace* ns)
{
    key* reg = READ_ONCE(ns->user_keyring_register);
    if (reg)
        return reg;
    rwsem_write_guard guard(&ns->keyring_sem);
    reg = ns->user_keyring_register;
    if (!reg) {
        reg = keyring_alloc(".user_reg", ns->owner, INVALID_GID, &boot_cred, KEY_POS_WRITE | KEY_POS_SEARCH |
                            KEY_USR_VIEW | KEY_USR_READ, 0, nullptr, nullptr);
        // An error pointer is returned but not stored, so a later call tries again. The release
        // store makes the finished keyring visible before the pointer that unlocked readers pick
        // up.
        if (!IS_ERR(reg))
            smp_store_release(&ns->user_keyring_register, reg);
    }
    return reg;
}

}  // namespace

// Finds or creates both keyrings of the current user, even if the caller wants only one. Each
// non-null out pointer receives a reference that the caller must put, and the reference for a null
// one is dropped here. On failure neither out pointer is written.
int look_up_user_keyrings(key** user_keyring_out, key** user_session_keyring_out)
{
    const cred* c = current_cred();
    user_namespace* ns = c->user_ns;
    kuid_t uid = from_kuid(ns, c->user->uid);
    char buf[20];
    // This has to come before keyring_sem is taken below, since get_user_register may take the
    // same semaphore for writing.
    key* reg = get_user_register(ns);
    if (IS_ERR(reg))
        return int(PTR_ERR(reg));

    // Searching and creating under one write lock keeps two tasks of the same user from both
    // missing a keyring and each making its own.
    down_write(&ns->keyring_sem);
    int ret = 0;
    key* uid_keyring;
    key* session_keyring;
    snprintf(buf, sizeof(buf), "_uid.%u", uid);
    key_ref_t ref = keyring_search(make_key_ref(reg, true), &key_type_keyring, buf, false);
    // Only -EAGAIN means that the register holds no such keyring. Any other error ends the lookup
    // instead of leading to a second keyring with the same name.
    if (PTR_ERR(ref) == -EAGAIN) {
        uid_keyring = keyring_alloc(buf, c->user->uid, INVALID_GID, c, KEY_USER_KEYRING_PERM,
                                    KEY_ALLOC_UID_KEYRING | KEY_ALLOC_IN_QUOTA, nullptr, reg);
        if (IS_ERR(uid_keyring)) {
            ret = int(PTR_ERR(uid_keyring));
            goto out;
        }
    } else if (IS_ERR(ref)) {
        ret = int(PTR_ERR(ref));
        goto out;
    } else {
        uid_keyring = key_ref_to_ptr(ref);
    }

    // The buffer fits exactly: "_uid_ses." is 9 characters, a 32-bit uid such as 4294967295 has 10
    // digits, and the terminator makes 20. A longer prefix needs a larger buffer, or the name
    // would be cut and different users could share one.
    snprintf(buf, sizeof(buf), "_uid_ses.%u", uid);
    ref = keyring_search(make_key_ref(reg, true), &key_type_keyring, buf, false);
    if (PTR_ERR(ref) == -EAGAIN) {
        session_keyring = keyring_alloc(buf, c->user->uid, INVALID_GID, c, KEY_USER_KEYRING_PERM,
                                        KEY_ALLOC_UID_KEYRING | KEY_ALLOC_IN_QUOTA, nullptr, nullptr);
        if (IS_ERR(session_keyring)) {
            ret = int(PTR_ERR(session_keyring));
            key_put(uid_keyring);
            goto out;
        }
        // The user keyring goes into the session keyring first, and only then does the session
        // keyring enter the register. get_user_session_keyring_rcu searches the register without
        // keyring_sem, so this order keeps it from finding a session keyring that lacks its link.
        ret = key_link(session_keyring, uid_keyring);
        if (ret == 0)
            ret = key_link(reg, session_keyring);
        if (ret < 0) {
            key_put(session_keyring);
            key_put(uid_keyring);
            goto out;
        }
    } else if (IS_ERR(ref)) {
        ret = int(PTR_ERR(ref));
        key_put(uid_keyring);
        goto out;
    } else {
        session_keyring = key_ref_to_ptr(ref);
    }
    if (user_keyring_out)
        *user_keyring_out = uid_keyring;
    else
        key_put(uid_keyring);
    if (user_session_keyring_out)
        *user_session_keyring_out = session_keyring;
    else
        key_put(session_keyring);
out:
    up_write(&ns->keyring_sem);
    return ret;
}

namespace {

// The user-session keyring if it exists, without creating it.
key* get_user_session_keyring_rcu(const cred* c)
{
    key* reg = READ_ONCE(c->user_ns->user_keyring_register);
    if (!reg)
        return nullptr;
    char buf[20];
    snprintf(buf, sizeof(buf), "_uid_ses.%u", from_kuid(c->user_ns, c->user->uid));
    keyring_search_context ctx = {};
    ctx.index_key.type = &key_type_keyring;
    ctx.index_key.description = buf;
    ctx.index_key.len_desc = strlen(buf);
    ctx.cred = c;
    ctx.match_data.cmp = key_default_cmp;
    ctx.match_data.raw_data = buf;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_DO_STATE_CHECK;
    key_set_index_key(&ctx.index_key);
    key_ref_t ref = keyring_search_rcu(make_key_ref(reg, true), &ctx);
    return IS_ERR(ref) ? nullptr : key_ref_to_ptr(ref);
}

}  // namespace

// Works on credentials that are still being prepared, so the caller commits or aborts them. A
// keyring already present is kept and counts as success, which makes a repeated call harmless. The
// credentials own the new reference.
int install_thread_keyring_to_cred(cred* nw)
{
    if (nw->thread_keyring)
        return 0;
    key* keyring = keyring_alloc("_tid", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW,
                                 KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
    if (IS_ERR(keyring))
        return int(PTR_ERR(keyring));
    nw->thread_keyring = keyring;
    return 0;
}

int install_process_keyring_to_cred(cred* nw)
{
    if (nw->process_keyring)
        return 0;
    key* keyring = keyring_alloc("_pid", nw->uid, nw->gid, nw, KEY_POS_ALL | KEY_USR_VIEW,
                                 KEY_ALLOC_QUOTA_OVERRUN, nullptr, nullptr);
    if (IS_ERR(keyring))
        return int(PTR_ERR(keyring));
    nw->process_keyring = keyring;
    return 0;
}

// With a null keyring this makes a fresh "_ses" keyring; otherwise it takes its own reference, so
// the caller keeps and later puts the one it passed in. A first session keyring may overrun the
// quota, whereas replacing an existing one must fit in it.
int install_session_keyring_to_cred(cred* c, key* keyring)
{
    if (!keyring) {
        unsigned long flags = c->session_keyring ? KEY_ALLOC_IN_QUOTA : KEY_ALLOC_QUOTA_OVERRUN;
        keyring = keyring_alloc("_ses", c->uid, c->gid, c, KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ, flags,
                                nullptr, nullptr);
        if (IS_ERR(keyring))
            return int(PTR_ERR(keyring));
    } else {
        __key_get(keyring);
    }
    // The old keyring is put only after the new one is in place, and a failed allocation has
    // returned by now, so on error the credentials still hold the keyring they had.
    key* old = c->session_keyring;
    c->session_keyring = keyring;
    key_put(old);
    return 0;
}

namespace {

// Prepares a copy of the current credentials, adds the keyring and commits the copy. Until
// commit_creds takes it over, the copy belongs to this function and each failure must abort it. A
// caller holding the earlier credentials does not see the keyring there and has to fetch them
// again.
int install_thread_keyring()
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    int ret = install_thread_keyring_to_cred(nw);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

int install_process_keyring()
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    int ret = install_process_keyring_to_cred(nw);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

int install_session_keyring(key* keyring)
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    int ret = install_session_keyring_to_cred(nw, keyring);
    if (ret < 0) {
        abort_creds(nw);
        return ret;
    }
    return commit_creds(nw);
}

// Error priority of the keyring searches: a negative key (-ENOKEY) over
// nothing found (-EAGAIN) over any other error, the last of those.
struct search_outcome {
    key_ref_t ret = nullptr;
    // This is the answer when no keyring was searched at all: nothing found. It is replaced only
    // by errors other than -EAGAIN and -ENOKEY.
    key_ref_t err = ERR_PTR<key_ref_opaque>(-EAGAIN);

    // True when the search found a key.
    bool take(key_ref_t r)
    {
        if (!IS_ERR(r)) {
            ret = r;
            return true;
        }
        long e = PTR_ERR(r);
        if (e == -ENOKEY || (e == -EAGAIN && !ret))
            ret = r;
        else if (e != -EAGAIN)
            err = r;
        return false;
    }
    key_ref_t result() const { return ret ? ret : err; }
};

}  // namespace

// Searches thread, process and session keyring in that order and stops at the first key found, so
// a key in the thread keyring hides a matching one in the session keyring. The user-session
// keyring stands in only when there is no session keyring. Callers hold the RCU read lock, and a
// key returned carries a reference.
key_ref_t search_cred_keyrings_rcu(keyring_search_context* ctx)
{
    const cred* c = ctx->cred;
    search_outcome out;
    if (c->thread_keyring && out.take(keyring_search_rcu(make_key_ref(c->thread_keyring, true), ctx)))
        return out.ret;
    if (c->process_keyring && out.take(keyring_search_rcu(make_key_ref(c->process_keyring, true), ctx)))
        return out.ret;
    if (c->session_keyring) {
        if (out.take(keyring_search_rcu(make_key_ref(c->session_keyring, true), ctx)))
            return out.ret;
    } else if (key* uss = get_user_session_keyring_rcu(c)) {
        key_ref_t r = keyring_search_rcu(make_key_ref(uss, true), ctx);
        key_put(uss);
        if (out.take(r))
            return out.ret;
    }
    return out.result();
}

key_ref_t search_process_keyrings_rcu(keyring_search_context* ctx)
{
    key_ref_t key_ref = search_cred_keyrings_rcu(ctx);
    if (!IS_ERR(key_ref))
        return key_ref;
    long err = PTR_ERR(key_ref);
    // The second search is made only for the current task's own credentials. Authorisation keys
    // are left out of it, so a program finds only those in its own keyrings and not one belonging
    // to the requester it serves.
    if (ctx->cred == current_cred() && ctx->cred->reqkey_auth &&
        ctx->index_key.type != &key_type_request_key_auth) {
        key* authkey = ctx->cred->reqkey_auth;
        const cred* saved = ctx->cred;
        down_read(&authkey->sem);
        if (key_validate(authkey) == 0) {
            auto* rka = static_cast<request_key_auth*>(authkey->payload.data[0]);
            // The context is lent to the requester's credentials for one search. They must be put
            // back before returning, as callers go on using ctx->cred and the same context for
            // later searches.
            ctx->cred = rka->cred;
            key_ref_t r = search_cred_keyrings_rcu(ctx);
            ctx->cred = saved;
            up_read(&authkey->sem);
            if (!IS_ERR(r))
                return r;
            // With no key from either search, a negative key seen by one of them wins. If the
            // caller's own search gave -EACCES, the requester's result is used: -EACCES and then
            // -EAGAIN yields -EAGAIN, which still lets a new key be requested. In the other cases
            // the caller's own error stands.
            if (PTR_ERR(r) == -ENOKEY || err == -ENOKEY)
                return ERR_PTR<key_ref_opaque>(-ENOKEY);
            if (err == -EACCES)
                return r;
            return key_ref;
        }
        up_read(&authkey->sem);
    }
    return key_ref;
}

// Matches by address, not by description, so the possession search succeeds only for the very key
// that was looked up by serial and not for another key of the same name.
bool lookup_user_key_possessed(const key* k, const key_match_data* match_data)
{
    return k == match_data->raw_data;
}

// On success the returned reference must be put by the caller, and its possession mark tells
// whether the key was reached through the caller's keyrings. Special ids name keyrings of the
// credentials or keys of a running request; positive ids are serials.
key_ref_t lookup_user_key(key_serial_t id, unsigned long lflags, key_need_perm need_perm)
{
    keyring_search_context ctx = {};
    ctx.match_data.cmp = lookup_user_key_possessed;
    ctx.match_data.lookup_type = KEYRING_SEARCH_LOOKUP_DIRECT;
    ctx.flags = KEYRING_SEARCH_NO_STATE_CHECK | KEYRING_SEARCH_RECURSE;
    key_ref_t key_ref;
    key* k;
    int ret;

try_again:
    // The credentials are pinned afresh on each pass, because the install functions replace the
    // current ones. The -ENOKEY set next is what the cases below return when they jump to error
    // without a more exact code.
    ctx.cred = get_cred(current_cred());
    key_ref = ERR_PTR<key_ref_opaque>(-ENOKEY);
    switch (id) {
    case KEY_SPEC_THREAD_KEYRING:
        if (!ctx.cred->thread_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                goto error;
            ret = install_thread_keyring();
            if (ret < 0) {
                key_ref = ERR_PTR<key_ref_opaque>(ret);
                goto error;
            }
            goto reget_creds;
        }
        k = __key_get(ctx.cred->thread_keyring);
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_PROCESS_KEYRING:
        if (!ctx.cred->process_keyring) {
            if (!(lflags & KEY_LOOKUP_CREATE))
                goto error;
            ret = install_process_keyring();
            if (ret < 0) {
                key_ref = ERR_PTR<key_ref_opaque>(ret);
                goto error;
            }
            goto reget_creds;
        }
        k = __key_get(ctx.cred->process_keyring);
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_SESSION_KEYRING:
        if (!ctx.cred->session_keyring) {
            key* user_session;
            ret = look_up_user_keyrings(nullptr, &user_session);
            if (ret < 0) {
                key_ref = ERR_PTR<key_ref_opaque>(ret);
                goto error;
            }
            // A caller that means to create gets a new session keyring of its own. One that only
            // looks is given the shared user-session keyring. Both paths commit new credentials,
            // so the lookup starts again.
            if (lflags & KEY_LOOKUP_CREATE)
                ret = int(join_session_keyring(nullptr));
            else
                ret = install_session_keyring(user_session);
            key_put(user_session);
            if (ret < 0) {
                key_ref = ERR_PTR<key_ref_opaque>(ret);
                goto error;
            }
            goto reget_creds;
        }
        // A session keyring flagged as a per-user one is shared between the user's sessions. If
        // the caller asked for creation it is swapped for a private one first, so that new links
        // do not land in the shared keyring.
        if (test_bit(KEY_FLAG_UID_KEYRING, &ctx.cred->session_keyring->flags) && (lflags & KEY_LOOKUP_CREATE)) {
            ret = int(join_session_keyring(nullptr));
            if (ret < 0) {
                key_ref = ERR_PTR<key_ref_opaque>(ret);
                goto error;
            }
            goto reget_creds;
        }
        k = __key_get(ctx.cred->session_keyring);
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_USER_KEYRING:
    case KEY_SPEC_USER_SESSION_KEYRING:
        ret = id == KEY_SPEC_USER_KEYRING ? look_up_user_keyrings(&k, nullptr) : look_up_user_keyrings(nullptr, &k);
        if (ret < 0) {
            key_ref = ERR_PTR<key_ref_opaque>(ret);
            goto error;
        }
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_GROUP_KEYRING:
        key_ref = ERR_PTR<key_ref_opaque>(-EINVAL);
        goto error;
    case KEY_SPEC_REQKEY_AUTH_KEY:
        k = ctx.cred->reqkey_auth;
        if (!k)
            goto error;
        __key_get(k);
        key_ref = make_key_ref(k, true);
        break;
    case KEY_SPEC_REQUESTOR_KEYRING: {
        key* authkey = ctx.cred->reqkey_auth;
        if (!authkey)
            goto error;
        {
            rwsem_read_guard guard(&authkey->sem);
            // A revoked authorisation key has lost its record, so the flag is tested under the
            // semaphore before the payload is used. A record without a destination keyring leaves
            // key_ref at -ENOKEY.
            if (test_bit(KEY_FLAG_REVOKED, &authkey->flags)) {
                key_ref = ERR_PTR<key_ref_opaque>(-EKEYREVOKED);
                k = nullptr;
            } else {
                auto* rka = static_cast<request_key_auth*>(authkey->payload.data[0]);
                k = rka->dest_keyring;
                if (k)
                    __key_get(k);
            }
        }
        if (!k)
            goto error;
        key_ref = make_key_ref(k, true);
        break;
    }
    default:
        // Id 0 and negative ids without a case above give -EINVAL, while a positive id that
        // key_lookup cannot resolve gives -ENOKEY.
        key_ref = ERR_PTR<key_ref_opaque>(-EINVAL);
        if (id < 1)
            goto error;
        k = key_lookup(id);
        if (IS_ERR(k)) {
            key_ref = ERR_PTR<key_ref_opaque>(-ENOKEY);
            goto error;
        }
        key_ref = make_key_ref(k, false);
        // Possessed when reachable through the caller's keyrings.
        ctx.index_key = k->index_key;
        ctx.match_data.raw_data = k;
        rcu_read_lock();
        {
            key_ref_t skey_ref = search_process_keyrings_rcu(&ctx);
            rcu_read_unlock();
            // A hit returns the same key with a reference of its own and the possession mark, so
            // the reference from key_lookup is dropped and k stays valid through the new one. A
            // miss is no error: the key is then used as not possessed.
            if (!IS_ERR(skey_ref)) {
                key_put(k);
                key_ref = skey_ref;
            }
        }
        break;
    }

    if (need_perm != KEY_NEED_UNLINK) {
        if (!(lflags & KEY_LOOKUP_PARTIAL)) {
            ret = wait_for_key_construction(k, true);
            switch (ret) {
            case -ERESTARTSYS:
                goto invalid_key;
            default:
                // An interrupted wait always fails the lookup. Other errors, such as those of a
                // negative or expired key, are let through for the two needs that must still reach
                // such a key.
                if (need_perm != KEY_AUTHTOKEN_OVERRIDE && need_perm != KEY_DEFER_PERM_CHECK)
                    goto invalid_key;
                break;
            case 0:
                break;
            }
        } else if (need_perm != KEY_DEFER_PERM_CHECK) {
            ret = key_validate(k);
            if (ret < 0)
                goto invalid_key;
        }
        ret = -EIO;
        if (!(lflags & KEY_LOOKUP_PARTIAL) && key_read_state(k) == KEY_IS_UNINSTANTIATED)
            goto invalid_key;
    }
    // This check also runs for KEY_NEED_UNLINK, which skips only the state checks above. It judges
    // by the credentials pinned at the start of this pass.
    ret = key_task_permission(key_ref, ctx.cred, need_perm);
    if (ret < 0)
        goto invalid_key;
    k->last_used_at = ktime_get_real_seconds();

// Success falls through to here as well, so the pinned credentials are released on each way out.
error:
    put_cred(ctx.cred);
    return key_ref;

invalid_key:
    key_ref_put(key_ref);
    key_ref = ERR_PTR<key_ref_opaque>(ret);
    goto error;

reget_creds:
    put_cred(ctx.cred);
    goto try_again;
}

// Returns the serial of the keyring joined, or a negative error. Without a name a new anonymous
// keyring is installed; with one, an existing keyring is shared or a new one created.
long join_session_keyring(const char* name)
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    const cred* old = current_cred();
    long ret;
    if (!name) {
        ret = install_session_keyring_to_cred(nw, nullptr);
        if (ret < 0)
            goto error;
        commit_creds(nw);
        return nw->session_keyring->serial;
    }
    {
        // The search by name and the creation form one step under this mutex. Without it two tasks
        // joining the same name could each create a keyring and end up in different sessions.
        mutex_guard guard(&key_session_mutex);
        key* keyring = find_keyring_by_name(name, false);
        if (PTR_ERR(keyring) == -ENOKEY) {
            keyring = keyring_alloc(name, old->uid, old->gid, old,
                                    KEY_POS_ALL | KEY_USR_VIEW | KEY_USR_READ | KEY_USR_LINK, KEY_ALLOC_IN_QUOTA,
                                    nullptr, nullptr);
            if (IS_ERR(keyring)) {
                ret = PTR_ERR(keyring);
                goto error;
            }
        } else if (IS_ERR(keyring)) {
            ret = PTR_ERR(keyring);
            // Joining the keyring that is already the session keyring changes nothing, so the
            // prepared credentials are aborted and 0 is returned instead of a serial.
            goto error;
        } else if (keyring == nw->session_keyring) {
            key_put(keyring);
            ret = 0;
            goto error;
        }
        ret = install_session_keyring_to_cred(nw, keyring);
        if (ret < 0) {
            key_put(keyring);
            goto error;
        }
        commit_creds(nw);
        ret = keyring->serial;
        key_put(keyring);
        return ret;
    }
error:
    abort_creds(nw);
    return ret;
}

// Keeps the owner of the thread keyring in step with the new fsuid. The key itself is changed, not
// a copy, hence its semaphore; without a thread keyring there is nothing to do.
void key_fsuid_changed(cred* nw)
{
    if (key* k = nw->thread_keyring) {
        rwsem_write_guard guard(&k->sem);
        k->uid = nw->fsuid;
    }
}

void key_fsgid_changed(cred* nw)
{
    if (key* k = nw->thread_keyring) {
        rwsem_write_guard guard(&k->sem);
        k->gid = nw->fsgid;
    }
}

// Runs as task work in the task whose session keyring is replaced. The new credentials arrive
// holding the session keyring, and the identity, capabilities and other keyrings are filled in
// from the current ones at this moment, so changes made since the work was queued are kept. This
// function owns nw and must put or commit it.
void key_change_session_keyring(rcu_callback* twork)
{
    const cred* old = current_cred();
    cred* nw = container_of(twork, cred, free_rcu);
    if (unlikely(current->flags & PF_EXITING)) {
        put_cred(nw);
        return;
    }
    // The count is taken before any field is copied, since it is the one step that can fail;
    // giving up here leaves the current credentials as they are.
    if (!get_ucounts(old->ucounts)) {
        WARN_ONCE(1, "In %s get_ucounts failed\n", __func__);
        put_cred(nw);
        return;
    }
    nw->uid = old->uid;
    nw->euid = old->euid;
    nw->suid = old->suid;
    nw->fsuid = old->fsuid;
    nw->gid = old->gid;
    nw->egid = old->egid;
    nw->sgid = old->sgid;
    nw->fsgid = old->fsgid;
    nw->user = get_uid(old->user);
    nw->ucounts = old->ucounts;
    nw->user_ns = get_user_ns(old->user_ns);
    nw->groups = get_group_info(old->groups);
    nw->securebits = old->securebits;
    nw->cap_inheritable = old->cap_inheritable;
    nw->cap_permitted = old->cap_permitted;
    nw->cap_effective = old->cap_effective;
    nw->cap_ambient = old->cap_ambient;
    nw->cap_bounding = old->cap_bounding;
    nw->reqkey_default = old->reqkey_default;
    // Each pointer copied from the old credentials needs its own reference, because commit_creds
    // drops those of the old ones.
    nw->thread_keyring = key_get(old->thread_keyring);
    nw->process_keyring = key_get(old->process_keyring);
    commit_creds(nw);
}

namespace {

// Both results are declined, so the references are dropped at once and the register alone keeps
// the boot user's keyrings.
int init_root_keyring()
{
    return look_up_user_keyrings(nullptr, nullptr);
}
late_initcall(init_root_keyring);

}  // namespace

}  // namespace orvek
