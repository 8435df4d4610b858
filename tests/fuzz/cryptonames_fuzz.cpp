// Algorithm names as users and templates hand them to the crypto API:
// each input is one name, looked up in the mode its first byte picks, over
// a single-block test cipher "fzc" and test templates that build instances
// on the names of their parameters (one, two, or asking for retries) in the
// crypto manager's probe threads. After each lookup no larval is left on
// the list, and once the templates are taken down again every instance has
// gone and the cipher's reference count is back to one.
#include <cstdio>
#include <cstring>

#include <orvek/crypto/algapi.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/sched/core.h>
#include <orvek/slab.h>
#include <orvek/workqueue.h>

#include "fuzz_boot.h"
#include "internal.h"

namespace orvek {
namespace {

// Instances of the test kind: up to two spawns in the context.
struct fz_instance {
    crypto_instance inst;
    crypto_spawn spawn[2];
};

void fz_free(crypto_instance* inst)
{
    auto* fi = reinterpret_cast<fz_instance*>(inst);
    crypto_drop_spawn(&fi->spawn[0]);
    crypto_drop_spawn(&fi->spawn[1]);
    kfree(fi);
}

int fz_init_tfm(crypto_tfm*) { return 0; }

const crypto_type fz_type = {
    .extsize = crypto_alg_extsize,
    .init_tfm = fz_init_tfm,
    .free = fz_free,
    .type = ALG_KIND_AEAD,
    .maskclear = ~ALG_KIND_MASK,
    .maskset = ALG_KIND_MASK,
};

// "<tmpl>(<p1>[,<p2>])" on the algorithms named by the first params
// parameters, of any kind.
int fz_build(crypto_template* tmpl, rtattr** tb, int params)
{
    u32 mask;
    int err = crypto_check_attr_type(tb, ALG_KIND_AEAD, &mask);
    if (err)
        return err;
    auto* fi = static_cast<fz_instance*>(kzalloc(sizeof(fz_instance), GFP_KERNEL));
    if (!fi)
        return -ENOMEM;
    for (int i = 0; i < params && !err; ++i)
        err = crypto_grab_spawn(&fi->spawn[i], &fi->inst, crypto_attr_alg_name(tb[i + 1]), 0, 0);
    if (!err && params == 1)
        err = crypto_inst_setname(&fi->inst, tmpl->name, fi->spawn[0].alg);
    if (!err && params == 2) {
        crypto_alg* a = fi->spawn[0].alg;
        crypto_alg* b = fi->spawn[1].alg;
        if (unsigned(snprintf(fi->inst.alg.name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", tmpl->name, a->name, b->name)) >=
                CRYPTO_MAX_ALG_NAME ||
            unsigned(snprintf(fi->inst.alg.driver_name, CRYPTO_MAX_ALG_NAME, "%s(%s,%s)", tmpl->name,
                              a->driver_name, b->driver_name)) >= CRYPTO_MAX_ALG_NAME)
            err = -ENAMETOOLONG;
    }
    if (!err) {
        fi->inst.alg.flags |= ALG_KIND_AEAD;
        fi->inst.alg.type = &fz_type;
        fi->inst.alg.block_size = 1;
        fi->inst.alg.priority = 100;
        err = crypto_register_instance(tmpl, &fi->inst);
    }
    if (err)
        fz_free(&fi->inst);
    return err;
}

int fz_create(crypto_template* tmpl, rtattr** tb) { return fz_build(tmpl, tb, 1); }
int fz2_create(crypto_template* tmpl, rtattr** tb) { return fz_build(tmpl, tb, 2); }

// Asks for a retry twice, then builds.
int fzagain_create(crypto_template* tmpl, rtattr** tb)
{
    static unsigned calls;
    if (++calls % 3)
        return -EAGAIN;
    return fz_build(tmpl, tb, 1);
}

crypto_template fz_templates[] = {
    {.create = fz_create, .name = "fz"},
    {.create = fz2_create, .name = "fz2"},
    {.create = fzagain_create, .name = "fzagain"},
};

int fzc_setkey(crypto_tfm*, const u8*, unsigned) { return 0; }
void fzc_crypt(crypto_tfm*, u8* dst, const u8* src) { memcpy(dst, src, 16); }

crypto_alg fzc = {
    .flags = ALG_KIND_CIPHER,
    .block_size = 16,
    .priority = 100,
    .name = "fzc",
    .driver_name = "fzc-generic",
    .cipher = {.min_keysize = 16, .max_keysize = 16, .setkey = fzc_setkey, .encrypt = fzc_crypt,
               .decrypt = fzc_crypt},
};

void setup(void*)
{
    if (cryptomgr_init() || crypto_register_alg(&fzc))
        std::abort();
}

struct fuzz_input {
    const char* name;
    u8 mode;
};

bool larval_listed()
{
    crypto_alg_read_guard guard;
    for (crypto_alg& q : list_entries<&crypto_alg::list>(&crypto_alg_list))
        if (crypto_is_larval(&q))
            return true;
    return false;
}

bool instance_listed()
{
    crypto_alg_read_guard guard;
    for (crypto_alg& q : list_entries<&crypto_alg::list>(&crypto_alg_list))
        if (q.flags & ALG_INSTANCE)
            return true;
    return false;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (crypto_register_templates(fz_templates, 3))
        std::abort();
    crypto_alg* alg;
    switch (in->mode % 4) {
    case 0:
        alg = crypto_find_alg(in->name, &fz_type, 0, 0);
        break;
    case 1:
        alg = crypto_alg_mod_lookup(in->name, ALG_KIND_CIPHER, ALG_KIND_MASK);
        break;
    case 2:
        alg = crypto_alg_mod_lookup(in->name, 0, ALG_NO_AUTOLOAD);
        break;
    default:
        alg = crypto_alg_mod_lookup(in->name, ALG_INTERNAL, 0);
        break;
    }
    if (!IS_ERR(alg))
        crypto_mod_put(alg);
    if (larval_listed()) {
        std::fprintf(stderr, "cryptonames: a larval stayed listed after the lookup of \"%s\"\n", in->name);
        std::abort();
    }
    // The probe threads finish, then the instances go with their templates.
    for (int i = 0; i < 64; ++i)
        yield();
    crypto_unregister_templates(fz_templates, 3);
    flush_workqueue(system_wq);
    if (instance_listed() || refcount_read(&fzc.refcount) != 1) {
        std::fprintf(stderr, "cryptonames: \"%s\" left an instance or a reference behind\n", in->name);
        std::abort();
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (!size)
        return -1;
    std::unique_ptr<char[]> name = fuzz::exact_str(data + 1, size - 1);
    orvek::fuzz_input in{name.get(), data[0]};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
