// Reading and writing a sysctl entry through its handler, as a read or a
// write(2) of the whole text at position 0 of a fresh /proc/sys file does.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include <orvek/sysctl.h>

namespace sysctl_test {

inline int write_entry(orvek::ctl_table* t, std::string text)
{
    size_t len = text.size();
    orvek::loff_t pos = 0;
    return t->proc_handler(t, 1, text.data(), &len, &pos);
}

inline std::string read_entry(orvek::ctl_table* t)
{
    char buf[64];
    size_t len = sizeof(buf);
    orvek::loff_t pos = 0;
    EXPECT_EQ(t->proc_handler(t, 0, buf, &len, &pos), 0);
    return std::string(buf, len);
}

}  // namespace sysctl_test
