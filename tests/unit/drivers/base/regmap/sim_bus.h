// A simulated register device behind a block bus: every message is recorded
// as sent, and writes and reads act on a register file with one paged
// window, the way a real chip with an indirectly addressed bank does.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <orvek/errno.h>
#include <orvek/regmap.h>

#include "lib/test_support.h"

namespace regmap_test {

// Device layout (bus addresses): direct registers 0x00..0x4f; the page
// selector at SEL (page in bits 0-2); the window WIN..WIN+15 shows page p
// of the paged bank. Seen through a map, the bank is virtual registers
// VIRT..VIRT+127.
constexpr unsigned SEL = 0x3f;
constexpr unsigned WIN = 0x40;
constexpr unsigned WIN_LEN = 16;
constexpr unsigned PAGES = 8;
constexpr unsigned VIRT = 0x100;

struct sim_device {
    // Bytes of every message, in order.
    std::vector<std::vector<unsigned char>> log;
    std::map<unsigned, unsigned> direct;  // bus address -> value
    unsigned paged[PAGES * WIN_LEN] = {};
    // Bytes of the register part and of each value, big-endian.
    unsigned reg_bytes = 2;
    unsigned val_bytes = 1;
    // Writes carry (register, value) pairs rather than one block.
    bool pairs = false;
    // Fails every write that is not a selector write while set.
    bool fail_data_writes = false;
    int writes_failed = 0;
    int reads = 0;

    unsigned page() const { return direct.count(SEL) ? direct.at(SEL) & 7 : 0; }

    unsigned& cell(unsigned addr)
    {
        if (addr >= WIN && addr < WIN + WIN_LEN)
            return paged[page() * WIN_LEN + addr - WIN];
        return direct[addr];
    }

    // What the map's register v should read.
    unsigned virt(unsigned v)
    {
        if (v >= VIRT)
            return paged[v - VIRT];
        return direct[v];
    }

    static unsigned get(const unsigned char* p, unsigned n)
    {
        unsigned v = 0;
        for (unsigned i = 0; i < n; i++)
            v = v << 8 | p[i];
        return v;
    }

    int write(const unsigned char* d, size_t n)
    {
        log.emplace_back(d, d + n);
        if (pairs && n != reg_bytes + val_bytes) {
            for (size_t i = 0; i + reg_bytes + val_bytes <= n; i += reg_bytes + val_bytes)
                cell(get(d + i, reg_bytes)) = get(d + i + reg_bytes, val_bytes);
            return 0;
        }
        unsigned addr = get(d, reg_bytes);
        if (fail_data_writes && addr != SEL) {
            writes_failed++;
            return -EIO;
        }
        for (size_t i = reg_bytes; i + val_bytes <= n; i += val_bytes, addr++)
            cell(addr) = get(d + i, val_bytes);
        return 0;
    }

    int read(const unsigned char* r, size_t rn, unsigned char* out, size_t n)
    {
        reads++;
        unsigned addr = get(r, unsigned(rn));
        for (size_t i = 0; i + val_bytes <= n; i += val_bytes, addr++) {
            unsigned v = cell(addr);
            for (unsigned b = 0; b < val_bytes; b++)
                out[i + b] = (unsigned char)(v >> (8 * (val_bytes - 1 - b)));
        }
        return 0;
    }

    std::string last_hex() const { return log.empty() ? "" : libtest::hex(log.back().data(), log.back().size()); }
};

inline int sim_write(void* ctx, const void* data, size_t count)
{
    return static_cast<sim_device*>(ctx)->write(static_cast<const unsigned char*>(data), count);
}

inline int sim_gather(void* ctx, const void* reg, size_t reg_len, const void* val, size_t val_len)
{
    std::vector<unsigned char> all(static_cast<const unsigned char*>(reg),
                                   static_cast<const unsigned char*>(reg) + reg_len);
    all.insert(all.end(), static_cast<const unsigned char*>(val), static_cast<const unsigned char*>(val) + val_len);
    return static_cast<sim_device*>(ctx)->write(all.data(), all.size());
}

inline int sim_read(void* ctx, const void* reg, size_t reg_size, void* val, size_t val_size)
{
    return static_cast<sim_device*>(ctx)->read(static_cast<const unsigned char*>(reg), reg_size,
                                               static_cast<unsigned char*>(val), val_size);
}

inline constexpr orvek::regmap_bus sim_bus = {
    .write = sim_write,
    .gather_write = sim_gather,
    .read = sim_read,
};

// A bus that only records: every write is kept and reads give zeros.
struct recorder {
    std::vector<std::string> sent;
    std::vector<std::string> read_headers;
};

inline int rec_write(void* ctx, const void* data, size_t count)
{
    static_cast<recorder*>(ctx)->sent.push_back(libtest::hex(data, count));
    return 0;
}

inline int rec_read(void* ctx, const void* reg, size_t reg_size, void* val, size_t val_size)
{
    static_cast<recorder*>(ctx)->read_headers.push_back(libtest::hex(reg, reg_size));
    std::memset(val, 0, val_size);
    return 0;
}

inline constexpr orvek::regmap_bus rec_bus = {
    .write = rec_write,
    .read = rec_read,
};

// The paged bank as a map range.
inline constexpr orvek::regmap_range_cfg sim_range = {
    .name = "bank",
    .range_min = VIRT,
    .range_max = VIRT + PAGES * WIN_LEN - 1,
    .selector_reg = SEL,
    .selector_mask = 7,
    .selector_shift = 0,
    .window_start = WIN,
    .window_len = WIN_LEN,
};

// The window's own registers change with the page: never cached or synced.
inline constexpr orvek::regmap_range sim_window[] = {{WIN, WIN + WIN_LEN - 1}};
inline constexpr orvek::regmap_access_table sim_volatile = {sim_window, 1, nullptr, 0};

inline orvek::regmap_config sim_config(orvek::regcache_type type)
{
    orvek::regmap_config c{};
    c.volatile_table = &sim_volatile;
    c.reg_bits = 16;
    c.val_bits = 8;
    c.max_register = VIRT + PAGES * WIN_LEN - 1;
    c.cache_type = type;
    c.ranges = &sim_range;
    c.num_ranges = 1;
    return c;
}

}  // namespace regmap_test
