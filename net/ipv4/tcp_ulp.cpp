// The upper-layer protocol registry: modules that take over a connection's
// protocol operations (a record layer, say) register by name, and a user
// attaches one to a socket with TCP_ULP. The system registers none itself;
// a name not registered may be loaded as the module "tcp-ulp-<name>".
//
// Locking: the registry list changes under tcp_ulp_list_lock and is read
// without it inside RCU read sections; removal waits for a grace period. A
// socket's ulp_ops changes under its socket lock (attach) or while it is
// being destroyed (detach). The module count pins a protocol's code while a
// socket uses it.
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/net.h>
#include <orvek/printk.h>
#include <orvek/rculist.h>
#include <orvek/rcupdate.h>
#include <orvek/spinlock.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/tcp.h>

#include "tcp_internal.h"

namespace orvek {

namespace {

constinit spinlock_t tcp_ulp_list_lock = {};
constinit list_head tcp_ulp_list = LIST_HEAD_INIT(tcp_ulp_list);

tcp_ulp_ops* tcp_ulp_find(const char* name)
{
    for (tcp_ulp_ops& e : list_entries<&tcp_ulp_ops::list>(&tcp_ulp_list))
        if (strcmp(e.name, name) == 0)
            return &e;
    return nullptr;
}

// The named protocol with its module pinned, or null. A network
// administrator's lookup may load the module first.
const tcp_ulp_ops* tcp_ulp_find_autoload(const char* name)
{
    rcu_read_lock();
    const tcp_ulp_ops* ulp = tcp_ulp_find(name);
    if (!ulp && capable(CAP_NET_ADMIN)) {
        rcu_read_unlock();
        request_module("tcp-ulp-%s", name);
        rcu_read_lock();
        ulp = tcp_ulp_find(name);
    }
    if (ulp && !try_module_get(ulp->owner))
        ulp = nullptr;
    rcu_read_unlock();
    return ulp;
}

}  // namespace

int tcp_register_ulp(tcp_ulp_ops* ulp)
{
    spin_guard g(&tcp_ulp_list_lock);
    if (tcp_ulp_find(ulp->name))
        return -EEXIST;
    list_add_tail_rcu(&ulp->list, &tcp_ulp_list);
    return 0;
}

void tcp_unregister_ulp(tcp_ulp_ops* ulp)
{
    {
        spin_guard g(&tcp_ulp_list_lock);
        list_del_rcu(&ulp->list);
    }
    synchronize_rcu();
}

void tcp_get_available_ulp(char* buf, size_t maxlen)
{
    size_t offs = 0;
    if (!maxlen)
        return;
    *buf = '\0';
    rcu_read_guard rcu;
    for (tcp_ulp_ops& ulp : list_entries<&tcp_ulp_ops::list>(&tcp_ulp_list)) {
        offs += size_t(snprintf(buf + offs, maxlen - offs, "%s%s", offs == 0 ? "" : " ", ulp.name));
        if (WARN_ON_ONCE(offs >= maxlen))
            break;
    }
}

int tcp_set_ulp(struct sock* sk, const char* name)
{
    inet_connection_sock* icsk = inet_csk(sk);
    const tcp_ulp_ops* ulp = tcp_ulp_find_autoload(name);
    if (!ulp)
        return -ENOENT;
    int err;
    if (icsk->ulp_ops) {
        err = -EEXIST;
    } else {
        // The protocol rewrites the data path: zerocopy sends are over.
        if (sk->sk_socket)
            clear_bit(SOCK_SUPPORT_ZC, &sk->sk_socket->flags);
        // A listener passes its protocol on to children, which takes clone.
        if (!ulp->clone && sk->sk_state == TCP_LISTEN)
            err = -ENOTCONN;
        else
            err = ulp->init(sk);
    }
    if (err) {
        module_put(ulp->owner);
        return err;
    }
    icsk->ulp_ops = ulp;
    return 0;
}

void tcp_update_ulp(struct sock* sk, proto* p, void (*write_space)(struct sock* sk))
{
    const tcp_ulp_ops* ulp = inet_csk(sk)->ulp_ops;
    if (ulp && ulp->update)
        ulp->update(sk, p, write_space);
}

void tcp_cleanup_ulp(struct sock* sk)
{
    inet_connection_sock* icsk = inet_csk(sk);
    // The socket is dead and unowned here: nobody else can see it.
    const tcp_ulp_ops* ulp = icsk->ulp_ops;
    if (!ulp)
        return;
    if (ulp->release)
        ulp->release(sk);
    module_put(ulp->owner);
    icsk->ulp_ops = nullptr;
}

EXPORT_SYMBOL_GPL(tcp_register_ulp);
EXPORT_SYMBOL_GPL(tcp_unregister_ulp);

}  // namespace orvek
