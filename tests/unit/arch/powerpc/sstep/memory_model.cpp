// The machine under the emulator in the host tests.
#include "memory_model.h"

#include <orvek/errno.h>
#include <orvek/sched.h>

namespace sstep_test {

// The orvek functions below have no context argument, so this one instance is where they and the
// tests meet.
memory_model mem;

// Also clears the log, the counters and the reservation, so nothing carries over from an earlier
// mapping.
void memory_model::map(unsigned long at, std::size_t size)
{
    base = at;
    bytes.assign(size, 0);
    access_sizes.clear();
    reserved = false;
    barriers = cache_ops = spe_flushes = 0;
}

// Compares offsets rather than ea + size, which could wrap near the top of the address space. At
// offset 0xfe of 256 bytes only 2 remain, so a 4-byte access is refused.
bool memory_model::inside(unsigned long ea, unsigned size) const
{
    return ea >= base && ea - base <= bytes.size() && bytes.size() - (ea - base) >= size;
}

void memory_model::put32(unsigned long ea, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        at(ea + i) = std::uint8_t(v >> (24 - 8 * i));
}

}  // namespace sstep_test

namespace orvek {

using sstep_test::mem;

int sstep_load(unsigned long ea, unsigned size, unsigned long* val)
{
    if (ea & (size - 1))
        return -EINVAL;  // the board never issues a misaligned access here
    // Logged before the window check, so a faulting access is counted too, while a misaligned one
    // is not.
    mem.access_sizes.push_back(size);
    if (!mem.inside(ea, size))
        return -EFAULT;
    unsigned long v = 0;
    for (unsigned i = 0; i < size; ++i)
        v = (v << 8) | mem.at(ea + i);
    *val = v;
    return 0;
}

int sstep_store(unsigned long ea, unsigned size, unsigned long val)
{
    if (ea & (size - 1))
        return -EINVAL;
    mem.access_sizes.push_back(size);
    if (!mem.inside(ea, size))
        return -EFAULT;
    for (unsigned i = 0; i < size; ++i)
        mem.at(ea + i) = std::uint8_t(val >> (8 * (size - 1 - i)));
    return 0;
}

int sstep_larx(unsigned long ea, unsigned long* val)
{
    // A failed load also drops any earlier reservation.
    int err = sstep_load(ea, 4, val);
    mem.reserved = !err;
    return err;
}

int sstep_stcx(unsigned long ea, unsigned long val, int* stored)
{
    if (!mem.inside(ea, 4))
        return -EFAULT;
    *stored = mem.reserved;
    if (mem.reserved)
        sstep_store(ea, 4, val);
    // A reservation lasts for one attempt: a repeat without a new sstep_larx sets stored to 0 and
    // still returns 0.
    mem.reserved = false;
    return 0;
}

int sstep_cache_op(u32, unsigned long ea)
{
    ++mem.cache_ops;
    return mem.inside(ea, 1) ? 0 : -EFAULT;
}

void sstep_barrier(u32) { ++mem.barriers; }

unsigned long sstep_read_pvr() { return 0x80210022; }

void flush_spe_to_thread(task_struct*) { ++mem.spe_flushes; }

}  // namespace orvek
