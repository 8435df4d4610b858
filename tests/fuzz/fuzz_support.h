// Shared pieces of the fuzz targets: exact-size copies of the input (so that
// AddressSanitizer reports any read past it), a quiet kernel log, the
// board's periodic tick for targets whose code waits for time, and the
// entry point libFuzzer calls, which runs the target's fuzz::test_one_input
// and checks every 10,000 inputs that the simulated board's free memory
// stays flat.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <orvek/arch/time.h>
#include <orvek/host/platform.h>
#include <orvek/jiffies.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/page_alloc.h>
#include <orvek/printk.h>
#include <orvek/rcupdate.h>
#include <orvek/shrinker.h>
#include <orvek/timer.h>

namespace fuzz {

// The input as a NUL-terminated string in a block of exactly that size. An
// input with a NUL inside ends there, as a C string would.
inline std::unique_ptr<char[]> exact_str(const uint8_t* data, size_t size)
{
    size_t n = strnlen(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<char[]> p(new char[n + 1]);
    std::memcpy(p.get(), data, n);
    p[n] = '\0';
    return p;
}

// The kernel log still records every message; the consoles print none (the
// log levels an input sets, and "ignore_loglevel", are put back before each
// run).
inline void quiet_log()
{
    console_loglevel = 0;
    orvek::ignore_loglevel = false;
}

// An input read front to back: the next n bytes (fewer, and the rest of
// out untouched, at the end).
struct byte_reader {
    const uint8_t* p;
    size_t left;
    size_t take(void* out, size_t n)
    {
        n = n < left ? n : left;
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return n;
    }
    uint8_t byte()
    {
        uint8_t b = 0;
        take(&b, 1);
        return b;
    }
};

// An input read front to back in whole fields: take() copies the next len
// bytes out, or takes nothing and fails when fewer are left.
struct input_cursor {
    const uint8_t* p;
    size_t n;
    bool take(void* out, size_t len)
    {
        if (n < len)
            return false;
        if (len)
            std::memcpy(out, p, len);
        p += len;
        n -= len;
        return true;
    }
    // The next record: a control byte, a length byte and that many bytes;
    // false at the end of the input (a record cut short included).
    bool take_record(uint8_t* ctl, std::vector<uint8_t>* bytes)
    {
        uint8_t len;
        if (!take(ctl, 1) || !take(&len, 1))
            return false;
        bytes->resize(len);
        return take(bytes->data(), len);
    }
};

// One input of the target; each target defines it. The return value is
// libFuzzer's (0, or -1 to keep the input out of the corpus).
int test_one_input(const uint8_t* data, size_t size);

// ---- Flat memory ------------------------------------------------------------
//
// An input leaves nothing behind: what it allocated is freed, what it freed
// after a grace period is freed by the end of the input, and a cache it
// fills (unused dentries of the names it looked up) is emptied by the target
// often enough to stay small. Every memory_check_interval inputs the board's
// free pages are counted, the per-CPU page lists given back first. The first
// count is the reference, taken once the target has warmed up; a later count
// more than memory_growth_bound below it is a finding, and the target aborts
// so that libFuzzer saves the input. The report says whether dropping every
// cache and ending every grace period would get the memory back (the target
// lets caches or grace periods pile up) or not (a leak).

constexpr unsigned long memory_check_interval = 10000;
// Room for what legitimately varies between two counts: the caches a target
// empties now and then, a new partial slab in a few caches.
constexpr unsigned long memory_growth_bound = 1ul << 20;

inline void drain_pages(void*) { orvek::drain_local_pages(nullptr); }

inline void reclaim_all(void*)
{
    if (orvek::host_boot_stage() != 0)
        orvek::rcu_barrier();
    orvek::drop_slab();
    orvek::drain_local_pages(nullptr);
}

// The board's free memory in bytes after fn ran in the kernel (or, before a
// target that never boots has a kernel task, in place); 0 while such a
// target has not brought the memory up.
inline unsigned long free_bytes_after(void (*fn)(void*))
{
    if (orvek::totalram_pages() == 0)
        return 0;
    if (orvek::host_boot_stage() != 0)
        orvek::host_run_in_kernel(fn, nullptr);
    else
        fn(nullptr);
    return orvek::global_zone_page_state(orvek::NR_FREE_PAGES) * orvek::PAGE_SIZE;
}

struct memory_watch {
    unsigned long inputs = 0;
    unsigned long reference = 0;     // bytes free at the first check
    unsigned long reference_at = 0;  // the input count of that check
    bool log = std::getenv("ORVEK_FUZZ_MEMORY_LOG") != nullptr;
};

inline memory_watch& the_memory_watch()
{
    static memory_watch w;
    return w;
}

inline void memory_check(memory_watch& w)
{
    unsigned long free_now = free_bytes_after(drain_pages);
    if (w.log)
        std::fprintf(stderr, "fuzz: %lu inputs: %lu KB free\n", w.inputs, free_now >> 10);
    if (!w.reference_at) {
        w.reference = free_now;
        w.reference_at = w.inputs;
        return;
    }
    if (free_now + memory_growth_bound >= w.reference)
        return;
    unsigned long reclaimed = free_bytes_after(reclaim_all);
    bool caches = reclaimed + memory_growth_bound >= w.reference;
    std::fprintf(stderr,
                 "fuzz: the simulated board's free memory fell from %lu KB after %lu inputs to %lu KB after %lu "
                 "inputs, more than %lu KB; with every cache dropped and every grace period ended it is %lu KB: %s\n",
                 w.reference >> 10, w.reference_at, free_now >> 10, w.inputs, memory_growth_bound >> 10,
                 reclaimed >> 10,
                 caches ? "the inputs leave caches or callbacks behind that the target never lets go"
                        : "the inputs leave memory behind that the kernel cannot get back");
    std::abort();
}

// After each input.
inline void count_input()
{
    memory_watch& w = the_memory_watch();
    if (++w.inputs % memory_check_interval == 0)
        memory_check(w);
}

// ---- A failure on purpose ---------------------------------------------------
//
// With ORVEK_FUZZ_FAIL_ON_PURPOSE set, the target's first input fails before
// the target sees it: "abort" ends as a target's failed check does,
// "overflow" writes past a heap block for AddressSanitizer to report. It
// fails in the kernel, on a kernel task's stack, once the target has booted
// the board, where a finding usually is. check-failing-report runs a target
// so and wants the report, its stack symbolized, and a prompt failing end.

enum class on_purpose { none, abort, overflow };

inline on_purpose failure_on_purpose()
{
    static const on_purpose kind = [] {
        const char* v = std::getenv("ORVEK_FUZZ_FAIL_ON_PURPOSE");
        if (!v)
            return on_purpose::none;
        if (std::strcmp(v, "abort") == 0)
            return on_purpose::abort;
        if (std::strcmp(v, "overflow") == 0)
            return on_purpose::overflow;
        std::fprintf(stderr, "fuzz: ORVEK_FUZZ_FAIL_ON_PURPOSE is abort or overflow, not %s\n", v);
        std::exit(2);
    }();
    return kind;
}

[[gnu::noinline]] inline void fail_on_purpose(void*)
{
    if (failure_on_purpose() == on_purpose::abort) {
        std::fprintf(stderr, "fuzz: a check fails on purpose\n");
        std::abort();
    }
    volatile char* block = new char[4];
    block[4] = 1;
    delete[] block;
}

inline void fail_if_asked()
{
    if (failure_on_purpose() == on_purpose::none)
        return;
    if (orvek::host_boot_stage() != 0)
        orvek::host_run_in_kernel(fail_on_purpose, nullptr);
    else
        fail_on_purpose(nullptr);
}

}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::fail_if_asked();
    int ret = fuzz::test_one_input(data, size);
    fuzz::count_input();
    return ret;
}
