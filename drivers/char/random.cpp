// TODO(interim): a stand-in for the random generator, enough for the library's
// keyed hashes. It holds a 128-bit key taken from the credited seed and
// produces output as SipHash of a counter under that key; the real generator
// with its entropy pool and its sources replaces this file.
#include <orvek/irqflags.h>
#include <orvek/random.h>
#include <orvek/string.h>

#include <orvek/siphash.h>

namespace orvek {

namespace {

sip_key128 pool_key;
u64 pool_counter;
bool pool_ready;
notifier_block* ready_waiters;

}  // namespace

bool rng_is_initialized() { return pool_ready; }

void get_random_bytes(void* buf, size_t len)
{
    auto* out = static_cast<u8*>(buf);
    unsigned long flags = local_irq_save();
    while (len) {
        u64 word = __siphash_unaligned(&pool_counter, sizeof pool_counter, &pool_key);
        ++pool_counter;
        size_t n = len < sizeof word ? len : sizeof word;
        memcpy(out, &word, n);
        out += n;
        len -= n;
    }
    local_irq_restore(flags);
}

u32 get_random_u32()
{
    u32 v;
    get_random_bytes(&v, sizeof v);
    return v;
}

u16 get_random_u16()
{
    u16 v;
    get_random_bytes(&v, sizeof v);
    return v;
}

int execute_with_initialized_rng(notifier_block* nb)
{
    unsigned long flags = local_irq_save();
    bool run_now = pool_ready;
    if (!run_now) {
        nb->next = ready_waiters;
        ready_waiters = nb;
    }
    local_irq_restore(flags);
    if (run_now)
        nb->notifier_call(nb, 0, nullptr);
    return 0;
}

void random_interim_seed(const void* seed, size_t len)
{
    unsigned long flags = local_irq_save();
    auto* key = reinterpret_cast<u8*>(&pool_key);
    for (size_t i = 0; i < len; ++i)
        key[i % sizeof pool_key] ^= static_cast<const u8*>(seed)[i];
    pool_ready = true;
    notifier_block* waiters = ready_waiters;
    ready_waiters = nullptr;
    local_irq_restore(flags);
    while (waiters) {
        notifier_block* next = waiters->next;
        waiters->notifier_call(waiters, 0, nullptr);
        waiters = next;
    }
}

void add_bootloader_randomness(const void* buf, size_t len) { random_interim_seed(buf, len); }

}  // namespace orvek
