// The net.core xfrm_* settings and the IPv4 and IPv6 bundle gc_thresh
// settings: their defaults in the initial and in a new namespace, and
// writes that stay in their namespace.
#include <string>

#include <gtest/gtest.h>

#include "fs/procfs_read.h"

#include <orvek/dst.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/mount.h>
#include <orvek/net_namespace.h>
#include <orvek/nsproxy.h>
#include <orvek/cred.h>
#include <orvek/sched/task.h>
#include <orvek/sysctl.h>
#include <orvek/user_namespace.h>

using namespace orvek;

namespace {

// Reads and writes the xfrm settings through mounted procfs trees, first in the initial network
// namespace and then in a new one that the current task enters. Two helpers open a setting below a
// given mount and turn failures into values an expectation can print: text when reading, a
// negative error when writing. The second mount is made after the switch so that it shows the new
// namespace, and the task switches back before the initial values are checked again. The last test
// inspects the registered tables directly, without procfs.
std::string read(vfsmount* m, const std::string& name)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/net/" + name).c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    char buf[64];
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
    fput(f);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

long write(vfsmount* m, const std::string& name, const std::string& text)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/net/" + name).c_str(), O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
    fput(f);
    return n;
}

const std::pair<const char*, const char*> defaults[] = {
    {"core/xfrm_aevent_etime", "10\n"}, {"core/xfrm_aevent_rseqth", "2\n"}, {"core/xfrm_larval_drop", "1\n"},
    {"core/xfrm_acq_expires", "30\n"},   {"ipv4/xfrm4_gc_thresh", "32768\n"}, {"ipv6/xfrm6_gc_thresh", "32768\n"}};

TEST(XfrmSysctl, DefaultsPerNamespaceAndWritesStayInTheirNamespace)
{
    vfsmount* m = procfs_read::mount();
    ASSERT_NE(m, nullptr);
    for (const auto& [name, text] : defaults)
        EXPECT_EQ(read(m, name), text) << name;
    nsproxy* home = current->nsproxy;
    // Switching away drops the task's reference to its old nsproxy. This extra one keeps `home`
    // alive for the switch back, which hands it to the task again.
    get_nsproxy(home);
    nsproxy* n = create_new_namespaces(CLONE_NEWNET, current, current_user_ns(), current->fs);
    ASSERT_FALSE(IS_ERR(n));
    switch_task_namespaces(current, n);
    // Borrowed from n without a reference, so it is used only until the task switches back.
    struct net* mine_net = n->net_ns;
    vfsmount* mine = procfs_read::mount();
    ASSERT_NE(mine, nullptr);
    for (const auto& [name, text] : defaults)
        EXPECT_EQ(read(mine, name), text) << name;
    // A write returns the number of bytes taken, 2 for "45". The text needs no newline, though
    // reading the setting back adds one.
    EXPECT_EQ(write(mine, "core/xfrm_acq_expires", "45"), 2);
    EXPECT_EQ(mine_net->xfrm.sysctl_acq_expires, 45);
    EXPECT_EQ(read(mine, "core/xfrm_acq_expires"), "45\n");
    EXPECT_EQ(write(mine, "ipv4/xfrm4_gc_thresh", "1000"), 4);
    EXPECT_EQ(mine_net->xfrm.xdst_ops4->gc_thresh, 1000u);
    EXPECT_EQ(write(mine, "ipv6/xfrm6_gc_thresh", "2000"), 4);
    EXPECT_EQ(mine_net->xfrm.xdst_ops6->gc_thresh, 2000u);
    kern_unmount(mine);
    switch_task_namespaces(current, home);
    EXPECT_EQ(init_net.xfrm.sysctl_acq_expires, 30);
    EXPECT_EQ(read(m, "core/xfrm_acq_expires"), "30\n");
    EXPECT_EQ(read(m, "ipv4/xfrm4_gc_thresh"), "32768\n");
    EXPECT_EQ(init_net.xfrm.xdst_ops4->gc_thresh, 32768u);
    EXPECT_EQ(read(m, "ipv6/xfrm6_gc_thresh"), "32768\n");
    kern_unmount(m);
}

// A namespace owned by another user namespace registers the net.core
// table with none of its entries; the gc_thresh entries stay.
TEST(XfrmSysctl, OtherUserNamespaceSeesNoCoreEntries)
{
    cred* c = prepare_creds();
    ASSERT_NE(c, nullptr);
    // The new user namespace is attached to a copy of the credentials that is never committed, so
    // the running task keeps its own.
    ASSERT_EQ(create_user_ns(c), 0);
    struct net* n = copy_net_ns(CLONE_NEWNET, c->user_ns, &init_net);
    ASSERT_FALSE(IS_ERR(n));
    ASSERT_NE(n->xfrm.sysctl_hdr, nullptr);
    EXPECT_EQ(n->xfrm.sysctl_hdr->ctl_table_size, 0);
    // The default is set even though no entry exposes it here.
    EXPECT_EQ(n->xfrm.sysctl_larval_drop, 1);
    ASSERT_NE(n->xfrm.xfrm4_hdr, nullptr);
    EXPECT_EQ(n->xfrm.xfrm4_hdr->ctl_table_size, 1);
    // The four entries are the core settings listed in `defaults`.
    EXPECT_EQ(init_net.xfrm.sysctl_hdr->ctl_table_size, 4);
    put_net(n);
    put_cred(c);
}

}  // namespace
