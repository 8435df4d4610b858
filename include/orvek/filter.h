// Networking BPF: the program types of the network stack with their
// operation records and helper sets, the kernel records behind their
// contexts, the per-processor redirect record and the redirects of traffic
// control and XDP, socket filters (classic and eBPF) with their options,
// reuseport selection programs, classic checking and conversion, socket
// maps and socket-local storage.
//
// Helpers run in the path that runs the program and take no locks of their
// own; the redirect record is used only between a program run and its
// consumer on the same processor.
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_verifier.h>
#include <orvek/percpu.h>
#include <orvek/pkt_sched.h>
#include <orvek/refcount.h>
#include <orvek/sockptr.h>
#include <orvek/strparser.h>

namespace orvek {

struct net;
struct net_device;
struct sk_buff;
struct sock;
struct sock_reuseport;
struct xdp_buff;
struct xdp_frame;
struct bpf_flow_keys;
struct nlattr;
struct metadata_dst;
struct mutex;

// ---- Program types --------------------------------------------------------------------------------

ORVEK_C_BEGIN
extern const bpf_verifier_ops sk_filter_verifier_ops;
extern const bpf_prog_ops sk_filter_prog_ops;
extern const bpf_verifier_ops tc_cls_act_verifier_ops;
extern const bpf_prog_ops tc_cls_act_prog_ops;
extern const bpf_verifier_ops xdp_verifier_ops;
extern const bpf_prog_ops xdp_prog_ops;
extern const bpf_verifier_ops lwt_in_verifier_ops;
extern const bpf_prog_ops lwt_in_prog_ops;
extern const bpf_verifier_ops lwt_out_verifier_ops;
extern const bpf_prog_ops lwt_out_prog_ops;
extern const bpf_verifier_ops lwt_xmit_verifier_ops;
extern const bpf_prog_ops lwt_xmit_prog_ops;
extern const bpf_verifier_ops lwt_seg6local_verifier_ops;
extern const bpf_prog_ops lwt_seg6local_prog_ops;
extern const bpf_verifier_ops sock_ops_verifier_ops;
extern const bpf_prog_ops sock_ops_prog_ops;
extern const bpf_verifier_ops sk_skb_verifier_ops;
extern const bpf_prog_ops sk_skb_prog_ops;
extern const bpf_verifier_ops sk_msg_verifier_ops;
extern const bpf_prog_ops sk_msg_prog_ops;
extern const bpf_verifier_ops sk_reuseport_verifier_ops;
extern const bpf_prog_ops sk_reuseport_prog_ops;
extern const bpf_verifier_ops flow_dissector_verifier_ops;
extern const bpf_prog_ops flow_dissector_prog_ops;
extern const bpf_verifier_ops sk_lookup_verifier_ops;
extern const bpf_prog_ops sk_lookup_prog_ops;

// Context checks reached through socket pointers.
bool bpf_sock_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux* info);
bool bpf_sock_common_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux* info);
bool bpf_tcp_sock_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux* info);
bool bpf_xdp_sock_is_valid_access(int off, int size, bpf_access_type type, bpf_insn_access_aux* info);
u32 bpf_sock_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                                u32* target_size);
u32 bpf_tcp_sock_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf,
                                    bpf_prog* prog, u32* target_size);
u32 bpf_xdp_sock_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf,
                                    bpf_prog* prog, u32* target_size);

// Context access conversion: each converter writes the instructions that
// replace one context load or store (si) into insn_buf and returns their
// count, 0 for an offset it does not handle; *target_size receives the
// width of the kernel field read where a narrow read may need it.
u32 bpf_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                           u32* target_size);
u32 tc_cls_act_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                                  u32* target_size);
u32 sk_skb_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                              u32* target_size);
u32 flow_dissector_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf,
                                      bpf_prog* prog, u32* target_size);
u32 xdp_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                           u32* target_size);
u32 sock_ops_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                                u32* target_size);
u32 sk_msg_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                              u32* target_size);
u32 sk_reuseport_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf,
                                    bpf_prog* prog, u32* target_size);
u32 sk_lookup_convert_ctx_access(bpf_access_type type, const bpf_insn* si, bpf_insn* insn_buf, bpf_prog* prog,
                                 u32* target_size);
// The prologues put in front of a program that writes packet data: an
// unclone of a cloned packet (traffic control and lightweight-tunnel
// transmit; sk_skb), or nothing (XDP, sk_msg). Each returns its count.
int tc_cls_act_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog);
int sk_skb_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog);
int bpf_noop_prologue(bpf_insn* insn_buf, bool direct_write, const bpf_prog* prog);

// The loadable hook of typed stores through connection-tracking pointers
// (none in the image) and the mutex around it.
using nfct_btf_struct_access_t = int (*)(bpf_verifier_log* log, const bpf_reg_state* reg, int off, int size);
extern nfct_btf_struct_access_t nfct_btf_struct_access;

// The module that sets or clears the hook holds this mutex, as the
// traffic-control and XDP checks do while they call the hook.
extern struct mutex nf_conn_btf_access_lock;

// ---- Helper sets ----------------------------------------------------------------------------------

// Each type's helper set: the prototype of a helper id, or none when the
// type may not call it. The socket base set lies under all of them but the
// reuseport selectors'; its socket casts need CAP_PERFMON or CAP_SYS_ADMIN.
const bpf_func_proto* bpf_sk_base_func_proto(u32 func_id);
const bpf_func_proto* sk_filter_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* tc_cls_act_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* xdp_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* lwt_in_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* lwt_out_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* lwt_xmit_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* lwt_seg6local_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* sock_ops_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* sk_skb_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* sk_msg_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* flow_dissector_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* sk_reuseport_func_proto(u32 func_id, const bpf_prog* prog);
const bpf_func_proto* sk_lookup_func_proto(u32 func_id, const bpf_prog* prog);
// The socket-option helpers of programs that run on a full socket of their
// own (socket iterators, TCP congestion control), which other families'
// helper sets hand out too.
extern const bpf_func_proto bpf_sk_setsockopt_proto;
extern const bpf_func_proto bpf_sk_getsockopt_proto;
// The helpers a socket iterator's program adds: the socket-option calls on
// the locked socket.
const bpf_func_proto* bpf_iter_sk_get_func_proto(u32 func_id, const bpf_prog* prog);
// The prototypes of the tunnel-setting helpers (ids 21 and 30), with the
// shared tunnel route they attach made at the first ask; none when it
// cannot be made (asked again next time) or for another id.
const bpf_func_proto* bpf_get_skb_set_tunnel_proto(u32 which);
// The per-processor IP-tunnel route of the tunnel-setting helpers, made
// once and never freed; null until a program needed it.
extern struct metadata_dst* bpf_skb_tunnel_md_dst;
// Whether a helper may move or reshape packet data, so that packet
// pointers do not survive a call of it (by id alone, for every type).
bool bpf_helper_changes_pkt_data(u32 func_id);
// The filter of the socket-iterator kfunc set: -EACCES for a program that
// is no iterator, 0 otherwise and for a kfunc outside the set.
int tracing_iter_filter(const bpf_prog* prog, u32 kfunc_id);
ORVEK_C_END

// ---- Kernel records behind contexts ---------------------------------------------------------------

struct bpf_sock_ops_kern {
    struct sock* sk;
    union {
        u32 args[4];
        u32 reply;
        u32 replylong[4];
    };
    sk_buff* syn_skb;
    sk_buff* skb;
    void* skb_data_end;
    u8 op;
    u8 is_fullsock;
    u8 remaining_opt_len;
    alignas(8) u64 temp;
};

struct bpf_sk_lookup_kern {
    u16 family;
    u16 protocol;
    be16 sport;
    u16 dport;
    struct {
        be32 saddr;
        be32 daddr;
    } v4;
    struct {
        const void* saddr;
        const void* daddr;
    } v6;
    struct sock* selected_sk;
    u32 ingress_ifindex;
    bool no_reuseport;
};

// A socket-lookup context for a packet of family and protocol between the
// ports, arriving on ifindex; the caller fills in the addresses.
inline bpf_sk_lookup_kern bpf_sk_lookup_ctx(u16 family, int protocol, be16 sport, u16 dport, int ifindex)
{
    bpf_sk_lookup_kern ctx = {};
    ctx.family = family;
    ctx.protocol = u16(protocol);
    ctx.sport = sport;
    ctx.dport = dport;
    ctx.ingress_ifindex = u32(ifindex);
    return ctx;
}

struct bpf_flow_dissector {
    bpf_flow_keys* flow_keys;
    const sk_buff* skb;
    const void* data;
    const void* data_end;
};

// The control block of the packet-scheduler program types: the
// discipline's record, whose 20-byte area programs see as cb, then the
// metadata and end pointers of the linear data, kept up to date by the
// paths that run these programs and by the packet helpers.
struct bpf_skb_data_end {
    struct qdisc_skb_cb qdisc_cb;
    void* data_meta;
    void* data_end;
};
static_assert(sizeof(bpf_skb_data_end) <= sizeof(sk_buff::cb));

// Caches the metadata and end pointers of the packet's linear data in its
// control block, where the converted context reads find them.
void bpf_compute_data_pointers(sk_buff* skb);

// The control block of sk_skb programs: the 20-byte area programs see as
// cb, the stream parser's message record, and a slot where a converted
// access saves a register.
struct sk_skb_cb {
    unsigned char data[20];
    unsigned char pad[4];
    strp_message strp;
    alignas(8) u64 temp_reg;
};
static_assert(offsetof(sk_skb_cb, strp) == STRP_CB_OFFSET && sizeof(sk_skb_cb) <= sizeof(sk_buff::cb));

// What programs read of an XDP socket through its pointer. No socket
// family of this system creates one.
struct xdp_sock {
    u16 queue_id;
};

// The record of one run of a reuseport selection program.
struct sk_reuseport_kern {
    sk_buff* skb;
    struct sock* sk;
    struct sock* selected_sk;
    struct sock* migrating_sk;
    void* data_end;
    u32 hash;
    u32 reuseport_id;
    bool bind_inany;
};

// ---- Redirects ---------------------------------------------------------------------------------

// Internal redirect flags set by helpers.
enum : u32 {
    BPF_F_NEIGH = 0x10000,
    BPF_F_PEER = 0x20000,
    BPF_F_NEXTHOP = 0x40000,
};

// The per-processor redirect record.
struct bpf_nh_params {
    u32 nh_family;
    union {
        u32 ipv4_nh;
        u32 ipv6_nh[4];
    };
};
struct bpf_redirect_info {
    u64 tgt_index;
    void* tgt_value;
    bpf_map* map;
    u32 flags;
    u32 kern_flags;
    u32 map_id;
    u32 map_type;
    bpf_nh_params nh;
};
// kern_flags: freed frames may not go straight back to a pool's cache.
constexpr u32 BPF_RI_F_RF_NO_DIRECT = 0x1;

// The verdicts of socket programs (socket lookup, stream verdict): drop the
// packet, or pass it on.
constexpr u32 SK_DROP = 0;
constexpr u32 SK_PASS = 1;

ORVEK_C_BEGIN
// The record itself, named as its type is: past this point the type is
// written `struct bpf_redirect_info`. The redirect helpers fill it during a
// program run and the device core consumes it right after; bpf_net_ctx_get_ri
// gives the running CPU's.
DECLARE_PER_CPU(bpf_redirect_info, bpf_redirect_info);
struct bpf_redirect_info* bpf_net_ctx_get_ri();
// After a tc program returned TC_ACT_REDIRECT: -EAGAIN when the packet is
// to be received again on another device; the packet is consumed otherwise.
int skb_do_redirect(sk_buff* skb);
int xdp_do_redirect(net_device* dev, xdp_buff* xdp, bpf_prog* prog);
int xdp_do_redirect_frame(net_device* dev, xdp_buff* xdp, xdp_frame* xdpf, bpf_prog* prog);
// The redirect of a generic XDP frame: 0 when the frame was taken, else an
// error and the caller frees it.
int xdp_do_generic_redirect(net_device* dev, sk_buff* skb, xdp_buff* xdp, bpf_prog* prog);
void xdp_do_flush();
// Reports a verdict the attach point cannot handle, once.
void bpf_warn_invalid_xdp_action(net_device* dev, bpf_prog* prog, u32 act);
// Bonding masters' redirect of a transmit verdict: on while above zero.
extern atomic_t bpf_master_redirect_enabled_key;
u32 xdp_master_redirect(xdp_buff* xdp);
void bpf_clear_redirect_map(bpf_map* map);
unsigned int bpf_dispatcher_xdp_func(const void* ctx, const bpf_insn* insnsi, bpf_func_t bpf_func);
// Notes that a device's program of one mode changed from prev_prog to prog.
void bpf_prog_change_xdp(bpf_prog* prev_prog, bpf_prog* prog);
void* bpf_xdp_pointer(xdp_buff* xdp, u32 offset, u32 len);
void bpf_xdp_copy_buf(xdp_buff* xdp, unsigned long off, void* buf, unsigned long len, bool flush);
unsigned long bpf_xdp_copy(void* dst, const void* ctx, unsigned long off, unsigned long len);
int __bpf_xdp_load_bytes(xdp_buff* xdp, u32 offset, void* buf, u32 len);
int __bpf_xdp_store_bytes(xdp_buff* xdp, u32 offset, void* buf, u32 len);
int __bpf_skb_load_bytes(const sk_buff* skb, u32 offset, void* to, u32 len);
int __bpf_skb_store_bytes(sk_buff* skb, u32 offset, const void* from, u32 len, u64 flags);
unsigned long bpf_skb_copy(void* dst_buff, const void* skb, unsigned long off, unsigned long len);
ORVEK_C_END

// ---- Socket filters -----------------------------------------------------------------------------

// The filter a socket holds, read under RCU.
struct sk_filter {
    refcount_t refcnt;
    rcu_head rcu;
    bpf_prog* prog;
};

// The check callback of classic programs of other users.
using bpf_aux_classic_check_t = int (*)(bpf_classic_insn* filter, unsigned int flen);

ORVEK_C_BEGIN
int copy_bpf_fprog_from_user(bpf_fprog* dst, sockptr_t src, int len);
int sk_attach_filter(bpf_fprog* fprog, struct sock* sk);
int sk_attach_bpf(u32 ufd, struct sock* sk);
int sk_detach_filter(struct sock* sk);
int sk_get_filter(struct sock* sk, sockptr_t optval, unsigned int len);
bool sk_filter_charge(struct sock* sk, sk_filter* fp);
void sk_filter_uncharge(struct sock* sk, sk_filter* fp);
// Runs the socket's filter on a received packet: 0 to keep it (trimmed to
// at least cap bytes), or an error to drop it.
int sk_filter_trim_cap(struct sock* sk, sk_buff* skb, unsigned int cap);
int sk_reuseport_attach_filter(bpf_fprog* fprog, struct sock* sk);
int sk_reuseport_attach_bpf(u32 ufd, struct sock* sk);
void sk_reuseport_prog_free(bpf_prog* prog);
struct sock* bpf_run_sk_reuseport(sock_reuseport* reuse, struct sock* sk, bpf_prog* prog, sk_buff* skb,
                                  struct sock* migrating_sk, u32 hash);
// Runs a program on a packet; when the program uses the control block,
// the 20 bytes it sees are zeroed for the run and restored after it.
u32 bpf_prog_run_save_cb(const bpf_prog* prog, sk_buff* skb);
// The same with the 20 bytes zeroed before the run and not restored.
u32 bpf_prog_run_clear_cb(const bpf_prog* prog, sk_buff* skb);
// The body of the reuseport selection helper: the socket the map holds
// under key becomes the run's choice when it is in the looked-up group.
int sk_select_reuseport(sk_reuseport_kern* reuse_kern, bpf_map* map, void* key, u32 flags);
// Helper 82 of reuseport selection programs, over sk_select_reuseport.
extern const struct bpf_func_proto sk_select_reuseport_proto;
int bpf_prog_create(bpf_prog** pfp, bpf_fprog* fprog);
int bpf_prog_create_from_user(bpf_prog** pfp, bpf_fprog* fprog, bpf_aux_classic_check_t trans, bool save_orig);
void bpf_prog_destroy(bpf_prog* fp);

// Classic checking and conversion.
bpf_prog* bpf_prepare_filter(bpf_prog* fp, bpf_aux_classic_check_t trans);
int bpf_convert_filter(bpf_classic_insn* prog, int len, bpf_prog* new_prog, int* new_len, bool* seen_ld_abs);
int bpf_gen_ld_abs(const bpf_insn* orig, bpf_insn* insn_buf);
bool bpf_check_classic(const bpf_classic_insn* filter, unsigned int flen);
// The packet-load sequence of one absolute or indirect classic load, written
// at *insn, which moves past it: the count written or -EINVAL.
int convert_bpf_ld_abs(const bpf_classic_insn* fp, bpf_insn** insn);
// The packet-load helpers of converted programs: the byte, half-word or
// word at a packet offset (negative offsets address the network or
// link-layer header), big-endian, or -EFAULT.
u64 bpf_skb_load_helper_8(u64 skb, u64 data, u64 headlen, u64 offset, u64 r5);
u64 bpf_skb_load_helper_16(u64 skb, u64 data, u64 headlen, u64 offset, u64 r5);
u64 bpf_skb_load_helper_32(u64 skb, u64 data, u64 headlen, u64 offset, u64 r5);
u64 bpf_skb_load_helper_8_no_cache(u64 skb, u64 offset, u64 r3, u64 r4, u64 r5);
u64 bpf_skb_load_helper_16_no_cache(u64 skb, u64 offset, u64 r3, u64 r4, u64 r5);
u64 bpf_skb_load_helper_32_no_cache(u64 skb, u64 offset, u64 r3, u64 r4, u64 r5);
// The ancillary helpers: (packet, A, X).
u64 bpf_skb_get_nlattr(u64 skb, u64 a, u64 x, u64 r4, u64 r5);
u64 bpf_skb_get_nlattr_nest(u64 skb, u64 a, u64 x, u64 r4, u64 r5);
u64 bpf_skb_get_pay_offset(u64 skb, u64 a, u64 x, u64 r4, u64 r5);
// Releases a program made from a classic filter or taken by descriptor
// (socket-filter type: a reference; otherwise the saved classic copy and
// the program).
void __bpf_prog_release(bpf_prog* prog);
// Frees the saved classic copy of a program about to be freed; the record
// (read-only when the interpreter runs it) keeps the stale pointer.
void bpf_release_orig_filter(bpf_prog* fp);

// ---- Socket maps and socket storage -------------------------------------------------------------

int sock_map_get_from_fd(const union bpf_attr* attr, bpf_prog* prog);
int sock_map_prog_detach(const union bpf_attr* attr, u32 ptype);
int sock_map_bpf_prog_query(const union bpf_attr* attr, union bpf_attr* uattr);
int sock_map_update_elem_sys(bpf_map* map, void* key, void* value, u64 flags);
// The socket-map helpers (redirects, and updates from socket operations)
// and the message data helpers.
extern const bpf_func_proto bpf_sock_map_update_proto;
extern const bpf_func_proto bpf_sock_hash_update_proto;
extern const bpf_func_proto bpf_sk_redirect_map_proto;
extern const bpf_func_proto bpf_sk_redirect_hash_proto;
extern const bpf_func_proto bpf_msg_redirect_map_proto;
extern const bpf_func_proto bpf_msg_redirect_hash_proto;
extern const bpf_func_proto bpf_msg_apply_bytes_proto;
extern const bpf_func_proto bpf_msg_cork_bytes_proto;
extern const bpf_func_proto bpf_msg_pull_data_proto;
extern const bpf_func_proto bpf_msg_push_data_proto;
extern const bpf_func_proto bpf_msg_pop_data_proto;
void bpf_sk_storage_free(struct sock* sk);
int bpf_sk_storage_clone(const struct sock* sk, struct sock* newsk);
ORVEK_C_END

// Drops the references a socket iterator's batch still holds, from the
// socket it stopped at to the batch's end.
template <class Iter>
void bpf_iter_put_batch(Iter* iter)
{
    while (iter->cur_sk < iter->end_sk)
        sock_put(iter->batch[iter->cur_sk++]);
}

}  // namespace orvek
