// The test struct_ops descriptor ("bpf_dummy_ops"): a table no subsystem
// takes, whose programs are run one member at a time by the test-run
// command through a trampoline written for that member.
#include <orvek/bpf.h>
#include <orvek/bpf_struct_ops.h>
#include <orvek/bpf_test_run.h>
#include <orvek/bpf_verifier.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/moduleloader.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>

namespace orvek {

namespace {

// The state record a member's first argument points to.
struct bpf_dummy_ops_state {
    int val;
};

// The arguments of one run: up to 12 words, and the state the first
// points to when it is not zero.
struct bpf_dummy_ops_test_args {
    u64 args[MAX_BPF_FUNC_ARGS];
    bpf_dummy_ops_state state;
};

// A member as the trampoline is called: the state, then the other
// arguments as words.
using dummy_ops_test_ret_fn = int (*)(bpf_dummy_ops_state* state, unsigned long, unsigned long, unsigned long,
                                      unsigned long, unsigned long, unsigned long, unsigned long, unsigned long,
                                      unsigned long, unsigned long, unsigned long);

constexpr u32 DUMMY_IMAGE_SIZE = 4096;
// The member a sleepable program may fill.
constexpr u32 DUMMY_SLEEPABLE_MEMBER = 2;

int bpf_dummy_init(struct btf*) { return 0; }

int bpf_dummy_init_member(const btf_type*, const btf_member*, void*, const void*) { return -EOPNOTSUPP; }

int bpf_dummy_reg(void*) { return -EOPNOTSUPP; }

void bpf_dummy_unreg(void*) {}

int bpf_dummy_ops_check_member(const btf_type* t, const btf_member* member, const bpf_prog* prog)
{
    u32 moff = (btf_kind_flag(t) ? (member->offset & 0xffffff) : member->offset) / 8;
    const btf_member* members = reinterpret_cast<const btf_member*>(t + 1);
    u32 third = btf_vlen(t) > DUMMY_SLEEPABLE_MEMBER
                    ? (btf_kind_flag(t) ? (members[DUMMY_SLEEPABLE_MEMBER].offset & 0xffffff)
                                        : members[DUMMY_SLEEPABLE_MEMBER].offset) /
                          8
                    : ~0u;
    if (prog->aux->sleepable && moff != third)
        return -EINVAL;
    return 0;
}

bool bpf_dummy_ops_is_valid_access(int off, int size, bpf_access_type type, const bpf_prog* prog,
                                   bpf_insn_access_aux* info)
{
    if (type != BPF_READ)
        return false;
    if (off < 0 || off >= int(sizeof(u64) * MAX_BPF_FUNC_ARGS))
        return false;
    if (size <= 0 || off % size)
        return false;
    return btf_ctx_access(off, size, type, prog, info);
}

int bpf_dummy_ops_btf_struct_access(bpf_verifier_log* log, const bpf_reg_state* reg, int off, int size)
{
    btf* kbtf = bpf_get_btf_kestrum();
    s32 id = kbtf ? btf_find_by_name_kind(kbtf, "bpf_dummy_ops_state", BTF_KIND_STRUCT) : -EINVAL;
    if (id < 0)
        return -EINVAL;
    if (reg->btf_id != u32(id)) {
        bpf_log(log, "only access to bpf_dummy_ops_state is supported\n");
        return -EACCES;
    }
    if (off + size > int(sizeof(bpf_dummy_ops_state))) {
        bpf_log(log, "write access at off %d with size %d\n", off, size);
        return -EACCES;
    }
    return 0;
}

const bpf_verifier_ops bpf_dummy_verifier_ops = {
    .is_valid_access = bpf_dummy_ops_is_valid_access,
    .btf_struct_access = bpf_dummy_ops_btf_struct_access,
};

// The run's link: nothing to detach, freed with its last reference.
void dummy_link_release(bpf_link*) {}
void dummy_link_dealloc(bpf_link* link) { kfree(container_of(link, bpf_tramp_link, link)); }
const bpf_link_ops dummy_link_lops = {
    .release = dummy_link_release,
    .dealloc = dummy_link_dealloc,
};

// The arguments of the run from the input context (one word per argument
// of the member) and the state the first points to.
bpf_dummy_ops_test_args* dummy_ops_init_args(const union bpf_attr* kattr, u32 nr)
{
    u32 size_in = kattr->test.ctx_size_in;
    if (size_in != sizeof(u64) * nr)
        return ERR_PTR<bpf_dummy_ops_test_args>(-EINVAL);
    auto* args = static_cast<bpf_dummy_ops_test_args*>(kzalloc(sizeof(bpf_dummy_ops_test_args), GFP_KERNEL));
    if (!args)
        return ERR_PTR<bpf_dummy_ops_test_args>(-ENOMEM);
    const void __user* ctx_in = u64_to_bpfptr_addr(kattr->test.ctx_in);
    if (copy_from_user(args->args, ctx_in, size_in)) {
        kfree(args);
        return ERR_PTR<bpf_dummy_ops_test_args>(-EFAULT);
    }
    if (args->args[0]) {
        const void __user* u_state = u64_to_bpfptr_addr(args->args[0]);
        if (copy_from_user(&args->state, u_state, sizeof(args->state))) {
            kfree(args);
            return ERR_PTR<bpf_dummy_ops_test_args>(-EFAULT);
        }
    }
    return args;
}

int dummy_ops_call_op(void* image, bpf_dummy_ops_test_args* args)
{
    auto test = reinterpret_cast<dummy_ops_test_ret_fn>(image);
    bpf_dummy_ops_state* state = args->args[0] ? &args->state : nullptr;
    const u64* a = args->args;
    return test(state, (unsigned long)a[1], (unsigned long)a[2], (unsigned long)a[3], (unsigned long)a[4],
                (unsigned long)a[5], (unsigned long)a[6], (unsigned long)a[7], (unsigned long)a[8],
                (unsigned long)a[9], (unsigned long)a[10], (unsigned long)a[11]);
}

}  // namespace

bpf_struct_ops bpf_bpf_dummy_ops = {
    .verifier_ops = &bpf_dummy_verifier_ops,
    .init = bpf_dummy_init,
    .check_member = bpf_dummy_ops_check_member,
    .init_member = bpf_dummy_init_member,
    .reg = bpf_dummy_reg,
    .unreg = bpf_dummy_unreg,
    .name = "bpf_dummy_ops",
};

int bpf_struct_ops_test_run(bpf_prog* prog, const union bpf_attr* kattr, union bpf_attr* uattr)
{
    const bpf_struct_ops* st_ops = &bpf_bpf_dummy_ops;
    if (!prog->aux->attach_btf_id || bpf_struct_ops_find(prog->aux->attach_btf_id) != st_ops)
        return -EOPNOTSUPP;
    const btf_type* func_proto = prog->aux->attach_func_proto;
    u32 member = prog->expected_attach_type;
    if (!func_proto || member >= btf_vlen(st_ops->type))
        return -EINVAL;
    bpf_dummy_ops_test_args* args = dummy_ops_init_args(kattr, btf_vlen(func_proto));
    if (IS_ERR(args))
        return int(PTR_ERR(args));

    int err = -ENOMEM;
    void* image = nullptr;
    bpf_tramp_link* link = nullptr;
    auto* tlinks = static_cast<bpf_tramp_links*>(kcalloc(BPF_TRAMP_MAX, sizeof(bpf_tramp_links), GFP_KERNEL));
    if (!tlinks)
        goto out;
    // module_alloc's areas reset their permissions when freed.
    image = module_alloc(DUMMY_IMAGE_SIZE);
    if (!image)
        goto out;
    link = static_cast<bpf_tramp_link*>(kzalloc(sizeof(bpf_tramp_link), GFP_USER));
    if (!link)
        goto out;
    // The link holds its own reference, dropped with it.
    bpf_prog_inc(prog);
    bpf_link_init(&link->link, BPF_LINK_TYPE_STRUCT_OPS, &dummy_link_lops, prog);

    err = bpf_struct_ops_prepare_trampoline(tlinks, link, &st_ops->func_models[member], image,
                                            static_cast<u8*>(image) + DUMMY_IMAGE_SIZE);
    if (err < 0)
        goto out;
    module_set_memory(image, DUMMY_IMAGE_SIZE, MODMEM_RO);
    module_set_memory(image, DUMMY_IMAGE_SIZE, MODMEM_X);
    {
        u32 retval = u32(dummy_ops_call_op(image, args));
        err = 0;
        // The state goes back to where it came from.
        if (args->args[0] &&
            copy_to_user(u64_to_bpfptr_addr(args->args[0]), &args->state, sizeof(args->state)))
            err = -EFAULT;
        if (!err && copy_to_user(&uattr->test.retval, &retval, sizeof(retval)))
            err = -EFAULT;
    }
out:
    kfree(args);
    if (image)
        module_memfree(image);
    if (link)
        bpf_link_put_direct(&link->link);
    kfree(tlinks);
    return err;
}

}  // namespace orvek
