// Socket diagnostics: the NETLINK_SOCK_DIAG protocol. A kernel netlink
// socket per namespace takes query and destroy requests and hands them to
// the handler of the requested family (loaded on demand); destroyed TCP
// and UDP sockets are announced to four multicast groups from a workqueue;
// family handlers fill replies with the cookie, memory and filter helpers.
//
// Handlers are installed and removed by atomic exchange and read under RCU;
// a call into one holds its module. Requests are handled one batch at a time.
#include <orvek/atomic.h>
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/in_abi.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/module.h>
#include <orvek/mutex.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/netlink_abi.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/sock_diag.h>
#include <orvek/socket_abi.h>
#include <orvek/workqueue.h>

namespace orvek {

namespace {

// Answers socket diagnostics requests over a netlink socket held by each network namespace, and
// announces destroyed sockets on the same socket. A request passes from sock_diag_rcv, under one
// mutex, to sock_diag_rcv_msg and on to the handler registered for its address family, which is
// pinned by a module reference for the length of the call. Announcements take another path:
// sock_diag_broadcast_destroy queues the dying socket, and the worker asks the family handler to
// describe it, multicasts the result and only then destructs the socket. The handler table, the
// compat pointer and the workqueue are shared by all namespaces; only the netlink socket is kept
// per namespace.
const sock_diag_handler* sock_diag_handlers[SOCK_DIAG_FAMILIES];
const sock_diag_inet_compat* inet_rcv_compat;
workqueue* broadcast_wq;
// Held while a whole received buffer is processed, so requests from different namespaces also wait
// for each other.
DEFINE_MUTEX(sock_diag_mutex);

struct diag_net {
    struct sock* nlsk;
};
unsigned int diag_net_id;
// Set once diag_net_id has been assigned by registration. Until then net_generic must not be asked
// for this subsystem's slot, and sock_diag_nlsk returns null instead.
bool diag_pernet_ready;

// The family's handler with a reference on its module, or null.
const sock_diag_handler* sock_diag_lock_handler(int family)
{
    rcu_read_guard rcu;
    const sock_diag_handler* h = rcu_dereference(sock_diag_handlers[family]);
    // A handler whose module is already on its way out counts as absent. The reference has to be
    // taken inside the RCU section, since after it nothing else would keep h valid.
    if (h && !try_module_get(h->owner))
        h = nullptr;
    return h;
}

void sock_diag_unlock_handler(const sock_diag_handler* h) { module_put(h->owner); }

// Carries one dying socket to the worker. The record owns the socket from queueing until
// sk_destruct, and the worker frees both.
struct broadcast_sk {
    struct sock* sk;
    work_struct work;
};

// The netlink header, the 72-byte inet diag message, the protocol
// attribute and the 64-bit aligned TCP information attribute.
constexpr size_t SOCK_DIAG_BROADCAST_PAYLOAD = 348 - NLMSG_HDRLEN;

void sock_diag_broadcast_destroy_work(work_struct* work)
{
    broadcast_sk* bsk = container_of(work, broadcast_sk, work);
    struct sock* sk = bsk->sk;
    int group = sock_diag_destroy_group(sk);
    // Only sockets some group covers are handed here.
    WARN_ON(group == SKNLGRP_NONE);
    // Without a buffer the announcement is dropped, but the socket must still be destructed below.
    sk_buff* skb = nlmsg_new(SOCK_DIAG_BROADCAST_PAYLOAD, GFP_KERNEL);
    if (skb) {
        const sock_diag_handler* h = sock_diag_lock_handler(sk->sk_family);
        int err = -ENOENT;
        if (h) {
            err = h->get_info ? h->get_info(skb, sk) : -ENOENT;
            sock_diag_unlock_handler(h);
        }
        // nlmsg_multicast consumes the buffer, so the explicit free belongs only to the path where
        // no description was produced. An absent handler or an absent get_info leaves err at
        // -ENOENT and ends there too.
        if (!err)
            nlmsg_multicast(sock_diag_nlsk(sock_net(sk)), skb, 0, unsigned(group), GFP_KERNEL);
        else
            kfree_skb(skb);
    }
    // This has to come last: get_info reads the socket, and sock_net(sk) is needed to find the
    // netlink socket for the multicast.
    sk_destruct(sk);
    kfree(bsk);
}

int __sock_diag_cmd(sk_buff* skb, nlmsghdr* nlh)
{
    // The request begins with the family and the protocol.
    if (nlmsg_len(nlh) < 2)
        return -EINVAL;
    // Read as an unsigned byte, so the family is 0 to 255 and one upper bound is enough before it
    // indexes the table.
    int family = *static_cast<const u8*>(nlmsg_data(nlh));
    if (family >= SOCK_DIAG_FAMILIES)
        return -EINVAL;
    // This check only decides whether to try loading a module. The answer that counts comes from
    // sock_diag_lock_handler, which looks again and may still find nothing, giving -ENOENT.
    if (!READ_ONCE(sock_diag_handlers[family]))
        sock_load_diag_module(family, 0);
    const sock_diag_handler* h = sock_diag_lock_handler(family);
    if (!h)
        return -ENOENT;
    int err;
    // A handler must supply dump, which is called unchecked, while destroy is optional and its
    // absence gives -EOPNOTSUPP.
    if (nlh->nlmsg_type == SOCK_DIAG_BY_FAMILY)
        err = h->dump(skb, nlh);
    else if (nlh->nlmsg_type == SOCK_DIAG_DESTROY && h->destroy)
        err = h->destroy(skb, nlh);
    else
        err = -EOPNOTSUPP;
    sock_diag_unlock_handler(h);
    return err;
}

int sock_diag_rcv_msg(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack*)
{
    switch (nlh->nlmsg_type) {
    case TCPDIAG_GETSOCK:
    case DCCPDIAG_GETSOCK: {
        // Both older request types go to the single compat function, which is expected from the
        // AF_INET diag module.
        if (!READ_ONCE(inet_rcv_compat))
            sock_load_diag_module(AF_INET, 0);
        rcu_read_lock();
        const sock_diag_inet_compat* ptr = rcu_dereference(inet_rcv_compat);
        if (ptr && !try_module_get(ptr->owner))
            ptr = nullptr;
        // The read section ends before fn runs; from here the module reference alone keeps ptr
        // usable, so module_put must follow the last use of ptr.
        rcu_read_unlock();
        if (!ptr)
            return -EOPNOTSUPP;
        int ret = ptr->fn(skb, nlh);
        module_put(ptr->owner);
        return ret;
    }
    case SOCK_DIAG_BY_FAMILY:
    case SOCK_DIAG_DESTROY:
        return __sock_diag_cmd(skb, nlh);
    default:
        return -EINVAL;
    }
}

void sock_diag_rcv(sk_buff* skb)
{
    // The guard also covers module loading and the handler calls made for every message in the
    // buffer.
    mutex_guard guard(&sock_diag_mutex);
    netlink_rcv_skb(skb, &sock_diag_rcv_msg);
}

// A listener joining a destroy group may need the family's handler.
int sock_diag_bind(net*, int group)
{
    switch (group) {
    case SKNLGRP_INET_TCP_DESTROY:
    case SKNLGRP_INET_UDP_DESTROY:
        if (!READ_ONCE(sock_diag_handlers[AF_INET]))
            sock_load_diag_module(AF_INET, 0);
        break;
    case SKNLGRP_INET6_TCP_DESTROY:
    case SKNLGRP_INET6_UDP_DESTROY:
        if (!READ_ONCE(sock_diag_handlers[AF_INET6]))
            sock_load_diag_module(AF_INET6, 0);
        break;
    default:
        break;
    }
    // Joining succeeds even if no handler could be loaded; the worker then finds none and sends
    // nothing for that family.
    return 0;
}

// Creates the namespace's netlink socket and stores it where sock_diag_nlsk finds it. The bind
// hook lets a listener pull in the family module before the first socket dies.
int diag_net_init(net* net)
{
    netlink_kernel_cfg cfg{};
    cfg.groups = SKNLGRP_MAX;
    cfg.input = sock_diag_rcv;
    cfg.bind = sock_diag_bind;
    cfg.flags = NETLINK_CFG_NONROOT_RECV;
    struct sock* sk = __netlink_kernel_create(net, NETLINK_SOCK_DIAG, nullptr, &cfg);
    if (!sk)
        return -ENOMEM;
    static_cast<diag_net*>(net_generic(net, diag_net_id))->nlsk = sk;
    return 0;
}

void diag_net_exit(net* net)
{
    auto* dn = static_cast<diag_net*>(net_generic(net, diag_net_id));
    netlink_kernel_release(dn->nlsk);
    // Cleared so that sock_diag_nlsk reports no socket, which sock_diag_has_destroy_listeners
    // takes as no listeners.
    dn->nlsk = nullptr;
}

constinit pernet_operations diag_net_ops = {
    .init = diag_net_init,
    .exit = diag_net_exit,
    .id = &diag_net_id,
    .size = sizeof(diag_net),
};

int sock_diag_init()
{
    // An ordered queue runs one item at a time in queueing order, so announcements leave in the
    // order the sockets were handed over.
    broadcast_wq = alloc_ordered_workqueue("sock_diag_events", 0);
    BUG_ON(!broadcast_wq);
    int err = register_pernet_subsys(&diag_net_ops);
    if (!err)
        diag_pernet_ready = true;
    return err;
}

}  // namespace

struct sock* sock_diag_nlsk(const net* net)
{
    if (!diag_pernet_ready)
        return nullptr;
    return static_cast<diag_net*>(net_generic(net, diag_net_id))->nlsk;
}

// Checks that sk is still the socket the requester saw earlier. Two INET_DIAG_NOCOOKIE words match
// any socket; otherwise both halves must agree or the result is -ESTALE.
int sock_diag_check_cookie(struct sock* sk, const u32* cookie)
{
    if (cookie[0] == INET_DIAG_NOCOOKIE && cookie[1] == INET_DIAG_NOCOOKIE)
        return 0;
    u64 res = sock_gen_cookie(sk);
    if (u32(res) != cookie[0] || u32(res >> 32) != cookie[1])
        return -ESTALE;
    return 0;
}

// Writes the low half first, the order sock_diag_check_cookie expects: cookie 0x0000000100000002
// is stored as cookie[0] = 2 and cookie[1] = 1.
void sock_diag_save_cookie(struct sock* sk, u32* cookie)
{
    u64 res = sock_gen_cookie(sk);
    cookie[0] = u32(res);
    cookie[1] = u32(res >> 32);
}

int sock_diag_put_meminfo(struct sock* sk, sk_buff* skb, int attrtype)
{
    u32 mem[SK_MEMINFO_VARS];
    sk_get_meminfo(sk, mem);
    return nla_put(skb, attrtype, int(sizeof(mem)), mem);
}

int sock_diag_put_filterinfo(bool may_report_filterinfo, struct sock* sk, sk_buff* skb, int attrtype)
{
    if (!may_report_filterinfo) {
        // A withheld filter shows as an empty attribute, whereas a socket without a filter gets no
        // attribute at all.
        nla_reserve(skb, attrtype, 0);
        return 0;
    }
    int err = 0;
    rcu_read_guard rcu;
    sk_filter* filter = rcu_dereference(sk->sk_filter);
    if (filter) {
        // orig_prog is the classic program as it was attached. A filter without one adds nothing
        // and still returns 0.
        sock_fprog_kern* fprog = filter->prog->orig_prog;
        if (fprog) {
            // The length counts instructions, so a program of 4 classic instructions of 8 bytes
            // takes 32 bytes of payload.
            int flen = int(fprog->len * sizeof(bpf_classic_insn));
            nlattr* attr = nla_reserve(skb, attrtype, flen);
            if (!attr)
                err = -EMSGSIZE;
            else
                memcpy(nla_data(attr), fprog->filter, size_t(flen));
        }
    }
    return err;
}

// Closes a socket on request through its protocol's diag_destroy. The caller needs CAP_NET_ADMIN
// in the user namespace that owns the socket's network namespace, not merely in its own.
int sock_diag_destroy(struct sock* sk, int err)
{
    if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
        return -EPERM;
    if (!sk->sk_prot->diag_destroy)
        return -EOPNOTSUPP;
    return sk->sk_prot->diag_destroy(sk, err);
}

int sock_diag_destroy_group(const struct sock* sk)
{
    // Tested before the protocol, because a raw socket can carry IPPROTO_TCP or IPPROTO_UDP as its
    // protocol number and would otherwise be announced as a TCP or UDP socket.
    if (sk->sk_type == SOCK_RAW)
        return SKNLGRP_NONE;
    switch (sk->sk_family) {
    case AF_INET:
        return sk->sk_protocol == IPPROTO_TCP   ? SKNLGRP_INET_TCP_DESTROY
               : sk->sk_protocol == IPPROTO_UDP ? SKNLGRP_INET_UDP_DESTROY
                                                : SKNLGRP_NONE;
    case AF_INET6:
        return sk->sk_protocol == IPPROTO_TCP   ? SKNLGRP_INET6_TCP_DESTROY
               : sk->sk_protocol == IPPROTO_UDP ? SKNLGRP_INET6_UDP_DESTROY
                                                : SKNLGRP_NONE;
    default:
        return SKNLGRP_NONE;
    }
}

// Tells whether an announcement would reach anyone. Sockets outside the four groups give false,
// which keeps them from the worker that warns about them.
bool sock_diag_has_destroy_listeners(const struct sock* sk)
{
    int group = sock_diag_destroy_group(sk);
    if (group == SKNLGRP_NONE)
        return false;
    struct sock* nlsk = sock_diag_nlsk(sock_net(sk));
    return nlsk && netlink_has_listeners(nlsk, unsigned(group));
}

// Takes over the final destruction of sk, so the caller must not touch it afterwards. If the
// atomic allocation fails, the announcement is lost and the socket is destructed at once.
void sock_diag_broadcast_destroy(struct sock* sk)
{
    auto* bsk = static_cast<broadcast_sk*>(kmalloc(sizeof(broadcast_sk), GFP_ATOMIC));
    if (!bsk) {
        sk_destruct(sk);
        return;
    }
    bsk->sk = sk;
    INIT_WORK(&bsk->work, sock_diag_broadcast_destroy_work);
    queue_work(broadcast_wq, &bsk->work);
}

int sock_diag_register(const sock_diag_handler* h)
{
    if (h->family >= SOCK_DIAG_FAMILIES)
        return -EINVAL;
    const sock_diag_handler* expected = nullptr;
    // The exchange succeeds only on an empty slot, so of two handlers racing for one family the
    // second gets -EBUSY and the first stays.
    return try_cmpxchg(&sock_diag_handlers[h->family], &expected, h) ? 0 : -EBUSY;
}

void sock_diag_unregister(const sock_diag_handler* h)
{
    if (h->family >= SOCK_DIAG_FAMILIES)
        return;
    // The slot is cleared without comparing it with h, so only a handler that registered
    // successfully may be passed.
    WRITE_ONCE(sock_diag_handlers[h->family], nullptr);
}

void sock_diag_register_inet_compat(const sock_diag_inet_compat* ptr) { WRITE_ONCE(inet_rcv_compat, ptr); }

void sock_diag_unregister_inet_compat(const sock_diag_inet_compat* ptr)
{
    // The exchange reports what was installed, so removing a table other than the current one
    // raises a warning, though the pointer is cleared either way.
    const sock_diag_inet_compat* old = xchg(&inet_rcv_compat, nullptr);
    WARN_ON_ONCE(old != ptr);
}

EXPORT_SYMBOL(sock_diag_register);
EXPORT_SYMBOL(sock_diag_unregister);
EXPORT_SYMBOL(sock_diag_register_inet_compat);
EXPORT_SYMBOL(sock_diag_unregister_inet_compat);
EXPORT_SYMBOL_GPL(sock_diag_check_cookie);
EXPORT_SYMBOL_GPL(sock_diag_save_cookie);
EXPORT_SYMBOL_GPL(sock_diag_put_meminfo);
EXPORT_SYMBOL(sock_diag_put_filterinfo);
EXPORT_SYMBOL_GPL(sock_diag_destroy);

// After the socket layer and netlink, as generic netlink.
postcore_initcall(sock_diag_init);

}  // namespace orvek
