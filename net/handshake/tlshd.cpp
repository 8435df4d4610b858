// TLS handshake requests: the hellos a kernel user asks for, the accept
// reply that tells the agent what to do, the result handed back to the
// user, and the TLS alert records sent and decoded on the socket.
#include <orvek/bitops.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/genetlink.h>
#include <orvek/handshake.h>
#include <orvek/key.h>
#include <orvek/keyctl_abi.h>
#include <orvek/net.h>
#include <orvek/scm.h>
#include <orvek/sock.h>
#include <orvek/string.h>
#include <orvek/uio.h>

namespace orvek {

namespace {

// Carries a kernel user's TLS handshake request to an agent over generic netlink and brings the
// outcome back. The hello functions allocate a request whose private area holds the consumer's
// callback, key serials and identities, then submit it on the caller's socket. The handshake layer
// calls back through tls_handshake_proto: accept links the keyring and replies with the
// parameters, done stores the peer identities and calls the consumer. A successful done sets
// HS_REQ_SESSION, which tls_handshake_close later clears to send a single close_notify. The alert
// helpers work on the socket or message alone and need no request.
struct tls_handshake_private {
    tls_done_func_t th_consumer_done;
    void* th_consumer_data;
    int th_type;
    unsigned int th_timeout_ms;
    int th_auth_mode;
    const char* th_peername;
    s32 th_keyring;
    s32 th_certificate;
    s32 th_privkey;
    unsigned int th_num_peerids;
    s32 th_peerid[TLS_MAX_PEERIDS];
};
// On 32-bit targets the ten 4-byte members before th_peerid take 40 bytes, so 60 leaves 20, room
// for five s32 identities. Adding a member or changing TLS_MAX_PEERIDS stops the build here until
// the number is updated.
static_assert(sizeof(void*) != 4 || sizeof(tls_handshake_private) == 60);

// The cast holds only for requests allocated with tls_handshake_proto, whose private_size reserves
// room for this struct.
tls_handshake_private* tls_priv(handshake_request* req)
{
    return static_cast<tls_handshake_private*>(handshake_req_private(req));
}

// Reuses th_peerid, which carried the local identities during accept, for the ones the agent
// reports; the local ones are overwritten from slot 0 on.
void tls_handshake_remote_peerids(tls_handshake_private* treq, genl_info* info)
{
    // Slot 0 is preset because tls_handshake_done hands it to the consumer even when there is no
    // info or no matching attribute.
    treq->th_peerid[0] = TLS_NO_PEERID;
    if (!info)
        return;
    const nlmsghdr* nlh = info->nlhdr;
    const nlattr* head = nlmsg_attrdata(nlh, GENL_HDRLEN);
    int len = nlmsg_attrlen(nlh, GENL_HDRLEN);
    const nlattr* nla;
    int rem;
    unsigned i = 0;
    nla_for_each_attr(nla, head, len, rem)
    {
        // Attributes beyond TLS_MAX_PEERIDS are dropped; without the bound they would be written
        // past the array.
        if (nla_type(nla) == HS_A_DONE_REMOTE_AUTH && i < TLS_MAX_PEERIDS)
            treq->th_peerid[i++] = s32(nla_get_u32(nla));
    }
    treq->th_num_peerids = i;
}

void tls_handshake_done(handshake_request* req, unsigned int status, genl_info* info)
{
    tls_handshake_private* treq = tls_priv(req);
    tls_handshake_remote_peerids(treq, info);
    // Only a zero status marks a session, so tls_handshake_close sends no alert after a failed
    // handshake.
    if (!status)
        set_bit(HS_REQ_SESSION, &req->req_flags);
    // The status arrives as a positive number and leaves negated: 13 becomes -13 and 0 stays 0. Of
    // the stored identities, just the first reaches the consumer.
    treq->th_consumer_done(treq->th_consumer_data, -int(status), treq->th_peerid[0]);
}

// Links the request's keyring into the agent's process keyring.
int tls_handshake_private_keyring(tls_handshake_private* treq)
{
    // A request without a keyring is not an error; accept carries on with its reply.
    if (treq->th_keyring == TLS_NO_KEYRING)
        return 0;
    key_ref_t process_keyring = lookup_user_key(KEY_SPEC_PROCESS_KEYRING, KEY_LOOKUP_CREATE, KEY_NEED_WRITE);
    if (IS_ERR(process_keyring))
        return int(PTR_ERR(process_keyring));
    key_ref_t keyring = lookup_user_key(treq->th_keyring, KEY_LOOKUP_CREATE, KEY_NEED_LINK);
    if (IS_ERR(keyring)) {
        // The process keyring reference is already held at this point, so this exit has to drop
        // it.
        key_ref_put(process_keyring);
        return int(PTR_ERR(keyring));
    }
    int ret = key_link(key_ref_to_ptr(process_keyring), key_ref_to_ptr(keyring));
    key_ref_put(keyring);
    key_ref_put(process_keyring);
    return ret;
}

int tls_handshake_accept(handshake_request* req, genl_info* info, int fd)
{
    tls_handshake_private* treq = tls_priv(req);
    // The keyring is linked before a message exists, so a failure here has nothing to free, and
    // the link is in place by the time the agent reads the reply.
    int ret = tls_handshake_private_keyring(treq);
    if (ret < 0)
        return ret;
    sk_buff* msg = genlmsg_new(NLMSG_DEFAULT_SIZE, GFP_KERNEL);
    if (!msg)
        return -ENOMEM;
    void* hdr = handshake_genl_put(msg, info);
    if (!hdr)
        goto out_cancel;
    if (nla_put_s32(msg, HS_A_ACCEPT_SOCKFD, fd) ||
        nla_put_u32(msg, HS_A_ACCEPT_MESSAGE_TYPE, u32(treq->th_type)))
        goto out_cancel;
    // Peer name and timeout are optional: a null name or a zero timeout leaves its attribute out
    // of the reply.
    if (treq->th_peername && nla_put_string(msg, HS_A_ACCEPT_PEERNAME, treq->th_peername))
        goto out_cancel;
    if (treq->th_timeout_ms && nla_put_u32(msg, HS_A_ACCEPT_TIMEOUT, treq->th_timeout_ms))
        goto out_cancel;
    if (nla_put_u32(msg, HS_A_ACCEPT_AUTH_MODE, u32(treq->th_auth_mode)))
        goto out_cancel;
    if (treq->th_auth_mode == HANDSHAKE_AUTH_PSK) {
        // Repeats the same attribute once per identity, in the order the caller gave them.
        for (unsigned i = 0; i < treq->th_num_peerids; i++)
            if (nla_put_s32(msg, HS_A_ACCEPT_PEER_IDENTITY, treq->th_peerid[i]))
                goto out_cancel;
    } else if (treq->th_auth_mode == HANDSHAKE_AUTH_X509 &&
               (treq->th_certificate != TLS_NO_CERT || treq->th_privkey != TLS_NO_PRIVKEY)) {
        // The nest is sent when either serial is set, and the other then travels as its TLS_NO_
        // value. An X.509 request with neither gets no certificate attribute at all.
        nlattr* entry = nla_nest_start(msg, HS_A_ACCEPT_CERTIFICATE);
        if (!entry)
            goto out_cancel;
        if (nla_put_s32(msg, HS_A_X509_CERT, treq->th_certificate) ||
            nla_put_s32(msg, HS_A_X509_PRIVKEY, treq->th_privkey)) {
            nla_nest_cancel(msg, entry);
            goto out_cancel;
        }
        nla_nest_end(msg, entry);
    }
    genlmsg_end(msg, hdr);
    // genlmsg_reply takes over the message even when it fails, so this path must not fall into
    // out_cancel, which would free it a second time.
    ret = genlmsg_reply(msg, info);
    return ret > 0 ? 0 : ret;
// Each jump here still owns msg. The cause is reported as -EMSGSIZE, since a failed put means the
// buffer ran out of room.
out_cancel:
    nlmsg_free(msg);
    return -EMSGSIZE;
}

constinit const handshake_kind tls_handshake_proto = {
    .handler_class = HANDSHAKE_HANDLER_CLASS_TLSHD,
    .private_size = sizeof(tls_handshake_private),
    .flags = 1ul << HS_PROTO_NOTIFY,
    .accept = tls_handshake_accept,
    .done = tls_handshake_done,
};

// A request of the TLS kind filled from the arguments, or null.
handshake_request* tls_req_alloc(const tls_handshake_params* args, gfp_t flags, int type, int mode)
{
    handshake_request* req = handshake_req_alloc(&tls_handshake_proto, flags);
    if (!req)
        return nullptr;
    tls_handshake_private* treq = tls_priv(req);
    treq->th_timeout_ms = args->ta_timeout_ms;
    treq->th_consumer_done = args->ta_done;
    treq->th_consumer_data = args->ta_data;
    // Only the pointer is kept, so the caller's string has to stay valid until accept has put it
    // into the reply.
    treq->th_peername = args->ta_peername;
    treq->th_keyring = args->ta_keyring;
    // These defaults stand for no credentials; the x509 and psk callers overwrite them after this
    // returns and before the request is submitted.
    treq->th_num_peerids = 0;
    treq->th_certificate = TLS_NO_CERT;
    treq->th_privkey = TLS_NO_PRIVKEY;
    treq->th_type = type;
    treq->th_auth_mode = mode;
    return req;
}

// Takes a null request too, so the hello functions can pass on a failed allocation and get -ENOMEM
// from one place.
int tls_submit(const tls_handshake_params* args, gfp_t flags, handshake_request* req)
{
    if (!req)
        return -ENOMEM;
    return handshake_req_submit(args->ta_sock, req, flags);
}

}  // namespace

int tls_client_hello_anon(const tls_handshake_params* args, gfp_t flags)
{
    return tls_submit(args, flags, tls_req_alloc(args, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_UNAUTH));
}

int tls_client_hello_x509(const tls_handshake_params* args, gfp_t flags)
{
    handshake_request* req = tls_req_alloc(args, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_X509);
    if (req) {
        tls_priv(req)->th_certificate = args->ta_my_cert;
        tls_priv(req)->th_privkey = args->ta_my_privkey;
    }
    return tls_submit(args, flags, req);
}

int tls_client_hello_psk(const tls_handshake_params* args, gfp_t flags)
{
    // The count is checked before allocation, so a refusal leaves nothing to free, and the copy
    // below stays within th_peerid. Zero is refused because a PSK client has to offer an identity.
    if (!args->ta_num_peerids || args->ta_num_peerids > TLS_MAX_PEERIDS)
        return -EINVAL;
    handshake_request* req = tls_req_alloc(args, flags, HANDSHAKE_MSG_TYPE_CLIENTHELLO, HANDSHAKE_AUTH_PSK);
    if (req) {
        tls_handshake_private* treq = tls_priv(req);
        for (unsigned i = 0; i < args->ta_num_peerids; i++)
            treq->th_peerid[i] = args->ta_my_peerids[i];
        treq->th_num_peerids = args->ta_num_peerids;
    }
    return tls_submit(args, flags, req);
}

int tls_server_hello_x509(const tls_handshake_params* args, gfp_t flags)
{
    handshake_request* req = tls_req_alloc(args, flags, HANDSHAKE_MSG_TYPE_SERVERHELLO, HANDSHAKE_AUTH_X509);
    if (req) {
        tls_priv(req)->th_certificate = args->ta_my_cert;
        tls_priv(req)->th_privkey = args->ta_my_privkey;
    }
    return tls_submit(args, flags, req);
}

// The server side takes a single identity from slot 0 and does not look at ta_num_peerids, unlike
// the client version.
int tls_server_hello_psk(const tls_handshake_params* args, gfp_t flags)
{
    handshake_request* req = tls_req_alloc(args, flags, HANDSHAKE_MSG_TYPE_SERVERHELLO, HANDSHAKE_AUTH_PSK);
    if (req) {
        tls_handshake_private* treq = tls_priv(req);
        treq->th_num_peerids = 1;
        treq->th_peerid[0] = args->ta_my_peerids[0];
    }
    return tls_submit(args, flags, req);
}

bool tls_handshake_cancel(struct sock* sk) { return handshake_req_cancel(sk); }

void tls_handshake_close(socket* sock)
{
    handshake_request* req = handshake_req_hash_lookup(sock->sk);
    // Testing and clearing in one atomic step means that of two concurrent closes only one sends
    // the alert.
    if (req && test_and_clear_bit(HS_REQ_SESSION, &req->req_flags))
        tls_alert_send(sock, TLS_ALERT_LEVEL_WARNING, TLS_ALERT_DESC_CLOSE_NOTIFY);
}

int tls_alert_send(socket* sock, u8 level, u8 description)
{
    // One control message setting the record type, then the two bytes.
    alignas(4) u8 buf[16] = {};
    auto* cmsg = reinterpret_cast<cmsghdr*>(buf);
    cmsg->cmsg_len = sizeof(cmsghdr) + 1;
    cmsg->cmsg_level = SOL_TLS;
    cmsg->cmsg_type = TLS_SET_RECORD_TYPE;
    buf[sizeof(cmsghdr)] = TLS_RECORD_TYPE_ALERT;
    u8 alert[2] = {level, description};
    kvec iov = {alert, sizeof(alert)};
    msghdr msg{};
    // With MSG_DONTWAIT a full send buffer yields an error instead of putting the closing task to
    // sleep.
    msg.msg_flags = MSG_DONTWAIT;
    msg.msg_control = buf;
    msg.msg_controllen = sizeof(buf);
    int ret = kernel_sendmsg(sock, &msg, &iov, 1, iov.iov_len);
    // A successful send returns a byte count, which callers see as 0.
    return ret < 0 ? ret : 0;
}

// Returns 0 when the control message does not carry a TLS record type; otherwise the type is the
// byte right behind the header.
u8 tls_get_record_type(const struct sock*, const cmsghdr* cmsg)
{
    if (cmsg->cmsg_level != SOL_TLS || cmsg->cmsg_type != TLS_GET_RECORD_TYPE)
        return 0;
    return *reinterpret_cast<const u8*>(cmsg + 1);
}

// The first kvec must point at the alert's two bytes, level first and description second.
void tls_alert_recv(const struct sock*, const msghdr* msg, u8* level, u8* description)
{
    const u8* data = static_cast<const u8*>(msg->msg_iter.kvecs[0].iov_base);
    *level = data[0];
    *description = data[1];
}

EXPORT_SYMBOL(tls_client_hello_anon);
EXPORT_SYMBOL(tls_client_hello_psk);
EXPORT_SYMBOL(tls_client_hello_x509);
EXPORT_SYMBOL(tls_handshake_cancel);
EXPORT_SYMBOL(tls_handshake_close);
EXPORT_SYMBOL(tls_server_hello_psk);
EXPORT_SYMBOL(tls_server_hello_x509);

}  // namespace orvek
