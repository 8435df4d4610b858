// /proc/sys/net/ipv6 as a process sees it: every per-namespace entry with
// its start value, mode, bounds and storage; the multipath hash entries'
// network events; the MLD limits of the initial namespace; each new
// namespace's own copies.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fs/procfs_read.h"

#include <orvek/addrconf.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/jiffies.h>
#include <orvek/mount.h>
#include <orvek/neighbour.h>
#include <orvek/net_namespace.h>
#include <orvek/notifier.h>
#include <orvek/nsproxy.h>
#include <orvek/sched/task.h>
#include <orvek/slab.h>
#include <orvek/sysctl.h>

using namespace orvek;

// An empty route table: its entries are routing's.
extern "C" ctl_table* __wrap__ZN5orvek22ipv6_route_sysctl_initEPNS_3netE(struct net*)
{
    // One zeroed entry, without a name, taken from the heap anew for each namespace that asks.
    return static_cast<ctl_table*>(kzalloc(sizeof(ctl_table), GFP_KERNEL));
}
// Must agree with the single entry allocated above.
extern "C" size_t __wrap__ZN5orvek28ipv6_route_sysctl_table_sizeEPNS_3netE(struct net*) { return 1; }

namespace {

// Returns the file's text with its newline, or "error " and the negative code, such as "error -2"
// for a missing file. Failures thus come back as strings, and a test can compare either outcome in
// one expectation.
std::string read(vfsmount* m, const std::string& name)
{
    // The name is resolved from the root of the given mount, so the mount decides which
    // namespace's entries are seen, not the task's own root directory.
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/net/ipv6/" + name).c_str(), O_RDONLY, 0);
    if (IS_ERR(f))
        return "error " + std::to_string(PTR_ERR(f));
    char buf[128];
    loff_t pos = 0;
    ssize_t n = kernel_read(f, buf, sizeof(buf), &pos);
    fput(f);
    return n < 0 ? "error " + std::to_string(n) : std::string(buf, size_t(n));
}

// Returns the number of bytes taken or a negative error, whether it came from the open or from the
// write. The text goes in as one write at position 0, with no newline added.
long write(vfsmount* m, const std::string& name, const std::string& text)
{
    path root = {m, m->mnt_root};
    file* f = file_open_root(&root, ("sys/net/ipv6/" + name).c_str(), O_WRONLY, 0);
    if (IS_ERR(f))
        return PTR_ERR(f);
    loff_t pos = 0;
    ssize_t n = kernel_write(f, text.data(), text.size(), &pos);
    fput(f);
    return n;
}

// A task in a namespace of its own for the object's lifetime.
struct in_new_net {
    nsproxy* home;
    // Borrowed from the new namespace set, with no reference of its own: valid only while this
    // object lives, and null if the creation failed. Tests check it before use.
    struct net* net;
    in_new_net()
    {
        home = current->nsproxy;
        // Switching away drops the task's reference to its old set. This extra one keeps that set
        // alive and is handed back to the task by the switch in the destructor.
        get_nsproxy(home);
        nsproxy* n = create_new_namespaces(CLONE_NEWNET, current, current_user_ns(), current->fs);
        EXPECT_FALSE(IS_ERR(n));
        net = IS_ERR(n) ? nullptr : n->net_ns;
        if (!IS_ERR(n))
            switch_task_namespaces(current, n);
    }
    ~in_new_net() { switch_task_namespaces(current, home); }
};

using ipv6_state = decltype(net::ipv6);

// Tests write to the live initial namespace, so its whole IPv6 state is copied before each test
// and put back after it. The copy is bytewise: a test must not replace or free anything that state
// points to, or the restore would bring back stale pointers.
class Ipv6Sysctl : public ::testing::Test {
protected:
    vfsmount* m = nullptr;
    std::unique_ptr<ipv6_state> saved = std::make_unique<ipv6_state>();
    // These limits are globals outside the namespace's state, so the copy of that state does not
    // cover them.
    int saved_mld[2] = {sysctl_mld_max_msf, sysctl_mld_qrv};

    static void SetUpTestSuite()
    {
        // Once for the program (start-up registers it when routing's
        // table exists).
        if (!init_net.ipv6.sysctl_hdr) {
            ASSERT_EQ(ipv6_sysctl_register(), 0);
        }
    }
    void SetUp() override
    {
        std::memcpy(static_cast<void*>(saved.get()), &init_net.ipv6, sizeof(ipv6_state));
        // Mounted after the state is saved: if the mount fails, TearDown still runs and has valid
        // bytes to put back.
        m = procfs_read::mount();
        ASSERT_NE(m, nullptr);
    }
    void TearDown() override
    {
        if (m)
            kern_unmount(m);
        std::memcpy(static_cast<void*>(&init_net.ipv6), saved.get(), sizeof(ipv6_state));
        sysctl_mld_max_msf = saved_mld[0];
        sysctl_mld_qrv = saved_mld[1];
    }
};

// Every entry: its start value, a value it takes and one it refuses (""
// where every value of its type is taken), and where the value lands.
struct entry_case {
    const char* name;
    // A null skips only the check of the start value; the writes are still tried.
    const char* start;  // null: set elsewhere
    // Differs from the start value where one is given, so reading it back proves that the write
    // took effect.
    const char* good;
    const char* bad;
    // Reads the namespace's field directly, past the file, so that a refused write can be shown to
    // have left the storage alone.
    std::string (*stored)(const struct net*);
};

// One conversion serves fields of different widths. A negative value turns into a huge number (-3
// becomes 18446744073709551613), which does no harm because the results are only compared with
// each other.
#define FIELD(f) [](const struct net* n) { return std::to_string(static_cast<unsigned long long>(n->ipv6.f)); }

// The rows follow the order of the registered table, since the test pairs them by index. Many
// refused values sit one past a bound: 8 after 7 for flowlabel_reflect, 16777216 (2^24) for
// ioam6_id, 72057594037927936 (2^56) for ioam6_id_wide. Where the refused text is "x", it is no
// number at all.
const entry_case entries[] = {
    {"bindv6only", "0", "1", "256", FIELD(sysctl_bindv6only)},
    {"anycast_src_echo_reply", "0", "1", "-1", FIELD(sysctl_anycast_src_echo_reply)},
    {"flowlabel_consistency", "1", "0", "300", FIELD(sysctl_flowlabel_consistency)},
    {"auto_flowlabels", "1", "3", "4", FIELD(sysctl_auto_flowlabels)},
    {"fwmark_reflect", "0", "1", "256", FIELD(sysctl_fwmark_reflect)},
    {"idgen_retries", "3", "5", "x", FIELD(sysctl_idgen_retries)},
    {"idgen_delay", "1", "2", "x", FIELD(sysctl_idgen_delay)},
    {"flowlabel_state_ranges", "0", "1", "256", FIELD(sysctl_flowlabel_state_ranges)},
    {"ip_nonlocal_bind", "0", "1", "256", FIELD(sysctl_ip_nonlocal_bind)},
    {"flowlabel_reflect", "0", "7", "8", FIELD(sysctl_flowlabel_reflect)},
    {"max_dst_opts_number", "8", "-3", "x", FIELD(sysctl_max_dst_opts_cnt)},
    {"max_hbh_opts_number", "8", "16", "x", FIELD(sysctl_max_hbh_opts_cnt)},
    {"max_dst_opts_length", "2147483647", "1000", "x", FIELD(sysctl_max_dst_opts_len)},
    {"max_hbh_length", "2147483647", "1000", "x", FIELD(sysctl_max_hbh_opts_len)},
    {"fib_multipath_hash_policy", "0", "3", "4", FIELD(sysctl_multipath_hash_policy)},
    {"fib_multipath_hash_fields", nullptr, "4095", "0", FIELD(sysctl_multipath_hash_fields)},
    {"seg6_flowlabel", "0", "1", "x", FIELD(sysctl_seg6_flowlabel)},
    {"fib_notify_on_flag_change", "0", "2", "3", FIELD(sysctl_fib_notify_on_flag_change)},
    {"ioam6_id", "16777215", "5", "16777216", FIELD(sysctl_ioam6_id)},
    {"ioam6_id_wide", "72057594037927935", "72057594037927934", "72057594037927936", FIELD(sysctl_ioam6_id_wide)},
};

#undef FIELD

TEST_F(Ipv6Sysctl, EveryEntryInOrderWithItsModeStartValueBoundsAndStorage)
{
    const ctl_table_header* h = init_net.ipv6.sysctl_hdr;
    ASSERT_NE(h, nullptr);
    // Fatal on a mismatch, because the loop indexes both tables with the same i.
    ASSERT_EQ(size_t(h->ctl_table_size), std::size(entries));
    for (size_t i = 0; i < std::size(entries); i++) {
        const entry_case& e = entries[i];
        SCOPED_TRACE(e.name);
        EXPECT_STREQ(h->ctl_table[i].procname, e.name);
        EXPECT_EQ(h->ctl_table[i].mode, 0644);
        if (e.start) {
            EXPECT_EQ(read(m, e.name), std::string(e.start) + "\n");
        }
        // A write reports the bytes consumed, newline included: "16\n" gives 3.
        EXPECT_EQ(write(m, e.name, std::string(e.good) + "\n"), long(std::strlen(e.good) + 1));
        EXPECT_EQ(read(m, e.name), std::string(e.good) + "\n");
        // Taken after the good write, so the refused one is compared with a value known to have
        // been stored.
        std::string before = e.stored(&init_net);
        EXPECT_EQ(write(m, e.name, e.bad), -EINVAL);
        EXPECT_EQ(e.stored(&init_net), before) << "a refused value is not stored";
    }
    // Seconds in the file, ticks in the namespace.
    EXPECT_EQ(init_net.ipv6.sysctl_idgen_delay, 2 * HZ);
    EXPECT_EQ(init_net.ipv6.sysctl_ioam6_id_wide, 72057594037927934ull);
    // The options count is signed and accepts values below zero; the sign must survive the way
    // through the file.
    EXPECT_EQ(init_net.ipv6.sysctl_max_dst_opts_cnt, -3);
}

// The chain calls a plain function, so the log is static and has to be cleared before each step
// that counts events.
struct netevent_log {
    static inline std::vector<std::pair<unsigned long, void*>> events;
    static int record(notifier_block*, unsigned long event, void* ptr)
    {
        events.emplace_back(event, ptr);
        // Zero lets the chain go on to its other listeners.
        return 0;
    }
};

// An accepted write to either hash entry sends one event, a refused write none. Writing "3" twice
// sends an event both times, so it is the write that counts and not a change of value;
// auto_flowlabels shows that other entries stay silent.
TEST_F(Ipv6Sysctl, MultipathHashWritesTellTheNetworkEventChain)
{
    notifier_block nb = {};
    nb.notifier_call = netevent_log::record;
    ASSERT_EQ(register_netevent_notifier(&nb), 0);
    struct {
        const char* name;
        const char* text;
        long result;
        size_t events;
    } cases[] = {
        {"fib_multipath_hash_policy", "4", -EINVAL, 0},
        {"fib_multipath_hash_policy", "3", 1, 1},
        {"fib_multipath_hash_policy", "3", 1, 1},
        {"fib_multipath_hash_fields", "0", -EINVAL, 0},
        {"fib_multipath_hash_fields", "4096", -EINVAL, 0},
        {"fib_multipath_hash_fields", "7", 1, 1},
        {"auto_flowlabels", "2", 1, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.text);
        netevent_log::events.clear();
        EXPECT_EQ(write(m, c.name, c.text), c.result);
        ASSERT_EQ(netevent_log::events.size(), c.events);
        for (auto& [ev, ptr] : netevent_log::events) {
            EXPECT_EQ(ev, unsigned(NETEV_IPV6_MPATH_HASH_UPDATE));
            // The event carries the namespace whose entry was written.
            EXPECT_EQ(ptr, &init_net);
        }
    }
    // Drops what the last write left, so that anything found afterwards could only come from the
    // read.
    netevent_log::events.clear();
    EXPECT_EQ(read(m, "fib_multipath_hash_policy"), "3\n");
    EXPECT_TRUE(netevent_log::events.empty()) << "reads tell nothing";
    unregister_netevent_notifier(&nb);
}

TEST_F(Ipv6Sysctl, MldLimitsExistOnceInTheInitialNamespace)
{
    EXPECT_EQ(read(m, "mld_max_msf"), "64\n");
    EXPECT_EQ(read(m, "mld_qrv"), "2\n");
    // Zero is below the lower bound; the 3 written next is accepted.
    EXPECT_EQ(write(m, "mld_qrv", "0"), -EINVAL);
    EXPECT_EQ(write(m, "mld_qrv", "3"), 1);
    EXPECT_EQ(sysctl_mld_qrv, 3);
    EXPECT_EQ(write(m, "mld_max_msf", "10"), 2);
    EXPECT_EQ(sysctl_mld_max_msf, 10);

    // From here to the end of the test the task is in the new namespace, while m still belongs to
    // the initial one.
    in_new_net other;
    ASSERT_NE(other.net, nullptr);
    // Mounted after the switch, so it shows the new namespace's entries.
    vfsmount* m2 = procfs_read::mount();
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(read(m2, "mld_qrv"), "error " + std::to_string(-ENOENT));
    // The directory itself works here, so the missing mld_qrv is a matter of that entry and not of
    // the mount.
    EXPECT_EQ(read(m2, "bindv6only"), "0\n");
    kern_unmount(m2);
}

TEST_F(Ipv6Sysctl, NewNamespaceWritesItsOwnCopies)
{
    {
        in_new_net other;
        ASSERT_NE(other.net, nullptr);
        vfsmount* m2 = procfs_read::mount();
        ASSERT_NE(m2, nullptr);
        // The namespace has a table of its own; the writes below must land in its fields and not
        // in those of init_net.
        ASSERT_NE(other.net->ipv6.sysctl_table, nullptr);
        EXPECT_EQ(write(m2, "bindv6only", "1"), 1);
        EXPECT_EQ(write(m2, "fib_multipath_hash_policy", "2"), 1);
        EXPECT_EQ(write(m2, "flowlabel_reflect", "8"), -EINVAL) << "the bounds moved with the copy";
        EXPECT_EQ(other.net->ipv6.sysctl_bindv6only, 1);
        EXPECT_EQ(other.net->ipv6.sysctl_multipath_hash_policy, 2);
        EXPECT_NE(other.net->ipv6.sysctl_route_hdr, nullptr);
        EXPECT_NE(other.net->ipv6.sysctl_icmp_hdr, nullptr);
        // The file shows milliseconds: 1000 stands for one second.
        EXPECT_EQ(read(m2, "icmp/ratelimit"), "1000\n") << "the ICMPv6 table beside it";
        // Unmounted while the task is still in the namespace; leaving the block then switches it
        // back.
        kern_unmount(m2);
    }
    // Back in the first namespace, both the fields and the file must still show the old values.
    EXPECT_EQ(init_net.ipv6.sysctl_bindv6only, 0);
    EXPECT_EQ(init_net.ipv6.sysctl_multipath_hash_policy, 0);
    EXPECT_EQ(read(m, "bindv6only"), "0\n");
}

}  // namespace
