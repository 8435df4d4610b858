// The BPF netfilter link: a netfilter program registered as a hook of kind
// BPF through BPF_LINK_CREATE, and the netfilter program type's operations.
#include <orvek/atomic.h>
#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/bpf_protos.h>
#include <orvek/bpf_test_run.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/kmod.h>
#include <orvek/module.h>
#include <orvek/net_namespace.h>
#include <orvek/netfilter.h>
#include <orvek/nsproxy.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>

namespace orvek {

namespace {

// Lets a BPF program act as a netfilter hook whose lifetime is tied to a BPF link.
// bpf_nf_link_attach checks the request, fills in a link, switches on defragmentation if asked and
// registers the hook, after which nf_hook_run_bpf runs the program for each packet. Release or
// detach undoes those steps once, guarded by the dead flag, and dealloc frees the memory
// separately. The verifier operations limit the program to reading the two pointers of its
// context.
constexpr u32 BPF_F_NETFILTER_IP_DEFRAG = 1;
// Netfilter's own first and last places, and where defragmentation runs.
constexpr int NF_IP_PRI_FIRST = INT_MIN;
constexpr int NF_IP_PRI_LAST = INT_MAX;
constexpr int NF_IP_PRI_CONNTRACK_DEFRAG = -400;

struct bpf_nf_link {
    bpf_link link;
    nf_hook_ops hook_ops;
    struct net* net;
    u32 dead;
    const nf_defrag_hook* defrag_hook;
};

bpf_nf_link* nf_link_of(const bpf_link* link)
{
    // The cast holds only while link is the first member of bpf_nf_link; dealloc relies on this
    // too when it frees the whole object.
    return reinterpret_cast<bpf_nf_link*>(const_cast<bpf_link*>(link));
}

// The registered hook: the program's result is the verdict.
unsigned int nf_hook_run_bpf(void* bpf_prog_ptr, sk_buff* skb, const nf_hook_state* s)
{
    const auto* prog = static_cast<const bpf_prog*>(bpf_prog_ptr);
    // The context lives on the stack for this one run, with the hook state first and the packet
    // second, the two fields nf_is_valid_access lets a program load.
    bpf_nf_ctx ctx = {s, skb};
    return bpf_prog_run(prog, &ctx);
}

// The family's defragmentation hook, loading its module when it is not
// there yet.
const nf_defrag_hook* get_proto_defrag_hook(const nf_defrag_hook* const* ptr_global, const char* mod)
{
    const nf_defrag_hook* hook = READ_ONCE(*ptr_global);
    if (!hook) {
        int err = request_module("%s", mod);
        // A negative result is an error of the request itself and is passed on; a positive one is
        // the loader's exit status and would not work as an error pointer, so it becomes -EINVAL.
        if (err)
            return ERR_PTR<const nf_defrag_hook>(err < 0 ? err : -EINVAL);
        // Loading the module should have set the pointer, so it is read again; if it is still null
        // the caller gets -ENOENT.
        hook = READ_ONCE(*ptr_global);
    }
    if (!hook) {
        pr_warn_once("%s has bad registration\n", mod);
        return ERR_PTR<const nf_defrag_hook>(-ENOENT);
    }
    // The module reference taken here is kept as long as defragmentation stays enabled;
    // bpf_nf_disable_defrag gives it back, or the error path of bpf_nf_enable_defrag.
    if (hook->owner && !try_module_get(hook->owner))
        return ERR_PTR<const nf_defrag_hook>(-ENOENT);
    return hook;
}

int bpf_nf_enable_defrag(bpf_nf_link* link)
{
    const nf_defrag_hook* hook;
    switch (link->hook_ops.pf) {
    case NFPROTO_IPV4:
        hook = get_proto_defrag_hook(&nf_defrag_v4_hook, "nf_defrag_ipv4");
        break;
    case NFPROTO_IPV6:
        hook = get_proto_defrag_hook(&nf_defrag_v6_hook, "nf_defrag_ipv6");
        break;
    default:
        return -EAFNOSUPPORT;
    }
    if (IS_ERR(hook))
        return int(PTR_ERR(hook));
    int err = hook->enable(link->net);
    if (err) {
        if (hook->owner)
            module_put(hook->owner);
        return err;
    }
    // Set only after enabling succeeded, so a non-null value means there is something to disable,
    // and it also makes the link report its defragmentation flag.
    link->defrag_hook = hook;
    return 0;
}

void bpf_nf_disable_defrag(bpf_nf_link* link)
{
    const nf_defrag_hook* hook = link->defrag_hook;
    if (!hook)
        return;
    hook->disable(link->net);
    if (hook->owner)
        module_put(hook->owner);
}

void bpf_nf_link_release(bpf_link* link)
{
    bpf_nf_link* nf_link = nf_link_of(link);
    if (nf_link->dead)
        return;
    // Release and detach may race; the one that marks the link dead
    // takes the hook away.
    if (!cmpxchg(&nf_link->dead, 0u, 1u)) {
        nf_unregister_net_hook(nf_link->net, &nf_link->hook_ops);
        bpf_nf_disable_defrag(nf_link);
        put_net(nf_link->net);
    }
}

void bpf_nf_link_dealloc(bpf_link* link) { kfree(nf_link_of(link)); }

int bpf_nf_link_detach(bpf_link* link)
{
    // The link object itself survives a detach; a later release finds it dead and returns, and
    // dealloc frees it.
    bpf_nf_link_release(link);
    return 0;
}

void bpf_nf_link_show_info(const bpf_link* link, seq_file* m)
{
    const bpf_nf_link* nf_link = nf_link_of(link);
    seq_printf(m, "pf:\t%u\thooknum:\t%u\tprio:\t%d\n", nf_link->hook_ops.pf, nf_link->hook_ops.hooknum,
               nf_link->hook_ops.priority);
}

int bpf_nf_link_fill_link_info(const bpf_link* link, bpf_link_info* info)
{
    const bpf_nf_link* nf_link = nf_link_of(link);
    info->netfilter.pf = nf_link->hook_ops.pf;
    info->netfilter.hooknum = nf_link->hook_ops.hooknum;
    info->netfilter.priority = nf_link->hook_ops.priority;
    info->netfilter.flags = nf_link->defrag_hook ? BPF_F_NETFILTER_IP_DEFRAG : 0;
    return 0;
}

// The program is fixed at attach time, where it is stored as the hook's priv pointer, so replacing
// it is refused.
int bpf_nf_link_update(bpf_link*, bpf_prog*, bpf_prog*) { return -EOPNOTSUPP; }

const bpf_link_ops bpf_nf_link_lops = {
    .release = bpf_nf_link_release,
    .dealloc = bpf_nf_link_dealloc,
    .detach = bpf_nf_link_detach,
    .update_prog = bpf_nf_link_update,
    .show_fdinfo = bpf_nf_link_show_info,
    .fill_link_info = bpf_nf_link_fill_link_info,
};

int bpf_nf_check_pf_and_hooks(const union bpf_attr* attr)
{
    int prio;
    switch (attr->link_create.netfilter.pf) {
    case NFPROTO_IPV4:
    case NFPROTO_IPV6:
        if (attr->link_create.netfilter.hooknum >= NF_INET_NUMHOOKS)
            return -EPROTO;
        break;
    default:
        return -EAFNOSUPPORT;
    }
    if (attr->link_create.netfilter.nf_flags & ~BPF_F_NETFILTER_IP_DEFRAG)
        return -EOPNOTSUPP;
    // The lowest and highest priorities are netfilter's own first and last
    // places; a program never takes them.
    prio = attr->link_create.netfilter.priority;
    // With INT_MIN and INT_MAX refused, the usable range is INT_MIN + 1 to INT_MAX - 1. The
    // defragmentation flag raises the lower end to -399: -400 is refused too, since a new hook is
    // placed ahead of one with equal priority.
    if (prio == NF_IP_PRI_FIRST || prio == NF_IP_PRI_LAST)
        return -ERANGE;
    // Asked to see whole datagrams, it runs after defragmentation.
    if ((attr->link_create.netfilter.nf_flags & BPF_F_NETFILTER_IP_DEFRAG) && prio <= NF_IP_PRI_CONNTRACK_DEFRAG)
        return -ERANGE;
    return 0;
}

// The program reads the two pointers of its context, typed by the kernel's
// own type information; without it, nothing in the context can be read.
bool nf_ptr_to_btf_id(bpf_insn_access_aux* info, const char* name)
{
    struct btf* btf = bpf_get_btf_kestrum();
    if (IS_ERR_OR_NULL(btf))
        return false;
    s32 type_id = btf_find_by_name_kind(btf, name, BTF_KIND_STRUCT);
    if (type_id < 0)
        return false;
    info->btf = btf;
    info->btf_id = u32(type_id);
    info->reg_type = PTR_TO_BTF_ID | PTR_TRUSTED;
    return true;
}

bool nf_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog*, bpf_insn_access_aux* info)
{
    if (off < 0 || off >= int(sizeof(bpf_nf_ctx)))
        return false;
    if (type == BPF_WRITE)
        return false;
    // Only a whole pointer read at a field's exact start passes. With 8-byte pointers, offset 0
    // gives the state and offset 8 the packet, while offset 4 or a 4-byte read is refused.
    switch (off) {
    case offsetof(bpf_nf_ctx, skb):
        if (size != int(sizeof(void*)))
            return false;
        return nf_ptr_to_btf_id(info, "sk_buff");
    case offsetof(bpf_nf_ctx, state):
        if (size != int(sizeof(void*)))
            return false;
        return nf_ptr_to_btf_id(info, "nf_hook_state");
    default:
        return false;
    }
}

const bpf_func_proto* bpf_nf_func_proto(u32 func_id, const bpf_prog*) { return bpf_base_func_proto(func_id); }

}  // namespace

const bpf_verifier_ops netfilter_verifier_ops = {
    .get_func_proto = bpf_nf_func_proto,
    .is_valid_access = nf_is_valid_access,
};

const bpf_prog_ops netfilter_prog_ops = {
    .test_run = bpf_prog_test_run_nf,
};

int bpf_nf_link_attach(const union bpf_attr* attr, bpf_prog* prog)
{
    struct net* net = current->nsproxy->net_ns;
    bpf_link_primer link_primer;
    if (attr->link_create.flags)
        return -EINVAL;
    // Everything is validated before the allocation, so these failures need no clean-up, and the
    // later narrowing of pf to u8 cannot change its value.
    int err = bpf_nf_check_pf_and_hooks(attr);
    if (err)
        return err;
    auto* link = static_cast<bpf_nf_link*>(kzalloc(sizeof(bpf_nf_link), GFP_USER));
    if (!link)
        return -ENOMEM;
    bpf_link_init(&link->link, BPF_LINK_TYPE_NETFILTER, &bpf_nf_link_lops, prog);
    link->hook_ops.hook = nf_hook_run_bpf;
    link->hook_ops.hook_ops_type = NF_HOOK_OP_BPF;
    link->hook_ops.priv = prog;
    link->hook_ops.pf = u8(attr->link_create.netfilter.pf);
    link->hook_ops.priority = attr->link_create.netfilter.priority;
    link->hook_ops.hooknum = attr->link_create.netfilter.hooknum;
    link->net = net;
    link->dead = 0;
    link->defrag_hook = nullptr;
    err = bpf_link_prime(&link->link, &link_primer);
    if (err) {
        // Until priming succeeds the link is plain memory and kfree is enough; from then on
        // failures must go through bpf_link_cleanup.
        kfree(link);
        return err;
    }
    if (attr->link_create.netfilter.nf_flags & BPF_F_NETFILTER_IP_DEFRAG) {
        err = bpf_nf_enable_defrag(link);
        if (err) {
            bpf_link_cleanup(&link_primer);
            return err;
        }
    }
    err = nf_register_net_hook(net, &link->hook_ops);
    if (err) {
        // The hook was never registered, so only defragmentation is undone here; without the flag
        // defrag_hook is null and the call does nothing.
        bpf_nf_disable_defrag(link);
        bpf_link_cleanup(&link_primer);
        return err;
    }
    // Taken only once the hook is in place, and matched by the put_net in bpf_nf_link_release; the
    // failure paths above therefore have no reference to drop.
    get_net(net);
    return bpf_link_settle(&link_primer);
}

}  // namespace orvek
