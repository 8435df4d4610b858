// What IPv6 start-up does not do yet here and the device-event tests need:
// neighbour discovery's table and address configuration's device notifier,
// both set up once for the program.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/ndisc.h>
#include <orvek/netdevice.h>

namespace conf6test {

// What the route layer and neighbour discovery were asked (wraps.cpp).
struct route_world {
    int f6i_allocs = 0;  // host routes made
    int live = 0;        // host routes made and not yet freed
    int inserted = 0;
    int deleted = 0;
    int ns_sent = 0;     // DAD probes
    int mc_up = 0;       // MLD restarts
    std::vector<std::string> calls;
};
route_world& routes();

using namespace orvek;

// A sysctl file read, written or looked at through a proc mount, as a
// process would.
inline std::string sysctl_read(vfsmount* m, const std::string& name)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/" + name).c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    char buf[256];
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
    fput(f);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

inline long sysctl_write(vfsmount* m, const std::string& name, const std::string& text)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/" + name).c_str(), O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
    fput(f);
    return n;
}

inline int sysctl_mode(vfsmount* m, const std::string& name)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/" + name).c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return -1;
    int mode = int(file_inode(f)->i_mode & 07777);
    fput(f);
    return mode;
}

}  // namespace conf6test
