// The random generator's state, for its own files and tests.
#pragma once

#include <orvek/crypto/blake2s.h>
#include <orvek/crypto/chacha.h>
#include <orvek/notifier.h>
#include <orvek/ratelimit.h>
#include <orvek/timer.h>
#include <orvek/types.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {

constexpr unsigned POOL_BITS = 256;
constexpr unsigned POOL_READY_BITS = POOL_BITS;
constexpr unsigned POOL_EARLY_BITS = POOL_READY_BITS / 2;
constexpr unsigned long CRNG_RESEED_INTERVAL = 60 * 100;  // ticks
constexpr unsigned BATCH_BYTES = 96;

enum crng_state_t : int { CRNG_EMPTY = 0, CRNG_EARLY = 1, CRNG_READY = 2 };

struct random_input_pool {
    blake2s_hash_state hash;
    unsigned int init_bits;  // changed by compare-and-exchange
};

struct random_crng {
    alignas(4) u8 key[CHACHA_KEY_SIZE];
    unsigned long generation;
};

struct random_fast_pool {
    u32 pool[4];
    unsigned long last;  // tick of the last mix
    u32 count;           // bit 31: a mix is pending
    timer mix;
};

struct random_batch {
    u8 bytes[BATCH_BYTES];
    unsigned long generation;
    unsigned position;  // in values of the batch's width
};

struct timer_rand_state {
    long last_time;
    long last_delta;
    long last_delta2;
};

struct random_state {
    random_input_pool input_pool;
    crng_state_t crng_init;
    bool ready_flag;
    random_crng base_crng;
    random_crng cpu_crng;
    random_fast_pool fast_pool;
    random_batch batches[4];  // u8, u16, u32, u64
    timer_rand_state input_timer_state;
    unsigned int last_input_value;
    bool early_boot;
};
extern random_state rng;

// Both on by default; "random.trust_cpu=" and "random.trust_bootloader=".
extern bool trust_cpu;
extern bool trust_bootloader;
extern raw_notifier_head rng_ready_chain;
extern waitqueue_head rng_init_waitq;
// Files opened for asynchronous notice of readiness (SIGIO, POLL_IN).
struct fasync_struct;
extern fasync_struct* rng_fasync_list;
// The notice of an uninitialised urandom read: 3 a second; the count it
// suppressed is reported when the generator becomes ready.
extern ratelimit urandom_warning_limit;

void mix_pool_bytes(const void* buf, size_t len);
void credit_init_bits(size_t bits);
void extract_entropy(void* buf, size_t len);
void crng_reseed(work_struct* work);
void mix_interrupt_randomness(timer* t);
void try_to_generate_entropy();
// True once the generator is ready.
bool crng_ready();
// A ChaCha20 state keyed for one request, and its first len (at most 32)
// bytes in out.
void crng_make_state(u32* chacha_state, u8* out, size_t len);
// The "kernel/random" handlers: a UUID as text (the table's, made at the
// first read, or a fresh one without data; writes -EPERM), and an int whose
// writes are accepted and ignored.
struct ctl_table;
int proc_do_uuid(ctl_table* table, int write, void* buf, size_t* lenp, loff_t* ppos);
int proc_do_rointvec(ctl_table* table, int write, void* buf, size_t* lenp, loff_t* ppos);
// Registers "kernel/random" (an initcall).
int random_sysctls_init();
// The cycle counter: the timebase's low 32 bits.
unsigned long random_get_entropy();

}  // namespace orvek
