// A whole file of a mount read through the VFS, for the tests that compare a
// mounted tree with what it should hold.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>

namespace ubifstest {

// The file's bytes, or nothing when it does not exist.
inline std::optional<std::string> read_whole(const std::string& p)
{
    using namespace orvek;
    file* f = filp_open(p.c_str(), O_RDONLY, 0);
    if (IS_ERR(f)) {
        EXPECT_EQ(PTR_ERR(f), -ENOENT) << p;
        return std::nullopt;
    }
    std::string out;
    char buf[4096];
    loff_t pos = 0;
    for (;;) {
        ssize_t n = kernel_read(f, buf, sizeof buf, &pos);
        EXPECT_GE(n, 0) << p;
        if (n <= 0)
            break;
        out.append(buf, size_t(n));
    }
    filp_close(f, nullptr);
    return out;
}

}  // namespace ubifstest
