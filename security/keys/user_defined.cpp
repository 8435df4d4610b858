// The "user" and "logon" key types: opaque data from user space, readable
// back for "user", usable only inside the kernel for "logon".
#include <orvek/errno.h>
#include <orvek/rcupdate.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

// The payload record, allocated with its data.
struct user_key_payload {
    // Embedded in the record so that a replaced or revoked payload can be queued for freeing
    // without a further allocation.
    rcu_callback rcu;
    unsigned short datalen;
    alignas(8) char data[];
};

// A plain read of slot zero; it gives null once user_revoke has cleared the slot.
user_key_payload* user_key_payload_of(const key* k) { return static_cast<user_key_payload*>(k->payload.data[0]); }

void user_free_payload_rcu(rcu_callback* head)
{
    auto* p = container_of(head, user_key_payload, rcu);
    kfree_sensitive(p);
}

// Builds the record before any key is touched and leaves it owned by prep. Accepts 1 to 32767
// bytes, so the length fits the record's unsigned short.
int user_preparse(key_preparsed_payload* prep)
{
    size_t datalen = prep->datalen;
    if (datalen == 0 || datalen > 32767 || !prep->data)
        return -EINVAL;
    auto* upayload = static_cast<user_key_payload*>(kmalloc(sizeof(user_key_payload) + datalen, GFP_KERNEL));
    if (!upayload)
        return -ENOMEM;
    // The quota counts the data bytes alone, not the record's header.
    prep->quotalen = datalen;
    prep->payload.data[0] = upayload;
    upayload->datalen = static_cast<unsigned short>(datalen);
    memcpy(upayload->data, prep->data, datalen);
    return 0;
}

void user_free_preparse(key_preparsed_payload* prep) { kfree_sensitive(prep->payload.data[0]); }

int user_update(key* k, key_preparsed_payload* prep)
{
    // Reserving comes first: on failure the key keeps its old payload and prep still owns the new
    // one.
    int ret = key_payload_reserve(k, prep->datalen);
    if (ret < 0)
        return ret;
    // An update keeps the timeout the owner set unless the type's
    // preparse chose a new one.
    if (prep->expiry != KEY_EXPIRY_NEVER)
        key_set_expiry(k, prep->expiry);
    // The slot counts as an old record only when the key is positive; otherwise nothing is queued
    // for freeing.
    user_key_payload* zap = key_is_positive(k) ? user_key_payload_of(k) : nullptr;
    // The release makes the length and bytes written by user_preparse visible before the pointer
    // to them.
    smp_store_release(&k->payload.data[0], prep->payload.data[0]);
    // The key owns the record now; clearing the slot keeps user_free_preparse from freeing it as
    // well.
    prep->payload.data[0] = nullptr;
    // RCU readers may still hold the old record, so it is wiped and freed only after a grace
    // period.
    if (zap)
        call_rcu(&zap->rcu, user_free_payload_rcu);
    return 0;
}

void user_revoke(key* k)
{
    user_key_payload* upayload = user_key_payload_of(k);
    key_payload_reserve(k, 0);
    if (upayload) {
        // Unpublished before it is queued, so later readers find null and user_read answers
        // -EKEYREVOKED.
        smp_store_release(&k->payload.data[0], static_cast<void*>(nullptr));
        call_rcu(&upayload->rcu, user_free_payload_rcu);
    }
}

void user_destroy(key* k) { kfree_sensitive(user_key_payload_of(k)); }

void user_describe(const key* k, seq_file* m)
{
    seq_puts(m, k->description);
    if (key_is_positive(k))
        seq_printf(m, ": %u", k->datalen);
}

// Returns the full length even when the buffer is shorter: a 10-byte payload read into 4 bytes
// copies 4 and returns 10. A null buffer just asks for the length.
long user_read(const key* k, char* buffer, size_t buflen)
{
    const user_key_payload* upayload = user_key_payload_of(k);
    if (!upayload)
        return -EKEYREVOKED;
    long ret = upayload->datalen;
    if (buffer && buflen > 0) {
        size_t n = buflen > upayload->datalen ? upayload->datalen : buflen;
        memcpy(buffer, upayload->data, n);
    }
    return ret;
}

// A logon description names a service: "service:name".
int logon_vet_description(const char* desc)
{
    // A colon must exist and not come first: "a:b" and "a:" pass, "ab" and ":b" do not.
    const char* p = strchr(desc, ':');
    if (!p || p == desc)
        return -EINVAL;
    return 0;
}

}  // namespace

key_type key_type_user = {
    .name = "user",
    .def_datalen = 0,
    .flags = 0,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .read = user_read,
    .link = {},
};

// Has no read operation, unlike the user type; the payload handling is shared.
key_type key_type_logon = {
    .name = "logon",
    .def_datalen = 0,
    .flags = 0,
    .vet_description = logon_vet_description,
    .preparse = user_preparse,
    .free_preparse = user_free_preparse,
    .instantiate = generic_key_instantiate,
    .update = user_update,
    .revoke = user_revoke,
    .destroy = user_destroy,
    .describe = user_describe,
    .link = {},
};

}  // namespace orvek
