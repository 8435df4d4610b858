// /proc/sys/net as a process sees it: the net.core defaults, bounds and
// handlers, who may read and write, each namespace's own entries, and the
// read-only rule for namespace tables that point at shared data.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "fs/procfs_read.h"
#include "lib/test_support.h"
#include "support/as_caller.h"

#include <orvek/capability_abi.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/init.h>
#include <orvek/kallsyms.h>
#include <orvek/mount.h>
#include <orvek/net_namespace.h>
#include <orvek/net_sysctl.h>
#include <orvek/netdevice.h>
#include <orvek/nsproxy.h>
#include <orvek/sched/task.h>
#include <orvek/sock.h>
#include <orvek/sysctl.h>

extern "C" const orvek::obs_kernel_param __start_orvek_setup[], __stop_orvek_setup[];

namespace {

using namespace orvek;
using test_support::as_caller;
using test_support::CAP;

// Text of a read, or "error -N" for a failed open or read.
std::string read(vfsmount* m, const std::string& name)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/" + name).c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    char buf[512];
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
    fput(f);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// The bytes written, or the error of the open or the write.
long write(vfsmount* m, const std::string& name, const std::string& text)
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

class NetSysctl : public ::testing::Test {
protected:
    vfsmount* m = nullptr;
    void SetUp() override
    {
        m = procfs_read::mount();
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override { kern_unmount(m); }
};

std::string rss_key_text()
{
    std::string s;
    for (unsigned i = 0; i < NETDEV_RSS_KEY_LEN; i++)
        s += i ? ":00" : "00";
    return s + "\n";
}

TEST_F(NetSysctl, CoreEntriesStartWithTheirDefaults)
{
    struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"wmem_max", "180224\n"}, {"rmem_max", "180224\n"}, {"wmem_default", "180224\n"},
        {"rmem_default", "180224\n"}, {"mem_pcpu_rsv", "256\n"}, {"dev_weight", "64\n"},
        {"dev_weight_rx_bias", "1\n"}, {"dev_weight_tx_bias", "1\n"}, {"netdev_max_backlog", "1000\n"},
        {"netdev_rss_key", rss_key_text()}, {"bpf_jit_enable", "1\n"}, {"bpf_jit_harden", "0\n"},
        {"bpf_jit_kallsyms", "1\n"}, {"netdev_tstamp_prequeue", "1\n"}, {"message_cost", "5\n"},
        {"message_burst", "10\n"}, {"optmem_max", "10240\n"}, {"tstamp_allow_data", "1\n"},
        {"busy_poll", "0\n"}, {"busy_read", "0\n"}, {"default_qdisc", "fq_codel\n"},
        {"netdev_budget", "300\n"}, {"warnings", "0\n"}, {"max_skb_frags", "17\n"},
        {"netdev_budget_usecs", "20000\n"}, {"fb_tunnels_only_for_init_net", "0\n"},
        {"devconf_inherit_init_net", "0\n"}, {"high_order_alloc_disable", "0\n"}, {"gro_normal_batch", "8\n"},
        {"netdev_unregister_timeout_secs", "10\n"}, {"skb_defer_max", "64\n"}, {"somaxconn", "4096\n"},
        {"txrehash", "1\n"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(read(m, std::string("net/core/") + c.name), c.text) << c.name;
    EXPECT_EQ(read(m, "net/unix/max_dgram_qlen"), "10\n");
}

// Each write is refused or taken as its bounds say; a refused one leaves
// the value as it was.
TEST_F(NetSysctl, BoundsRefuseValuesOutsideThem)
{
    struct {
        const char* name;
        const char* text;
        long result;  // 0: the whole text is taken
        const char* after;
    } cases[] = {
        {"wmem_max", "4479", -EINVAL, "180224\n"},       {"wmem_max", "4480", 0, "4480\n"},
        {"rmem_default", "2239", -EINVAL, "180224\n"},   {"mem_pcpu_rsv", "255", -EINVAL, "256\n"},
        {"dev_weight_tx_bias", "0", -EINVAL, "1\n"},     {"bpf_jit_enable", "3", -EINVAL, "1\n"},
        {"bpf_jit_harden", "3", -EINVAL, "0\n"},         {"bpf_jit_kallsyms", "2", -EINVAL, "1\n"},
        {"bpf_jit_limit", "0", -EINVAL, nullptr},        {"tstamp_allow_data", "2", -EINVAL, "1\n"},
        {"busy_poll", "-1", -EINVAL, "0\n"},             {"max_skb_frags", "18", -EINVAL, "17\n"},
        {"max_skb_frags", "0", -EINVAL, "17\n"},         {"netdev_budget_usecs", "19999", -EINVAL, "20000\n"},
        {"fb_tunnels_only_for_init_net", "3", -EINVAL, "0\n"},
        {"devconf_inherit_init_net", "4", -EINVAL, "0\n"}, {"gro_normal_batch", "0", -EINVAL, "8\n"},
        {"netdev_unregister_timeout_secs", "3601", -EINVAL, "10\n"},
        {"netdev_unregister_timeout_secs", "0", -EINVAL, "10\n"}, {"skb_defer_max", "-1", -EINVAL, "64\n"},
        {"txrehash", "2", -EINVAL, "1\n"},               {"somaxconn", "-1", -EINVAL, "4096\n"},
        {"high_order_alloc_disable", "2", -EINVAL, "0\n"}, {"netdev_rss_key", "1", -EACCES, nullptr},
        {"message_cost", "7", 0, "7\n"},                 {"default_qdisc", "fq", -ENOENT, "fq_codel\n"},
        {"default_qdisc", "pfifo", 0, "pfifo\n"},           {"default_qdisc", "fq_codel", 0, "fq_codel\n"},
    };
    net_core_settings saved_core = net_core;
    int saved_cost = net_ratelimit_state.interval;
    for (const auto& c : cases) {
        long want = c.result ? c.result : long(std::strlen(c.text));
        std::string name = std::string("net/core/") + c.name;
        EXPECT_EQ(write(m, name, c.text), want) << c.name << " " << c.text;
        if (c.after) {
            EXPECT_EQ(read(m, name), c.after) << c.name << " " << c.text;
        }
    }
    EXPECT_EQ(net_ratelimit_state.interval, 7 * HZ);
    net_core = saved_core;
    net_ratelimit_state.interval = saved_cost;
}

TEST_F(NetSysctl, WeightsFollowTheBaseAndTheirBiases)
{
    netdev_core_settings saved = netdev_core;
    EXPECT_EQ(write(m, "net/core/dev_weight", "0"), -EINVAL);
    EXPECT_EQ(dev_rx_weight(), 64);
    EXPECT_EQ(write(m, "net/core/dev_weight_rx_bias", "2"), 1);
    EXPECT_EQ(write(m, "net/core/dev_weight", "128"), 3);
    EXPECT_EQ(dev_rx_weight(), 256);
    EXPECT_EQ(netdev_core.dev_weight * netdev_core.dev_weight_tx_bias, 128);
    netdev_core = saved;
}

TEST_F(NetSysctl, JitEnableTwoNeedsTheRightToSeeKernelAddresses)
{
    {
        // The system administrator who may not read kernel addresses.
        as_caller admin(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, CAP(CAP_SYS_ADMIN));
        ASSERT_FALSE(kallsyms_show_value(current_cred()));
        EXPECT_EQ(write(m, "net/core/bpf_jit_enable", "2"), -EPERM);
        EXPECT_EQ(read(m, "net/core/bpf_jit_enable"), "1\n");
        EXPECT_EQ(write(m, "net/core/bpf_jit_enable", "0"), 1);
        EXPECT_EQ(read(m, "net/core/bpf_jit_enable"), "0\n");
    }
    {
        // Neither: a plain write is refused too.
        as_caller plain(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, CAP(CAP_NET_ADMIN));
        EXPECT_EQ(write(m, "net/core/bpf_jit_enable", "1"), -EPERM);
    }
    libtest::log_capture log;
    EXPECT_EQ(write(m, "net/core/bpf_jit_enable", "2"), 1);
    EXPECT_EQ(read(m, "net/core/bpf_jit_enable"), "2\n");
    EXPECT_NE(log.text().find("bpf_jit_enable = 2 was set! NEVER use this in production, only for JIT debugging!"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(write(m, "net/core/bpf_jit_enable", "1"), 1);
}

// The restricted entries need the system administrator even to be read;
// the owner bits of every entry are everybody's for a network
// administrator, and only the entry's own mode for anybody else.
TEST_F(NetSysctl, AccessFollowsCapabilities)
{
    const kuid_t user = make_kuid(&init_user_ns, 1000);
    const kgid_t group = make_kgid(&init_user_ns, 1000);
    struct {
        const char* what;
        kuid_t uid;
        u64 caps;
        const char* name;
        bool is_write;
        std::string expect;
    } cases[] = {
        {"root without CAP_SYS_ADMIN reads", GLOBAL_ROOT_UID, CAP(CAP_NET_ADMIN), "bpf_jit_harden", false,
         "error -1"},
        {"root without CAP_SYS_ADMIN reads the limit", GLOBAL_ROOT_UID, 0, "bpf_jit_limit", false, "error -1"},
        {"admin reads", GLOBAL_ROOT_UID, CAP(CAP_SYS_ADMIN), "bpf_jit_kallsyms", false, "1\n"},
        {"user reads a 0644 entry", user, 0, "wmem_max", false, "180224\n"},
        {"user writes a 0644 entry", user, 0, "wmem_max", true, "error -13"},
        {"user reads a 0600 entry", user, 0, "bpf_jit_harden", false, "error -13"},
        {"network admin writes as the owner", user, CAP(CAP_NET_ADMIN), "wmem_max", true, "6"},
        {"network admin opens a 0600 entry", user, CAP(CAP_NET_ADMIN), "bpf_jit_harden", false, "error -1"},
    };
    int saved = net_core.wmem_max;
    for (const auto& c : cases) {
        as_caller who(c.uid, group, c.caps);
        std::string got = c.is_write ? ([&] {
            long r = write(m, std::string("net/core/") + c.name, "200000");
            return r < 0 ? "error " + std::to_string(r) : std::to_string(r);
        })()
                                     : read(m, std::string("net/core/") + c.name);
        EXPECT_EQ(got, c.expect) << c.what;
    }
    EXPECT_EQ(net_core.wmem_max, 200000);
    net_core.wmem_max = saved;
}

// A task in a namespace of its own for the object's lifetime.
struct in_new_net {
    nsproxy* home;
    struct net* net;
    in_new_net()
    {
        home = current->nsproxy;
        get_nsproxy(home);
        nsproxy* n = create_new_namespaces(CLONE_NEWNET, current, current_user_ns(), current->fs);
        EXPECT_FALSE(IS_ERR(n));
        net = IS_ERR(n) ? nullptr : n->net_ns;
        if (!IS_ERR(n))
            switch_task_namespaces(current, n);
    }
    ~in_new_net() { switch_task_namespaces(current, home); }
};

TEST_F(NetSysctl, EachNamespaceHasItsOwnEntries)
{
    {
        in_new_net ns;
        ASSERT_NE(ns.net, nullptr);
        vfsmount* mine = procfs_read::mount();
        ASSERT_NE(mine, nullptr);
        EXPECT_EQ(read(mine, "net/core/somaxconn"), "4096\n");
        EXPECT_EQ(write(mine, "net/core/somaxconn", "100"), 3);
        EXPECT_EQ(write(mine, "net/core/txrehash", "0"), 1);
        EXPECT_EQ(write(mine, "net/unix/max_dgram_qlen", "20"), 2);
        EXPECT_EQ(ns.net->sysctl_somaxconn, 100);
        EXPECT_EQ(ns.net->sysctl_txrehash, 0);
        EXPECT_EQ(read(mine, "net/unix/max_dgram_qlen"), "20\n");
        // The global table belongs to the initial namespace alone.
        EXPECT_EQ(read(mine, "net/core/wmem_max"), "error -2");
        kern_unmount(mine);
    }
    EXPECT_EQ(init_net.sysctl_somaxconn, 4096);
    EXPECT_EQ(init_net.sysctl_txrehash, 1);
    EXPECT_EQ(read(m, "net/core/somaxconn"), "4096\n");
    EXPECT_EQ(read(m, "net/core/txrehash"), "1\n");
    EXPECT_EQ(read(m, "net/unix/max_dgram_qlen"), "10\n");
}

int shared_value = 3;

// A namespace's table whose writable entry points at a global is made
// read-only there, with a warning; entries pointing elsewhere stay as they
// are, and the initial namespace may point at globals.
TEST_F(NetSysctl, NamespaceTablesPointingAtGlobalsBecomeReadOnly)
{
    auto own = std::make_unique<int>(4);
    ctl_table table[] = {
        {.procname = "shared", .data = &shared_value, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
        {.procname = "own", .data = own.get(), .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec},
        {.procname = "shared_ro", .data = &shared_value, .maxlen = sizeof(int), .mode = 0444,
         .proc_handler = proc_dointvec},
        {},
        {.procname = "beyond", .data = &shared_value, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    };
    in_new_net ns;
    ASSERT_NE(ns.net, nullptr);
    libtest::log_capture log;
    ctl_table_header* h = register_net_sysctl_sz(ns.net, "net/nstest", table, 5);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(log.text().find("sysctl net/nstest/shared: data points to kernel global data: "), std::string::npos)
        << log.text();
    EXPECT_EQ(log.text().find("own"), std::string::npos) << log.text();
    EXPECT_EQ(table[0].mode, 0444);
    EXPECT_EQ(table[1].mode, 0644);
    EXPECT_EQ(table[4].mode, 0644);  // past the end of the table
    EXPECT_EQ(h->ctl_table_size, 3);
    vfsmount* mine = procfs_read::mount();
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(write(mine, "net/nstest/shared", "9"), -EACCES);
    EXPECT_EQ(write(mine, "net/nstest/own", "9"), 1);
    EXPECT_EQ(*own, 9);
    EXPECT_EQ(read(mine, "net/nstest/beyond"), "error -2");
    kern_unmount(mine);
    unregister_net_sysctl_table(h);

    ctl_table init_table[] = {
        {.procname = "shared", .data = &shared_value, .maxlen = sizeof(int), .mode = 0644,
         .proc_handler = proc_dointvec},
    };
    h = register_net_sysctl(&init_net, "net/nstest", init_table);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(init_table[0].mode, 0644);
    unregister_net_sysctl_table(h);
}

TEST(NetSysctlOption, FallbackTunnelsOption)
{
    const obs_kernel_param* opt = nullptr;
    for (const obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; ++p)
        if (!std::strcmp(p->str, "fb_tunnels="))
            opt = p;
    ASSERT_NE(opt, nullptr);
    struct {
        const char* text;
        int before;
        int after;
    } cases[] = {{"initns", 0, 1}, {"none", 0, 2}, {"other", 1, 1}, {"", 2, 2}, {"initnsx", 0, 0}};
    for (const auto& c : cases) {
        sysctl_fb_tunnels_only_for_init_net = c.before;
        std::string text = c.text;
        EXPECT_EQ(opt->setup_func(text.data()), 1) << c.text;
        EXPECT_EQ(sysctl_fb_tunnels_only_for_init_net, c.after) << c.text;
    }
    sysctl_fb_tunnels_only_for_init_net = 0;
}

}  // namespace
