// The kernel's random generator.
//
// TODO(interim): the calls the library uses. The generator is not seeded
// until something credits it a seed (random_interim_seed); until then no
// caller waiting for readiness is run, so nothing keyed is made from guesses.
#pragma once

#include <orvek/compiler.h>
#include <orvek/notifier.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
// Fills buf with len random bytes.
void get_random_bytes(void* buf, size_t len);
u32 get_random_u32();
u16 get_random_u16();
// Runs nb's callback (action 0, no data) at once when the generator is
// seeded, else when it becomes seeded. Returns 0.
int execute_with_initialized_rng(notifier_block* nb);
bool rng_is_initialized();
// Credits seed material and marks the generator ready (runs the waiters).
void random_interim_seed(const void* seed, size_t len);
// The seed the boot loader passed in the device tree.
void add_bootloader_randomness(const void* buf, size_t len);
// Mixes the arrival of an interrupt into the entropy pool.
void add_interrupt_randomness(int irq);
ORVEK_C_END

ORVEK_C_BEGIN
// The random pool's start-up (early, with the command line; then once the
// allocators are up), and input that makes a device's pool differ.
void random_init_early(const char* command_line);
void random_init();
void add_device_randomness(const void* buf, size_t len);
ORVEK_C_END

}  // namespace orvek
