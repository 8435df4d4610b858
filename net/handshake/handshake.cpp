// The handshake upcall: request records, the per-namespace pending lists
// and limits, the hash of sockets with a request, and the generic-netlink
// family "handshake" through which the agent accepts requests and reports
// their results.
//
// Locking: a namespace's pending list and counter change under its lock;
// the hash takes concurrent lookups under RCU; the completed bit decides
// atomically whether completion or cancellation releases the socket.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/genetlink.h>
#include <orvek/handshake.h>
#include <orvek/init.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sock.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Maps a socket to its request. An entry is made by handshake_req_submit and stays after
// completion or cancellation, until the socket is destructed; this is how a late result or
// cancellation still finds the request, and why a socket can carry only one.
rhashtable handshake_rhashtbl;

// The key is the value of the socket pointer stored in the request, not the socket's contents, so
// lookups pass the address of a pointer.
constinit const rhashtable_params handshake_rhash_params = {
    .key_len = sizeof(struct sock*),
    .key_offset = u16(offsetof(handshake_request, req_sock)),
    .head_offset = u16(offsetof(handshake_request, hash_link)),
    .automatic_shrinking = true,
};

unsigned int handshake_net_id;
// Stays false until handshake_init has finished. Before that handshake_net_id has no valid value,
// and handshake_pernet returns null instead of using it.
bool handshake_pernet_ready;

// The owner's destroy callback runs first, while the request and its private area are still
// intact; then the request leaves the hash and is freed.
void handshake_req_destroy(handshake_request* req)
{
    if (req->req_proto->destroy)
        req->req_proto->destroy(req);
    rhashtable_remove_fast(&handshake_rhashtbl, &req->hash_link, handshake_rhash_params);
    kfree(req);
}

// Installed as the socket's destructor on submission, so the request lives as long as its socket.
// It frees the request and then passes on to the destructor that was there before.
void handshake_sk_destruct(struct sock* sk)
{
    handshake_request* req = handshake_req_hash_lookup(sk);
    if (!req)
        return;
    // Read out now, since the next call frees the request that holds it.
    void (*saved)(struct sock*) = req->saved_destruct;
    handshake_req_destroy(req);
    if (saved)
        saved(sk);
}

// Takes the request off its pending list; false when it was not on one.
bool remove_pending(handshake_netns* hn, handshake_request* req)
{
    spin_guard g(&hn->lock);
    if (list_empty(&req->pending_link))
        return false;
    hn->pending--;
    // Reinitializing the link makes list_empty true for it, which is how a later remove_pending
    // sees that the request has already been taken.
    list_del_init(&req->pending_link);
    return true;
}

// Takes the oldest waiting request of one handler class. Submission adds at the tail, so the walk
// from the head is first come, first served, and requests of other classes are stepped over. Once
// taken, a request no longer counts against the namespace's limit.
handshake_request* handshake_req_next(handshake_netns* hn, int handler_class)
{
    spin_guard g(&hn->lock);
    for (list_head* pos = hn->requests.next; pos != &hn->requests; pos = pos->next) {
        handshake_request* req = container_of(pos, handshake_request, pending_link);
        if (req->req_proto->handler_class == handler_class) {
            hn->pending--;
            list_del_init(&req->pending_link);
            return req;
        }
    }
    return nullptr;
}

// Tells the agent that a request is waiting. The message carries only the handler class; the agent
// fetches the request with the accept command. A kind without the notify bit succeeds silently,
// and -ESRCH means that no agent is listening.
int handshake_genl_notify(net* net, const handshake_kind* proto, gfp_t flags)
{
    if (!test_bit(HS_PROTO_NOTIFY, &proto->flags))
        return 0;
    if (!genl_has_listeners(&handshake_nl_family, net, unsigned(proto->handler_class)))
        return -ESRCH;
    sk_buff* msg = genlmsg_new(NLMSG_DEFAULT_SIZE, flags);
    if (!msg)
        return -ENOMEM;
    void* hdr = genlmsg_put(msg, 0, 0, &handshake_nl_family, 0, HS_CMD_READY);
    if (!hdr)
        goto out_free;
    if (nla_put_u32(msg, HS_A_ACCEPT_HANDLER_CLASS, u32(proto->handler_class))) {
        genlmsg_cancel(msg, hdr);
        goto out_free;
    }
    genlmsg_end(msg, hdr);
    {
        // The multicast consumes the message even on failure, so this path must not reach
        // out_free. The handler class doubles as the group index, which ties it to the order of
        // handshake_nl_mcgrps.
        int err = genlmsg_multicast_netns(&handshake_nl_family, net, msg, 0, unsigned(proto->handler_class), flags);
        return err > 0 ? 0 : err;
    }
out_free:
    nlmsg_free(msg);
    return -EMSGSIZE;
}

}  // namespace

// Callers must be ready for null, which they turn into -EOPNOTSUPP or, when cancelling, into no
// pending list to search.
handshake_netns* handshake_pernet(net* net)
{
    if (!handshake_pernet_ready)
        return nullptr;
    return static_cast<handshake_netns*>(net_generic(net, handshake_net_id));
}

handshake_request* handshake_req_hash_lookup(struct sock* sk)
{
    return static_cast<handshake_request*>(rhashtable_lookup_fast(&handshake_rhashtbl, &sk, handshake_rhash_params));
}

// Allocates the request and the owner's private area as one zeroed block, so a single kfree
// releases both. Kinds of another handler class, or without accept and done callbacks, are
// refused, because later code calls those two unchecked.
handshake_request* handshake_req_alloc(const handshake_kind* proto, gfp_t flags)
{
    if (!proto || proto->handler_class != HANDSHAKE_HANDLER_CLASS_TLSHD || !proto->accept || !proto->done)
        return nullptr;
    auto* req = static_cast<handshake_request*>(kzalloc(sizeof(handshake_request) + proto->private_size, flags));
    if (!req)
        return nullptr;
    // An initialized link reads as not pending, which submission checks and remove_pending depends
    // on.
    INIT_LIST_HEAD(&req->pending_link);
    req->req_proto = proto;
    return req;
}

void* handshake_req_private(handshake_request* req) { return req->private_area; }

// Takes over the request in every case: on an error it has been freed, and the caller must not
// touch it again. On success it is hashed and queued, the agent has been told, and the socket is
// held.
int handshake_req_submit(socket* sock, handshake_request* req, gfp_t flags)
{
    if (!sock || !req || !sock->file) {
        kfree(req);
        return -EINVAL;
    }
    if (!sock->sk) {
        kfree(req);
        return -EINVAL;
    }
    struct sock* sk = sock->sk;
    req->req_sock = sk;
    // Saved before it is replaced, both for chaining in handshake_sk_destruct and for restoring on
    // failure.
    req->saved_destruct = sk->sk_destruct;
    sk->sk_destruct = handshake_sk_destruct;
    int ret = -EOPNOTSUPP;
    net* net = sock_net(sk);
    handshake_netns* hn = handshake_pernet(net);
    if (!hn)
        goto out_err;
    ret = -EAGAIN;
    // Turns submitters away early when too many requests wait for an agent; -EAGAIN invites a
    // later attempt.
    if (READ_ONCE(hn->pending) >= hn->pending_max)
        goto out_err;
    {
        spin_guard g(&hn->lock);
        ret = -EOPNOTSUPP;
        // Tested under the lock that also guards the list.
        if (test_bit(HS_NET_DRAINING, &hn->net_flags))
            goto out_err_locked;
        ret = -EBUSY;
        // Fails when the socket is already in the hash, also with a request that has completed.
        if (rhashtable_lookup_insert_fast(&handshake_rhashtbl, &req->hash_link, handshake_rhash_params))
            goto out_err_locked;
        if (WARN_ON(!list_empty(&req->pending_link)))
            goto out_err_locked;
        hn->pending++;
        list_add_tail(&req->pending_link, &hn->requests);
        goto queued;
    // The label stands inside the block so that the guard releases the lock before the cleanup
    // calls the owner's destroy callback.
    out_err_locked:;
    }
    goto out_err;
queued:
    ret = handshake_genl_notify(net, req->req_proto, flags);
    if (ret) {
        // An agent that took it meanwhile keeps it.
        if (remove_pending(hn, req))
            goto out_err;
    }
    // Held until completion or cancellation.
    sock_hold(sk);
    return 0;
out_err:
    sk->sk_destruct = req->saved_destruct;
    // After -EBUSY the hash holds the socket's earlier request, not this one. Comparing the two
    // keeps the earlier request alive, and the other branch frees a request that was never hashed.
    if (handshake_req_hash_lookup(sk) == req)
        handshake_req_destroy(req);
    else {
        if (req->req_proto->destroy)
            req->req_proto->destroy(req);
        kfree(req);
    }
    return ret;
}

// Reports the result to the owner at most once. The first caller to set the bit runs done and
// drops the reference taken at submission; later calls do nothing.
void handshake_complete(handshake_request* req, unsigned int status, genl_info* info)
{
    struct sock* sk = req->req_sock;
    if (!test_and_set_bit(HS_REQ_COMPLETED, &req->req_flags)) {
        req->req_proto->done(req, status, info);
        // This may be the last reference, and destructing the socket frees the request, so req
        // must not be used after it.
        sock_put(sk);
    }
}

// Returns true only when the cancellation came first, and then done will not be called. False
// means that there is no request, or that it was already completed or cancelled.
bool handshake_req_cancel(struct sock* sk)
{
    handshake_request* req = handshake_req_hash_lookup(sk);
    if (!req)
        return false;
    handshake_netns* hn = handshake_pernet(sock_net(sk));
    if (hn)
        remove_pending(hn, req);
    if (test_and_set_bit(HS_REQ_COMPLETED, &req->req_flags))
        return false;
    sock_put(sk);
    return true;
}

// ---- The netlink family -------------------------------------------------------------

namespace {

constinit const nla_policy handshake_accept_nl_policy[HS_A_ACCEPT_HANDLER_CLASS + 1] = {
    {},
    {},
    {.kind = nla_kind_u32, .rule = nla_rule_max, .max = HANDSHAKE_HANDLER_CLASS_MAX},
};

constinit const nla_policy handshake_done_nl_policy[HS_A_DONE_REMOTE_AUTH + 1] = {
    {},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u32},
};

// Hands the next waiting request to the agent together with a descriptor for its socket. From the
// moment it is taken off the list nobody else will find it there, so each failure below has to
// complete it, or its owner would wait for a result that never comes.
int handshake_nl_accept_doit(sk_buff* skb, genl_info* info)
{
    net* net = genl_info_net(info);
    handshake_netns* hn = handshake_pernet(net);
    if (!hn)
        return -EOPNOTSUPP;
    if (!info->attrs[HS_A_ACCEPT_HANDLER_CLASS]) {
        nl_set_err_attr_missing(info->extack, nullptr, HS_A_ACCEPT_HANDLER_CLASS);
        return -EINVAL;
    }
    int cls = int(nla_get_u32(info->attrs[HS_A_ACCEPT_HANDLER_CLASS]));
    handshake_request* req = handshake_req_next(hn, cls);
    if (!req)
        return -EAGAIN;
    socket* sock = req->req_sock->sk_socket;
    // Only reserves a number. It stays invisible to the process until fd_install, and can be given
    // back if accept fails.
    int fd = get_unused_fd_flags(O_CLOEXEC);
    int err;
    if (fd < 0) {
        err = fd;
        goto out_complete;
    }
    err = req->req_proto->accept(req, info, fd);
    if (err) {
        put_unused_fd(unsigned(fd));
        goto out_complete;
    }
    // Comes last because an installed descriptor cannot be withdrawn. The descriptor table gets a
    // file reference of its own, which closing the descriptor drops.
    fd_install(unsigned(fd), get_file(sock->file));
    return 0;
out_complete:
    // Completed with a positive EIO, which the done callbacks negate.
    handshake_complete(req, EIO, nullptr);
    (void)skb;
    return err;
}

// The agent names the handshake by its descriptor, which leads to the socket and from there to the
// request. The lookup takes a file reference, so both ways out after it call fput.
int handshake_nl_done_doit(sk_buff* skb, genl_info* info)
{
    if (!info->attrs[HS_A_DONE_SOCKFD]) {
        nl_set_err_attr_missing(info->extack, nullptr, HS_A_DONE_SOCKFD);
        return -EINVAL;
    }
    int fd = int(nla_get_u32(info->attrs[HS_A_DONE_SOCKFD]));
    int err = 0;
    socket* sock = sockfd_lookup(fd, &err);
    if (!sock)
        return err;
    handshake_request* req = handshake_req_hash_lookup(sock->sk);
    if (!req) {
        fput(sock->file);
        return -EBUSY;
    }
    // Without a status the handshake failed: a positive EIO, as for the
    // failed accept.
    unsigned status = EIO;
    if (info->attrs[HS_A_DONE_STATUS])
        status = nla_get_u32(info->attrs[HS_A_DONE_STATUS]);
    // A second report for the same socket finds the completed bit set, changes nothing and still
    // returns zero.
    handshake_complete(req, status, info);
    fput(sock->file);
    (void)skb;
    return 0;
}

// constexpr, so that the constinit table below can be built from it. Both commands require
// administrator rights.
constexpr genl_split_ops hs_op(u8 cmd, int (*doit)(sk_buff*, genl_info*), const nla_policy* pol, unsigned maxattr)
{
    genl_split_ops o{};
    o.doit = doit;
    o.policy = pol;
    o.maxattr = maxattr;
    o.cmd = cmd;
    o.flags = GENL_ADMIN_PERM | GENL_CMD_CAP_DO;
    return o;
}

constinit const genl_split_ops handshake_nl_ops[2] = {
    hs_op(HS_CMD_ACCEPT, handshake_nl_accept_doit, handshake_accept_nl_policy, HS_A_ACCEPT_HANDLER_CLASS),
    hs_op(HS_CMD_DONE, handshake_nl_done_doit, handshake_done_nl_policy, HS_A_DONE_REMOTE_AUTH),
};

// The order matters: handshake_genl_notify uses the handler class as the index into this array.
constinit const genl_multicast_group handshake_nl_mcgrps[2] = {{"none", 0}, {"tlshd", 0}};

int handshake_net_init(net* net)
{
    auto* hn = static_cast<handshake_netns*>(net_generic(net, handshake_net_id));
    // Pending requests are bounded by memory: 3 to 50.
    unsigned long tmp = totalram_pages() / (25 * PAGE_SIZE);
    // With 4 KiB pages the divisor is 102400. 1 GiB has 262144 pages, which gives 2 and is raised
    // to 3; 16 GiB gives 40; 64 GiB gives 163 and is cut to 50.
    hn->pending_max = int(tmp < 3 ? 3 : tmp > 50 ? 50 : tmp);
    hn->pending = 0;
    hn->net_flags = 0;
    spin_lock_init(&hn->lock);
    INIT_LIST_HEAD(&hn->requests);
    return 0;
}

void handshake_net_exit(net* net)
{
    auto* hn = static_cast<handshake_netns*>(net_generic(net, handshake_net_id));
    // No further submission; pending requests are left as they are.
    set_bit(HS_NET_DRAINING, &hn->net_flags);
}

// Registration stores the id in handshake_net_id and provides a handshake_netns for each
// namespace, which handshake_net_init then fills in.
constinit pernet_operations handshake_genl_net_ops = {
    .init = handshake_net_init,
    .exit = handshake_net_exit,
    .id = &handshake_net_id,
    .size = sizeof(handshake_netns),
};

// Sets up the hash, the family and the per-namespace state in that order, and on failure undoes
// the finished steps in reverse.
int handshake_init()
{
    int ret = rhashtable_init(&handshake_rhashtbl, &handshake_rhash_params);
    if (ret) {
        pr_warn("handshake: hash initialization failed (%d)\n", ret);
        return ret;
    }
    ret = genl_register_family(&handshake_nl_family);
    if (ret) {
        pr_warn("handshake: netlink registration failed (%d)\n", ret);
        rhashtable_destroy(&handshake_rhashtbl);
        return ret;
    }
    ret = register_pernet_subsys(&handshake_genl_net_ops);
    if (ret) {
        pr_warn("handshake: pernet registration failed (%d)\n", ret);
        genl_unregister_family(&handshake_nl_family);
        rhashtable_destroy(&handshake_rhashtbl);
        return ret;
    }
    // Set last. An accept command that arrives after the family is registered but before this
    // point gets -EOPNOTSUPP.
    handshake_pernet_ready = true;
    return 0;
}
device_initcall(handshake_init);

}  // namespace

// parallel_ops lets the commands run at the same time, so they rely on the list lock and the
// completed bit for order. The two counts must match the sizes of the arrays they describe.
constinit genl_family handshake_nl_family = {
    .name = "handshake",
    .version = 1,
    .netnsok = true,
    .parallel_ops = true,
    .n_split_ops = 2,
    .n_mcgrps = 2,
    .resv_start_op = HS_CMD_DONE + 1,
    .split_ops = handshake_nl_ops,
    .mcgrps = handshake_nl_mcgrps,
};

// Starts a reply that repeats the requester's port, sequence number and command, so the agent can
// match it to its request. The result is null when the message has no room for the header.
void* handshake_genl_put(sk_buff* msg, genl_info* info)
{
    return genlmsg_put(msg, info->snd_portid, info->snd_seq, &handshake_nl_family, 0, info->genlhdr->cmd);
}

}  // namespace orvek
