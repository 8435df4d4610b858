// The key system calls: add_key, request_key and the keyctl multiplexer.
// Every key a command looks up is released before it returns; every
// temporary payload buffer is cleared before it is freed.
#include <orvek/bitops.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/pid.h>
#include <orvek/sched/signal.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/syscalls.h>
#include <orvek/task_work.h>
#include <orvek/uaccess.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

#include "internal.h"

namespace orvek {

namespace {

// Limit handed to strndup_user for keyring names, descriptions, callout strings and restrictions.
// Type names do not use it; they go through key_get_type_from_user into 32-byte stack buffers.
constexpr size_t KEY_MAX_DESC_SIZE = 4096;
// 1024 * 1024 - 1 is 1048575 bytes. sys_add_key and keyctl_instantiate_key_common compare against
// it before they allocate, so the length a caller passes cannot ask for a larger kernel buffer.
constexpr size_t PAYLOAD_MAX = 1024 * 1024 - 1;
// Updates have a tighter limit than creation: 4096 bytes pass and 4097 give -EINVAL.
constexpr size_t UPDATE_PAYLOAD_MAX = 4096;

// keyctl_capabilities takes both its copy length and its return value from the size of this array,
// so adding a byte changes what user space sees as the result.
constexpr unsigned char keyrings_capabilities[2] = {0xe1, 0x03};

// A type name from user space: 1 to 31 characters, not starting with ".".
int key_get_type_from_user(char* type, const char __user* src, unsigned len)
{
    // The result is the string's length without its null, or len when no null turned up within len
    // bytes. With the 32-byte buffers used here 31 is accepted, while 32 means an unterminated
    // copy and is refused below along with an empty name.
    long ret = strncpy_from_user(type, src, len);
    if (ret < 0)
        return int(ret);
    if (ret == 0 || ret >= long(len))
        return -EINVAL;
    // Runs after the length tests, so type[0] is known to be a character that was really copied.
    if (type[0] == '.')
        return -EPERM;
    type[len - 1] = '\0';
    return 0;
}

template <typename T>
T arg_ptr(unsigned long v)
{
    return reinterpret_cast<T>(v);
}

// Copies a payload of at most max bytes into a temporary buffer.
long copy_payload(const void __user* src, size_t plen, void** out)
{
    *out = nullptr;
    // A zero length succeeds without looking at src and leaves *out null. Callers therefore have
    // to accept a null payload together with plen 0, and do not need to test the user pointer
    // themselves.
    if (!plen)
        return 0;
    void* p = kvmalloc(plen, GFP_KERNEL);
    if (!p)
        return -ENOMEM;
    if (copy_from_user(p, src, plen) != 0) {
        // The copy may have stopped half way, so the buffer can already hold part of the payload
        // and is wiped like a complete one.
        kvfree_sensitive(p, plen);
        return -EFAULT;
    }
    *out = p;
    return 0;
}

long keyctl_get_keyring_ID(key_serial_t id, int create)
{
    key_ref_t ref = lookup_user_key(id, create ? KEY_LOOKUP_CREATE : 0, KEY_NEED_SEARCH);
    if (IS_ERR(ref))
        return PTR_ERR(ref);
    // The serial is read while the reference is held, because key_ref_put may drop the last one
    // and leave the key to be freed.
    long ret = key_ref_to_ptr(ref)->serial;
    key_ref_put(ref);
    return ret;
}

long keyctl_join_session_keyring(const char __user* _name)
{
    char* name = nullptr;
    if (_name) {
        name = strndup_user(_name, KEY_MAX_DESC_SIZE);
        if (IS_ERR(name))
            return PTR_ERR(name);
        // An empty name passes this test, since name[0] is then the null.
        if (name[0] == '.') {
            kfree(name);
            return -EPERM;
        }
    }
    // A null _name leaves name null. That null is passed on as it is, and the kfree below does
    // nothing with it.
    long ret = join_session_keyring(name);
    kfree(name);
    return ret;
}

// Copies the payload in before it looks the key up, so a bad user pointer or a failed allocation
// ends the call without touching the key. From the lookup on, both outcomes meet at the single
// kvfree_sensitive at the end.
long keyctl_update_key(key_serial_t id, const void __user* _payload, size_t plen)
{
    if (plen > UPDATE_PAYLOAD_MAX)
        return -EINVAL;
    void* payload;
    long ret = copy_payload(_payload, plen, &payload);
    if (ret < 0)
        return ret;
    key_ref_t ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    if (IS_ERR(ref)) {
        ret = PTR_ERR(ref);
    } else {
        ret = key_update(ref, payload, plen);
        key_ref_put(ref);
    }
    kvfree_sensitive(payload, plen);
    return ret;
}

long keyctl_revoke_key(key_serial_t id)
{
    // Write permission is tried first and setattr permission second, so either one is enough to
    // revoke. Only -EACCES leads to the second try; another error, such as a key that does not
    // exist, is returned at once.
    key_ref_t ref = lookup_user_key(id, 0, KEY_NEED_WRITE);
    if (IS_ERR(ref) && PTR_ERR(ref) == -EACCES)
        ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
    if (IS_ERR(ref))
        return PTR_ERR(ref);
    key* k = key_ref_to_ptr(ref);
    long ret = 0;
    // KEY_FLAG_KEEP blocks revocation even for a caller who passed the permission check.
    // Invalidation, clearing and timeouts apply the same rule to the key they act on.
    if (test_bit(KEY_FLAG_KEEP, &k->flags))
        ret = -EPERM;
    else
        key_revoke(k);
    key_ref_put(ref);
    return ret;
}

// Search permission is enough on the ordinary path. After -EACCES a holder of CAP_SYS_ADMIN gets a
// second lookup that overrides permissions, but it goes on only for a key that carries
// KEY_FLAG_ROOT_CAN_INVAL. KEY_FLAG_KEEP is then tested on both paths.
long keyctl_invalidate_key(key_serial_t id)
{
    key_ref_t ref = lookup_user_key(id, 0, KEY_NEED_SEARCH);
    if (IS_ERR(ref)) {
        long ret = PTR_ERR(ref);
        if (ret != -EACCES)
            return ret;
        if (!capable(CAP_SYS_ADMIN))
            return ret;
        ref = lookup_user_key(id, 0, KEY_SYSADMIN_OVERRIDE);
        if (IS_ERR(ref))
            return PTR_ERR(ref);
        if (!test_bit(KEY_FLAG_ROOT_CAN_INVAL, &key_ref_to_ptr(ref)->flags)) {
            key_ref_put(ref);
            // ret still holds the -EACCES of the first lookup, so an administrator gets the
            // ordinary error for a key that lacks the flag.
            return ret;
        }
    }
    key* k = key_ref_to_ptr(ref);
    long ret = 0;
    if (test_bit(KEY_FLAG_KEEP, &k->flags))
        ret = -EPERM;
    else
        key_invalidate(k);
    key_ref_put(ref);
    return ret;
}

// Works like keyctl_invalidate_key: the override lookup is tried only after -EACCES and only for
// CAP_SYS_ADMIN, and it needs KEY_FLAG_ROOT_CAN_CLEAR on the keyring.
long keyctl_keyring_clear(key_serial_t ringid)
{
    key_ref_t ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(ref)) {
        long ret = PTR_ERR(ref);
        if (ret != -EACCES || !capable(CAP_SYS_ADMIN))
            return ret;
        ref = lookup_user_key(ringid, 0, KEY_SYSADMIN_OVERRIDE);
        if (IS_ERR(ref))
            return PTR_ERR(ref);
        if (!test_bit(KEY_FLAG_ROOT_CAN_CLEAR, &key_ref_to_ptr(ref)->flags)) {
            key_ref_put(ref);
            return ret;
        }
    }
    key* keyring = key_ref_to_ptr(ref);
    // The id may name a key that is no keyring; keyring_clear itself answers that with -ENOTDIR,
    // so the type is not tested here.
    long ret = test_bit(KEY_FLAG_KEEP, &keyring->flags) ? -EPERM : keyring_clear(keyring);
    key_ref_put(ref);
    return ret;
}

// Needs write permission on the keyring but only link permission on the key. The keyring type, the
// restriction and cycles are checked by key_link under its own locks, so this function just
// resolves ids and drops the references in reverse order.
long keyctl_keyring_link(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    long ret;
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        ret = key_link(key_ref_to_ptr(keyring_ref), key_ref_to_ptr(key_ref));
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

long keyctl_keyring_unlink(key_serial_t id, key_serial_t ringid)
{
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_WRITE);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_PARTIAL, KEY_NEED_UNLINK);
    long ret;
    if (IS_ERR(key_ref)) {
        ret = PTR_ERR(key_ref);
    } else {
        key* keyring = key_ref_to_ptr(keyring_ref);
        key* k = key_ref_to_ptr(key_ref);
        // Unlinking is refused only when both sides are marked to be kept. A kept key can still
        // leave an ordinary keyring, and a kept keyring can still lose an ordinary key.
        if (test_bit(KEY_FLAG_KEEP, &keyring->flags) && test_bit(KEY_FLAG_KEEP, &k->flags))
            ret = -EPERM;
        else
            ret = key_unlink(keyring, k);
        key_ref_put(key_ref);
    }
    key_ref_put(keyring_ref);
    return ret;
}

long keyctl_keyring_move(key_serial_t id, key_serial_t from_ringid, key_serial_t to_ringid, unsigned flags)
{
    // Unknown flag bits are refused before any lookup, so key_move sees no bit other than
    // KEYCTL_MOVE_EXCL.
    if (flags & ~KEYCTL_MOVE_EXCL)
        return -EINVAL;
    // References are taken in the order key, source, destination. Each nested branch drops only
    // what it obtained, so a failed lookup at any depth releases exactly the references held so
    // far.
    key_ref_t key_ref = lookup_user_key(id, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (IS_ERR(key_ref))
        return PTR_ERR(key_ref);
    long ret;
    key_ref_t from_ref = lookup_user_key(from_ringid, 0, KEY_NEED_WRITE);
    if (IS_ERR(from_ref)) {
        ret = PTR_ERR(from_ref);
    } else {
        key_ref_t to_ref = lookup_user_key(to_ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(to_ref)) {
            ret = PTR_ERR(to_ref);
        } else {
            ret = key_move(key_ref_to_ptr(key_ref), key_ref_to_ptr(from_ref), key_ref_to_ptr(to_ref), flags);
            key_ref_put(to_ref);
        }
        key_ref_put(from_ref);
    }
    key_ref_put(key_ref);
    return ret;
}

// Whether the caller holds the authorisation key to construct this key.
bool caller_holds_authkey_for(key_serial_t id)
{
    key* authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey))
        return false;
    // Only the existence of the authorisation key matters, so the reference that came with it is
    // dropped at once.
    key_put(authkey);
    return true;
}

// Returns the length of the whole text with its null, whether or not it was copied, so a caller
// can ask for the size with a null buffer. For type "user", ids 0 and 0, perm 3f010000 and
// description "abc" the prefix "user;0;0;3f010000;" has 18 characters and the result is 18 + 3 + 1
// = 22. With a buflen of 21 nothing is written and 22 is still returned.
long keyctl_describe_key(key_serial_t keyid, char __user* buffer, size_t buflen)
{
    key_ref_t ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(ref)) {
        // A process that is constructing the key may describe it without view permission, and its
        // authorisation key is the proof. Errors other than -EACCES are final, since authority
        // cannot help with them.
        if (PTR_ERR(ref) != -EACCES)
            return PTR_ERR(ref);
        if (!caller_holds_authkey_for(keyid))
            return -EACCES;
        ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
        if (IS_ERR(ref))
            return PTR_ERR(ref);
    }
    key* k = key_ref_to_ptr(ref);
    user_namespace* ns = current_user_ns();
    char* info = kasprintf(GFP_KERNEL, "%s;%d;%d;%08x;", k->type->name, int(from_kuid_munged(ns, k->uid)),
                           int(from_kgid_munged(ns, k->gid)), k->perm);
    long ret = -ENOMEM;
    if (info) {
        size_t infolen = strlen(info);
        size_t desclen = strlen(k->description);
        ret = long(infolen + desclen + 1);
        if (buffer && buflen >= size_t(ret)) {
            // The prefix is copied without its null and the description follows with its own,
            // hence desclen + 1. User space gets one continuous string.
            if (copy_to_user(buffer, info, infolen) != 0 ||
                copy_to_user(buffer + infolen, k->description, desclen + 1) != 0)
                ret = -EFAULT;
        }
        kfree(info);
    }
    key_ref_put(ref);
    return ret;
}

long keyctl_keyring_search(key_serial_t ringid, const char __user* _type, const char __user* _description,
                           key_serial_t destringid)
{
    char type[32];
    int err = key_get_type_from_user(type, _type, sizeof(type));
    if (err < 0)
        return err;
    char* description = strndup_user(_description, KEY_MAX_DESC_SIZE);
    if (IS_ERR(description))
        return PTR_ERR(description);
    long ret;
    key_ref_t dest_ref = nullptr;
    // The search permission asked for here concerns the starting keyring; each key found is
    // checked again during the search.
    key_ref_t keyring_ref = lookup_user_key(ringid, 0, KEY_NEED_SEARCH);
    if (IS_ERR(keyring_ref)) {
        ret = PTR_ERR(keyring_ref);
        goto out_desc;
    }
    if (destringid) {
        dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            dest_ref = nullptr;
            goto out_keyring;
        }
    }
    {
        // The type reference is held across keyring_search, which calls the type's match methods,
        // and is released whether or not a key was found.
        key_type* ktype = key_type_lookup(type);
        if (IS_ERR(ktype)) {
            ret = PTR_ERR(ktype);
            goto out_dest;
        }
        key_ref_t key_ref = keyring_search(keyring_ref, ktype, description, true);
        if (IS_ERR(key_ref)) {
            ret = PTR_ERR(key_ref);
            // -EAGAIN is the value keyring_search_rcu starts from and means that nothing matched.
            // It becomes -ENOKEY for user space, while errors such as -EKEYREVOKED or -EACCES pass
            // through unchanged.
            if (ret == -EAGAIN)
                ret = -ENOKEY;
        } else {
            ret = 0;
            if (dest_ref) {
                // Search permission was enough to find the key, but putting it into another
                // keyring also needs link permission. If that check or the link fails, its error
                // is returned instead of the serial. Without a destination neither step runs.
                ret = key_task_permission(key_ref, current_cred(), KEY_NEED_LINK);
                if (ret == 0)
                    ret = key_link(key_ref_to_ptr(dest_ref), key_ref_to_ptr(key_ref));
            }
            if (ret == 0)
                ret = key_ref_to_ptr(key_ref)->serial;
            key_ref_put(key_ref);
        }
        key_type_put(ktype);
    }
// The labels undo the steps in reverse order, and each goto enters at the point that releases only
// what was obtained before the failure.
out_dest:
    if (dest_ref)
        key_ref_put(dest_ref);
out_keyring:
    key_ref_put(keyring_ref);
out_desc:
    kfree(description);
    return ret;
}

// Holds sem shared, so a writer cannot change the payload during the read. Validity is tested
// under the lock because the key may have been revoked or may have expired since the lookup. A
// null buffer with length 0 asks for the size; the result can exceed buflen, and the caller has to
// check for that.
long key_read_locked(key* k, char* buffer, size_t buflen)
{
    rwsem_read_guard guard(&k->sem);
    long ret = key_validate(k);
    if (ret == 0)
        ret = k->type->read(k, buffer, buflen);
    return ret;
}

// Reads into a kernel buffer and copies to user space after key_read_locked has dropped sem, so a
// page fault during the copy is not taken with the key locked. The price is that the key can
// change between two reads, which the loop below handles.
long keyctl_read_key(key_serial_t keyid, char __user* buffer, size_t buflen)
{
    // The lookup leaves the permission decision to the test further down. Whatever makes it fail,
    // the caller sees -ENOKEY.
    key_ref_t ref = lookup_user_key(keyid, 0, KEY_DEFER_PERM_CHECK);
    if (IS_ERR(ref))
        return -ENOKEY;
    key* k = key_ref_to_ptr(ref);
    long ret = key_read_state(k);
    if (ret < 0)
        goto out;
    ret = key_task_permission(ref, current_cred(), KEY_NEED_READ);
    // A refused read permission is not final: a key the caller possesses through its keyrings may
    // be read all the same.
    if (ret < 0 && !is_key_possessed(ref))
        goto out;
    ret = -EOPNOTSUPP;
    if (!k->type->read)
        goto out;
    // Without a buffer the call only reports how large the data is.
    if (!buffer || !buflen) {
        ret = key_read_locked(k, nullptr, 0);
        goto out;
    }
    {
        size_t key_data_len = buflen;
        // Up to 4096 bytes the caller's buflen sizes the temporary buffer directly. Above that the
        // key is asked for its size first, so a buflen of 1 GB for a key of 20 bytes allocates 20
        // bytes.
        if (key_data_len > 4096) {
            ret = key_read_locked(k, nullptr, 0);
            if (ret <= 0)
                goto out;
            key_data_len = size_t(ret);
        }
        for (;;) {
            char* tmp = static_cast<char*>(kvmalloc(key_data_len, GFP_KERNEL));
            if (!tmp) {
                ret = -ENOMEM;
                goto out;
            }
            ret = key_read_locked(k, tmp, key_data_len);
            // Errors and empty keys need no copy. A result above buflen means the user buffer is
            // too small: nothing is copied and the needed size is returned.
            if (ret <= 0 || size_t(ret) > buflen) {
                kvfree_sensitive(tmp, key_data_len);
                goto out;
            }
            // Can only hold after the size query above, since otherwise key_data_len equals
            // buflen. Say the query gave 5000 and buflen is 8000: if the key has grown to 6000 by
            // the time of the read, the data did not fit in tmp, and the loop starts over with
            // 6000.
            if (size_t(ret) > key_data_len) {
                // The key grew: read again into a buffer of its new size.
                kvfree_sensitive(tmp, key_data_len);
                key_data_len = size_t(ret);
                continue;
            }
            if (copy_to_user(buffer, tmp, size_t(ret)) != 0)
                ret = -EFAULT;
            kvfree_sensitive(tmp, key_data_len);
            break;
        }
    }
out:
    key_ref_put(ref);
    return ret;
}

long keyctl_chown_key(key_serial_t id, u32 user, u32 group)
{
    user_namespace* ns = current_user_ns();
    kuid_t uid = make_kuid(ns, user);
    kgid_t gid = make_kgid(ns, group);
    // u32(-1) stands for "leave unchanged" and is exempt from the validity test; any other id must
    // map into the caller's user namespace.
    if (user != u32(-1) && !uid_valid(uid))
        return -EINVAL;
    if (group != u32(-1) && !gid_valid(gid))
        return -EINVAL;
    if (user == u32(-1) && group == u32(-1))
        return 0;
    key_ref_t ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(ref))
        return PTR_ERR(ref);
    key* k = key_ref_to_ptr(ref);
    long ret = -EACCES;
    // The checks and the changes share one hold of the write lock, so the owner cannot change
    // between the test and the update.
    down_write(&k->sem);
    {
        bool admin = capable(CAP_SYS_ADMIN);
        // Naming the present owner is allowed to anyone who got this far; a different owner needs
        // CAP_SYS_ADMIN.
        if (user != u32(-1) && k->uid != uid && !admin)
            goto out;
        // Without CAP_SYS_ADMIN the new group must be the key's present one or one the caller
        // belongs to.
        if (group != u32(-1) && gid != k->gid && !in_group_p(gid) && !admin)
            goto out;
        ret = 0;
        if (user != u32(-1) && uid != k->uid)
            ret = key_change_owner(k, uid);
        // The group is set only once the owner change has succeeded, so a failure there leaves
        // both ids as they were.
        if (ret == 0 && group != u32(-1))
            k->gid = gid;
    }
out:
    up_write(&k->sem);
    key_ref_put(ref);
    return ret;
}

long keyctl_setperm_key(key_serial_t id, key_perm_t perm)
{
    if (key_perm_groups_bad(perm))
        return -EINVAL;
    key_ref_t ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(ref))
        return PTR_ERR(ref);
    key* k = key_ref_to_ptr(ref);
    long ret = -EACCES;
    {
        rwsem_write_guard guard(&k->sem);
        // Setattr permission got the caller past the lookup, but changing the mask also takes
        // ownership of the key or CAP_SYS_ADMIN. The owner is compared under sem because
        // keyctl_chown_key changes it under the same lock.
        if (capable(CAP_SYS_ADMIN) || k->uid == current_cred()->fsuid) {
            k->perm = perm;
            ret = 0;
        }
    }
    key_ref_put(ref);
    return ret;
}

// The destination keyring of an instantiation or rejection.
long get_instantiation_keyring(key_serial_t ringid, request_key_auth* rka, key** dest)
{
    *dest = nullptr;
    // Success with *dest null means that no link is wanted. In the other successful cases *dest
    // carries a reference that the caller has to drop.
    if (ringid == 0)
        return 0;
    if (ringid > 0) {
        key_ref_t ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(ref))
            return PTR_ERR(ref);
        *dest = key_ref_to_ptr(ref);
        return 0;
    }
    // Refused ahead of the range test, so this id cannot end up in the case below.
    if (ringid == KEY_SPEC_REQKEY_AUTH_KEY)
        return -EINVAL;
    // A special id here does not mean the caller's own keyring: the destination recorded with the
    // request is used, with a reference of its own.
    if (ringid >= KEY_SPEC_REQUESTOR_KEYRING) {
        *dest = key_get(rka->dest_keyring);
        return 0;
    }
    return -ENOKEY;
}

// Credentials are replaced as a whole: the copy gives up its old authorisation key and takes a new
// reference on k, or holds none when k is null. The caller keeps its own reference to k.
long keyctl_change_reqkey_auth(key* k)
{
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    key_put(nw->reqkey_auth);
    nw->reqkey_auth = key_get(k);
    return commit_creds(nw);
}

// Instantiates (error 0) or rejects the key the caller has authority over.
long keyctl_instantiate_key_common(key_serial_t id, iov_iter* from, key_serial_t ringid, bool reject, unsigned timeout,
                      unsigned error)
{
    const cred* c = current_cred();
    size_t plen = from ? iov_iter_count(from) : 0;
    // Checked before any authority is looked at; for an iovec this is the sum over all segments.
    if (plen > PAYLOAD_MAX)
        return -EINVAL;
    // Authority comes from the credentials, where keyctl_assume_authority can put it. Without it
    // the call fails with -EPERM before any payload is read.
    key* instkey = c->reqkey_auth;
    if (!instkey)
        return -EPERM;
    // This reference keeps the request record usable to the end of the function, even after the
    // authorisation key has been dropped from the credentials below.
    request_key_auth* rka = request_key_auth_get(instkey);
    if (!rka)
        return -EKEYREVOKED;
    long ret = -EPERM;
    void* payload = nullptr;
    key* dest = nullptr;
    // The authority covers one key only; naming another id gives -EPERM.
    if (rka->target_key->serial != id)
        goto out;
    if (plen) {
        ret = -ENOMEM;
        payload = kvmalloc(plen, GFP_KERNEL);
        if (!payload)
            goto out;
        ret = -EFAULT;
        // A short copy counts as a failure, so a key is not instantiated from part of its payload.
        if (_copy_from_iter(payload, plen, from) != plen)
            goto out;
    }
    ret = get_instantiation_keyring(ringid, rka, &dest);
    if (ret < 0)
        goto out;
    if (reject)
        ret = key_reject_and_link(rka->target_key, timeout, error, dest, instkey);
    else
        ret = key_instantiate_and_link(rka->target_key, payload, plen, dest, instkey);
    key_put(dest);
    // Success gives up the authority, since the key is now settled. After a failure it stays in
    // place and the caller may try again.
    if (ret == 0)
        keyctl_change_reqkey_auth(nullptr);
out:
    if (payload)
        kvfree_sensitive(payload, plen);
    request_key_auth_put(rka);
    return ret;
}

long keyctl_instantiate_key(key_serial_t id, void __user* payload, size_t plen, key_serial_t ringid)
{
    // A null pointer or a zero length means instantiation without a payload: no iterator is built,
    // and the common function works with plen 0.
    if (payload && plen) {
        iovec iov;
        iov_iter from;
        int ret = import_single_range(ITER_SOURCE, payload, plen, &iov, &from);
        if (ret < 0)
            return ret;
        return keyctl_instantiate_key_common(id, &from, ringid, false, 0, 0);
    }
    return keyctl_instantiate_key_common(id, nullptr, ringid, false, 0, 0);
}

long keyctl_instantiate_key_iov(key_serial_t id, const iovec __user* _payload_iov, unsigned ioc,
                                key_serial_t ringid)
{
    // A null vector counts as zero segments, whatever ioc says.
    if (!_payload_iov)
        ioc = 0;
    if (!ioc)
        return keyctl_instantiate_key_common(id, nullptr, ringid, false, 0, 0);
    iovec iovstack[UIO_FASTIOV];
    iovec* iov = iovstack;
    iov_iter from;
    ssize_t r = import_iovec(ITER_SOURCE, _payload_iov, ioc, UIO_FASTIOV, &iov, &from);
    if (r < 0)
        return long(r);
    long ret = keyctl_instantiate_key_common(id, &from, ringid, false, 0, 0);
    // import_iovec leaves iov null when the stack array was large enough and points it at an
    // allocation otherwise, so this kfree is correct in both cases. When the import fails there is
    // nothing for this function to free.
    kfree(iov);
    return ret;
}

long keyctl_reject_key(key_serial_t id, unsigned timeout, unsigned error, key_serial_t ringid)
{
    // Accepts the codes 1 to 4094 except the four listed. Zero must be refused because a rejected
    // key has to carry an error that later users of the key are given.
    if (error == 0 || error >= 4095 || error == 512 || error == 513 || error == 514 || error == 516)
        return -EINVAL;
    return keyctl_instantiate_key_common(id, nullptr, ringid, true, timeout, error);
}

long keyctl_set_reqkey_keyring(int reqkey_defl)
{
    int old = current_cred()->reqkey_default;
    // The no-change value turns the call into a query, answered without making new credentials. A
    // successful change returns the previous setting too.
    if (reqkey_defl == KEY_REQKEY_DEFL_NO_CHANGE)
        return old;
    cred* nw = prepare_creds();
    if (!nw)
        return -ENOMEM;
    int ret = 0;
    switch (reqkey_defl) {
    case KEY_REQKEY_DEFL_THREAD_KEYRING:
        // A thread or process keyring may not exist yet, so it is installed in the new credentials
        // before the default refers to it. The other accepted settings need no preparation.
        ret = install_thread_keyring_to_cred(nw);
        break;
    case KEY_REQKEY_DEFL_PROCESS_KEYRING:
        ret = install_process_keyring_to_cred(nw);
        break;
    case KEY_REQKEY_DEFL_DEFAULT:
    case KEY_REQKEY_DEFL_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_USER_KEYRING:
    case KEY_REQKEY_DEFL_USER_SESSION_KEYRING:
    case KEY_REQKEY_DEFL_REQUESTOR_KEYRING:
        break;
    default:
        ret = -EINVAL;
    }
    if (ret < 0) {
        // The copy was not committed, so dropping it leaves the task with its old keyrings and its
        // old default.
        abort_creds(nw);
        return ret;
    }
    nw->reqkey_default = static_cast<unsigned char>(reqkey_defl);
    commit_creds(nw);
    return old;
}

long keyctl_set_timeout(key_serial_t id, unsigned timeout)
{
    key_ref_t ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_NEED_SETATTR);
    if (IS_ERR(ref)) {
        // As in keyctl_describe_key, a process that is constructing the key may act on it without
        // the normal permission, here to set how long the result will live.
        if (PTR_ERR(ref) != -EACCES)
            return PTR_ERR(ref);
        if (!caller_holds_authkey_for(id))
            return -EACCES;
        ref = lookup_user_key(id, KEY_LOOKUP_CREATE | KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
        if (IS_ERR(ref))
            return PTR_ERR(ref);
    }
    key* k = key_ref_to_ptr(ref);
    long ret = 0;
    if (test_bit(KEY_FLAG_KEEP, &k->flags))
        ret = -EPERM;
    else
        key_set_timeout(k, timeout);
    key_ref_put(ref);
    return ret;
}

long keyctl_assume_authority(key_serial_t id)
{
    // Special negative ids are refused; zero gives up whatever authority is held.
    if (id < 0)
        return -EINVAL;
    if (id == 0)
        return keyctl_change_reqkey_auth(nullptr);
    key* authkey = key_get_instantiation_authkey(id);
    if (IS_ERR(authkey))
        return PTR_ERR(authkey);
    // The credentials take a reference of their own, so the local one is dropped afterwards on
    // success and on failure, after the serial has been read.
    long ret = keyctl_change_reqkey_auth(authkey);
    if (ret == 0)
        ret = authkey->serial;
    key_put(authkey);
    return ret;
}

long keyctl_get_security(key_serial_t keyid, char __user* buffer, size_t buflen)
{
    key_ref_t ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_NEED_VIEW);
    if (IS_ERR(ref)) {
        if (PTR_ERR(ref) != -EACCES)
            return PTR_ERR(ref);
        key* authkey = key_get_instantiation_authkey(keyid);
        // Unlike keyctl_describe_key, a failed search for the authorisation key returns its own
        // error here instead of -EACCES.
        if (IS_ERR(authkey))
            return PTR_ERR(authkey);
        key_put(authkey);
        ref = lookup_user_key(keyid, KEY_LOOKUP_PARTIAL, KEY_AUTHTOKEN_OVERRIDE);
        if (IS_ERR(ref))
            return PTR_ERR(ref);
    }
    // The label handed out is an empty string, so the length is 1 for the null alone, and a buffer
    // of one byte is enough to receive it.
    long ret = 1;
    if (buffer && buflen) {
        char nul = 0;
        if (copy_to_user(buffer, &nul, 1) != 0)
            ret = -EFAULT;
    }
    key_ref_put(ref);
    return ret;
}

// Queues the blank credentials as the parent's next session keyring: 1
// when queued (the work owns cr), 0 when the parent already has it, or
// -EPERM. The task tree does not change under a kernel task on this
// single processor.
long keyctl_queue_session_for_parent(task_struct* me, cred* cr)
{
    task_struct* parent = me->real_parent;
    const cred* mycred = current_cred();
    const cred* pcred = parent->objective_cred;
    // Refuses init, kernel tasks, which have no mm, and a parent with several threads, where the
    // work would reach just one of them.
    if (parent->pid <= 1 || !parent->mm || !thread_group_empty(parent))
        return -EPERM;
    // The 0 tells the caller that cr was not queued and that it still has to release it.
    if (pcred->session_keyring == mycred->session_keyring)
        return 0;
    // The parent's real, effective and saved ids must all equal the caller's effective ones, so a
    // parent that runs with set-uid or set-gid privileges cannot be given a keyring this way.
    if (pcred->uid != mycred->euid || pcred->euid != mycred->euid || pcred->suid != mycred->euid ||
        pcred->gid != mycred->egid || pcred->egid != mycred->egid || pcred->sgid != mycred->egid)
        return -EPERM;
    // Both session keyrings must belong to the caller's effective user. A parent without a session
    // keyring passes the first half.
    if ((pcred->session_keyring && pcred->session_keyring->uid != mycred->euid) ||
        mycred->session_keyring->uid != mycred->euid)
        return -EPERM;
    // Takes back a replacement that an earlier call queued and the parent has not run yet, so the
    // latest request wins. Its credentials are released here because the work that would have used
    // them is gone.
    rcu_callback* oldwork = task_work_cancel_func(parent, key_change_session_keyring);
    if (oldwork)
        put_cred(container_of(oldwork, cred, free_rcu));
    if (task_work_add(parent, &cr->free_rcu, TWA_RESUME) < 0)
        return -EPERM;
    return 1;
}

long keyctl_session_to_parent()
{
    key_ref_t keyring_r = lookup_user_key(KEY_SPEC_SESSION_KEYRING, 0, KEY_NEED_LINK);
    if (IS_ERR(keyring_r))
        return PTR_ERR(keyring_r);
    long ret = -ENOMEM;
    cred* cr = cred_alloc_blank();
    if (!cr) {
        key_ref_put(keyring_r);
        return ret;
    }
    // The blank record carries only the keyring; the parent fills the rest.
    cr->session_keyring = key_ref_to_ptr(keyring_r);
    // The keyring reference now belongs to cr. If queueing does not happen, put_cred gives it
    // back, so key_ref_put must not be called as well.
    keyring_r = nullptr;
    cr->free_rcu.func = key_change_session_keyring;

    ret = keyctl_queue_session_for_parent(current, cr);
    // Only 1 means that the queued work has taken cr over; after 0 or an error it is still this
    // function's to release.
    if (ret != 1)
        put_cred(cr);
    return ret == 1 ? 0 : ret;
}

long keyctl_restrict_keyring(key_serial_t id, const char __user* _type, const char __user* _restriction)
{
    key_ref_t keyring_ref = lookup_user_key(id, 0, KEY_NEED_SETATTR);
    if (IS_ERR(keyring_ref))
        return PTR_ERR(keyring_ref);
    long ret = -EINVAL;
    char type[32];
    char* restriction = nullptr;
    // Type and restriction come as a pair. Both null is valid and makes keyring_restrict install a
    // restriction that refuses every new link; one without the other gives -EINVAL.
    if (bool(_type) != bool(_restriction))
        goto out;
    if (_type) {
        ret = key_get_type_from_user(type, _type, sizeof(type));
        if (ret < 0)
            goto out;
        restriction = strndup_user(_restriction, KEY_MAX_DESC_SIZE);
        if (IS_ERR(restriction)) {
            ret = PTR_ERR(restriction);
            // Cleared so that the kfree at the end is not handed an error pointer.
            restriction = nullptr;
            goto out;
        }
    }
    ret = keyring_restrict(keyring_ref, _type ? type : nullptr, restriction);
out:
    kfree(restriction);
    key_ref_put(keyring_ref);
    return ret;
}

// Returns the size of the kernel's table whatever the buffer length, so user space can tell how
// much there is. With buflen 5, two bytes are copied, three are zeroed and 2 is returned; with
// buflen 1, one byte is copied and the result is still 2.
long keyctl_capabilities(unsigned char __user* buffer, size_t buflen)
{
    size_t size = buflen < sizeof(keyrings_capabilities) ? buflen : sizeof(keyrings_capabilities);
    if (size > 0 && copy_to_user(buffer, keyrings_capabilities, size) != 0)
        return -EFAULT;
    if (size < buflen && clear_user(buffer + size, buflen - size) != 0)
        return -EFAULT;
    return sizeof(keyrings_capabilities);
}

}  // namespace

long sys_add_key(pt_regs* regs)
{
    auto* _type = arg_ptr<const char __user*>(syscall_arg(regs, 0));
    auto* _description = arg_ptr<const char __user*>(syscall_arg(regs, 1));
    auto* _payload = arg_ptr<const void __user*>(syscall_arg(regs, 2));
    size_t plen = syscall_arg(regs, 3);
    auto ringid = key_serial_t(syscall_arg(regs, 4));
    if (plen > PAYLOAD_MAX)
        return -EINVAL;
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    char* description = nullptr;
    if (_description) {
        description = strndup_user(_description, KEY_MAX_DESC_SIZE);
        if (IS_ERR(description))
            return PTR_ERR(description);
        // An empty description is treated like a missing one and reaches key_create_or_update as
        // null. A description starting with a dot is refused when the type name begins with
        // "keyring"; for other types it is allowed.
        if (!*description) {
            kfree(description);
            description = nullptr;
        } else if (description[0] == '.' && strncmp(type, "keyring", 7) == 0) {
            kfree(description);
            return -EPERM;
        }
    }
    // Set by copy_payload on each path, so it is null and not undefined when plen is 0.
    void* payload;
    ret = copy_payload(_payload, plen, &payload);
    if (ret == 0) {
        key_ref_t keyring_ref = lookup_user_key(ringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(keyring_ref)) {
            ret = PTR_ERR(keyring_ref);
        } else {
            key_ref_t key_ref = key_create_or_update(keyring_ref, type, description, payload, plen, KEY_PERM_UNDEF,
                                                     KEY_ALLOC_IN_QUOTA);
            if (!IS_ERR(key_ref)) {
                // The serial is read before the new key's reference is dropped. From then on the
                // link in the keyring is what keeps the key alive.
                ret = key_ref_to_ptr(key_ref)->serial;
                key_ref_put(key_ref);
            } else {
                ret = PTR_ERR(key_ref);
            }
            key_ref_put(keyring_ref);
        }
        if (payload)
            kvfree_sensitive(payload, plen);
    }
    kfree(description);
    return ret;
}

long sys_request_key(pt_regs* regs)
{
    auto* _type = arg_ptr<const char __user*>(syscall_arg(regs, 0));
    auto* _description = arg_ptr<const char __user*>(syscall_arg(regs, 1));
    auto* _callout_info = arg_ptr<const char __user*>(syscall_arg(regs, 2));
    auto destringid = key_serial_t(syscall_arg(regs, 3));
    char type[32];
    long ret = key_get_type_from_user(type, _type, sizeof(type));
    if (ret < 0)
        return ret;
    char* description = strndup_user(_description, KEY_MAX_DESC_SIZE);
    if (IS_ERR(description))
        return PTR_ERR(description);
    char* callout_info = nullptr;
    size_t callout_len = 0;
    key* dest = nullptr;
    key_type* ktype;
    if (_callout_info) {
        callout_info = strndup_user(_callout_info, KEY_MAX_DESC_SIZE);
        if (IS_ERR(callout_info)) {
            ret = PTR_ERR(callout_info);
            // Cleared so that the kfree at the end is not handed an error pointer.
            callout_info = nullptr;
            goto out;
        }
        callout_len = strlen(callout_info);
    }
    if (destringid) {
        key_ref_t dest_ref = lookup_user_key(destringid, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
        if (IS_ERR(dest_ref)) {
            ret = PTR_ERR(dest_ref);
            goto out;
        }
        // dest takes over the reference from the lookup, and key_put at out_dest drops it. It
        // stays null when no destination was named.
        dest = key_ref_to_ptr(dest_ref);
    }
    ktype = key_type_lookup(type);
    if (IS_ERR(ktype)) {
        ret = PTR_ERR(ktype);
        goto out_dest;
    }
    {
        key* k = request_key_and_link(ktype, description, nullptr, callout_info, callout_len, nullptr, dest,
                                      KEY_ALLOC_IN_QUOTA);
        if (IS_ERR(k)) {
            ret = PTR_ERR(k);
        } else {
            // The key may still be under construction by another process. The wait can be
            // interrupted, and if it is, or if construction fails, its error is returned in place
            // of the serial.
            ret = wait_for_key_construction(k, true);
            if (ret == 0)
                ret = k->serial;
            key_put(k);
        }
    }
    key_type_put(ktype);
out_dest:
    key_put(dest);
out:
    kfree(callout_info);
    kfree(description);
    return ret;
}

// Every argument arrives as an unsigned long and is narrowed for its command. Converting ids to
// key_serial_t keeps the negative special ids: 0xffffffff becomes -1. All five registers are read
// for each command, and the unused ones are ignored.
long sys_keyctl(pt_regs* regs)
{
    unsigned long option = syscall_arg(regs, 0);
    unsigned long arg2 = syscall_arg(regs, 1), arg3 = syscall_arg(regs, 2), arg4 = syscall_arg(regs, 3),
                  arg5 = syscall_arg(regs, 4);
    switch (option) {
    case KEYCTL_GET_KEYRING_ID:
        return keyctl_get_keyring_ID(key_serial_t(arg2), int(arg3));
    case KEYCTL_JOIN_SESSION_KEYRING:
        return keyctl_join_session_keyring(arg_ptr<const char __user*>(arg2));
    case KEYCTL_UPDATE:
        return keyctl_update_key(key_serial_t(arg2), arg_ptr<const void __user*>(arg3), size_t(arg4));
    case KEYCTL_REVOKE:
        return keyctl_revoke_key(key_serial_t(arg2));
    case KEYCTL_CHOWN:
        return keyctl_chown_key(key_serial_t(arg2), u32(arg3), u32(arg4));
    case KEYCTL_SETPERM:
        return keyctl_setperm_key(key_serial_t(arg2), key_perm_t(arg3));
    case KEYCTL_DESCRIBE:
        return keyctl_describe_key(key_serial_t(arg2), arg_ptr<char __user*>(arg3), size_t(arg4));
    case KEYCTL_CLEAR:
        return keyctl_keyring_clear(key_serial_t(arg2));
    case KEYCTL_LINK:
        return keyctl_keyring_link(key_serial_t(arg2), key_serial_t(arg3));
    case KEYCTL_UNLINK:
        return keyctl_keyring_unlink(key_serial_t(arg2), key_serial_t(arg3));
    case KEYCTL_SEARCH:
        return keyctl_keyring_search(key_serial_t(arg2), arg_ptr<const char __user*>(arg3),
                                     arg_ptr<const char __user*>(arg4), key_serial_t(arg5));
    case KEYCTL_READ:
        return keyctl_read_key(key_serial_t(arg2), arg_ptr<char __user*>(arg3), size_t(arg4));
    case KEYCTL_INSTANTIATE:
        return keyctl_instantiate_key(key_serial_t(arg2), arg_ptr<void __user*>(arg3), size_t(arg4),
                                      key_serial_t(arg5));
    case KEYCTL_NEGATE:
        // Negating is rejecting with a fixed ENOKEY. The keyring therefore comes from arg4, while
        // KEYCTL_REJECT needs arg4 for the error and takes the keyring from arg5.
        return keyctl_reject_key(key_serial_t(arg2), unsigned(arg3), ENOKEY, key_serial_t(arg4));
    case KEYCTL_SET_REQKEY_KEYRING:
        return keyctl_set_reqkey_keyring(int(arg2));
    case KEYCTL_SET_TIMEOUT:
        return keyctl_set_timeout(key_serial_t(arg2), unsigned(arg3));
    case KEYCTL_ASSUME_AUTHORITY:
        return keyctl_assume_authority(key_serial_t(arg2));
    case KEYCTL_GET_SECURITY:
        return keyctl_get_security(key_serial_t(arg2), arg_ptr<char __user*>(arg3), size_t(arg4));
    case KEYCTL_SESSION_TO_PARENT:
        return keyctl_session_to_parent();
    case KEYCTL_REJECT:
        return keyctl_reject_key(key_serial_t(arg2), unsigned(arg3), unsigned(arg4), key_serial_t(arg5));
    case KEYCTL_INSTANTIATE_IOV:
        return keyctl_instantiate_key_iov(key_serial_t(arg2), arg_ptr<const iovec __user*>(arg3), unsigned(arg4),
                                          key_serial_t(arg5));
    case KEYCTL_INVALIDATE:
        return keyctl_invalidate_key(key_serial_t(arg2));
    case KEYCTL_PKEY_QUERY:
        if (arg3 != 0)
            return -EINVAL;
        return -EOPNOTSUPP;
    case KEYCTL_RESTRICT_KEYRING:
        return keyctl_restrict_keyring(key_serial_t(arg2), arg_ptr<const char __user*>(arg3),
                                       arg_ptr<const char __user*>(arg4));
    case KEYCTL_MOVE:
        return keyctl_keyring_move(key_serial_t(arg2), key_serial_t(arg3), key_serial_t(arg4), unsigned(arg5));
    case KEYCTL_CAPABILITIES:
        return keyctl_capabilities(arg_ptr<unsigned char __user*>(arg2), size_t(arg3));
    default:
        // Persistent keyrings, Diffie-Hellman and public-key operations
        // are not built.
        return -EOPNOTSUPP;
    }
}

}  // namespace orvek
