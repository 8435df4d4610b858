// Netfilter socket-option ranges: back-ends claim ranges of option numbers
// per family, and the socket-option code hands them the options it does
// not know.
//
// Locking: the records and their lookup are under nf_sockopt_mutex; the
// back-end is called outside it, with a reference on its module.
#include <orvek/errno.h>
#include <orvek/list.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/netfilter.h>

namespace orvek {

namespace {

DEFINE_MUTEX(nf_sockopt_mutex);
LIST_HEAD(nf_sockopts);

bool overlap(int min1, int max1, int min2, int max2) { return max1 > min2 && min1 < max2; }

// The record covering the option, with a module reference, or an error.
nf_sockopt_ops* nf_sockopt_find(u8 pf, int val, bool get)
{
    mutex_guard guard(&nf_sockopt_mutex);
    for (nf_sockopt_ops& ops : list_entries<&nf_sockopt_ops::list>(&nf_sockopts)) {
        if (ops.pf != pf)
            continue;
        if (!ops.owner || try_module_get(ops.owner)) {
            if (get) {
                if (val >= ops.get_optmin && val < ops.get_optmax)
                    return &ops;
            } else {
                if (val >= ops.set_optmin && val < ops.set_optmax)
                    return &ops;
            }
            if (ops.owner)
                module_put(ops.owner);
        }
    }
    return nullptr;
}

}  // namespace

int nf_register_sockopt(nf_sockopt_ops* reg)
{
    mutex_guard guard(&nf_sockopt_mutex);
    for (nf_sockopt_ops& ops : list_entries<&nf_sockopt_ops::list>(&nf_sockopts)) {
        if (ops.pf == reg->pf &&
            (overlap(ops.set_optmin, ops.set_optmax, reg->set_optmin, reg->set_optmax) ||
             overlap(ops.get_optmin, ops.get_optmax, reg->get_optmin, reg->get_optmax)))
            return -EBUSY;
    }
    list_add(&reg->list, &nf_sockopts);
    return 0;
}

void nf_unregister_sockopt(nf_sockopt_ops* reg)
{
    mutex_guard guard(&nf_sockopt_mutex);
    list_del(&reg->list);
}

int nf_setsockopt(sock* sk, u8 pf, int val, sockptr_t opt, unsigned int len)
{
    nf_sockopt_ops* ops = nf_sockopt_find(pf, val, false);
    if (!ops)
        return -ENOPROTOOPT;
    int ret = ops->set(sk, val, opt, len);
    if (ops->owner)
        module_put(ops->owner);
    return ret;
}

int nf_getsockopt(sock* sk, u8 pf, int val, char __user* opt, int* len)
{
    nf_sockopt_ops* ops = nf_sockopt_find(pf, val, true);
    if (!ops)
        return -ENOPROTOOPT;
    int ret = ops->get(sk, val, opt, len);
    if (ops->owner)
        module_put(ops->owner);
    return ret;
}

}  // namespace orvek
