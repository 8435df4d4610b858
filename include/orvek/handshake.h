// The handshake upcall: kernel users of a connected socket queue a
// security handshake for a user-space agent, which learns of it over the
// generic-netlink family "handshake", accepts it (receiving a descriptor
// for the socket) and reports its result; and the TLS requests and alerts
// built on it.
//
// Locking: a namespace's pending list and counter are guarded by its lock;
// the request hash is safe for concurrent lookups under RCU; completion and
// cancellation race through the completed bit.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/list.h>
#include <orvek/rhashtable.h>
#include <orvek/spinlock.h>
#include <orvek/types.h>

namespace orvek {

struct sock;
struct socket;
struct net;
struct msghdr;
struct cmsghdr;
struct genl_info;
struct handshake_request;

// Handler classes.
enum : int { HANDSHAKE_HANDLER_CLASS_NONE = 0, HANDSHAKE_HANDLER_CLASS_TLSHD = 1, HANDSHAKE_HANDLER_CLASS_MAX = 2 };

// The family's commands and attributes.
enum : u8 { HS_CMD_READY = 1, HS_CMD_ACCEPT = 2, HS_CMD_DONE = 3 };
enum : u16 {
    HS_A_ACCEPT_SOCKFD = 1,
    HS_A_ACCEPT_HANDLER_CLASS = 2,
    HS_A_ACCEPT_MESSAGE_TYPE = 3,
    HS_A_ACCEPT_TIMEOUT = 4,
    HS_A_ACCEPT_AUTH_MODE = 5,
    HS_A_ACCEPT_PEER_IDENTITY = 6,
    HS_A_ACCEPT_CERTIFICATE = 7,
    HS_A_ACCEPT_PEERNAME = 8,
};
enum : u16 { HS_A_DONE_STATUS = 1, HS_A_DONE_SOCKFD = 2, HS_A_DONE_REMOTE_AUTH = 3 };
enum : u16 { HS_A_X509_CERT = 1, HS_A_X509_PRIVKEY = 2 };

// handshake_kind::flags bits.
constexpr unsigned long HS_PROTO_NOTIFY = 0;
// handshake_request::req_flags bits.
constexpr unsigned long HS_REQ_COMPLETED = 0;
constexpr unsigned long HS_REQ_SESSION = 1;
// handshake_netns::net_flags bits.
constexpr unsigned long HS_NET_DRAINING = 0;

struct handshake_kind {
    int handler_class;
    size_t private_size;
    unsigned long flags;
    int (*accept)(handshake_request* req, genl_info* info, int fd);
    void (*done)(handshake_request* req, unsigned int status, genl_info* info);
    void (*destroy)(handshake_request* req);
};

struct handshake_request {
    list_head pending_link;  // in the namespace's requests, under its lock
    rhash_head hash_link;
    unsigned long req_flags;
    const handshake_kind* req_proto;
    struct sock* req_sock;
    void (*saved_destruct)(struct sock* sk);
    alignas(8) u8 private_area[];
};

// A namespace's handshake requests waiting for a handler.
struct handshake_netns {
    int pending;  // lock; read without it for the limit check
    int pending_max;  // set with the namespace
    unsigned long net_flags;  // atomic bits; draining is tested under lock
    spinlock_t lock;
    list_head requests;  // lock: the pending requests, oldest first
};

// ---- TLS ----
constexpr int TLS_NO_KEYRING = 0;
constexpr int TLS_NO_PEERID = 0;
constexpr int TLS_NO_CERT = 0;
constexpr int TLS_NO_PRIVKEY = 0;
constexpr unsigned TLS_MAX_PEERIDS = 5;
constexpr int SOL_TLS = 282;
constexpr int TLS_SET_RECORD_TYPE = 1;
constexpr int TLS_GET_RECORD_TYPE = 2;
constexpr u8 TLS_RECORD_TYPE_ALERT = 21;
constexpr u8 TLS_ALERT_LEVEL_WARNING = 1;
constexpr u8 TLS_ALERT_DESC_CLOSE_NOTIFY = 0;
// Message types and authentication modes the agent is told.
enum : int { HANDSHAKE_MSG_TYPE_CLIENTHELLO = 1, HANDSHAKE_MSG_TYPE_SERVERHELLO = 2 };
enum : int { HANDSHAKE_AUTH_UNAUTH = 1, HANDSHAKE_AUTH_PSK = 2, HANDSHAKE_AUTH_X509 = 3 };

using tls_done_func_t = void (*)(void* data, int status, s32 peerid);

struct tls_handshake_params {
    socket* ta_sock;
    tls_done_func_t ta_done;
    void* ta_data;
    const char* ta_peername;
    unsigned int ta_timeout_ms;
    s32 ta_keyring;
    s32 ta_my_cert;
    s32 ta_my_privkey;
    unsigned int ta_num_peerids;
    s32 ta_my_peerids[TLS_MAX_PEERIDS];
};

ORVEK_C_BEGIN
handshake_request* handshake_req_alloc(const handshake_kind* proto, gfp_t flags);
void* handshake_req_private(handshake_request* req);
int handshake_req_submit(socket* sock, handshake_request* req, gfp_t flags);
bool handshake_req_cancel(struct sock* sk);
void handshake_complete(handshake_request* req, unsigned int status, genl_info* info);
handshake_request* handshake_req_hash_lookup(struct sock* sk);
// Starts a reply to the agent's request; the family header, or null.
void* handshake_genl_put(sk_buff* msg, genl_info* info);
handshake_netns* handshake_pernet(net* net);
// The generic-netlink family, for its group numbers.
extern struct genl_family handshake_nl_family;

int tls_client_hello_anon(const tls_handshake_params* args, gfp_t flags);
int tls_client_hello_x509(const tls_handshake_params* args, gfp_t flags);
int tls_client_hello_psk(const tls_handshake_params* args, gfp_t flags);
int tls_server_hello_x509(const tls_handshake_params* args, gfp_t flags);
int tls_server_hello_psk(const tls_handshake_params* args, gfp_t flags);
bool tls_handshake_cancel(struct sock* sk);
void tls_handshake_close(socket* sock);
int tls_alert_send(socket* sock, u8 level, u8 description);
u8 tls_get_record_type(const struct sock* sk, const cmsghdr* msg);
void tls_alert_recv(const struct sock* sk, const msghdr* msg, u8* level, u8* description);
ORVEK_C_END

}  // namespace orvek
