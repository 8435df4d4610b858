// What the kernel-on-a-wire tests of this directory share: the running
// test's name (for its wires and captures), the board's clock, address
// texts, the kernel's IPv6 addresses, and its settings through a private
// mount of the proc file system.
#pragma once

#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/delay.h>
#include <orvek/in6.h>
#include <orvek/inet.h>
#include <orvek/ipv6.h>
#include <orvek/rtnetlink.h>

#include "fs/procfs_read.h"
#include "support/hex_frames.h"
#include "support/wire/etsec_wire_end.h"
#include "support/wire/wire_check.h"

namespace routerwire {

// The running test's name, usable in a file name.
inline std::string test_name()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string n = std::string(info->test_suite_name()) + "." + info->name();
    for (char& c : n)
        if (c == '/')
            c = '_';
    return n;
}

// Lets the board (its timers, the wires and lwIP's clocks) run for ms.
inline void run_ms(unsigned ms) { orvek::msleep(ms); }

inline bool run_until(const std::function<bool()>& done, unsigned limit_ms)
{
    for (unsigned t = 0; t < limit_ms; t++) {
        if (done())
            return true;
        run_ms(1);
    }
    return done();
}

inline orvek::in6_addr a6(const char* text)
{
    orvek::in6_addr a{};
    EXPECT_EQ(orvek::in6_pton(text, -1, a.s6_addr, -1, nullptr), 1) << text;
    return a;
}

// A permanent address of the kernel on d, without duplicate detection.
inline int add6(orvek::net_device* d, const char* text, int plen)
{
    using namespace orvek;
    in6_addr a = a6(text);
    ifa6_config cfg = {.pfx = &a,
                       .plen = u32(plen),
                       .ifa_proto = 0,
                       .peer_pfx = nullptr,
                       .rt_priority = 0,
                       .ifa_flags = IFA_F_NODAD,
                       .preferred_lft = INFINITY_LIFE_TIME,
                       .valid_lft = INFINITY_LIFE_TIME,
                       .scope = 0};
    rtnl_lock();
    int err = inet6_addr_add(&init_net, d->ifindex, &cfg, nullptr);
    rtnl_unlock();
    return err;
}

// The kernel's settings under /proc/sys, written as a user writes them.
class proc_settings {
public:
    proc_settings() = default;
    ~proc_settings()
    {
        if (m_)
            orvek::kern_unmount(m_);
    }
    proc_settings(const proc_settings&) = delete;
    proc_settings& operator=(const proc_settings&) = delete;

    bool mount()
    {
        m_ = procfs_read::mount();
        return m_ != nullptr;
    }
    bool mounted() const { return m_ != nullptr; }
    orvek::vfsmount* mnt() const { return m_; }
    // Writes text to sys/<name>: the bytes written, or a negative error.
    long write(const std::string& name, const std::string& text)
    {
        using namespace orvek;
        path root = {m_, m_->mnt_root};
        file* f = file_open_root(&root, ("sys/" + name).c_str(), O_WRONLY, 0);
        if (IS_ERR(f))
            return PTR_ERR(f);
        loff_t pos = 0;
        ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
        fput(f);
        return n;
    }

private:
    orvek::vfsmount* m_ = nullptr;
};

}  // namespace routerwire
