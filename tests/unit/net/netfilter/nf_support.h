// Reading and writing files of a proc mount as a process would, for the
// netfilter tests' sysctls.
#pragma once

#include <string>

#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/path.h>

namespace nftest {

// The whole file, or "error N".
inline std::string proc_read(orvek::vfsmount* m, const std::string& name)
{
    using namespace orvek;
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, name.c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    std::string out;
    char buf[512];
    loff_t pos = 0;
    ssize_t n;
    while ((n = kernel_read(f, buf, sizeof(buf), &pos)) > 0)
        out.append(buf, size_t(n));
    fput(f);
    return n < 0 ? "error " + std::to_string(n) : out;
}

// The write's result: bytes written or a negative error.
inline long proc_write(orvek::vfsmount* m, const std::string& name, const std::string& text)
{
    using namespace orvek;
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, name.c_str(), O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
    fput(f);
    return n;
}

}  // namespace nftest
