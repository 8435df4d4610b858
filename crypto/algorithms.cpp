// The built-in algorithms and templates register at one point of start-up,
// in a fixed order: raw RSA with its padding template first, then the null
// algorithms. A failed registration leaves the others registered.
#include <orvek/crypto/rsa.h>
#include <orvek/init.h>
#include <orvek/printk.h>

#include "internal.h"

namespace orvek {

namespace {

struct builtin_alg {
    const char* name;
    int (*init)();
};

constexpr builtin_alg builtin_algs[] = {
    {"rsa", rsa_init},
    {"null", crypto_null_mod_init},
};

__init int crypto_builtin_algs_init()
{
    for (const builtin_alg& a : builtin_algs) {
        int err = a.init();
        if (err)
            pr_err("crypto: registering %s failed: %d\n", a.name, err);
    }
    return 0;
}
subsys_initcall(crypto_builtin_algs_init);

}  // namespace

}  // namespace orvek
