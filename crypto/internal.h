// The registry's private records and calls, shared by the files of crypto/.
#pragma once

#include <orvek/completion.h>
#include <orvek/crypto/algapi.h>
#include <orvek/jiffies.h>
#include <orvek/seq_file.h>

namespace orvek {

// A placeholder on crypto_alg_list while someone waits for an algorithm. A
// request larval has an empty driver name; a test larval carries the tested
// algorithm's.
struct crypto_larval {
    crypto_alg alg;
    crypto_alg* adult;  // the answer, with a reference; an error pointer; or null
    struct completion completion;
    u32 mask;
    bool test_started;
};

// How long a lookup waits for a larval: 60 s.
constexpr unsigned long CRYPTO_LARVAL_WAIT = 60 * HZ;

// Scoped holds of crypto_alg_sem.
class crypto_alg_read_guard {
public:
    crypto_alg_read_guard() { down_read(&crypto_alg_sem); }
    ~crypto_alg_read_guard() { up_read(&crypto_alg_sem); }
    crypto_alg_read_guard(const crypto_alg_read_guard&) = delete;
    crypto_alg_read_guard& operator=(const crypto_alg_read_guard&) = delete;
};

class crypto_alg_write_guard {
public:
    crypto_alg_write_guard() { down_write(&crypto_alg_sem); }
    ~crypto_alg_write_guard() { up_write(&crypto_alg_sem); }
    crypto_alg_write_guard(const crypto_alg_write_guard&) = delete;
    crypto_alg_write_guard& operator=(const crypto_alg_write_guard&) = delete;
};

inline crypto_larval* crypto_larval_of(crypto_alg* alg) { return owner_of<&crypto_larval::alg>(alg); }
inline bool crypto_is_test_larval(const crypto_larval* larval) { return larval->alg.driver_name[0]; }

inline crypto_alg* crypto_alg_get(crypto_alg* alg)
{
    refcount_inc(&alg->refcount);
    return alg;
}
// Drops a bare reference; the last one calls destroy.
void crypto_alg_put(crypto_alg* alg);

// The list search, under crypto_alg_sem held either way.
crypto_alg* __crypto_alg_lookup(const char* name, u32 type, u32 mask);
// Sends a message on crypto_chain.
int crypto_notify(unsigned long msg, void* data);

// /proc/crypto's sequence operations and its creation (late start-up).
extern const seq_operations crypto_seq_ops;
void crypto_init_proc();

ORVEK_C_BEGIN
// Start-up of the crypto manager (arch level), of the null algorithms (from
// the built-in table of algorithms.cpp) and of the compressors (subsys
// level).
int cryptomgr_init();
int crypto_null_mod_init();
int deflate_mod_init();
int lzo_mod_init();
int lzorle_mod_init();
int zstd_mod_init();
ORVEK_C_END

// Shared by the two hash front ends.
struct crypto_ahash;
struct hash_alg_common;
struct shash_alg;
extern const crypto_type crypto_ahash_type;
extern const crypto_type crypto_shash_type;
// -EINVAL for a digest over 64 bytes; clears the kind bits.
int hash_prepare_alg(hash_alg_common* halg);
// Whether the synchronous hash has a key of its own.
bool crypto_shash_alg_has_setkey(shash_alg* alg);
// The adapter: backs an asynchronous transform with an inner synchronous
// one, and clones it (0 or the inner clone's error).
int crypto_init_shash_ops_async(crypto_tfm* tfm);
int crypto_clone_shash_ops_async(crypto_ahash* nhash, crypto_ahash* hash);

// The crypto manager's parameters.
extern bool cryptomgr_notests;
extern bool cryptomgr_panic_on_fail;

}  // namespace orvek
