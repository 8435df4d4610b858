// What the bpf() tests share: the mapped user pages, the capabilities the
// caller holds, and a call of the system call on a record in user memory.
#pragma once

#include <cstring>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/bpf.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/seq_file.h>
#include <orvek/host/platform.h>
#include <orvek/uaccess.h>

namespace bpf_test {

constexpr unsigned long UBASE = 0x10000000;  // mapped user pages
constexpr unsigned long UPAGES = 4;
constexpr unsigned long UEND = UBASE + UPAGES * 4096;
constexpr unsigned long NR_BPF = 361;

// The capabilities capable() grants: every one, or those of caps_held.
extern std::set<int> caps_held;
extern bool all_caps;
// Map types the tests put in place of the table's (none: the table's own).
extern const orvek::bpf_map_ops* map_types[orvek::BPF_MAP_TYPE_TABLE_SIZE];

// Holds exactly the given capabilities for its lifetime.
struct with_caps {
    explicit with_caps(std::initializer_list<int> caps)
    {
        all_caps = false;
        caps_held = caps;
    }
    ~with_caps()
    {
        all_caps = true;
        caps_held.clear();
    }
};

inline void put_bytes(unsigned long at, const void* p, size_t n)
{
    ASSERT_EQ(orvek::copy_to_user(reinterpret_cast<void __user*>(at), p, n), 0u);
}

inline void get_bytes(unsigned long at, void* p, size_t n)
{
    ASSERT_EQ(orvek::copy_from_user(p, reinterpret_cast<const void __user*>(at), n), 0u);
}

// bpf(cmd, at, size) through the system-call table.
inline long bpf_at(int cmd, unsigned long at, unsigned size)
{
    return orvek::host_syscall(NR_BPF, static_cast<unsigned long>(cmd), at, size, 0, 0);
}

// bpf() on a copy of attr (size bytes of it) placed at the start of the user
// pages.
inline long bpf(int cmd, const orvek::bpf_attr& attr, unsigned size = sizeof(orvek::bpf_attr))
{
    put_bytes(UBASE, &attr, sizeof(attr));
    return bpf_at(cmd, UBASE, size);
}

// The fdinfo text of a descriptor's file.
inline std::string fdinfo(long fd)
{
    orvek::file* f = orvek::fget(unsigned(fd));
    EXPECT_NE(f, nullptr);
    if (!f)
        return "";
    std::vector<char> buf(4096);
    orvek::seq_file m{};
    m.buf = buf.data();
    m.size = buf.size();
    f->f_op->show_fdinfo(&m, f);
    orvek::fput(f);
    return std::string(buf.data(), m.count);
}

}  // namespace bpf_test
