// The text-search registry: algorithms register by name; a configuration
// prepared from one searches linear data through the block reader.
#include <orvek/export.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/textsearch.h>

namespace orvek {

namespace {

// Registration order; changed only by register and unregister, which never
// interleave with a prepare on this single-CPU build without preemption.
textsearch_algo* ts_head;
textsearch_algo* ts_tail;

// An algorithm's module stays loaded while a configuration uses it; an
// unknown algorithm is asked for by its module alias.
bool ts_module_get(module* owner) { return try_module_get(owner); }
void ts_module_put(module* owner) { module_put(owner); }
void ts_request_module(const char* algo) { request_module("ts_%s", algo); }

// A match comes back with its module reference taken, and the caller must give it back through
// ts_module_put. A known name whose module refuses the reference ends the walk with null, the same
// answer as an unknown name.
textsearch_algo* lookup_ts_algo(const char* name)
{
    for (textsearch_algo* o = ts_head; o; o = o->next)
        if (!strcmp(name, o->name))
            return ts_module_get(o->owner) ? o : nullptr;
    return nullptr;
}

// Laid over the cb bytes of textsearch_state, so the search range travels with the state and needs
// no allocation; the assertion below keeps it from outgrowing them.
struct ts_linear_state {
    unsigned int len;
    const void* data;
};
static_assert(sizeof(ts_linear_state) <= sizeof(textsearch_state::cb));

// Hands out all remaining data as one block: with len 10, consumed 4 gives 6 bytes at data + 4,
// and consumed 10 gives 0, the end mark, with dst left untouched.
unsigned int get_linear_data(unsigned int consumed, const u8** dst, textsearch_config*, textsearch_state* state)
{
    auto* st = reinterpret_cast<ts_linear_state*>(state->cb);
    if (consumed < st->len) {
        *dst = static_cast<const u8*>(st->data) + consumed;
        return st->len - consumed;
    }
    return 0;
}

}  // namespace

int textsearch_register(textsearch_algo* ops)
{
    // destroy may stay null, since textsearch_destroy tests it before the call.
    if (!ops->name || !ops->find || !ops->init || !ops->get_pattern || !ops->get_pattern_len)
        return -EINVAL;
    for (textsearch_algo* o = ts_head; o; o = o->next)
        if (!strcmp(ops->name, o->name))
            return -EEXIST;
    ops->next = nullptr;
    ops->prev = ts_tail;
    if (ts_tail)
        ts_tail->next = ops;
    else
        ts_head = ops;
    ts_tail = ops;
    return 0;
}

int textsearch_unregister(textsearch_algo* ops)
{
    // The walk proves that ops is linked before its neighbours are changed; an algorithm not on
    // the list gets -ENOENT.
    for (textsearch_algo* o = ts_head; o; o = o->next) {
        if (o != ops)
            continue;
        if (o->prev)
            o->prev->next = o->next;
        else
            ts_head = o->next;
        if (o->next)
            o->next->prev = o->prev;
        else
            ts_tail = o->prev;
        o->prev = list_poison2<textsearch_algo>();
        return 0;
    }
    return -ENOENT;
}

textsearch_config* textsearch_prepare(const char* algo, const void* pattern, unsigned int len, gfp_t gfp, int flags)
{
    if (len == 0)
        return ERR_PTR<textsearch_config>(-EINVAL);
    textsearch_algo* ops = lookup_ts_algo(algo);
    if (!ops && (flags & textsearch_autoload)) {
        // The outcome of the request is not looked at: the second lookup decides, and it also
        // takes the reference.
        ts_request_module(algo);
        ops = lookup_ts_algo(algo);
    }
    if (!ops)
        return ERR_PTR<textsearch_config>(-ENOENT);
    textsearch_config* conf = ops->init(pattern, len, gfp, flags);
    if (IS_ERR(conf)) {
        // A failed init gives back the reference from the lookup; a successful one keeps it until
        // textsearch_destroy.
        ts_module_put(ops->owner);
        return conf;
    }
    conf->ops = ops;
    return conf;
}

unsigned int textsearch_find_continuous(textsearch_config* conf, textsearch_state* state, const void* data,
                                        unsigned int len)
{
    auto* st = reinterpret_cast<ts_linear_state*>(state->cb);
    // Replaces any block reader set earlier. Only the pointer to data is stored, so the data must
    // stay in place until the search is over.
    conf->get_next_block = get_linear_data;
    st->data = data;
    st->len = len;
    state->offset = 0;
    unsigned int ret = conf->ops->find(conf, state);
    if (conf->finish)
        conf->finish(conf, state);
    return ret;
}

void textsearch_destroy(textsearch_config* conf)
{
    if (conf->ops) {
        if (conf->ops->destroy)
            conf->ops->destroy(conf);
        // Dropped only after the destroy hook has run, because the hook's code may lie in that
        // module.
        ts_module_put(conf->ops->owner);
    }
    kfree(conf);
}

EXPORT_SYMBOL(textsearch_destroy);
EXPORT_SYMBOL(textsearch_find_continuous);
EXPORT_SYMBOL(textsearch_prepare);
EXPORT_SYMBOL(textsearch_register);
EXPORT_SYMBOL(textsearch_unregister);

}  // namespace orvek
