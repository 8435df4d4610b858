// The random generator: the BLAKE2s input pool and its credit, the ChaCha20
// key generator with fast key erasure, per-CPU batches, and the entropy
// sources (interrupts through a fast pool, event timing, devices, the boot
// loader, hardware generators, timing jitter and the boot-time inputs).
//
// Every change of the pool, the keys and the batches happens with interrupts
// disabled: this system has one CPU, and the sources run in interrupt
// context.
#include <orvek/arch/atomic.h>
#include <orvek/arch/crypto.h>
#include <orvek/arch/time.h>
#include <orvek/bitops.h>
#include <orvek/blkdev.h>
#include <orvek/bug.h>
#include <orvek/byteorder.h>
#include <orvek/export.h>
#include <orvek/fasync.h>
#include <orvek/init.h>
#include <orvek/irqflags.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/kstrtox.h>
#include <orvek/kthread.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/ptrace.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/sched/core.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>
#include <orvek/utsname.h>

#include "random_internal.h"

namespace orvek {

namespace {

constexpr u32 blake2s_param0(u32 outlen, u32 keylen) { return 0x01010000u ^ (keylen << 8) ^ outlen; }

constexpr blake2s_hash_state blake2s_initial()
{
    blake2s_hash_state s = {};
    for (int i = 0; i < 8; ++i)
        s.h[i] = BLAKE2S_IV[i];
    s.h[0] ^= blake2s_param0(BLAKE2S_HASH_SIZE, 0);
    s.outlen = BLAKE2S_HASH_SIZE;
    return s;
}

// Clears key material so that the store is not dropped as dead; a small
// word-aligned buffer of a size known here by one store per word in line.
[[gnu::always_inline]] inline void wipe(void* p, size_t n)
{
    if (__builtin_constant_p(n) && n % 4 == 0 && n <= 128 && reinterpret_cast<uintptr_t>(p) % 4 == 0) {
        auto* w = static_cast<volatile u32*>(p);
#pragma GCC unroll 32
        for (size_t i = 0; i < n / 4; ++i)
            w[i] = 0;
        return;
    }
    __builtin_memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

// Copies the len (at most 32) bytes a caller asked for: the widths of the
// batched values in line, others through memcpy.
[[gnu::always_inline]] inline void copy_out(u8* out, const u8* in, size_t len)
{
    switch (len) {
    case sizeof(u8): *out = *in; break;
    case sizeof(u16): __builtin_memcpy(out, in, sizeof(u16)); break;
    case sizeof(u32): __builtin_memcpy(out, in, sizeof(u32)); break;
    case sizeof(u64): __builtin_memcpy(out, in, sizeof(u64)); break;
    default: __builtin_memcpy(out, in, len); break;
    }
}

// Starts s as keyed BLAKE2s-256 under key: its first block, the key padded
// with zeros, is left buffered as an update with that block leaves it.
void blake2s_init_keyed(blake2s_hash_state* s, const u8* key)
{
    for (int i = 0; i < 8; ++i)
        s->h[i] = BLAKE2S_IV[i];
    s->h[0] ^= blake2s_param0(BLAKE2S_HASH_SIZE, BLAKE2S_KEY_SIZE);
    s->t[0] = s->t[1] = 0;
    s->f[0] = s->f[1] = 0;
    __builtin_memcpy(s->buf, key, BLAKE2S_KEY_SIZE);
    __builtin_memset(s->buf + BLAKE2S_KEY_SIZE, 0, BLAKE2S_BLOCK_SIZE - BLAKE2S_KEY_SIZE);
    s->buflen = BLAKE2S_BLOCK_SIZE;
    s->outlen = BLAKE2S_HASH_SIZE;
}

// Starts s as keyed BLAKE2s-256 under key with its key block already
// compressed: the state of every keyed hash under that key whose message is
// not empty, once its key block is taken in, so that hashes sharing a key
// compress it once.
void blake2s_start_keyed(blake2s_hash_state* s, const u8* key)
{
    blake2s_init_keyed(s, key);
    blake2s_compress(s, s->buf, 1, BLAKE2S_BLOCK_SIZE);
    s->buflen = 0;
}

// Keyed BLAKE2s-256 of in (1 to 64 bytes, the final block), from the
// started state: only its chaining values and counter are taken over.
void blake2s_keyed_from(u8* out, const u8* in, size_t inlen, const blake2s_hash_state* started)
{
    blake2s_hash_state s;
    for (int i = 0; i < 8; ++i)
        s.h[i] = started->h[i];
    s.t[0] = started->t[0];
    s.t[1] = started->t[1];
    s.f[0] = s.f[1] = 0;
    __builtin_memcpy(s.buf, in, inlen);
    s.buflen = u32(inlen);
    s.outlen = BLAKE2S_HASH_SIZE;
    blake2s_final(&s, out);
}

}  // namespace

random_state rng = {
    .input_pool = {.hash = blake2s_initial(), .init_bits = 0},
    .crng_init = CRNG_EMPTY,
    .ready_flag = false,
    .base_crng = {{}, 0},
    .cpu_crng = {{}, 0xffffffff},
    .fast_pool = {{0, 0, 0x6c796765, 0x74656462}, 0, 0, {nullptr, nullptr, 0, mix_interrupt_randomness, 0}},
    .batches = {},
    .input_timer_state = {long(INITIAL_JIFFIES), 0, 0},
    .last_input_value = 0,
    .early_boot = true,
};
bool trust_cpu = true;
bool trust_bootloader = true;
RAW_NOTIFIER_HEAD(rng_ready_chain);
DECLARE_WAIT_QUEUE_HEAD(rng_init_waitq);
fasync_struct* rng_fasync_list;
ratelimit urandom_warning_limit = {.interval = HZ, .burst = 3, .printed = 0, .missed = 0, .begin = 0,
                             .flags = ratelimit_report_at_exit};

namespace {

delayed_work reseed_work;
bool reseed_work_ready;
// Sets the ready flag from process context.
void crng_set_ready(work_struct*) { rng.ready_flag = true; }
DECLARE_WORK(set_ready_work, crng_set_ready);

unsigned long crng_reseed_delay()
{
    if (!rng.early_boot)
        return CRNG_RESEED_INTERVAL;
    time64_t uptime = ktime_get_seconds();
    if (uptime >= CRNG_RESEED_INTERVAL / HZ * 2) {
        rng.early_boot = false;
        return CRNG_RESEED_INTERVAL;
    }
    return max<unsigned long>(HZ, (unsigned long)(uptime / 2) * HZ);
}

// One ChaCha20 block from key (and zero counter and nonce): its first 32
// bytes replace the key, the next len go to out; chacha_state is left for
// further blocks.
void crng_fast_key_erasure(u8* key, u32* chacha_state, u8* out, size_t len)
{
    BUG_ON(len > 32);
    chacha_init_consts(chacha_state);
    // The keys of this file are word aligned: one byte-order-converting
    // load and one store per key word.
    const bool aligned = reinterpret_cast<uintptr_t>(key) % alignof(u32) == 0;
    for (int i = 0; i < 8; ++i) {
        if (aligned) {
            le32 w;
            __builtin_memcpy(&w, static_cast<u8*>(__builtin_assume_aligned(key, alignof(u32))) + 4 * i, sizeof w);
            chacha_state[4 + i] = le32_to_cpu(w);
        } else {
            chacha_state[4 + i] = get_unaligned_le32(key + 4 * i);
        }
    }
    for (int i = 12; i < 16; ++i)
        chacha_state[i] = 0;
    alignas(4) u8 first_block[CHACHA_BLOCK_SIZE];
    chacha_block_generic(chacha_state, first_block, 20);
    if (aligned)
        __builtin_memcpy(__builtin_assume_aligned(key, alignof(u32)), first_block, CHACHA_KEY_SIZE);
    else
        __builtin_memcpy(key, first_block, CHACHA_KEY_SIZE);
    __builtin_memcpy(out, first_block + CHACHA_KEY_SIZE, len);
    wipe(first_block, sizeof first_block);
}

// The block an extraction hashes: eight seed words and a counter.
struct extract_block {
    unsigned long rdseed[32 / sizeof(unsigned long)];
    size_t counter;
};
static_assert(sizeof(extract_block) == 36);

// Extraction step 1: each word from the architecture's seed hook, or, for
// what it does not supply, from the cycle counter.
void extract_seed_words(extract_block* block)
{
    constexpr size_t words = sizeof block->rdseed / sizeof block->rdseed[0];
#pragma GCC unroll 8
    for (size_t i = 0; i < words;) {
        size_t got = size_t(arch_get_random_seed_longs(&block->rdseed[i], words - i));
        if (!got) {
            block->rdseed[i++] = random_get_entropy();
            continue;
        }
        i += got;
    }
}

// Extraction steps 2 and 3 on a filled block: 32 bytes into out, the pool
// rekeyed; seed, next key and block wiped.
void extract_from_block(extract_block* block, u8* out)
{
    alignas(4) u8 seed[BLAKE2S_HASH_SIZE];
    alignas(4) u8 next_key[BLAKE2S_HASH_SIZE];
    // Both hashes of the block are keyed with the seed.
    blake2s_hash_state keyed;
    unsigned long flags = local_irq_save();
    blake2s_final(&rng.input_pool.hash, seed);
    blake2s_start_keyed(&keyed, seed);
    block->counter = 0;
    blake2s_keyed_from(next_key, reinterpret_cast<const u8*>(block), sizeof *block, &keyed);
    // The pool goes on as a keyed hash under the next key.
    blake2s_init_keyed(&rng.input_pool.hash, next_key);
    local_irq_restore(flags);
    wipe(next_key, sizeof next_key);

    block->counter = 1;
    blake2s_keyed_from(out, reinterpret_cast<const u8*>(block), sizeof *block, &keyed);
    wipe(&keyed, sizeof keyed);
    wipe(seed, sizeof seed);
    wipe(block, sizeof *block);
}

// With interrupts off and no key yet: 32 bytes extracted into the base key,
// then fast key erasure on it. The architecture may do both in one step; the
// base key then ends as erasure leaves it, the ChaCha block's first half.
void crng_extract_and_erase(u32* chacha_state, u8* out, size_t len)
{
    extract_block block;
    extract_seed_words(&block);
    alignas(4) u8 rest[CHACHA_BLOCK_SIZE - CHACHA_KEY_SIZE];
    static_assert(sizeof block.rdseed == 8 * sizeof(u32));
    if (arch_crng_extract(&rng.input_pool.hash, reinterpret_cast<const u32*>(block.rdseed), rng.base_crng.key,
                          chacha_state, rest)) {
        copy_out(out, rest, len);
        wipe(rest, sizeof rest);
        wipe(&block, sizeof block);
        return;
    }
    extract_from_block(&block, rng.base_crng.key);
    crng_fast_key_erasure(rng.base_crng.key, chacha_state, out, len);
}

}  // namespace

bool crng_ready() { return rng.ready_flag || rng.crng_init == CRNG_READY; }

void crng_make_state(u32* chacha_state, u8* out, size_t len)
{
    BUG_ON(len > 32);
    if (!crng_ready()) {
        unsigned long flags = local_irq_save();
        if (!crng_ready()) {
            if (rng.crng_init == CRNG_EMPTY)
                crng_extract_and_erase(chacha_state, out, len);
            else
                crng_fast_key_erasure(rng.base_crng.key, chacha_state, out, len);
            local_irq_restore(flags);
            return;
        }
        local_irq_restore(flags);
    }
    unsigned long flags = local_irq_save();
    if (rng.cpu_crng.generation != READ_ONCE(rng.base_crng.generation)) {
        crng_fast_key_erasure(rng.base_crng.key, chacha_state, rng.cpu_crng.key, sizeof rng.cpu_crng.key);
        rng.cpu_crng.generation = rng.base_crng.generation;
    }
    crng_fast_key_erasure(rng.cpu_crng.key, chacha_state, out, len);
    local_irq_restore(flags);
}

namespace {

void _get_random_bytes(void* buf, size_t len)
{
    if (!len)
        return;
    u32 chacha_state[CHACHA_STATE_WORDS];
    auto* out = static_cast<u8*>(buf);
    size_t first = min<size_t>(32, len);
    crng_make_state(chacha_state, out, first);
    len -= first;
    out += first;
    while (len) {
        if (len < CHACHA_BLOCK_SIZE) {
            alignas(4) u8 tmp[CHACHA_BLOCK_SIZE];
            chacha_block_generic(chacha_state, tmp, 20);
            __builtin_memcpy(out, tmp, len);
            wipe(tmp, sizeof tmp);
            break;
        }
        chacha_block_generic(chacha_state, out, 20);
        if (chacha_state[12] == 0)
            ++chacha_state[13];
        len -= CHACHA_BLOCK_SIZE;
        out += CHACHA_BLOCK_SIZE;
    }
    wipe(chacha_state, sizeof chacha_state);
}

// One value of `width` bytes from batch `index`.
template <typename T>
T get_batched(unsigned index)
{
    T value;
    if (!crng_ready()) {
        _get_random_bytes(&value, sizeof value);
        return value;
    }
    random_batch& b = rng.batches[index];
    constexpr unsigned n = BATCH_BYTES / sizeof(T);
    unsigned long flags = local_irq_save();
    unsigned long next_gen = READ_ONCE(rng.base_crng.generation);
    if (b.position >= n || next_gen != b.generation) {
        _get_random_bytes(b.bytes, sizeof b.bytes);
        b.generation = next_gen;
        b.position = 0;
    }
    __builtin_memcpy(&value, b.bytes + b.position * sizeof(T), sizeof(T));
    __builtin_memset(b.bytes + b.position * sizeof(T), 0, sizeof(T));
    ++b.position;
    local_irq_restore(flags);
    return value;
}

void _credit_init_bits(size_t bits)
{
    if (!bits)
        return;
    unsigned add = unsigned(min<size_t>(bits, POOL_BITS));
    unsigned orig = READ_ONCE(rng.input_pool.init_bits);
    unsigned newv;
    do {
        newv = min(POOL_BITS, orig + add);
    } while (!try_cmpxchg(&rng.input_pool.init_bits, &orig, newv));

    if (orig < POOL_READY_BITS && newv >= POOL_READY_BITS) {
        crng_reseed(nullptr);
        if (system_unbound_wq)
            queue_work(system_unbound_wq, &set_ready_work);
        raw_notifier_call_chain(&rng_ready_chain, 0, nullptr);
        wake_up_interruptible(&rng_init_waitq);
        kill_fasync(&rng_fasync_list, SIGIO, POLL_IN);
        pr_notice("random: crng init done\n");
        if (urandom_warning_limit.missed) {
            pr_notice("random: %d urandom warning(s) missed due to ratelimiting\n", urandom_warning_limit.missed);
            urandom_warning_limit.missed = 0;
        }
    } else if (orig < POOL_EARLY_BITS && newv >= POOL_EARLY_BITS) {
        unsigned long flags = local_irq_save();
        if (rng.crng_init == CRNG_EMPTY) {
            extract_entropy(rng.base_crng.key, sizeof rng.base_crng.key);
            rng.crng_init = CRNG_EARLY;
        }
        local_irq_restore(flags);
    }
}

// Two HalfSipHash rounds over the fast pool with x and y.

void halfsiphash_round(u32* s)
{
    s[0] += s[1]; s[1] = rol32(s[1], 5) ^ s[0]; s[0] = rol32(s[0], 16);
    s[2] += s[3]; s[3] = rol32(s[3], 8) ^ s[2];
    s[0] += s[3]; s[3] = rol32(s[3], 7) ^ s[0];
    s[2] += s[1]; s[1] = rol32(s[1], 13) ^ s[2]; s[2] = rol32(s[2], 16);
}

void fast_mix(u32* pool, u32 x, u32 y)
{
    pool[3] ^= x;
    halfsiphash_round(pool);
    pool[0] ^= x;
    pool[3] ^= y;
    halfsiphash_round(pool);
    pool[0] ^= y;
}

void add_timer_randomness(timer_rand_state* state, unsigned int num)
{
    unsigned long entropy = random_get_entropy();
    unsigned long now = jiffies;
    if (in_hardirq()) {
        fast_mix(rng.fast_pool.pool, u32(entropy), num);
    } else {
        unsigned long flags = local_irq_save();
        u32 words[2] = {u32(entropy), num};
        blake2s_update(&rng.input_pool.hash, reinterpret_cast<const u8*>(words), sizeof words);
        local_irq_restore(flags);
    }
    if (crng_ready())
        return;
    long delta = long(now) - state->last_time;
    state->last_time = long(now);
    long delta2 = delta - state->last_delta;
    state->last_delta = delta;
    long delta3 = delta2 - state->last_delta2;
    state->last_delta2 = delta2;
    auto mag = [](long v) { return v < 0 ? (unsigned long)-v : (unsigned long)v; };
    unsigned long least = min(min(mag(delta), mag(delta2)), mag(delta3));
    least >>= 1;
    unsigned bits = min<unsigned>(least ? unsigned(32 - __builtin_clzl(least)) : 0, 11);
    if (in_hardirq())
        rng.fast_pool.count += max(1u, bits * 64) - 1;
    else
        _credit_init_bits(bits);
}

// Jitter sampling: the timer credits one bit per `samples_per_bit` runs.
struct entropy_timer_state {
    unsigned long entropy;
    timer t;
    unsigned int samples;
    unsigned int samples_per_bit;
};

void entropy_timer(timer* t)
{
    auto* state = container_of(t, entropy_timer_state, t);
    unsigned long entropy = random_get_entropy();
    mix_pool_bytes(&entropy, sizeof entropy);
    if (++state->samples % state->samples_per_bit == 0)
        credit_init_bits(1);
}

}  // namespace

unsigned long random_get_entropy() { return get_tbl(); }

void mix_pool_bytes(const void* buf, size_t len)
{
    unsigned long flags = local_irq_save();
    blake2s_update(&rng.input_pool.hash, static_cast<const u8*>(buf), len);
    local_irq_restore(flags);
}

void credit_init_bits(size_t bits)
{
    if (!crng_ready())
        _credit_init_bits(bits);
}

void extract_entropy(void* buf, size_t len)
{
    BUG_ON(len != BLAKE2S_HASH_SIZE);
    extract_block block;
    extract_seed_words(&block);
    extract_from_block(&block, static_cast<u8*>(buf));
}

void crng_reseed(work_struct*)
{
    if (system_unbound_wq) {
        if (!reseed_work_ready) {
            INIT_DELAYED_WORK(&reseed_work, crng_reseed);
            reseed_work_ready = true;
        }
        queue_delayed_work(system_unbound_wq, &reseed_work, crng_reseed_delay());
    }
    alignas(4) u8 key[CHACHA_KEY_SIZE];
    extract_entropy(key, sizeof key);
    unsigned long flags = local_irq_save();
    __builtin_memcpy(rng.base_crng.key, key, sizeof key);
    unsigned long next_gen = rng.base_crng.generation + 1;
    if (next_gen == 0xffffffffu)
        ++next_gen;
    WRITE_ONCE(rng.base_crng.generation, next_gen);
    if (!rng.ready_flag)
        rng.crng_init = CRNG_READY;
    local_irq_restore(flags);
    wipe(key, sizeof key);
}

void mix_interrupt_randomness(timer*)
{
    random_fast_pool& fp = rng.fast_pool;
    u32 pool[2];
    unsigned long flags = local_irq_save();
    __builtin_memcpy(pool, fp.pool, sizeof pool);
    u32 count = fp.count;
    fp.count = 0;
    fp.last = jiffies;
    local_irq_restore(flags);
    mix_pool_bytes(pool, sizeof pool);
    credit_init_bits(clamp<u32>((count & 0xffff) / 64, 1, 64));
    wipe(pool, sizeof pool);
}

void try_to_generate_entropy()
{
    constexpr unsigned NUM_TRIAL_SAMPLES = 8192;
    constexpr unsigned MAX_SAMPLES_PER_BIT = HZ / 15;
    entropy_timer_state stack = {};
    unsigned num_different = 0;
    unsigned long last = random_get_entropy();
    for (unsigned i = 1; i < NUM_TRIAL_SAMPLES; ++i) {
        stack.entropy = random_get_entropy();
        if (stack.entropy != last)
            ++num_different;
        last = stack.entropy;
    }
    stack.samples_per_bit = (NUM_TRIAL_SAMPLES + num_different) / (num_different + 1);
    if (stack.samples_per_bit > MAX_SAMPLES_PER_BIT)
        return;

    timer_setup(&stack.t, entropy_timer, 0);
    while (!crng_ready() && !signal_pending(current)) {
        if (!timer_pending(&stack.t)) {
            stack.t.expires = jiffies;
            add_timer_on(&stack.t, 0);
        }
        mix_pool_bytes(&stack.entropy, sizeof stack.entropy);
        schedule();
        stack.entropy = random_get_entropy();
    }
    mix_pool_bytes(&stack.entropy, sizeof stack.entropy);
    timer_delete_sync(&stack.t);
}

void get_random_bytes(void* buf, size_t len) { _get_random_bytes(buf, len); }

u8 get_random_u8() { return get_batched<u8>(0); }
u16 get_random_u16() { return get_batched<u16>(1); }
u32 get_random_u32() { return get_batched<u32>(2); }
u64 get_random_u64() { return get_batched<u64>(3); }

u32 __get_random_u32_below(u32 ceil)
{
    u32 rand = get_random_u32();
    if (!ceil)
        return rand;
    u64 mult = u64(ceil) * rand;
    if (u32(mult) < ceil) {
        u32 bound = u32(-ceil) % ceil;
        while (u32(mult) < bound)
            mult = u64(ceil) * get_random_u32();
    }
    return u32(mult >> 32);
}

bool rng_is_initialized() { return crng_ready(); }

int wait_for_random_bytes()
{
    while (!crng_ready()) {
        try_to_generate_entropy();
        long ret = wait_event_interruptible_timeout(rng_init_waitq, crng_ready(), HZ);
        if (ret)
            return ret > 0 ? 0 : int(ret);
    }
    return 0;
}

int execute_with_initialized_rng(notifier_block* nb)
{
    int ret = 0;
    unsigned long flags = local_irq_save();
    if (crng_ready()) {
        local_irq_restore(flags);
        nb->notifier_call(nb, 0, nullptr);
        return 0;
    }
    ret = raw_notifier_chain_register(&rng_ready_chain, nb);
    local_irq_restore(flags);
    return ret;
}

void add_device_randomness(const void* buf, size_t len)
{
    unsigned long entropy = random_get_entropy();
    unsigned long flags = local_irq_save();
    blake2s_update(&rng.input_pool.hash, reinterpret_cast<const u8*>(&entropy), sizeof entropy);
    blake2s_update(&rng.input_pool.hash, static_cast<const u8*>(buf), len);
    local_irq_restore(flags);
}

void add_bootloader_randomness(const void* buf, size_t len)
{
    mix_pool_bytes(buf, len);
    if (trust_bootloader)
        credit_init_bits(len * 8);
}

void add_hwgenerator_randomness(const void* buf, size_t len, size_t entropy, bool sleep_after)
{
    mix_pool_bytes(buf, len);
    credit_init_bits(entropy);
    if (sleep_after && !kthread_should_stop() && (crng_ready() || !entropy))
        schedule_timeout_interruptible(long(crng_reseed_delay()));
}

void add_interrupt_randomness(int irq)
{
    random_fast_pool& fp = rng.fast_pool;
    unsigned long now = jiffies;
    pt_regs* regs = __irq_regs;
    u32 ip = regs ? u32(instruction_pointer(regs)) : u32(reinterpret_cast<unsigned long>(__builtin_return_address(0)));
    fast_mix(fp.pool, u32(random_get_entropy()), ip ^ __builtin_bswap32(u32(irq)));
    u32 new_count = ++fp.count;
    if (new_count & 0x80000000u)
        return;
    if (new_count < 1024 && long(now - fp.last) <= long(HZ))
        return;
    fp.count |= 0x80000000u;
    if (!timer_pending(&fp.mix)) {
        fp.mix.expires = now;
        add_timer_on(&fp.mix, 0);
    }
}

void add_input_randomness(unsigned int type, unsigned int code, unsigned int value)
{
    if (value == rng.last_input_value)
        return;
    rng.last_input_value = value;
    add_timer_randomness(&rng.input_timer_state, (type << 4) ^ code ^ (code >> 4) ^ value);
}

void rand_initialize_disk(gendisk* disk)
{
    // An allocation failure leaves the disk without a record.
    auto* state = static_cast<timer_rand_state*>(kzalloc(sizeof(timer_rand_state), GFP_KERNEL));
    if (state)
        state->last_time = long(INITIAL_JIFFIES);
    disk->random = state;
}

void add_disk_randomness(gendisk* disk)
{
    if (!disk || !disk->random)
        return;
    add_timer_randomness(disk->random, 0x100 + ((unsigned(disk->major) << 20) | unsigned(disk->first_minor)));
}

void random_init_early(const char* command_line)
{
    unsigned long entropy[16];
    size_t longs = 0;
    size_t arch_bits = sizeof(entropy) * 8;
    for (size_t i = 0; i < 16; i += longs) {
        longs = size_t(arch_get_random_seed_longs(entropy, 16 - i));
        if (longs) {
            mix_pool_bytes(entropy, sizeof(entropy[0]) * longs);
            continue;
        }
        arch_bits -= sizeof(entropy[0]) * 8;
        longs = 1;
    }
    mix_pool_bytes(&init_uts_ns.name, sizeof init_uts_ns.name);
    if (command_line)
        mix_pool_bytes(command_line, strlen(command_line));
    if (crng_ready())
        crng_reseed(nullptr);
    else if (trust_cpu)
        _credit_init_bits(arch_bits);
}

void random_init()
{
    u64 now = ktime_get_real_ns();
    unsigned long entropy = random_get_entropy();
    mix_pool_bytes(&now, sizeof now);
    mix_pool_bytes(&entropy, sizeof entropy);
    add_device_randomness(nullptr, 0);
    if (!rng.ready_flag && rng.crng_init == CRNG_READY)
        rng.ready_flag = true;
    if (crng_ready())
        crng_reseed(nullptr);
    WARN(!entropy, "Missing cycle counter and fallback timer; RNG entropy collection will consequently suffer.");
}

namespace {

int parse_trust_cpu(char* arg) { return arg ? kstrtobool(arg, &trust_cpu) : -EINVAL; }
int parse_trust_bootloader(char* arg) { return arg ? kstrtobool(arg, &trust_bootloader) : -EINVAL; }
early_param("random.trust_cpu", parse_trust_cpu);
early_param("random.trust_bootloader", parse_trust_bootloader);

}  // namespace

EXPORT_SYMBOL(get_random_bytes);

}  // namespace orvek
