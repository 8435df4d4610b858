// The kernel's random generator: an input pool hashed with BLAKE2s that
// collects the system's unpredictable inputs and counts the entropy credited
// to it, and a ChaCha20 generator keyed from the pool once 256 bits are
// credited. Output never blocks; before readiness it comes from whatever key
// exists. Callers that must have a seeded generator wait for it.
#pragma once

#include <orvek/compiler.h>
#include <orvek/notifier.h>
#include <orvek/types.h>

namespace orvek {

struct file_operations;
struct iov_iter;
struct pt_regs;

// getrandom flags: do not wait for readiness; accepted for compatibility,
// no further effect; never wait.
constexpr unsigned GRND_NONBLOCK = 0x1;
constexpr unsigned GRND_RANDOM = 0x2;
constexpr unsigned GRND_INSECURE = 0x4;

// The ioctls of the random devices (the argument is a user pointer).
constexpr unsigned RNDGETENTCNT = 0x40045200;
constexpr unsigned RNDADDTOENTCNT = 0x80045201;
constexpr unsigned RNDADDENTROPY = 0x80085203;
constexpr unsigned RNDZAPENTCNT = 0x20005204;
constexpr unsigned RNDCLEARPOOL = 0x20005206;
constexpr unsigned RNDRESEEDCRNG = 0x20005207;

ORVEK_C_BEGIN
// Fills buf with len bytes from the generator.
void get_random_bytes(void* buf, size_t len);
// One value from the CPU's batch of generator output.
u8 get_random_u8();
u16 get_random_u16();
u32 get_random_u32();
u64 get_random_u64();
// A uniform value in [0, ceil); a ceiling of 0 gives a full 32-bit value.
u32 __get_random_u32_below(u32 ceil);
// True once 256 bits are credited (or the ready flag is set).
bool rng_is_initialized();
// Sleeps until the generator is ready: 0, or the signal's error.
int wait_for_random_bytes();
// Runs nb's callback (action 0, no data) at once when the generator is
// ready, else when it becomes ready. Returns 0 or the registration error.
int execute_with_initialized_rng(notifier_block* nb);

// Entropy sources. Device data is mixed without credit; the boot loader's
// seed is credited at 8 bits a byte while it is trusted; a hardware
// generator states its own credit.
void add_device_randomness(const void* buf, size_t len);
void add_bootloader_randomness(const void* buf, size_t len);
void add_hwgenerator_randomness(const void* buf, size_t len, size_t entropy, bool sleep_after);
// Mixes the arrival of interrupt irq into the CPU's fast pool (hard-interrupt
// context); the pool reaches the input pool at most once a second or per
// 1024 interrupts.
void add_interrupt_randomness(int irq);
// The timing of an input event (autorepeated values are ignored).
void add_input_randomness(unsigned int type, unsigned int code, unsigned int value);
// A disk's own timing record (set up when the disk is allocated), and the
// timing of one of its completions.
void rand_initialize_disk(struct gendisk* disk);
void add_disk_randomness(struct gendisk* disk);

// The architecture's seed source (each target's own): fills up to max_longs
// longs of v and returns how many it filled, 0 when there is none.
long arch_get_random_seed_longs(unsigned long* v, unsigned long max_longs);

// Boot-time seeding: early, with the command line; then once the
// allocators and timekeeping are up.
void random_init_early(const char* command_line);
void random_init();

// The devices "random" (reads wait for readiness) and "urandom" (reads
// never wait); writes to either mix without credit.
extern const file_operations random_fops;
extern const file_operations urandom_fops;
// Fills a user iterator from the generator: the bytes copied, or -EFAULT
// when none could be.
ssize_t get_random_bytes_user(iov_iter* iter);
// getrandom(buffer, length, flags).
long sys_getrandom(pt_regs* regs);
ORVEK_C_END

inline u32 get_random_u32_below(u32 ceil) { return __get_random_u32_below(ceil); }

}  // namespace orvek
