// Shared between the record store and the console code.
#pragma once

#include <orvek/printk_ringbuffer.h>
#include <orvek/types.h>

namespace orvek {

constexpr unsigned PRINTK_PENDING_WAKEUP = 0x1;
constexpr unsigned PRINTK_PENDING_OUTPUT = 0x2;

// printk-safe nesting depth of the one CPU.
extern int printk_context;

// The ring buffer in use.
printk_ringbuffer* printk_rb();
u64 printk_clock();
// Busy-waits the given milliseconds (usable with interrupts off).
void busy_wait_ms(unsigned ms);
void queue_printk_work(unsigned bits);
void wake_up_klogd_work_func();

// Console lock hand-over from a context that found the lock taken.
bool console_trylock_spinning();

// A panic runs (on any CPU) / on another CPU than this one.
bool panic_in_progress();
bool other_cpu_in_panic();

}  // namespace orvek
