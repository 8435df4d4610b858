// Netlink requests: the walk over the messages of one received buffer, the
// acknowledgement and error message with its extended-ack attributes, dumps
// that fill one buffer per step as the requester reads, and notifications.
//
// Locking: dump steps of one socket are serialised by its nl_cb_mutex; the
// protocol's extra dump mutex, when configured, is held only around the
// dump callback.
#include "af_netlink.h"

#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/filter.h>
#include <orvek/module.h>
#include <orvek/nlattr.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

// Builds and walks netlink messages on socket buffers. netlink_rcv_skb hands the requests in a
// received buffer to a handler one by one, and netlink_ack reports a result to the sender. A
// handler that wants a dump calls __netlink_dump_start, which stores the request in the
// requester's socket and runs the first netlink_dump step; later steps go on from nlk->cb until a
// done message is sent. cb_running marks that state as live, dump_done_errno tells whether data is
// still to come, and both change under nl_cb_mutex.
nlmsghdr* __nlmsg_put(sk_buff* skb, u32 portid, u32 seq, int type, int len, int flags)
{
    int size = nlmsg_msg_size(len);
    // nlmsg_len keeps the unpadded size while the buffer grows by the aligned one. With len 5 the
    // size is 16 + 5 = 21, 24 bytes are taken, and the 3 after the payload are zeroed below.
    auto* nlh = static_cast<nlmsghdr*>(skb_put(skb, unsigned(NLMSG_ALIGN(size))));
    nlh->nlmsg_type = u16(type);
    nlh->nlmsg_len = u32(size);
    nlh->nlmsg_flags = u16(flags);
    nlh->nlmsg_pid = portid;
    nlh->nlmsg_seq = seq;
    if (NLMSG_ALIGN(size) - size != 0)
        memset(reinterpret_cast<u8*>(nlmsg_data(nlh)) + len, 0, size_t(NLMSG_ALIGN(size) - size));
    return nlh;
}

namespace {

// Must count the same attributes that netlink_ack_tlv_fill writes, under the same conditions; if
// too little is counted, a put there fails and warns. A five-character message takes 4 bytes of
// header plus 6 with its terminator, aligned to 12.
size_t netlink_ack_tlv_len(netlink_sock* nlk, int err, const netlink_ext_ack* extack)
{
    size_t tlvlen = 0;
    if (!extack || !test_bit(NETLINK_F_EXT_ACK, &nlk->flags))
        return 0;
    if (extack->_msg)
        tlvlen += size_t(nla_total_size(int(strlen(extack->_msg)) + 1));
    if (extack->cookie_len)
        tlvlen += size_t(nla_total_size(extack->cookie_len));
    if (!err)
        return tlvlen;
    if (extack->bad_attr)
        tlvlen += size_t(nla_total_size(4));
    if (extack->policy)
        tlvlen += size_t(netlink_policy_dump_attr_size_estimate(extack->policy));
    if (extack->miss_type)
        tlvlen += size_t(nla_total_size(4));
    if (extack->miss_nest)
        tlvlen += size_t(nla_total_size(4));
    return tlvlen;
}

void netlink_ack_tlv_fill(sk_buff* in_skb, sk_buff* skb, const nlmsghdr* nlh, int err,
                          const netlink_ext_ack* extack)
{
    if (extack->_msg && nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->_msg))
        WARN_ON(1);
    if (extack->cookie_len && nla_put(skb, NLMSGERR_ATTR_COOKIE, extack->cookie_len, extack->cookie))
        WARN_ON(1);
    if (!err)
        return;
    const u8* start = reinterpret_cast<const u8*>(nlh);
    const u8* end = in_skb->data + in_skb->len;
    // The offset is counted from this request's header, and the attribute must lie inside the
    // received buffer for the subtraction to mean anything.
    if (extack->bad_attr) {
        const u8* a = reinterpret_cast<const u8*>(extack->bad_attr);
        if (!WARN_ON(a < in_skb->data || a >= end)) {
            if (nla_put_u32(skb, NLMSGERR_ATTR_OFFS, u32(a - start)))
                WARN_ON(1);
        }
    }
    if (extack->policy)
        netlink_policy_dump_write_attr(skb, extack->policy, NLMSGERR_ATTR_POLICY);
    if (extack->miss_type && nla_put_u32(skb, NLMSGERR_ATTR_MISS_TYPE, extack->miss_type))
        WARN_ON(1);
    if (extack->miss_nest) {
        const u8* a = reinterpret_cast<const u8*>(extack->miss_nest);
        if (!WARN_ON(a < in_skb->data || a > end)) {
            if (nla_put_u32(skb, NLMSGERR_ATTR_MISS_NEST, u32(a - start)))
                WARN_ON(1);
        }
    }
}

}  // namespace

// Options are read from the requester's socket, kept in the control block, while the reply leaves
// through in_skb->sk. If no reply can be built, the requester gets ENOBUFS as a socket error
// instead.
void netlink_ack(sk_buff* in_skb, nlmsghdr* nlh, int err, const netlink_ext_ack* extack)
{
    netlink_sock* nlk = nlk_sk(NETLINK_CB(in_skb).sk);
    size_t payload = sizeof(nlmsgerr);
    unsigned flags = 0;
    // An error echoes the whole request unless the requester capped it.
    if (err && !test_bit(NETLINK_F_CAP_ACK, &nlk->flags))
        payload += size_t(nlmsg_len(nlh));
    else
        flags |= NLM_F_CAPPED;
    size_t tlvlen = netlink_ack_tlv_len(nlk, err, extack);
    if (tlvlen)
        flags |= NLM_F_ACK_TLVS;
    sk_buff* skb = nlmsg_new(payload + tlvlen, GFP_KERNEL);
    nlmsghdr* rep;
    nlmsgerr* errmsg;
    if (!skb)
        goto err_skb;
    rep = nlmsg_put(skb, NETLINK_CB(in_skb).portid, nlh->nlmsg_seq, NLMSG_ERROR, sizeof(*errmsg), int(flags));
    if (!rep)
        goto err_bad_put;
    errmsg = static_cast<nlmsgerr*>(nlmsg_data(rep));
    errmsg->error = err;
    memcpy(&errmsg->msg, nlh, sizeof(*nlh));
    if (!(flags & NLM_F_CAPPED)) {
        void* p = nlmsg_data(nlh);
        if (nla_put_nohdr(skb, nlmsg_len(nlh), p))
            goto err_bad_put;
        memcpy(&errmsg->msg, nlh, sizeof(*nlh));
    }
    if (tlvlen)
        netlink_ack_tlv_fill(in_skb, skb, nlh, err, extack);
    nlmsg_end(skb, rep);
    nlmsg_unicast(in_skb->sk, skb, NETLINK_CB(in_skb).portid);
    return;
err_bad_put:
    nlmsg_free(skb);
err_skb:
    WRITE_ONCE(NETLINK_CB(in_skb).sk->sk_err, ENOBUFS);
    sk_error_report(NETLINK_CB(in_skb).sk);
}

int netlink_rcv_skb(sk_buff* skb, int (*cb)(sk_buff*, nlmsghdr*, netlink_ext_ack*))
{
    netlink_ext_ack extack;
    while (skb->len >= unsigned(NLMSG_HDRLEN)) {
        memset(&extack, 0, sizeof(extack));
        nlmsghdr* nlh = nlmsg_hdr(skb);
        int err = 0;
        // With a length below a header or beyond what is left, the next message cannot be located,
        // so the rest is dropped without a reply.
        if (nlh->nlmsg_len < unsigned(NLMSG_HDRLEN) || skb->len < nlh->nlmsg_len)
            return 0;
        // Only requests reach the handler; control messages are acked
        // when asked.
        if ((nlh->nlmsg_flags & NLM_F_REQUEST) && nlh->nlmsg_type >= NLMSG_MIN_TYPE) {
            err = cb(skb, nlh, &extack);
            // -EINTR means the handler has arranged its own answer, as __netlink_dump_start does,
            // so no acknowledgement may follow.
            if (err == -EINTR)
                goto skip;
        }
        if (nlh->nlmsg_flags & NLM_F_ACK || err)
            netlink_ack(skb, nlh, err, &extack);
    skip:
        unsigned msglen = unsigned(NLMSG_ALIGN(int(nlh->nlmsg_len)));
        // The last message may lack its padding: with length 21 and 21 bytes left, the aligned 24
        // is cut to 21 and the loop ends.
        if (msglen > skb->len)
            msglen = skb->len;
        skb_pull(skb, msglen);
    }
    return 0;
}

// ---- Dumps --------------------------------------------------------------------------

namespace {

// Queues one dump buffer unless the socket's filter rejects it.
void netlink_dump_queue(struct sock* sk, sk_buff* skb)
{
    if (sk_filter_trim_cap(sk, skb, 1))
        kfree_skb(skb);
    else
        __netlink_sendskb(sk, skb);
}

// Appends the closing message with the dump's final result as payload. The caller has checked that
// the errno fits; the extended-ack string is extra, and the length grows only if it fits too.
int netlink_dump_done(netlink_sock* nlk, sk_buff* skb, netlink_callback* cb, netlink_ext_ack* extack)
{
    nlmsghdr* nlh = nlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, NLMSG_DONE,
                              sizeof(nlk->dump_done_errno), NLM_F_MULTI | cb->answer_flags);
    if (WARN_ON(!nlh))
        return -ENOBUFS;
    nl_dump_check_consistent(cb, nlh);
    memcpy(nlmsg_data(nlh), &nlk->dump_done_errno, sizeof(nlk->dump_done_errno));
    if (extack->_msg && test_bit(NETLINK_F_EXT_ACK, &nlk->flags)) {
        nlh->nlmsg_flags |= NLM_F_ACK_TLVS;
        if (!nla_put_string(skb, NLMSGERR_ATTR_MSG, extack->_msg))
            nlmsg_end(skb, nlh);
    }
    return 0;
}

}  // namespace

// Runs one step of the dump. nl_cb_mutex is released on each way out, even when the caller passed
// it in with lock_taken, so the caller must not unlock it again. Failing for lack of memory or
// receive space leaves cb_running set, and a later call can go on from the same state.
int netlink_dump(struct sock* sk, bool lock_taken)
{
    netlink_sock* nlk = nlk_sk(sk);
    netlink_ext_ack extack;
    memset(&extack, 0, sizeof(extack));
    if (!lock_taken)
        mutex_lock(&nlk->nl_cb_mutex);
    int err = -EINVAL;
    netlink_callback* cb;
    sk_buff* skb = nullptr;
    size_t max_recvmsg_len;
    unsigned alloc_min_size, alloc_size;
    int rmem;
    if (!nlk->cb_running)
        goto errout_skb;
    cb = &nlk->cb;
    alloc_min_size = max<unsigned>(cb->min_dump_alloc, NLMSG_GOODSIZE);
    max_recvmsg_len = READ_ONCE(nlk->max_recvmsg_len);
    // The larger size is only a wish: this attempt neither reclaims directly nor warns, because
    // the smaller allocation below can replace it.
    if (alloc_min_size < max_recvmsg_len) {
        alloc_size = unsigned(max_recvmsg_len);
        skb = alloc_skb(alloc_size, (GFP_KERNEL & ~__GFP_DIRECT_RECLAIM) | __GFP_NOWARN | __GFP_NORETRY);
    }
    if (!skb) {
        alloc_size = alloc_min_size;
        skb = alloc_skb(alloc_size, GFP_KERNEL);
    }
    err = -ENOBUFS;
    if (!skb)
        goto errout_skb;
    // The usable room is exactly the size asked for; the header offsets
    // start at the data, where a socket filter looks for them.
    skb_reserve(skb, skb_tailroom(skb) - int(alloc_size));
    skb_reset_mac_header(skb);
    skb_reset_network_header(skb);
    skb_reset_transport_header(skb);
    // The charge is added just to read the resulting total, then taken back. A total equal to this
    // buffer's truesize means nothing else is charged, and the buffer is then accepted even above
    // sk_rcvbuf; otherwise a small limit would block the dump for good.
    rmem = atomic_add_return(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
    atomic_sub(int(skb->truesize), &sk->sk_backlog.rmem_alloc);
    if (rmem != int(skb->truesize) && rmem >= sk->sk_rcvbuf)
        goto errout_skb;
    netlink_skb_set_owner_r(skb, sk);
    // Zero or below means the callback finished in an earlier step whose buffer had no room for
    // the closing message; this step then sends that message alone.
    if (nlk->dump_done_errno > 0) {
        struct mutex* extra = nlk->dump_cb_mutex;
        cb->extack = &extack;
        if (extra && !(cb->flags & NETLINK_DUMP_NO_CB_MUTEX))
            mutex_lock(extra);
        nlk->dump_done_errno = cb->dump(skb, cb);
        if (extra && !(cb->flags & NETLINK_DUMP_NO_CB_MUTEX))
            mutex_unlock(extra);
        cb->extack = nullptr;
    }
    // Positive means more data to come. A finished dump also leaves here if the closing message,
    // 20 bytes with a four-byte errno, does not fit.
    if (nlk->dump_done_errno > 0 || skb_tailroom(skb) < nlmsg_total_size(int(sizeof(nlk->dump_done_errno)))) {
        mutex_unlock(&nlk->nl_cb_mutex);
        netlink_dump_queue(sk, skb);
        return 0;
    }
    if (netlink_dump_done(nlk, skb, cb, &extack))
        goto errout_skb;
    netlink_dump_queue(sk, skb);
    if (cb->done)
        cb->done(cb);
    WRITE_ONCE(nlk->cb_running, false);
    {
        // Once the mutex is released a new dump may overwrite cb, so the pointers for the final
        // releases are read first.
        module* m = cb->module;
        sk_buff* req = cb->skb;
        mutex_unlock(&nlk->nl_cb_mutex);
        module_put(m);
        consume_skb(req);
    }
    return 0;
errout_skb:
    mutex_unlock(&nlk->nl_cb_mutex);
    kfree_skb(skb);
    return err;
}

// Attaches a dump to the socket that sent the request and runs its first step. The extra reference
// on skb keeps the request, and with it cb->nlh, alive until the final step consumes it; failures
// before the first step drop it here.
int __netlink_dump_start(struct sock* ssk, sk_buff* skb, const nlmsghdr* nlh, netlink_dump_request* control)
{
    refcount_inc(&skb->users);
    struct sock* sk = netlink_lookup(sock_net(ssk), ssk->sk_protocol, NETLINK_CB(skb).portid);
    if (sk == nullptr) {
        kfree_skb(skb);
        return -ECONNREFUSED;
    }
    netlink_sock* nlk = nlk_sk(sk);
    mutex_lock(&nlk->nl_cb_mutex);
    int ret = -EBUSY;
    netlink_callback* cb;
    if (nlk->cb_running)
        goto error_unlock;
    ret = -EPROTONOSUPPORT;
    if (!try_module_get(control->module))
        goto error_unlock;
    cb = &nlk->cb;
    memset(cb, 0, sizeof(*cb));
    cb->dump = control->dump;
    cb->done = control->done;
    cb->nlh = nlh;
    cb->data = control->data;
    cb->module = control->module;
    cb->min_dump_alloc = control->min_dump_alloc;
    cb->flags = control->flags;
    cb->skb = skb;
    cb->strict_check = netlink_strict_get_check(skb);
    // A failing start must undo its own work, since done is not called for it and cb_running is
    // still false.
    if (control->start) {
        cb->extack = control->extack;
        ret = control->start(cb);
        cb->extack = nullptr;
        if (ret)
            goto error_put;
    }
    WRITE_ONCE(nlk->cb_running, true);
    nlk->dump_done_errno = 2147483647;
    ret = netlink_dump(sk, true);
    sock_put(sk);
    if (ret)
        return ret;
    // The caller must not acknowledge: the dump answers for it.
    return -EINTR;
error_put:
    module_put(control->module);
error_unlock:
    sock_put(sk);
    mutex_unlock(&nlk->nl_cb_mutex);
    kfree_skb(skb);
    return ret;
}

// Sends to the group first and then, if report is set, to portid. Each send uses up one reference,
// hence the extra one when both happen, and portid is left out of the multicast so that it does
// not get the message twice. The first error wins.
int nlmsg_notify(struct sock* sk, sk_buff* skb, u32 portid, unsigned int group, int report, gfp_t flags)
{
    int err = 0;
    if (group) {
        int exclude_portid = 0;
        if (report) {
            refcount_inc(&skb->users);
            exclude_portid = int(portid);
        }
        err = nlmsg_multicast(sk, skb, u32(exclude_portid), group, flags);
        if (err == -ESRCH)
            err = 0;
    }
    if (report) {
        int err2 = nlmsg_unicast(sk, skb, portid);
        if (!err)
            err = err2;
    }
    return err;
}

}  // namespace orvek
