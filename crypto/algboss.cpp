// The crypto manager: when a lookup finds nothing for a name such as
// gcm(aes), it parses the name as a template followed by a parenthesised
// parameter list, and a short-lived "cryptomgr_probe" thread asks the
// template to build the instance. The instance's registration answers the
// lookup's larval.
#include <orvek/crypto/algapi.h>
#include <orvek/ctype.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>
#include <orvek/kthread.h>
#include <orvek/module.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>

#include "internal.h"

namespace orvek {

namespace {

constexpr unsigned CRYPTOMGR_MAX_ATTRS = 32;
// The last name attribute stays unused: at most 31 parameters.
constexpr unsigned CRYPTOMGR_MAX_PARAMS = CRYPTOMGR_MAX_ATTRS - 1;

struct cryptomgr_type_attr {
    rtattr attr;
    crypto_attr_type data;
};
static_assert(sizeof(cryptomgr_type_attr) == 12);

struct cryptomgr_alg_attr {
    rtattr attr;
    crypto_attr_alg data;
};
static_assert(sizeof(cryptomgr_alg_attr) == 132);

// One probe request, freed by its thread.
struct cryptomgr_param {
    rtattr* tb[CRYPTOMGR_MAX_ATTRS + 2];
    cryptomgr_type_attr type;
    cryptomgr_alg_attr attrs[CRYPTOMGR_MAX_ATTRS];
    char template_name[CRYPTO_MAX_ALG_NAME];
    crypto_larval* larval;
    u32 otype;
    u32 omask;
};

bool cryptomgr_name_char(char c) { return isalnum(c) || c == '-' || c == '_'; }

// Splits name into the template name and the parameters of param: false
// when it does not follow the grammar.
bool cryptomgr_parse(const char* name, cryptomgr_param* param)
{
    const char* p = name;
    while (cryptomgr_name_char(*p))
        ++p;
    if (p == name || *p != '(')
        return false;
    memcpy(param->template_name, name, size_t(p - name));
    for (unsigned i = 0;; ++i) {
        const char* start = ++p;
        while (cryptomgr_name_char(*p))
            ++p;
        if (*p == '(') {
            // A nested name runs to its matching bracket.
            for (unsigned depth = 0;;) {
                if (!*++p)
                    return false;
                if (*p == '(')
                    ++depth;
                else if (*p == ')' && !depth--)
                    break;
            }
            ++p;
        }
        size_t len = size_t(p - start);
        if (!len || i >= CRYPTOMGR_MAX_PARAMS)
            return false;
        cryptomgr_alg_attr* a = &param->attrs[i];
        a->attr.rta_len = sizeof *a;
        a->attr.rta_type = ATTR_ALG;
        memcpy(a->data.name, start, len);
        param->tb[i + 1] = &a->attr;
        if (*p == ')')
            return true;
        if (*p != ',')
            return false;
    }
}

int cryptomgr_probe(void* data)
{
    auto* param = static_cast<cryptomgr_param*>(data);
    crypto_template* tmpl = crypto_lookup_template(param->template_name);
    if (tmpl) {
        int err;
        do
            err = tmpl->create(tmpl, param->tb);
        while (err == -EAGAIN && !signal_pending(current));
        module_put(tmpl->owner);
    }
    complete_all(&param->larval->completion);
    crypto_alg_put(&param->larval->alg);
    kfree(param);
    __module_put_and_kthread_exit(nullptr, 0);
}

int cryptomgr_schedule_probe(crypto_larval* larval)
{
    if (!try_module_get(nullptr))
        return NOTIFY_OK;
    auto* param = static_cast<cryptomgr_param*>(kzalloc(sizeof(cryptomgr_param), GFP_KERNEL));
    if (!param) {
        module_put(nullptr);
        return NOTIFY_OK;
    }
    if (!cryptomgr_parse(larval->alg.name, param)) {
        kfree(param);
        module_put(nullptr);
        return NOTIFY_OK;
    }
    param->tb[0] = &param->type.attr;
    param->type.attr.rta_len = sizeof param->type;
    param->type.attr.rta_type = ATTR_TYPE;
    param->type.data.type = larval->alg.flags & ~ALG_TESTED;
    param->type.data.mask = larval->mask & ~ALG_TESTED;
    param->otype = larval->alg.flags;
    param->omask = larval->mask;
    crypto_alg_get(&larval->alg);
    param->larval = larval;
    task_struct* thread = kthread_create(cryptomgr_probe, param, "cryptomgr_probe");
    if (IS_ERR(thread)) {
        crypto_alg_put(&larval->alg);
        kfree(param);
        module_put(nullptr);
        return NOTIFY_OK;
    }
    wake_up_process(thread);
    return NOTIFY_STOP;
}

int cryptomgr_notify(notifier_block*, unsigned long msg, void* data)
{
    if (msg == ALG_MSG_REQUEST)
        return cryptomgr_schedule_probe(crypto_larval_of(static_cast<crypto_alg*>(data)));
    return NOTIFY_DONE;
}

notifier_block cryptomgr_notifier = {.notifier_call = cryptomgr_notify};

}  // namespace

__init int cryptomgr_init() { return crypto_register_notifier(&cryptomgr_notifier); }
arch_initcall(cryptomgr_init);

}  // namespace orvek
