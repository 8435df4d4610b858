// BPF programs and links as the network core sees them: the program record
// with its reference count and entry point, the link base with its
// operation table, and the calls the device core makes into the runtime and
// the networking helpers (redirect, invalid verdicts, change notes).
//
// TODO(interim): only native-entry programs exist (the creator sets the
// entry point); no loader, verifier or BPF file exists, so descriptor
// lookups fail.
#pragma once

#include <orvek/atomic.h>
#include <orvek/atomic64.h>
#include <orvek/compiler.h>
#include <orvek/rcupdate.h>
#include <orvek/types.h>

namespace orvek {

struct bpf_insn;
struct bpf_link;
struct file;
struct net_device;
struct seq_file;
struct sk_buff;
struct xdp_buff;

// Program types and expected attach types the network core tests.
constexpr u32 BPF_PROG_TYPE_XDP = 6;
constexpr u32 BPF_XDP_DEVMAP = 33;
constexpr u32 BPF_XDP_CPUMAP = 35;

// XDP verdicts.
constexpr u32 XDP_ABORTED = 0;
constexpr u32 XDP_DROP = 1;
constexpr u32 XDP_PASS = 2;
constexpr u32 XDP_TX = 3;
constexpr u32 XDP_REDIRECT = 4;

// Run-time statistics of one program.
struct bpf_prog_stats {
    u64 cnt;
    u64 nsecs;
};

struct bpf_prog_aux {
    u32 id;
    bool dev_bound;          // bound to one device (bound_dev)
    bool offload_requested;  // meant to run in the device's hardware
    net_device* bound_dev;
};

// The entry point: the program's context and its instructions; returns the
// verdict.
using bpf_func_t = unsigned (*)(const void* ctx, const bpf_insn* insn);

struct bpf_prog {
    atomic_t refcnt;
    u32 type;
    u32 expected_attach_type;
    bpf_func_t bpf_func;
    const bpf_insn* insnsi;
    bpf_prog_stats stats;
    bpf_prog_aux aux_rec;
    bpf_prog_aux* aux;
    rcu_callback rcu;  // frees the record once no reader can see it
};

// Links: a program attached through a descriptor of its own.
constexpr u32 BPF_LINK_TYPE_XDP = 6;

struct bpf_link_info {
    u32 type;
    u32 id;
    u32 prog_id;
    union {
        struct {
            u32 ifindex;
        } xdp;
    };
};

struct bpf_link_ops {
    void (*release)(bpf_link* link);
    void (*dealloc)(bpf_link* link);
    void (*dealloc_deferred)(bpf_link* link);
    int (*detach)(bpf_link* link);
    int (*update_prog)(bpf_link* link, bpf_prog* new_prog, bpf_prog* old_prog);
    void (*show_fdinfo)(const bpf_link* link, seq_file* seq);
    int (*fill_link_info)(const bpf_link* link, bpf_link_info* info);
};

struct bpf_link {
    atomic64_t refcnt;
    u32 id;
    u32 type;
    const bpf_link_ops* ops;
    bpf_prog* prog;
};

// A link being given a descriptor: the file and descriptor reserved for it.
struct bpf_link_primer {
    bpf_link* link;
    struct file* filp;
    int fd;
    u32 id;
};

ORVEK_C_BEGIN
// A zeroed program of the type with the native entry point, one reference
// held by the caller and a fresh id; null without memory.
bpf_prog* bpf_prog_alloc_native(u32 type, bpf_func_t func);
void bpf_prog_inc(bpf_prog* prog);
// Drops a reference; the last one frees the program.
void bpf_prog_put(bpf_prog* prog);
// The program of descriptor fd when it has the type (a device-bound one
// only with attach_drv): an error pointer, -EBADF as no BPF file exists.
bpf_prog* bpf_prog_get_type_dev(u32 ufd, u32 type, bool attach_drv);
bool bpf_offload_dev_match(bpf_prog* prog, net_device* dev);
inline bool bpf_prog_is_dev_bound(const bpf_prog_aux* aux) { return aux->dev_bound; }
inline bool bpf_prog_is_offloaded(const bpf_prog_aux* aux) { return aux->offload_requested; }

// The attributes of a request for an XDP link.
// TODO(interim): the system call's attribute record comes with BPF.
struct bpf_xdp_link_attr {
    u32 target_ifindex;
    u32 flags;
};

// BPF run-time statistics: on while above zero.
extern atomic_t bpf_stats_enabled_key;
// Runs prog on ctx, adding its time and a count to its statistics when they
// are on.
u32 bpf_prog_run_xdp(const bpf_prog* prog, xdp_buff* xdp);

void bpf_link_init(bpf_link* link, u32 type, const bpf_link_ops* ops, bpf_prog* prog);
// Reserves a descriptor and a file for link: 0 or a negative error.
int bpf_link_prime(bpf_link* link, bpf_link_primer* primer);
// Installs the primed descriptor and returns it.
int bpf_link_settle(bpf_link_primer* primer);
// Gives the descriptor back and drops the file; the file's release frees
// the link.
void bpf_link_cleanup(bpf_link_primer* primer);
void bpf_link_inc(bpf_link* link);
// Drops a reference; the last one releases the link and its program and
// frees it through its operations.
void bpf_link_put(bpf_link* link);

// The per-processor redirect record; its map words are cleared before a
// generic XDP run.
struct bpf_redirect_info {
    u32 flags;
    u32 tgt_index;
    void* tgt_value;
    u32 map_id;
    u32 map_type;
    u32 kern_flags;
};
bpf_redirect_info* bpf_net_ctx_get_ri();

// The redirect of a generic XDP frame: 0 when the frame was taken, else an
// error and the caller frees it.
int xdp_do_generic_redirect(net_device* dev, sk_buff* skb, xdp_buff* xdp, bpf_prog* prog);
// Reports a verdict outside 0 to 4.
void bpf_warn_invalid_xdp_action(net_device* dev, bpf_prog* prog, u32 act);
// Bonding masters' redirect of a transmit verdict: on while above zero.
extern atomic_t bpf_master_redirect_enabled_key;
u32 xdp_master_redirect(xdp_buff* xdp);
// Notes that a device's program of one mode changed from prev to prog.
void bpf_prog_change_xdp(bpf_prog* prev_prog, bpf_prog* prog);

// ---- Iterators: targets that walk kernel objects for a program ----

struct seq_operations;
struct bpf_iter_aux_info;

// What every iterator program gets first: the seq file being written, the
// session and the number of objects shown before this one.
struct bpf_iter_meta {
    seq_file* seq;
    u64 session_id;
    u64 seq_num;
};

// The seq-file side of a target: its operations and private area, set up
// and released around each walk.
struct bpf_iter_seq_info {
    const seq_operations* seq_ops;
    int (*init_seq_private)(void* priv_data, bpf_iter_aux_info* aux);
    void (*fini_seq_private)(void* priv_data);
    u32 seq_priv_size;
};

// A target: its name, the number of context arguments after the meta data
// (each may be null where the registration says so) and its seq side.
struct bpf_iter_reg {
    const char* target;
    u32 ctx_arg_info_size;
    const bpf_iter_seq_info* seq_info;
};

int bpf_iter_reg_target(const bpf_iter_reg* reg_info);
void bpf_iter_unreg_target(const bpf_iter_reg* reg_info);
// The program of the walk meta->seq belongs to, with the meta data's
// session and sequence number filled in; null when no program walks it.
bpf_prog* bpf_iter_get_info(bpf_iter_meta* meta, bool in_stop);
// Runs the iterator program on ctx: its result (0: go on).
int bpf_iter_run_prog(bpf_prog* prog, void* ctx);

// TODO(interim): no iterator link or file exists, so a walk is set up by the
// caller: the registered target of that name (null when none) and the
// program that walks a seq file (null detaches it).
const bpf_iter_reg* bpf_iter_find_target(const char* name);
void bpf_iter_set_seq_prog(seq_file* seq, bpf_prog* prog);
ORVEK_C_END

}  // namespace orvek
