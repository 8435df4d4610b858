// CPU mask kfuncs: reference-counted CPU masks from their own allocator and
// the mask operations over the possible CPUs of this build.
//
// Bit changes are atomic read-modify-writes of the mask word; whole-mask
// operations are plain stores, as the program that writes through a mask
// holds the only reference it writes with. Read-only arguments may be any
// kernel mask: only the mask word is read.
#include <orvek/bitops.h>
#include <orvek/bpf_mem_alloc.h>
#include <orvek/bpf_protos.h>
#include <orvek/btf.h>
#include <orvek/init.h>
#include <orvek/kernel.h>

namespace orvek {

static_assert(sizeof(bpf_cpumask) == 8);

namespace {

constinit struct bpf_mem_alloc bpf_cpumask_ma = {};

// The bits of the possible CPUs.
inline unsigned long valid_bits() { return cpu_possible_mask->bits[0]; }

inline bool cpu_valid(u32 cpu) { return cpu < NR_CPUS; }

inline unsigned long word(const cpumask* m) { return m->bits[0] & valid_bits(); }

// The lowest CPU of a set of bits, or the number of CPUs when there is none.
inline u32 first_cpu(unsigned long bits)
{
    bits &= valid_bits();
    return bits ? u32(__builtin_ctzl(bits)) : NR_CPUS;
}

}  // namespace

bpf_cpumask* bpf_cpumask_create()
{
    auto* m = static_cast<bpf_cpumask*>(bpf_mem_cache_alloc(&bpf_cpumask_ma));
    if (!m)
        return nullptr;
    m->mask.bits[0] = 0;
    refcount_set(&m->usage, 1);
    return m;
}

bpf_cpumask* bpf_cpumask_acquire(bpf_cpumask* mask)
{
    refcount_inc(&mask->usage);
    return mask;
}

void bpf_cpumask_release(bpf_cpumask* mask)
{
    if (!refcount_dec_and_test(&mask->usage))
        return;
    // Readers inside an RCU section may still look at the mask.
    bpf_mem_cache_free_rcu(&bpf_cpumask_ma, mask);
}

u32 bpf_cpumask_first(const cpumask* mask) { return first_cpu(mask->bits[0]); }

u32 bpf_cpumask_first_zero(const cpumask* mask) { return first_cpu(~mask->bits[0]); }

u32 bpf_cpumask_first_and(const cpumask* src1, const cpumask* src2) { return first_cpu(src1->bits[0] & src2->bits[0]); }

void bpf_cpumask_set_cpu(u32 cpu, bpf_cpumask* mask)
{
    if (cpu_valid(cpu))
        set_bit(cpu, mask->mask.bits);
}

void bpf_cpumask_clear_cpu(u32 cpu, bpf_cpumask* mask)
{
    if (cpu_valid(cpu))
        clear_bit(cpu, mask->mask.bits);
}

bool bpf_cpumask_test_cpu(u32 cpu, const cpumask* mask)
{
    return cpu_valid(cpu) && test_bit(cpu, mask->bits);
}

bool bpf_cpumask_test_and_set_cpu(u32 cpu, bpf_cpumask* mask)
{
    return cpu_valid(cpu) && test_and_set_bit(cpu, mask->mask.bits);
}

bool bpf_cpumask_test_and_clear_cpu(u32 cpu, bpf_cpumask* mask)
{
    return cpu_valid(cpu) && test_and_clear_bit(cpu, mask->mask.bits);
}

void bpf_cpumask_setall(bpf_cpumask* mask) { mask->mask.bits[0] = valid_bits(); }

void bpf_cpumask_clear(bpf_cpumask* mask) { mask->mask.bits[0] = 0; }

bool bpf_cpumask_and(bpf_cpumask* dst, const cpumask* src1, const cpumask* src2)
{
    dst->mask.bits[0] = src1->bits[0] & src2->bits[0];
    return word(&dst->mask) != 0;
}

void bpf_cpumask_or(bpf_cpumask* dst, const cpumask* src1, const cpumask* src2)
{
    dst->mask.bits[0] = src1->bits[0] | src2->bits[0];
}

void bpf_cpumask_xor(bpf_cpumask* dst, const cpumask* src1, const cpumask* src2)
{
    dst->mask.bits[0] = src1->bits[0] ^ src2->bits[0];
}

bool bpf_cpumask_equal(const cpumask* src1, const cpumask* src2) { return word(src1) == word(src2); }

bool bpf_cpumask_intersects(const cpumask* src1, const cpumask* src2) { return (word(src1) & word(src2)) != 0; }

bool bpf_cpumask_subset(const cpumask* src1, const cpumask* src2) { return (word(src1) & ~word(src2)) == 0; }

bool bpf_cpumask_empty(const cpumask* mask) { return word(mask) == 0; }

bool bpf_cpumask_full(const cpumask* mask) { return word(mask) == valid_bits(); }

void bpf_cpumask_copy(bpf_cpumask* dst, const cpumask* src) { dst->mask.bits[0] = src->bits[0]; }

// With one CPU the distribution always lands on the lowest set CPU.
u32 bpf_cpumask_any_distribute(const cpumask* src) { return first_cpu(src->bits[0]); }

u32 bpf_cpumask_any_and_distribute(const cpumask* src1, const cpumask* src2)
{
    return first_cpu(src1->bits[0] & src2->bits[0]);
}

// ---- Registration -------------------------------------------------------------------------------------

namespace {

// The image carries no type information of its own: the set names no
// function.
constinit btf_id_flags_set cpumask_kfunc_btf_ids = {0, 0};
const btf_kfunc_id_set cpumask_kfunc_set = {nullptr, &cpumask_kfunc_btf_ids, nullptr};

// The mask object type and bpf_cpumask_release.
const btf_id_dtor_kfunc cpumask_dtors[] = {{0, 0}};

}  // namespace

int cpumask_kfunc_init()
{
    int ret = bpf_mem_alloc_init(&bpf_cpumask_ma, sizeof(bpf_cpumask), false);
    if (ret)
        return ret;
    ret = register_btf_kfunc_id_set(PROG_TYPE_TRACING, &cpumask_kfunc_set);
    if (!ret)
        ret = register_btf_kfunc_id_set(BPF_PROG_TYPE_STRUCT_OPS, &cpumask_kfunc_set);
    if (!ret)
        ret = register_btf_id_dtor_kfuncs(cpumask_dtors, ARRAY_SIZE(cpumask_dtors), nullptr);
    return ret;
}
late_initcall(cpumask_kfunc_init);

}  // namespace orvek
