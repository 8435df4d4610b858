// The bloom filter map (type 30): a power-of-two bit array set by k
// lookup3 hashes of each pushed value, answering certainly absent or
// possibly present.
#include <orvek/bitops.h>
#include <orvek/bpf_map_types.h>
#include <orvek/btf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/jhash.h>
#include <orvek/random.h>
#include <orvek/vmalloc.h>

namespace orvek {

// Pushing a value hashes it several times and sets one bit per hash in an array that sits right
// behind the map record; peeking repeats the same hashes and reports absence at the first clear
// bit. Both go through one hash routine whose mask, seed and hash count are fixed at allocation,
// so a pushed value finds its own bits again. Bits are set but never cleared, which is why pop and
// delete are refused, and the key-based operations only return errors.
static_assert(sizeof(unsigned long) == 4, "the bit array is made of 32-bit words");

namespace {

constexpr u32 BLOOM_CREATE_FLAG_MASK = BPF_F_NUMA_NODE | BPF_F_ZERO_SEED | BPF_F_RDONLY | BPF_F_WRONLY |
                                       BPF_F_RDONLY_PROG | BPF_F_WRONLY_PROG;
constexpr u64 BLOOM_FILTER_NR_HASH_FUNCS_MASK = 0xf;
constexpr u32 DEFAULT_NR_HASH_FUNCS = 5;
constexpr u32 BLOOM_MAX_VALUE_SIZE = 0x800000;

struct bpf_bloom_filter {
    bpf_map map;
    // Bit count minus one. The count is a power of two, so masking a hash yields a valid bit
    // index.
    u32 bitset_mask;
    // Stays zero under BPF_F_ZERO_SEED.
    u32 hash_seed;
    u32 nr_hash_funcs;
    unsigned long bitset[];  // 32-bit words: bit n is bit n % 32 of word n / 32
};

inline bpf_bloom_filter* bloom_of(const bpf_map* map)
{
    return reinterpret_cast<bpf_bloom_filter*>(const_cast<bpf_map*>(map));
}

// The hash of the hash maps, with seed + i for the i-th function.
u32 bloom_hash(const bpf_bloom_filter* bloom, const void* value, u32 value_size, u32 index)
{
    u32 h;
    // jhash2 takes its length in words, jhash in bytes. The value size is fixed per map, so push
    // and peek take the same branch.
    if (likely(value_size % 4 == 0))
        h = jhash2(static_cast<const u32*>(value), value_size / 4, bloom->hash_seed + index);
    else
        h = jhash(value, value_size, bloom->hash_seed + index);
    return h & bloom->bitset_mask;
}

// The bytes of the bit array, whole words.
u64 bitset_bytes(u32 bitset_mask) { return ((u64(bitset_mask) + 1) / 8 + 3) & ~u64(3); }

long bloom_map_peek_elem(bpf_map* map, void* value)
{
    bpf_bloom_filter* bloom = bloom_of(map);
    for (u32 i = 0; i < bloom->nr_hash_funcs; i++) {
        u32 h = bloom_hash(bloom, value, map->value_size, i);
        if (!test_bit(h, bloom->bitset))
            return -ENOENT;
    }
    return 0;
}

long bloom_map_push_elem(bpf_map* map, void* value, u64 flags)
{
    bpf_bloom_filter* bloom = bloom_of(map);
    if (flags != BPF_ANY)
        return -EINVAL;
    for (u32 i = 0; i < bloom->nr_hash_funcs; i++) {
        u32 h = bloom_hash(bloom, value, map->value_size, i);
        // A peek running alongside may still find a later bit clear and answer -ENOENT until the
        // push has finished.
        set_bit(h, bloom->bitset);
    }
    return 0;
}

long bloom_map_pop_elem(bpf_map*, void*) { return -EOPNOTSUPP; }
long bloom_map_delete_elem(bpf_map*, void*) { return -EOPNOTSUPP; }
int bloom_map_get_next_key(bpf_map*, void*, void*) { return -EOPNOTSUPP; }
void* bloom_map_lookup_elem(bpf_map*, void*) { return ERR_PTR<void>(-EINVAL); }
long bloom_map_update_elem(bpf_map*, void*, void*, u64) { return -EINVAL; }

int bloom_map_alloc_check(bpf_attr* attr)
{
    if (attr->map_create.value_size > BLOOM_MAX_VALUE_SIZE)
        return -E2BIG;
    return 0;
}

bpf_map* bloom_map_alloc(bpf_attr* attr)
{
    const auto& c = attr->map_create;
    int numa_node = (c.map_flags & BPF_F_NUMA_NODE) ? int(c.numa_node) : NUMA_NO_NODE;
    // The value itself is hashed, so a key size is refused. The low four bits of map_extra ask for
    // 1 to 15 hashes; 0 picks the default.
    if (c.key_size != 0 || c.value_size == 0 || c.max_entries == 0 || (c.map_flags & ~BLOOM_CREATE_FLAG_MASK) ||
        (c.map_flags & PROG_ACCESS_MASK) == PROG_ACCESS_MASK || (c.map_extra & ~BLOOM_FILTER_NR_HASH_FUNCS_MASK))
        return ERR_PTR<bpf_map>(-EINVAL);
    u32 nr_hash_funcs = c.map_extra ? u32(c.map_extra) : DEFAULT_NR_HASH_FUNCS;
    // bits = max_entries * k / ln 2, with 7/5 for 1/ln 2; past 2^31 the
    // whole 32-bit space.
    u32 bitset_mask;
    u32 nr_bits;
    // 1000 entries with 5 hashes give 5000, then 5000 / 5 * 7 = 7000 bits, rounded up to 8192 with
    // mask 8191.
    if (__builtin_mul_overflow(c.max_entries, nr_hash_funcs, &nr_bits) ||
        __builtin_mul_overflow(nr_bits / 5, u32(7), &nr_bits) || nr_bits > (u32(1) << 31)) {
        bitset_mask = 0xffffffffu;
    } else {
        // At least one whole word: 1 entry with 5 hashes needs 7 bits and gets 32.
        nr_bits = nr_bits <= 32 ? 32 : u32(roundup_pow_of_two(nr_bits));
        bitset_mask = nr_bits - 1;
    }
    // The size is computed in 64 bits: the full mask stands for 2^32 bits, or 536870912 bytes,
    // where a 32-bit sum would wrap to zero.
    auto* bloom = static_cast<bpf_bloom_filter*>(
        bpf_map_area_alloc(sizeof(bpf_bloom_filter) + bitset_bytes(bitset_mask), numa_node));
    if (!bloom)
        return ERR_PTR<bpf_map>(-ENOMEM);
    bpf_map_init_from_attr(&bloom->map, attr);
    bloom->nr_hash_funcs = nr_hash_funcs;
    bloom->bitset_mask = bitset_mask;
    // Neither a zero seed nor the bit array is written here, so both rely on the area coming
    // zeroed.
    if (!(c.map_flags & BPF_F_ZERO_SEED))
        bloom->hash_seed = get_random_u32();
    return &bloom->map;
}

void bloom_map_free(bpf_map* map) { bpf_map_area_free(map); }

int bloom_map_check_btf(const bpf_map*, const btf*, const btf_type* key_type, const btf_type*)
{
    // A void key type goes with the key size of zero; the value type is not examined.
    return btf_type_is_void(key_type) ? 0 : -EINVAL;
}

u64 bloom_map_mem_usage(const bpf_map* map)
{
    return sizeof(bpf_bloom_filter) + bitset_bytes(bloom_of(map)->bitset_mask);
}

u32 bpf_bloom_map_btf_ids[1];

}  // namespace

const bpf_map_ops bloom_filter_map_ops = {
    .map_alloc_check = bloom_map_alloc_check,
    .map_alloc = bloom_map_alloc,
    .map_free = bloom_map_free,
    .map_get_next_key = bloom_map_get_next_key,
    .map_lookup_elem = bloom_map_lookup_elem,
    .map_update_elem = bloom_map_update_elem,
    .map_delete_elem = bloom_map_delete_elem,
    .map_push_elem = bloom_map_push_elem,
    .map_pop_elem = bloom_map_pop_elem,
    .map_peek_elem = bloom_map_peek_elem,
    .map_check_btf = bloom_map_check_btf,
    .map_meta_equal = bpf_map_meta_equal,
    .map_mem_usage = bloom_map_mem_usage,
    .map_btf_id = &bpf_bloom_map_btf_ids[0],
};

}  // namespace orvek
