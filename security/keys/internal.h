// Key retention's private records and the services its files share.
//
// Locking: the serial tree and the key_user tree are changed in process
// context on one processor (their spin locks compile to nothing); the
// collector alone removes keys from the serial tree. key_construction_mutex
// serialises instantiation and rejection against searches made during
// construction; keyring link changes hold the keyring's sem for writing,
// and links of keyrings into keyrings also keyring_serialise_link_lock.
#pragma once

#include <orvek/cred.h>
#include <orvek/key.h>
#include <orvek/keyctl_abi.h>
#include <orvek/mutex.h>
#include <orvek/workqueue.h>

namespace orvek {

// Per-uid accounting, in key_user_tree ordered by uid.
struct key_user {
    rb_node node;
    mutex cons_lock;  // serialises key construction for this user
    refcount_t usage;
    atomic_t nkeys;
    atomic_t nikeys;  // instantiated keys
    kuid_t uid;
    int qnkeys;
    int qnbytes;
};

// Search flags.
enum : unsigned {
    KEYRING_SEARCH_NO_STATE_CHECK = 0x01,
    KEYRING_SEARCH_DO_STATE_CHECK = 0x02,
    KEYRING_SEARCH_NO_UPDATE_TIME = 0x04,
    KEYRING_SEARCH_NO_CHECK_PERM = 0x08,
    KEYRING_SEARCH_DETECT_TOO_DEEP = 0x10,
    KEYRING_SEARCH_SKIP_EXPIRED = 0x20,
    KEYRING_SEARCH_RECURSE = 0x40,
};

constexpr int KEYRING_SEARCH_MAX_DEPTH = 6;

struct keyring_search_context {
    keyring_index_key index_key;
    const struct cred* cred;
    key_match_data match_data;
    int (*iterator)(const void* object, void* iterator_data);
    unsigned flags;
    int skipped_ret;
    bool possessed;
    key_ref_t result;
    time64_t now;
};

// Quota limits and the collection delay ("kernel/keys").
extern int key_quota_maxkeys;
extern int key_quota_maxbytes;
extern int key_quota_root_maxkeys;
extern int key_quota_root_maxbytes;
extern int key_gc_delay;

extern rb_root key_serial_tree;
extern rb_root key_user_tree;
extern mutex key_construction_mutex;
extern rwsem key_types_sem;
extern key_type key_type_dead;
extern key_tag default_domain_tag;
extern key_user root_key_user;
extern work_struct key_gc_work;

key_user* key_user_lookup(kuid_t uid);
void key_user_put(key_user* user);
key_type* key_type_lookup(const char* type);
void key_type_put(key_type* ktype);
// Moves a key's charges from its owner to another uid's record.
int key_change_owner(key* k, kuid_t uid);
bool key_default_cmp(const key* k, const key_match_data* match_data);
// Frees a key the collector took off the serial tree, giving back its charges.
void key_free_graveyard_entry(key* k);

// Keyrings.
void key_set_index_key(keyring_index_key* index_key);
key_ref_t keyring_search_rcu(key_ref_t keyring_ref, keyring_search_context* ctx);
key_ref_t find_key_to_update(key_ref_t keyring_ref, const keyring_index_key* index_key);
key* find_keyring_by_name(const char* name, bool uid_keyring);
int __key_link_lock(key* keyring, const keyring_index_key* index_key);
int __key_link_begin(key* keyring, const keyring_index_key* index_key, assoc_array_edit** edit);
int __key_link_check_live_key(key* keyring, key* k);
void __key_link(key* keyring, key* k, assoc_array_edit** edit);
void __key_link_end(key* keyring, const keyring_index_key* index_key, assoc_array_edit* edit);
void keyring_gc(key* keyring, time64_t limit);
void keyring_restriction_gc(key* keyring, key_type* dead_type);
void key_put_tag(key_tag* tag);

// Collector.
void key_schedule_gc(time64_t gc_at);
void key_schedule_gc_links();
void key_set_expiry(key* k, time64_t expiry);
void key_gc_keytype(key_type* ktype);
// Whether a key is dead for the collector at time limit.
bool key_is_dead(const key* k, time64_t limit);

// Process keyrings and lookups.
int look_up_user_keyrings(key** user_keyring, key** user_session_keyring);
key_ref_t search_cred_keyrings_rcu(keyring_search_context* ctx);
key_ref_t search_process_keyrings_rcu(keyring_search_context* ctx);
bool lookup_user_key_possessed(const key* k, const key_match_data* match_data);
long join_session_keyring(const char* name);

// Requests.
key* request_key_and_link(key_type* type, const char* description, key_tag* domain_tag,
                          const void* callout_info, size_t callout_len, void* aux, key* dest_keyring,
                          unsigned long flags);
int wait_for_key_construction(key* k, bool intr);
key* key_get_instantiation_authkey(key_serial_t target_id);
extern key_type key_type_request_key_auth;

struct request_key_auth {
    rcu_callback rcu;
    refcount_t usage;
    key* target_key;
    key* dest_keyring;
    const struct cred* cred;
    void* callout_info;
    size_t callout_len;
    struct pid* pid;
    char op[8];
};
request_key_auth* request_key_auth_get(key* authkey);
void request_key_auth_put(request_key_auth* rka);
int complete_request_key(key* authkey, int error);

// The /proc listings, for their tests.
struct seq_operations;
extern const seq_operations proc_keys_ops;
extern const seq_operations proc_key_users_ops;

inline key_perm_t key_perm_groups_bad(key_perm_t perm) { return perm & 0xc0c0c0c0u; }

}  // namespace orvek
