// Registering algorithms, templates and template instances, the spawns
// through which an instance holds its inner algorithms, the registry's
// shared state, request queues and the counter increment of counter modes.
//
// Locking: crypto_alg_sem guards crypto_alg_list, the template list, every
// algorithm's users list and every spawn's dead flag. Registration and
// removal take it for writing; destructors run after it is released.
#pragma once

#include <orvek/crypto/api.h>
#include <orvek/list.h>
#include <orvek/notifier.h>
#include <orvek/rtattr.h>
#include <orvek/rwsem.h>
#include <orvek/workqueue.h>

namespace orvek {

// Messages on crypto_chain.
constexpr unsigned long ALG_MSG_REQUEST = 0;   // nothing found; data is the larval
constexpr unsigned long ALG_MSG_REGISTER = 1;  // waiting for a self-test; data is the algorithm
constexpr unsigned long ALG_MSG_LOADED = 2;    // registration finished; data is the algorithm

// Template parameter attributes (the payload follows the rtattr header).
constexpr u16 ATTR_ALG = 1;
constexpr u16 ATTR_TYPE = 2;

struct crypto_attr_type {
    u32 type;
    u32 mask;
};

struct crypto_attr_alg {
    char name[CRYPTO_MAX_ALG_NAME];
};

struct crypto_larval;
struct crypto_spawn;

// A named builder of algorithm instances ("gcm", "ctr", ...).
struct crypto_template {
    list_head list;           // in the template list
    hlist_head instances;     // registered instances, newest first
    module* owner;
    // Builds and registers one instance from the attribute table tb (the
    // type attribute, then one name attribute per parameter, then null).
    int (*create)(crypto_template* tmpl, rtattr** tb);
    char name[CRYPTO_MAX_ALG_NAME];
};

// An algorithm made by a template; its context (the spawns) follows.
struct alignas(CRYPTO_MINALIGN) crypto_instance {
    crypto_alg alg;
    crypto_template* tmpl;
    union {
        hlist_node list;        // in tmpl->instances, once registered
        crypto_spawn* spawns;   // the spawns grabbed, before registration
    };
    work_struct free_work;
};

inline void* crypto_instance_ctx(crypto_instance* inst) { return inst + 1; }

// One inner algorithm of an instance.
struct crypto_spawn {
    list_head list;  // in alg->users
    crypto_alg* alg;
    union {
        crypto_instance* inst;  // once the instance registered
        crypto_spawn* next;     // the instance's next spawn before that
    };
    const crypto_type* frontend;
    u32 mask;
    bool dead;        // the inner algorithm went away or was superseded
    bool registered;  // the owning instance registered
};

// A bounded queue of asynchronous requests with a backlog; its owner
// serialises every call.
struct crypto_queue {
    list_head list;
    list_head* backlog;  // the first request beyond max_qlen, or &list
    unsigned qlen;
    unsigned max_qlen;
};

ORVEK_C_BEGIN
extern list_head crypto_alg_list;
extern rwsem crypto_alg_sem;
extern blocking_notifier_head crypto_chain;

// 0, -EINVAL (a record out of the limits), -EEXIST (a name clash) or
// -EAGAIN (a dead record).
int crypto_register_alg(crypto_alg* alg);
// Warns when alg is not registered, or still referenced (then its destroy
// hook is not called).
void crypto_unregister_alg(crypto_alg* alg);
// count records in order; a failure unregisters the earlier ones, last first.
int crypto_register_algs(crypto_alg* algs, int count);
void crypto_unregister_algs(crypto_alg* algs, int count);

// 0, or -EEXIST for a template record already registered.
int crypto_register_template(crypto_template* tmpl);
int crypto_register_templates(crypto_template* tmpls, int count);
void crypto_unregister_template(crypto_template* tmpl);
void crypto_unregister_templates(crypto_template* tmpls, int count);
// The most recently registered template of the name, with a module
// reference, or null.
crypto_template* crypto_lookup_template(const char* name);

// 0 or -EINVAL, -EEXIST, -EAGAIN (an inner algorithm went away).
int crypto_register_instance(crypto_template* tmpl, crypto_instance* inst);
void crypto_unregister_instance(crypto_instance* inst);

// Looks the inner algorithm name up (template-only ones included) and ties
// it to inst; spawn->frontend selects its kind. name may be an error
// pointer of crypto_attr_alg_name, which is returned.
int crypto_grab_spawn(crypto_spawn* spawn, crypto_instance* inst, const char* name, u32 type, u32 mask);
void crypto_drop_spawn(crypto_spawn* spawn);
// A base transform of the inner algorithm: -EAGAIN when the spawn is dead,
// -EINVAL when the algorithm's flags do not fit type under mask.
crypto_tfm* crypto_spawn_tfm(crypto_spawn* spawn, u32 type, u32 mask);
// A transform of the inner algorithm through the spawn's front end.
void* crypto_spawn_tfm2(crypto_spawn* spawn);

// Template parameters: the {type, mask} payload or an error pointer.
crypto_attr_type* crypto_get_attr_type(rtattr** tb);
// 0 when the requested type fits type; *mask_ret gets the inherited flags
// the requester wants absent.
int crypto_check_attr_type(rtattr** tb, u32 type, u32* mask_ret);
// The name of a name attribute, or an error pointer.
const char* crypto_attr_alg_name(rtattr* rta);
// "tmpl(inner)" as the instance's name and driver name; -ENAMETOOLONG.
int crypto_inst_setname(crypto_instance* inst, const char* name, crypto_alg* alg);

// Tear-down primitives, under crypto_alg_sem held for writing: collect the
// instances built on alg (except those nalg itself uses) on list, and drop
// the collected records after the semaphore is released.
void crypto_remove_spawns(crypto_alg* alg, list_head* list, crypto_alg* nalg);
void crypto_remove_final(list_head* list);

// The result of a self-test of the algorithm of driver name.
void crypto_alg_tested(const char* name, int err);

int crypto_register_notifier(notifier_block* nb);
int crypto_unregister_notifier(notifier_block* nb);

// Larvals: a placeholder listed while someone waits for an algorithm.
crypto_alg* crypto_larval_alloc(const char* name, u32 type, u32 mask);
void crypto_larval_kill(crypto_alg* alg);
void crypto_wait_for_test(crypto_larval* larval);
// Calls crypto_chain; if nobody answers, asks for "cryptomgr" and calls it
// again.
int crypto_probing_notify(unsigned long msg, void* data);

void crypto_init_queue(crypto_queue* queue, unsigned max_qlen);
// -EINPROGRESS (queued), -EBUSY (queued as backlog) or -ENOSPC (refused).
int crypto_enqueue_request(crypto_queue* queue, crypto_async_request* req);
void crypto_enqueue_request_head(crypto_queue* queue, crypto_async_request* req);
crypto_async_request* crypto_dequeue_request(crypto_queue* queue);

// Adds one to the big-endian number of size bytes at a.
void crypto_inc(u8* a, unsigned size);

// The crypto manager's self-test entry: tests nothing and reports success.
int alg_test(const char* driver, const char* alg, u32 type, u32 mask);
ORVEK_C_END

inline unsigned crypto_queue_len(const crypto_queue* queue) { return queue->qlen; }
inline bool crypto_is_larval(const crypto_alg* alg) { return alg->flags & ALG_LARVAL; }
inline bool crypto_is_dead(const crypto_alg* alg) { return alg->flags & ALG_DEAD; }
inline bool crypto_is_moribund(const crypto_alg* alg) { return alg->flags & (ALG_DEAD | ALG_DYING); }
inline crypto_instance* crypto_alg_instance(crypto_alg* alg) { return owner_of<&crypto_instance::alg>(alg); }

}  // namespace orvek
