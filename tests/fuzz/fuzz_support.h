// Shared pieces of the fuzz targets: exact-size copies of the input (so that
// AddressSanitizer reports any read past it) and a quiet kernel log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include <orvek/printk.h>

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

}  // namespace fuzz
