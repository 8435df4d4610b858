// Key retention: keys, key types and keyrings, as other subsystems see
// them. A key is reference counted (key_get/key_put); the last put only
// queues the garbage collector, which frees it. Payload changes are made
// under the key's sem and read under RCU.
#pragma once

#include <orvek/assoc_array.h>
#include <orvek/compiler.h>
#include <orvek/list.h>
#include <orvek/rbtree.h>
#include <orvek/refcount.h>
#include <orvek/rwsem.h>
#include <orvek/types.h>
#include <orvek/time.h>
#include <orvek/uidgid.h>

namespace orvek {

struct user_namespace;
struct cred;
struct seq_file;
struct key;
struct key_type;
struct key_user;


using key_serial_t = s32;
using key_perm_t = u32;

// A key pointer whose bit 0 says whether the holder possesses the key.
struct key_ref_opaque;
using key_ref_t = key_ref_opaque*;

inline key_ref_t make_key_ref(const key* k, bool possession)
{
    return reinterpret_cast<key_ref_t>(reinterpret_cast<uintptr_t>(k) | uintptr_t(possession));
}
inline key* key_ref_to_ptr(key_ref_t ref)
{
    return reinterpret_cast<key*>(reinterpret_cast<uintptr_t>(ref) & ~uintptr_t(1));
}
inline bool is_key_possessed(key_ref_t ref) { return reinterpret_cast<uintptr_t>(ref) & 1; }

// Permission mask: possessor, owner, group and other groups of six bits.
enum : key_perm_t {
    KEY_POS_VIEW = 0x01000000, KEY_POS_READ = 0x02000000, KEY_POS_WRITE = 0x04000000,
    KEY_POS_SEARCH = 0x08000000, KEY_POS_LINK = 0x10000000, KEY_POS_SETATTR = 0x20000000,
    KEY_POS_ALL = 0x3f000000,
    KEY_USR_VIEW = 0x00010000, KEY_USR_READ = 0x00020000, KEY_USR_WRITE = 0x00040000,
    KEY_USR_SEARCH = 0x00080000, KEY_USR_LINK = 0x00100000, KEY_USR_SETATTR = 0x00200000,
    KEY_USR_ALL = 0x003f0000,
    KEY_GRP_VIEW = 0x00000100, KEY_GRP_READ = 0x00000200, KEY_GRP_WRITE = 0x00000400,
    KEY_GRP_SEARCH = 0x00000800, KEY_GRP_LINK = 0x00001000, KEY_GRP_SETATTR = 0x00002000,
    KEY_GRP_ALL = 0x00003f00,
    KEY_OTH_VIEW = 0x00000001, KEY_OTH_READ = 0x00000002, KEY_OTH_WRITE = 0x00000004,
    KEY_OTH_SEARCH = 0x00000008, KEY_OTH_LINK = 0x00000010, KEY_OTH_SETATTR = 0x00000020,
    KEY_OTH_ALL = 0x0000003f,
};
constexpr key_perm_t KEY_PERM_UNDEF = 0xffffffff;

enum key_need_perm {
    KEY_NEED_UNSPECIFIED = 0,
    KEY_NEED_VIEW = 1,
    KEY_NEED_READ = 2,
    KEY_NEED_WRITE = 3,
    KEY_NEED_SEARCH = 4,
    KEY_NEED_LINK = 5,
    KEY_NEED_SETATTR = 6,
    KEY_NEED_UNLINK = 7,
    KEY_SYSADMIN_OVERRIDE = 8,
    KEY_AUTHTOKEN_OVERRIDE = 9,
    KEY_DEFER_PERM_CHECK = 10,
};

// Key flags (bit numbers).
enum : unsigned {
    KEY_FLAG_DEAD = 0,
    KEY_FLAG_REVOKED = 1,
    KEY_FLAG_IN_QUOTA = 2,
    KEY_FLAG_USER_CONSTRUCT = 3,
    KEY_FLAG_ROOT_CAN_CLEAR = 4,
    KEY_FLAG_INVALIDATED = 5,
    KEY_FLAG_BUILTIN = 6,
    KEY_FLAG_ROOT_CAN_INVAL = 7,
    KEY_FLAG_KEEP = 8,
    KEY_FLAG_UID_KEYRING = 9,
};

// Allocation flags.
enum : unsigned long {
    KEY_ALLOC_IN_QUOTA = 0x00,
    KEY_ALLOC_QUOTA_OVERRUN = 0x01,
    KEY_ALLOC_NOT_IN_QUOTA = 0x02,
    KEY_ALLOC_BUILT_IN = 0x04,
    KEY_ALLOC_BYPASS_RESTRICTION = 0x08,
    KEY_ALLOC_UID_KEYRING = 0x10,
    KEY_ALLOC_SET_KEEP = 0x20,
};

// Key type flags.
enum : unsigned {
    KEY_TYPE_NET_DOMAIN = 0x1,
    KEY_TYPE_INSTANT_REAP = 0x2,
};

enum key_state : s16 {
    KEY_IS_UNINSTANTIATED = 0,
    KEY_IS_POSITIVE = 1,
};

constexpr time64_t KEY_EXPIRY_NEVER = 0x7fffffffffffffffll;

// The domain a key's name lives in (one per network namespace).
struct key_tag {
    rcu_callback rcu;
    refcount_t usage;
    bool removed;
};

union key_payload {
    void* rcu_data0;
    void* data[4];
};

// Type, domain and description: what identifies a key in a keyring.
struct keyring_index_key {
    unsigned long hash;
    // The first two description bytes in the high-order half, the
    // description length in the low-order half.
    unsigned long len_desc;
    key_type* type;
    key_tag* domain_tag;
    const char* description;
};

struct key_restriction;
using key_restrict_link_func_t = int (*)(key* dest_keyring, const key_type* type, const key_payload* payload,
                                         key* restriction_key);

struct key_restriction {
    key_restrict_link_func_t check;
    struct key* key;
    key_type* keytype;
};

struct key {
    refcount_t usage;
    key_serial_t serial;
    union {
        list_head graveyard_link;
        rb_node serial_node;
    };
    // Written to change the payload (a keyring's links), to revoke or
    // invalidate, to set the expiry, owner or permissions and to give a
    // dead key the dead type; read to read the payload.
    rwsem sem;
    key_user* user;
    time64_t expiry;  // after revocation: the revocation time
    time64_t last_used_at;
    kuid_t uid;
    kgid_t gid;
    key_perm_t perm;
    // 32 bits: a keyring grows 4 bytes a link, beyond what 16 bits hold.
    u32 quotalen;
    u32 datalen;
    s16 state;  // key_state, or a negative error for a rejected key
    unsigned long flags;
    union {
        keyring_index_key index_key;
        struct {
            unsigned long hash;
            unsigned long len_desc;
            key_type* type;
            key_tag* domain_tag;
            char* description;
        };
    };
    union {
        key_payload payload;
        struct {
            list_head name_link;  // in the user namespace's keyring-name list
            assoc_array keys;
        };
    };
    key_restriction* restrict_link;
};

struct key_preparsed_payload {
    const char* orig_description;
    char* description;
    key_payload payload;
    const void* data;
    size_t datalen;
    size_t quotalen;
    time64_t expiry;
};

struct key_match_data {
    bool (*cmp)(const key* k, const key_match_data* match_data);
    const void* raw_data;
    void* preparsed;
    unsigned lookup_type;  // KEYRING_SEARCH_LOOKUP_*
};

constexpr unsigned KEYRING_SEARCH_LOOKUP_DIRECT = 0;
constexpr unsigned KEYRING_SEARCH_LOOKUP_ITERATE = 1;

struct key_type {
    const char* name;
    size_t def_datalen;
    unsigned flags;
    int (*vet_description)(const char* description);
    int (*preparse)(key_preparsed_payload* prep);
    void (*free_preparse)(key_preparsed_payload* prep);
    int (*instantiate)(key* k, key_preparsed_payload* prep);
    int (*update)(key* k, key_preparsed_payload* prep);
    int (*match_preparse)(key_match_data* match_data);
    void (*match_free)(key_match_data* match_data);
    void (*revoke)(key* k);
    void (*destroy)(key* k);
    void (*describe)(const key* k, seq_file* m);
    long (*read)(const key* k, char* buffer, size_t buflen);
    int (*request_key)(key* auth_key, void* aux);
    key_restriction* (*lookup_restriction)(const char* params);
    int (*asym_query)();
    int (*asym_eds_op)();
    int (*asym_verify_signature)();
    list_head link;
};

// Lookup flags of lookup_user_key.
constexpr unsigned long KEY_LOOKUP_CREATE = 0x01;
constexpr unsigned long KEY_LOOKUP_PARTIAL = 0x02;

ORVEK_C_BEGIN
extern key_type key_type_keyring;
extern key_type key_type_user;
extern key_type key_type_logon;

// Start-up, called by start_kernel.
void key_init();
// Drops a dying user namespace's keyring names and its user-keyring register.
void key_free_user_ns(user_namespace* ns);
void key_remove_domain(key_tag* domain_tag);

int register_key_type(key_type* ktype);
void unregister_key_type(key_type* ktype);

key* key_alloc(key_type* type, const char* desc, kuid_t uid, kgid_t gid, const cred* c, key_perm_t perm,
               unsigned long flags, key_restriction* restrict_link);
int key_payload_reserve(key* k, size_t datalen);
int generic_key_instantiate(key* k, key_preparsed_payload* prep);
int key_instantiate_and_link(key* k, const void* data, size_t datalen, key* keyring, key* authkey);
int key_reject_and_link(key* k, unsigned timeout, unsigned error, key* keyring, key* authkey);
int key_update(key_ref_t key_ref, const void* payload, size_t plen);
key_ref_t key_create_or_update(key_ref_t keyring, const char* type, const char* description,
                               const void* payload, size_t plen, key_perm_t perm, unsigned long flags);
key_ref_t key_create(key_ref_t keyring, const char* type, const char* description, const void* payload,
                     size_t plen, key_perm_t perm, unsigned long flags);
void key_revoke(key* k);
void key_invalidate(key* k);
void key_set_timeout(key* k, unsigned timeout);
void key_put(key* k);
key* key_lookup(key_serial_t id);
int key_validate(const key* k);
int key_task_permission(const key_ref_t key_ref, const cred* c, key_need_perm need_perm);

key* keyring_alloc(const char* description, kuid_t uid, kgid_t gid, const cred* c, key_perm_t perm,
                   unsigned long flags, key_restriction* restrict_link, key* dest);
key_ref_t keyring_search(key_ref_t keyring, key_type* type, const char* description, bool recurse);
int key_link(key* keyring, key* k);
// Looks a key up by serial or special id for the current task (creating a
// special keyring with KEY_LOOKUP_CREATE), checking need_perm.
key_ref_t lookup_user_key(key_serial_t id, unsigned long flags, key_need_perm need_perm);
int key_unlink(key* keyring, key* k);
int key_move(key* k, key* from_keyring, key* to_keyring, unsigned flags);
int keyring_clear(key* keyring);
int keyring_restrict(key_ref_t keyring, const char* type, const char* restriction);
// Requests for kernel users: a fully constructed key (waiting without
// interruption), or an error; request_key_rcu never constructs and returns
// -ENOKEY when the caller's own keyrings hold no such key.
key* request_key_tag(key_type* type, const char* description, key_tag* domain_tag, const char* callout_info);
key* request_key_with_auxdata(key_type* type, const char* description, key_tag* domain_tag,
                              const void* callout_info, size_t callout_len, void* aux);
key* request_key_rcu(key_type* type, const char* description, key_tag* domain_tag);

int restrict_link_reject(key* keyring, const key_type* type, const key_payload* payload, key* restriction_key);

// Credential hooks.
int install_thread_keyring_to_cred(cred* new_cred);
int install_process_keyring_to_cred(cred* new_cred);
int install_session_keyring_to_cred(cred* c, key* keyring);
void key_fsuid_changed(cred* new_cred);
void key_fsgid_changed(cred* new_cred);
void key_change_session_keyring(rcu_callback* twork);

// System calls 269-271.
struct pt_regs;
long sys_add_key(pt_regs* regs);
long sys_request_key(pt_regs* regs);
long sys_keyctl(pt_regs* regs);
ORVEK_C_END

inline key* __key_get(key* k)
{
    refcount_inc(&k->usage);
    return k;
}
inline key* key_get(key* k) { return k ? __key_get(k) : nullptr; }
inline key_serial_t key_serial(const key* k) { return k ? k->serial : 0; }
inline bool key_is_positive(const key* k) { return READ_ONCE(k->state) == KEY_IS_POSITIVE; }
inline bool key_is_negative(const key* k) { return READ_ONCE(k->state) < 0; }
inline int key_read_state(const key* k) { return READ_ONCE(k->state); }
inline void key_ref_put(key_ref_t ref) { key_put(key_ref_to_ptr(ref)); }

}  // namespace orvek
