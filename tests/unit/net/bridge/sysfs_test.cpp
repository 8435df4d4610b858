// The bridge's and the ports' sysfs files as a process uses them: every file
// of the "bridge" and "brport" directories read and written (formats, the
// strict and the lenient number parsing, refusals), who may write, a write
// that meets RTNL held elsewhere being restarted, the "brif" links following
// a rename, and the "brforward" records.
#include <cstring>
#include <set>
#include <string>

#include "bridge_support.h"
#include "lib/sysfs_text.h"
#include "lib/user_memory.h"
#include "support/as_caller.h"
#include "support/run_in_task.h"

#include <orvek/capability_abi.h>
#include <orvek/completion.h>
#include <orvek/cred.h>
#include <orvek/delay.h>
#include <orvek/err.h>
#include <orvek/fcntl.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/kernfs.h>
#include <orvek/kthread.h>
#include <orvek/mount.h>
#include <orvek/notifier.h>
#include <orvek/switchdev.h>
#include <orvek/sysfs.h>
#include <orvek/byteorder.h>
#include <orvek/user_namespace.h>

namespace brtest {
namespace {

using test_support::as_caller;
using test_support::CAP;

// The path is built from the device's current name at each call, so it must be taken again after a
// rename. With a device "br0" and the file "max_age" it gives "/sys/class/net/br0/bridge/max_age".
std::string bridge_file(const bridge& b, const std::string& f)
{
    return std::string("/sys/class/net/") + b.dev->name + "/bridge/" + f;
}
// The file part may itself walk through links: "bridge/bridge/max_age" goes from the port's
// directory to its bridge and on to a file there.
std::string port_file(const port_nic& p, const std::string& f)
{
    return std::string("/sys/class/net/") + p.dev->name + "/brport/" + f;
}

// Two priority bytes, a dot, then six address bytes without colons, and the newline that the sysfs
// file ends with. Priority 80 00 and address 02:00:00:00:00:01 give "8000.020000000001\n", which
// is 18 characters and fits the buffer with its terminator.
std::string hex_id(const bridge_id& id)
{
    char s[32];
    snprintf(s, sizeof s, "%.2x%.2x.%.2x%.2x%.2x%.2x%.2x%.2x\n", id.prio[0], id.prio[1], id.addr[0], id.addr[1],
             id.addr[2], id.addr[3], id.addr[4], id.addr[5]);
    return s;
}

// The names in a directory listing (a trailing "/" or "@target" cut off).
std::set<std::string> names_in(const std::string& dir)
{
    // The listing is text with one entry per line. Collecting it in a set drops the order, so the
    // tests compare which names exist and not how the directory sorts them.
    std::string l = sysfs_text::list(dir);
    std::set<std::string> out;
    size_t at = 0;
    while (at < l.size()) {
        size_t end = l.find('\n', at);
        // On a last line without a newline, end is npos and the count becomes huge; substr cuts it
        // to what is left, so the entry is still taken whole.
        std::string e = l.substr(at, end - at);
        // A plain file has neither mark, so find_first_of returns npos and the full name stays.
        e = e.substr(0, e.find_first_of("/@"));
        out.insert(e);
        // Stepping to the end of the text when no newline was found ends the loop; npos + 1 would
        // wrap to 0 and start over.
        at = end == std::string::npos ? l.size() : end + 1;
    }
    return out;
}

// The full content of the "bridge" directory. It is compared as a set with the real listing, and
// the permission test walks it as well, so a new attribute has to be added here to be covered by
// both.
const char* const bridge_files[] = {
    "forward_delay", "hello_time", "max_age", "ageing_time", "stp_state", "group_fwd_mask", "priority",
    "bridge_id", "root_id", "root_path_cost", "root_port", "topology_change", "topology_change_detected",
    "hello_timer", "tcn_timer", "topology_change_timer", "gc_timer", "group_addr", "flush", "no_linklocal_learn",
    "multicast_router", "multicast_snooping", "multicast_querier", "multicast_query_use_ifaddr",
    "hash_elasticity", "hash_max", "multicast_last_member_count", "multicast_startup_query_count",
    "multicast_last_member_interval", "multicast_membership_interval", "multicast_querier_interval",
    "multicast_query_interval", "multicast_query_response_interval", "multicast_startup_query_interval",
    "multicast_stats_enabled", "multicast_igmp_version", "multicast_mld_version", "nf_call_iptables",
    "nf_call_ip6tables", "nf_call_arptables", "vlan_filtering", "vlan_protocol", "default_pvid",
    "vlan_stats_enabled", "vlan_stats_per_port",
};

// The full set of files in "brport". The "bridge" link there is left out because it has no file
// mode to check; the directory test adds it to the expected names after copying this list.
const char* const port_files[] = {
    "path_cost", "priority", "port_id", "port_no", "designated_root", "designated_bridge", "designated_port",
    "designated_cost", "state", "change_ack", "config_pending", "message_age_timer", "forward_delay_timer",
    "hold_timer", "flush", "hairpin_mode", "bpdu_guard", "root_block", "learning", "unicast_flood",
    "multicast_router", "multicast_fast_leave", "multicast_to_unicast", "multicast_wakeupcall", "proxyarp",
    "proxyarp_wifi", "multicast_flood", "broadcast_flood", "group_fwd_mask", "neigh_suppress", "isolated",
    "bpdu_filter", "backup_port",
};

umode_t mode_of(const std::string& path) { return sysfs_path_mode(path.c_str()); }

// The directories hold exactly the listed files, in their modes, and the
// links between bridge and port.
TEST(BridgeSysfs, DirectoriesFilesAndLinks)
{
    // The "%d" is replaced by a free number when the device is registered, so the tests read the
    // name back from b.dev->name and never assume one.
    bridge b("br%d", false);
    port_nic p(1);
    ASSERT_EQ(b.add(p), 0);
    const std::string brdir = std::string("/sys/class/net/") + b.dev->name;
    std::set<std::string> want(std::begin(bridge_files), std::end(bridge_files));
    EXPECT_EQ(names_in(brdir + "/bridge"), want);
    for (const char* f : bridge_files) {
        const std::string s = f;
        // Writable by root is the default, and the chain below picks out the exceptions.
        // "root_path_cost" matches the "root_" prefix and "gc_timer" the "_timer" part, so both
        // are 0444, while "flush" can only be written and is 0200.
        umode_t m = 0644;
        if (s == "flush")
            m = 0200;
        else if (s == "bridge_id" || s == "root_id" || s.find("root_") == 0 || s.find("topology_change") == 0 ||
                 s.find("_timer") != std::string::npos)
            m = 0444;
        EXPECT_EQ(mode_of(bridge_file(b, f)), m) << f;
    }
    // The forwarding table file lies beside the "bridge" directory and not in it, so the set
    // comparison above does not cover it.
    EXPECT_EQ(mode_of(brdir + "/brforward"), 0444);
    want = std::set<std::string>(std::begin(port_files), std::end(port_files));
    want.insert("bridge");
    EXPECT_EQ(names_in(std::string("/sys/class/net/") + p.dev->name + "/brport"), want);
    for (const char* f : port_files) {
        const std::string s = f;
        // The same scheme as for the bridge, with other exceptions. "root_block" is a setting here
        // and stays 0644, which is why the "root_" prefix rule of the bridge's loop must not be
        // shared with this one.
        umode_t m = 0644;
        if (s == "flush")
            m = 0200;
        else if (s == "port_id" || s == "port_no" || s.find("designated_") == 0 || s == "state" ||
                 s == "change_ack" || s == "config_pending" || s.find("_timer") != std::string::npos)
            m = 0444;
        EXPECT_EQ(mode_of(port_file(p, f)), m) << f;
    }
    // brif/<port> is the port's brport directory, brport/bridge the bridge's.
    EXPECT_EQ(sysfs_text::read(brdir + "/brif/" + p.dev->name + "/port_no"), "0x1\n");
    // This passes through two different entries called "bridge": first the link to the bridge's
    // device directory, then the attribute directory inside it.
    EXPECT_EQ(sysfs_text::read(port_file(p, "bridge/bridge/max_age")), "2000\n");
    EXPECT_EQ(b.del(p), 0);
    EXPECT_FALSE(sysfs_text::exists(brdir + "/brif/" + p.dev->name));
    EXPECT_FALSE(sysfs_text::exists(std::string("/sys/class/net/") + p.dev->name + "/brport"));
    // Removing the last port takes away its link only; the "brif" directory belongs to the bridge
    // and stays, now empty.
    EXPECT_TRUE(sysfs_text::exists(brdir + "/brif"));
}

// One step of a table: an optional write followed by an optional read of the same file. A row with
// both checks the verdict and also what the file shows afterwards.
struct file_case {
    const char* file;
    const char* text;  // null: only read
    // Because 0 stands for "the whole length", a row cannot expect a write to return 0; other
    // expectations are given as negative error codes.
    long want;         // 0: the write returns its length
    const char* after; // the file read afterwards (null: not read)
};

// The rows run in order on the same device, so each starts from the state its predecessors left. A
// refused row repeats the earlier value in its last column, which shows that the refusal changed
// nothing. The directory must end in a slash, as the file name is simply appended.
void run_table(const std::string& dir, std::initializer_list<file_case> cases)
{
    for (const file_case& c : cases) {
        const std::string path = dir + c.file;
        if (c.text) {
            // A successful write reports all bytes as consumed, the newline included: "500" must
            // return 3 and "0x190\n" must return 6.
            const long want = c.want ? c.want : long(std::strlen(c.text));
            EXPECT_EQ(sysfs_text::write(path, c.text), want) << c.file << " <- \"" << c.text << "\"";
        }
        if (c.after) {
            EXPECT_EQ(sysfs_text::read(path), c.after) << c.file << " after \"" << (c.text ? c.text : "") << "\"";
        }
    }
}

// Every bridge file: its format, the strict number parsing and each
// refusal.
TEST(BridgeSysfs, BridgeFiles)
{
    // In the write table the number's prefix sets its base: 0x190 and 0620 are both 400 (6 * 64 +
    // 2 * 8), and 33024 is 0x8100. One trailing newline is accepted, but a trailing space or
    // letter is not. Row order matters: default_pvid is changed to 10 before filtering is switched
    // on, because it is refused with -EPERM while filtering is active. A write to hash_elasticity
    // succeeds without effect, so 4 still reads back as 16.
    bridge b("br%d", false);
    const std::string dir = std::string("/sys/class/net/") + b.dev->name + "/bridge/";
    // A new bridge takes itself for the root, so this one string is expected from both "bridge_id"
    // and "root_id". It is captured before the write table changes the priority, which is part of
    // the identifier.
    const std::string id = hex_id(b.br->bridge_id_);
    char mac[32];
    // The text carries the newline because it is compared with reads. It also serves as the
    // unchanged value after each refused group address, so it has to be taken before the first
    // successful write of one.
    snprintf(mac, sizeof mac, "%02x:%02x:%02x:%02x:%02x:%02x\n", b.br->group_addr[0], b.br->group_addr[1],
             b.br->group_addr[2], b.br->group_addr[3], b.br->group_addr[4], b.br->group_addr[5]);
    // Values as a new bridge has them.
    run_table(dir, {
                       {"forward_delay", nullptr, 0, "1500\n"},
                       {"hello_time", nullptr, 0, "200\n"},
                       {"max_age", nullptr, 0, "2000\n"},
                       {"ageing_time", nullptr, 0, "30000\n"},
                       {"stp_state", nullptr, 0, "0\n"},
                       {"group_fwd_mask", nullptr, 0, "0x0\n"},
                       {"priority", nullptr, 0, "32768\n"},
                       {"bridge_id", nullptr, 0, id.c_str()},
                       {"root_id", nullptr, 0, id.c_str()},
                       {"root_path_cost", nullptr, 0, "0\n"},
                       {"root_port", nullptr, 0, "0\n"},
                       {"topology_change", nullptr, 0, "0\n"},
                       {"topology_change_detected", nullptr, 0, "0\n"},
                       {"hello_timer", nullptr, 0, "0\n"},
                       {"tcn_timer", nullptr, 0, "0\n"},
                       {"topology_change_timer", nullptr, 0, "0\n"},
                       {"gc_timer", nullptr, 0, "0\n"},
                       {"group_addr", nullptr, 0, mac},
                       {"no_linklocal_learn", nullptr, 0, "0\n"},
                       {"multicast_router", nullptr, 0, "1\n"},
                       {"multicast_snooping", nullptr, 0, "1\n"},
                       {"multicast_querier", nullptr, 0, "0\n"},
                       {"multicast_query_use_ifaddr", nullptr, 0, "0\n"},
                       {"hash_elasticity", nullptr, 0, "16\n"},
                       {"hash_max", nullptr, 0, "4096\n"},
                       {"multicast_last_member_count", nullptr, 0, "2\n"},
                       {"multicast_startup_query_count", nullptr, 0, "2\n"},
                       {"multicast_last_member_interval", nullptr, 0, "100\n"},
                       {"multicast_membership_interval", nullptr, 0, "26000\n"},
                       {"multicast_querier_interval", nullptr, 0, "25500\n"},
                       {"multicast_query_interval", nullptr, 0, "12500\n"},
                       {"multicast_query_response_interval", nullptr, 0, "1000\n"},
                       {"multicast_startup_query_interval", nullptr, 0, "3125\n"},
                       {"multicast_stats_enabled", nullptr, 0, "0\n"},
                       {"multicast_igmp_version", nullptr, 0, "2\n"},
                       {"multicast_mld_version", nullptr, 0, "1\n"},
                       {"nf_call_iptables", nullptr, 0, "0\n"},
                       {"nf_call_ip6tables", nullptr, 0, "0\n"},
                       {"nf_call_arptables", nullptr, 0, "0\n"},
                       {"vlan_filtering", nullptr, 0, "0\n"},
                       {"vlan_protocol", nullptr, 0, "0x8100\n"},
                       {"default_pvid", nullptr, 0, "1\n"},
                       {"vlan_stats_enabled", nullptr, 0, "0\n"},
                       {"vlan_stats_per_port", nullptr, 0, "0\n"},
                   });
    // Writes: strict parsing, then the setter's verdict.
    run_table(dir, {
                       {"forward_delay", "500", 0, "500\n"},
                       {"forward_delay", "0x190\n", 0, "400\n"},
                       {"forward_delay", "0620", 0, "400\n"},
                       {"forward_delay", "300 ", -EINVAL, "400\n"},
                       {"forward_delay", "3x", -EINVAL, "400\n"},
                       {"forward_delay", "\n", -EINVAL, "400\n"},
                       {"forward_delay", "99999999999999999999", -ERANGE, "400\n"},
                       {"hello_time", "300", 0, "300\n"},
                       {"hello_time", "50", -ERANGE, "300\n"},
                       {"max_age", "1000", 0, "1000\n"},
                       {"max_age", "100", -ERANGE, "1000\n"},
                       {"ageing_time", "10000", 0, "10000\n"},
                       {"group_fwd_mask", "0x4", -EINVAL, "0x0\n"},
                       {"group_fwd_mask", "0x1", -EINVAL, "0x0\n"},
                       {"group_fwd_mask", "0x4008", 0, "0x4008\n"},
                       {"priority", "4096", 0, "4096\n"},
                       {"priority", "0x12345", 0, "9029\n"},  // the low 16 bits: 0x2345
                       {"bridge_id", "1", -EACCES, nullptr},
                       {"root_port", "1", -EACCES, nullptr},
                       {"gc_timer", "1", -EACCES, nullptr},
                       {"flush", "1", 0, nullptr},
                       {"flush", "x", -EINVAL, nullptr},
                       {"group_addr", "01:80:c2:00:00:02", -EINVAL, mac},
                       {"group_addr", "01:80:c2:00:00:01\n", -EINVAL, mac},
                       {"group_addr", "01:80:c2:00:00:03", -EINVAL, mac},
                       {"group_addr", "01:80:c2:00:00:10", -EINVAL, mac},
                       {"group_addr", "01:80:c3:00:00:0e", -EINVAL, mac},
                       {"group_addr", "nonsense", -EINVAL, mac},
                       {"group_addr", "01:80:C2:00:00:0E\n", 0, "01:80:c2:00:00:0e\n"},
                       {"no_linklocal_learn", "2", 0, "1\n"},
                       {"no_linklocal_learn", "0", 0, "0\n"},
                       {"multicast_router", "2", 0, "2\n"},
                       {"multicast_router", "9", -EINVAL, "2\n"},
                       {"multicast_snooping", "0", 0, "0\n"},
                       {"multicast_snooping", "1", 0, "1\n"},
                       {"multicast_querier", "1", 0, "1\n"},
                       {"multicast_querier", "0", 0, "0\n"},
                       {"multicast_query_use_ifaddr", "1", 0, "1\n"},
                       {"hash_elasticity", "16", 0, "16\n"},
                       {"hash_elasticity", "4", 0, "16\n"},
                       {"hash_max", "1024", 0, "1024\n"},
                       {"multicast_last_member_count", "3", 0, "3\n"},
                       {"multicast_startup_query_count", "4", 0, "4\n"},
                       {"multicast_last_member_interval", "200", 0, "200\n"},
                       {"multicast_membership_interval", "30000", 0, "30000\n"},
                       {"multicast_querier_interval", "20000", 0, "20000\n"},
                       {"multicast_query_interval", "6000", 0, "6000\n"},
                       {"multicast_query_response_interval", "500", 0, "500\n"},
                       {"multicast_startup_query_interval", "2000", 0, "2000\n"},
                       {"multicast_stats_enabled", "1", 0, "1\n"},
                       {"multicast_igmp_version", "3", 0, "3\n"},
                       {"multicast_igmp_version", "4", -EINVAL, "3\n"},
                       {"multicast_mld_version", "2", 0, "2\n"},
                       {"multicast_mld_version", "3", -EINVAL, "2\n"},
                       {"nf_call_iptables", "1", 0, "1\n"},
                       {"nf_call_ip6tables", "7", 0, "1\n"},
                       {"nf_call_arptables", "1", 0, "1\n"},
                       {"default_pvid", "10", 0, "10\n"},
                       {"default_pvid", "4095", -EINVAL, "10\n"},
                       {"vlan_protocol", "0x88a8", 0, "0x88a8\n"},
                       {"vlan_protocol", "0x1234", -EPROTONOSUPPORT, "0x88a8\n"},
                       {"vlan_protocol", "33024", 0, "0x8100\n"},
                       {"vlan_stats_enabled", "1", 0, "1\n"},
                       {"vlan_stats_enabled", "2", -EINVAL, "1\n"},
                       {"vlan_stats_per_port", "1", 0, "1\n"},
                       {"vlan_filtering", "1", 0, "1\n"},
                       {"default_pvid", "20", -EPERM, "10\n"},  // not while filtering
                       {"vlan_filtering", "0", 0, "0\n"},
                       {"stp_state", "1", 0, "1\n"},
                       {"stp_state", "0", 0, "0\n"},
                   });
    // Writing a group address also marks it as set by the administrator; the text read back alone
    // would not show whether this option was recorded.
    EXPECT_TRUE(br_opt_get(b.br, BROPT_GROUP_ADDR_SET));
    // The value reaches the field the multicast code works with, not just the text shown. The 200
    // written is 200 in the field, so file units and ticks coincide here.
    EXPECT_EQ(b.br->multicast_ctx.multicast_last_member_interval, 200ul);
    EXPECT_EQ(b.br->hash_max, 1024u);
}

// The querier switched on while the bridge is down arms its timers; the
// bridge deleted before it ever ran leaves none of them behind.
TEST(BridgeSysfs, AQuerierOfABridgeThatNeverRanDiesWithIt)
{
    {
        // The inner block ends the bridge's life before the sleep that follows. The device is
        // never brought up, so its deletion cannot count on the cleanup that taking an interface
        // down would do.
        bridge b("br%d", false);
        EXPECT_EQ(sysfs_text::write(bridge_file(b, "multicast_querier"), "1"), 1);
        // Proves that a timer really is armed; without this check the test would also pass if the
        // write had started nothing. The response interval of a new bridge is 1000 units, or ten
        // seconds, so the sleep of 11 * HZ after the deletion reaches past it.
        EXPECT_TRUE(timer_pending(&b.br->multicast_ctx.ip4_other_query.delay_timer));
    }
    // Past the query response interval: a timer left in the freed bridge
    // would fire now.
    sleep_ticks(11 * HZ);
}

// Every port file: its format, the lenient number parsing and each refusal.
TEST(BridgeSysfs, PortFiles)
{
    bridge b("br%d", false);
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    // The pointer is used through the whole test to compare fields with file contents; it holds as
    // long as p1 stays in the bridge.
    net_bridge_port* p = b.port(p1);
    const std::string dir = std::string("/sys/class/net/") + p1.dev->name + "/brport/";
    // With no better root known, the port names its own bridge both as designated root and as
    // designated bridge, so one string serves both files.
    const std::string id = hex_id(b.br->bridge_id_);
    // The starting cost is read from the port and not written as a constant, so the test does not
    // depend on what cost the device is given.
    const std::string cost = std::to_string(p->path_cost) + "\n";
    // The port identifier combines the priority, shifted up by ten bits, with the port number: 32
    // * 1024 + 1 is 32769. "port_id" shows that in hex as 0x8001 and "designated_port" shows the
    // same value in decimal.
    run_table(dir, {
                       {"path_cost", nullptr, 0, cost.c_str()},
                       {"priority", nullptr, 0, "32\n"},
                       {"port_id", nullptr, 0, "0x8001\n"},
                       {"port_no", nullptr, 0, "0x1\n"},
                       {"designated_root", nullptr, 0, id.c_str()},
                       {"designated_bridge", nullptr, 0, id.c_str()},
                       {"designated_port", nullptr, 0, "32769\n"},
                       {"designated_cost", nullptr, 0, "0\n"},
                       {"state", nullptr, 0, "0\n"},
                       {"change_ack", nullptr, 0, "0\n"},
                       {"config_pending", nullptr, 0, "0\n"},
                       {"message_age_timer", nullptr, 0, "0\n"},
                       {"forward_delay_timer", nullptr, 0, "0\n"},
                       {"hold_timer", nullptr, 0, "0\n"},
                       {"hairpin_mode", nullptr, 0, "0\n"},
                       {"bpdu_guard", nullptr, 0, "0\n"},
                       {"root_block", nullptr, 0, "0\n"},
                       {"learning", nullptr, 0, "1\n"},
                       {"unicast_flood", nullptr, 0, "1\n"},
                       {"multicast_router", nullptr, 0, "1\n"},
                       {"multicast_fast_leave", nullptr, 0, "0\n"},
                       {"multicast_to_unicast", nullptr, 0, "0\n"},
                       {"multicast_wakeupcall", nullptr, 0, "0\n"},
                       {"proxyarp", nullptr, 0, "0\n"},
                       {"proxyarp_wifi", nullptr, 0, "0\n"},
                       {"multicast_flood", nullptr, 0, "1\n"},
                       {"broadcast_flood", nullptr, 0, "1\n"},
                       {"group_fwd_mask", nullptr, 0, "0x0\n"},
                       {"neigh_suppress", nullptr, 0, "0\n"},
                       {"isolated", nullptr, 0, "0\n"},
                       {"bpdu_filter", nullptr, 0, "0\n"},
                       {"backup_port", nullptr, 0, ""},
                   });
    // Parsing takes the leading number and ignores the rest, so "50abc" sets 50, yet text without
    // a leading digit is refused. Priority 7 turns the identifier into 7 * 1024 + 1, or 0x1c01,
    // and 64 no longer fits the six bits above the port number. The mask keeps its low 16 bits, so
    // 0x10009 becomes 0x9. The strings built in the rows are temporaries that live until this call
    // returns, so run_table may use their pointers but must not keep them.
    run_table(dir, {
                       {"path_cost", "50abc", 0, "50\n"},
                       {"path_cost", "0x20 and more", 0, "32\n"},
                       {"path_cost", "abc", -EINVAL, "32\n"},
                       {"path_cost", "\n", -EINVAL, "32\n"},
                       {"path_cost", "0", -ERANGE, "32\n"},
                       {"path_cost", "70000", -ERANGE, "32\n"},
                       {"priority", "7", 0, "7\n"},
                       {"priority", "64", -ERANGE, "7\n"},
                       {"port_id", "1", -EACCES, "0x1c01\n"},
                       {"state", "1", -EACCES, nullptr},
                       {"hold_timer", "1", -EACCES, nullptr},
                       {"flush", "1", 0, nullptr},
                       {"flush", "-", -EINVAL, nullptr},
                       {"multicast_router", "2", 0, "2\n"},
                       {"multicast_router", "9", -EINVAL, "2\n"},
                       {"multicast_wakeupcall", "5", 0, "5\n"},
                       {"multicast_wakeupcall", "256", -EINVAL, "5\n"},
                       {"group_fwd_mask", "0x4", 0, "0x4\n"},
                       {"group_fwd_mask", "0x2", -EINVAL, "0x4\n"},
                       {"group_fwd_mask", "0x10009", 0, "0x9\n"},
                       {"backup_port", "nosuch\n", -ENOENT, ""},
                       {"backup_port", p1.dev->name, -EINVAL, ""},
                       {"backup_port", (std::string(p2.dev->name) + "\n").c_str(), 0,
                        (std::string(p2.dev->name) + "\n").c_str()},
                       {"backup_port", "\n", 0, ""},
                   });
    // Naming p2 as backup and then clearing it with an empty line must balance the count on p2; a
    // remainder would mean that the port is still taken for somebody's backup.
    EXPECT_EQ(b.port(p2)->backup_redirected_cnt, 0);
    // The flag files, each set and cleared; whatever follows the number is
    // ignored.
    const struct {
        const char* file;
        unsigned long mask;
    } flags[] = {
        {"hairpin_mode", BR_HAIRPIN_MODE},     {"bpdu_guard", BR_BPDU_GUARD},
        {"root_block", BR_ROOT_BLOCK},         {"learning", BR_LEARNING},
        {"unicast_flood", BR_FLOOD},           {"multicast_fast_leave", BR_MULTICAST_FAST_LEAVE},
        {"multicast_to_unicast", BR_MULTICAST_TO_UNICAST}, {"proxyarp", BR_PROXYARP},
        {"proxyarp_wifi", BR_PROXYARP_WIFI},   {"multicast_flood", BR_MCAST_FLOOD},
        {"broadcast_flood", BR_BCAST_FLOOD},   {"neigh_suppress", BR_NEIGH_SUPPRESS},
        {"isolated", BR_ISOLATED},             {"bpdu_filter", BR_BPDU_FILTER},
    };
    // Each flag is flipped from whatever state it is in and then put back, so the table needs no
    // column for defaults and each entry starts with the same flags.
    for (const auto& f : flags) {
        const unsigned long before = p->flags;
        const bool was = before & f.mask;
        // Both texts are five characters long, so one expected return value fits either direction,
        // and the trailing word shows that the rest of the line is ignored.
        EXPECT_EQ(sysfs_text::write(dir + f.file, was ? "0 off" : "1 yes"), 5) << f.file;
        // Comparing the whole word with the exclusive-or checks two things at once: the wanted bit
        // changed, and no other bit did.
        EXPECT_EQ(p->flags, before ^ f.mask) << f.file;
        EXPECT_EQ(sysfs_text::read(dir + f.file), was ? "0\n" : "1\n") << f.file;
        // Refused for lack of a digit. The flag is still flipped at this point and is restored by
        // the next write.
        EXPECT_EQ(sysfs_text::write(dir + f.file, "abc"), -EINVAL) << f.file;
        EXPECT_EQ(sysfs_text::write(dir + f.file, was ? "1" : "0"), 1) << f.file;
        EXPECT_EQ(p->flags, before) << f.file;
    }
    // Learning and flooding off: the port is no longer automatic.
    EXPECT_EQ(b.br->auto_cnt, 2u);
    // Both ports counted as automatic because learning and unicast flooding are on by default.
    // With the two switched off on p1, only p2 is left in the count.
    EXPECT_EQ(sysfs_text::write(dir + "learning", "0"), 1);
    EXPECT_EQ(sysfs_text::write(dir + "unicast_flood", "0"), 1);
    EXPECT_EQ(b.br->auto_cnt, 1u);
}

// A flag write that changes nothing asks no switch; one the switch refuses
// leaves the flags as they were.
TEST(BridgeSysfs, FlagWritesAndTheSwitch)
{
    bridge b("br%d", false);
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    // Static storage lets the handler below reach the counter without a capture; a lambda that
    // captures could not be converted to the plain function pointer a notifier block holds.
    static int offered;
    static notifier_block nb{};
    // Refuses each event it is offered, but counts only attribute changes, which is what a flag
    // write sends.
    nb.notifier_call = [](notifier_block*, unsigned long event, void*) {
        if (event == SWITCHDEV_PORT_ATTR_SET)
            offered++;
        return notifier_from_errno(-EINVAL);
    };
    // A static keeps its value if the test runs again in the same process, so the count is started
    // afresh.
    offered = 0;
    // Registered only after the port was added, so that nothing sent during the add can meet the
    // refusal.
    ASSERT_EQ(register_switchdev_notifier(&nb), 0);
    const std::string dir = std::string("/sys/class/net/") + p1.dev->name + "/brport/";
    // Hairpin mode is already off and unicast flooding already on, so neither write changes a bit
    // and the handler must not be called.
    EXPECT_EQ(sysfs_text::write(dir + "hairpin_mode", "0"), 1);
    EXPECT_EQ(sysfs_text::write(dir + "unicast_flood", "1"), 1);
    EXPECT_EQ(offered, 0);
    // The writer sees -EOPNOTSUPP although the handler answered -EINVAL: the refusal is reported
    // with the bridge's own code.
    EXPECT_EQ(sysfs_text::write(dir + "unicast_flood", "0"), -EOPNOTSUPP);
    EXPECT_EQ(offered, 1);
    EXPECT_EQ(sysfs_text::read(dir + "unicast_flood"), "1\n");
    // The notifier chain is shared by the whole process, so a handler that refuses everything
    // would disturb later tests if it stayed.
    EXPECT_EQ(unregister_switchdev_notifier(&nb), 0);
}

// Writes need CAP_NET_ADMIN in the user namespace that owns the network
// namespace: without it, or with it only in another user namespace, every
// writable file refuses; reads stay open.
TEST(BridgeSysfs, WritesNeedTheNetworkAdministrator)
{
    bridge b("br%d", false);
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    // Writes "1" to each writable file of both directories under the caller's current credentials.
    // The text is no valid group address and names no backup device, yet -EPERM is expected there
    // too, so the permission check has to come before any parsing.
    auto all_refused = [&](const char* who) {
        for (const char* f : bridge_files) {
            const std::string path = bridge_file(b, f);
            // Files without a write bit are skipped because they fail with -EACCES, which is a
            // matter of their mode and not of the caller's capability.
            if (mode_of(path) & 0200) {
                EXPECT_EQ(sysfs_text::write(path, "1"), -EPERM) << who << " " << f;
            }
        }
        for (const char* f : port_files) {
            const std::string path = port_file(p1, f);
            if (mode_of(path) & 0200) {
                EXPECT_EQ(sysfs_text::write(path, "1"), -EPERM) << who << " " << f;
            }
        }
        // The unchanged defaults show that reading needs no capability and also that none of the
        // refused writes slipped through: a max_age of 1 would show here.
        EXPECT_EQ(sysfs_text::read(bridge_file(b, "max_age")), "2000\n") << who;
        EXPECT_EQ(sysfs_text::read(port_file(p1, "priority")), "32\n") << who;
    };
    {
        // User and group are root on purpose: the identity alone must not be enough, and neither
        // must another powerful capability.
        as_caller who(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, CAP(CAP_SYS_ADMIN));
        all_refused("without CAP_NET_ADMIN");
    }
    {
        // Every capability, but in a user namespace of its own.
        cred* c = prepare_creds();
        // The new credentials are a private copy owned by this block, so it can be changed before
        // the task takes it on.
        ASSERT_NE(c, nullptr);
        // The copy becomes fully privileged inside a new user namespace, while the bridge's
        // network namespace still belongs to the old one. A check against the caller's own
        // namespace would let these writes pass.
        ASSERT_EQ(create_user_ns(c), 0);
        const cred* old = override_creds(c);
        all_refused("in another user namespace");
        // The task must be back on its old credentials before the reference to the temporary ones
        // is dropped.
        revert_creds(old);
        put_cred(c);
    }
    {
        // CAP_NET_ADMIN alone is enough, which makes this the counterpart to the first block: the
        // two differ in nothing but the capability.
        as_caller who(GLOBAL_ROOT_UID, GLOBAL_ROOT_GID, CAP(CAP_NET_ADMIN));
        EXPECT_EQ(sysfs_text::write(bridge_file(b, "max_age"), "1000"), 4);
        EXPECT_EQ(sysfs_text::write(port_file(p1, "priority"), "3"), 1);
    }
    EXPECT_EQ(b.br->max_age, 1000ul);
    EXPECT_EQ(b.port(p1)->priority, 3);
}

// The port's link in "brif" takes the device's new name; a rename back is
// followed too.
TEST(BridgeSysfs, BrifLinksFollowARename)
{
    bridge b("br%d", false);
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    const std::string brif = std::string("/sys/class/net/") + b.dev->name + "/brif/";
    // A copy is needed because the device's name buffer is overwritten by the rename.
    const std::string old_name = p1.dev->name;
    EXPECT_TRUE(sysfs_text::exists(brif + old_name));
    {
        // Changing a name requires RTNL. The guard is confined to the rename, so the lock is free
        // again before the files are looked at.
        rtnl lock;
        ASSERT_EQ(dev_change_name(p1.dev, "uplink7"), 0);
    }
    // The port keeps its own record of the name its link was made under. It has to move along with
    // the link, or the link could not be found by that name later.
    EXPECT_STREQ(b.port(p1)->sysfs_name, "uplink7");
    EXPECT_FALSE(sysfs_text::exists(brif + old_name));
    EXPECT_EQ(sysfs_text::read(brif + "uplink7/port_no"), "0x1\n");
    // Reached through the device's own directory this time, so both ways to the port's files are
    // seen to follow the new name.
    EXPECT_EQ(sysfs_text::read("/sys/class/net/uplink7/brport/port_no"), "0x1\n");
    {
        rtnl lock;
        ASSERT_EQ(dev_change_name(p1.dev, old_name.c_str()), 0);
    }
    EXPECT_EQ(b.port(p1)->sysfs_name, old_name);
    EXPECT_FALSE(sysfs_text::exists(brif + "uplink7"));
    EXPECT_TRUE(sysfs_text::exists(brif + old_name));
}

// A port that cannot be added leaves no "brport" directory and no "brif"
// link behind: neither when its own link cannot be made nor when a later
// step refuses.
TEST(BridgeSysfs, AFailedAddLeavesNoFiles)
{
    bridge b("br%d", false);
    port_nic p1(1);
    const std::string brport = std::string("/sys/class/net/") + p1.dev->name + "/brport";
    const std::string brif = std::string("/sys/class/net/") + b.dev->name + "/brif";
    // A stray entry of the port's name in "brif".
    ASSERT_EQ(sysfs_create_link(b.br->ifobj, &b.dev->dev.kobj, p1.dev->name), 0);
    // The stray link made just before already holds the port's name in "brif", so the add fails
    // when it tries to create its own link there. What the stray link points to does not matter.
    EXPECT_EQ(b.add(p1), -EEXIST);
    EXPECT_EQ(b.port(p1), nullptr);
    EXPECT_FALSE(sysfs_text::exists(brport));
    // The first obstacle has to go, or the next attempt would fail here again and never reach the
    // address step.
    sysfs_remove_link(b.br->ifobj, p1.dev->name);
    // The bridge refuses to take the port's address.
    static net_device* refusing;
    static notifier_block nb{};
    // Vetoes one single event, the announcement that the bridge is about to change its address;
    // everything else passes, so the add gets past the creation of its files before it fails.
    nb.notifier_call = [](notifier_block*, unsigned long event, void* ptr) {
        return event == NETDEV_PRE_CHANGEADDR && netdev_notifier_info_to_dev(ptr) == refusing ? NOTIFY_BAD
                                                                                             : NOTIFY_DONE;
    };
    // Set before the registration, because the handler compares against this pointer as soon as it
    // can be called.
    refusing = b.dev;
    ASSERT_EQ(register_netdevice_notifier(&nb), 0);
    EXPECT_NE(b.add(p1), 0);
    EXPECT_EQ(unregister_netdevice_notifier(&nb), 0);
    EXPECT_EQ(b.port(p1), nullptr);
    EXPECT_FALSE(sysfs_text::exists(brport));
    // An empty listing is a stronger check than asking for the port's name: no entry of any name
    // may remain.
    EXPECT_EQ(sysfs_text::list(brif), "");
    // The same add goes through once both obstacles are gone, so the two failures came from them
    // and left bridge and port in a usable state.
    ASSERT_EQ(b.add(p1), 0);
    EXPECT_TRUE(sysfs_text::exists(brport + "/port_no"));
    EXPECT_TRUE(sysfs_text::exists(brif + "/" + p1.dev->name));
}

// A renamed link that cannot be renamed (a name already taken in "brif")
// keeps its old name and the port its record of it.
TEST(BridgeSysfs, AFailedLinkRenameKeepsTheOldName)
{
    bridge b("br%d", false);
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    const std::string old_name = p1.dev->name;
    net_bridge_port* p = b.port(p1);
    // A stray entry of the target name in "brif".
    ASSERT_EQ(sysfs_create_link(b.br->ifobj, &p->kobj, "taken0"), 0);
    {
        rtnl lock;
        // "brif" already holds an entry "taken0", so the link cannot follow, and that failure must
        // come back to the caller of the rename instead of being swallowed.
        EXPECT_NE(dev_change_name(p1.dev, "taken0"), 0);
    }
    EXPECT_EQ(p->sysfs_name, old_name);
    // The device's name is rolled back as well, so device, link and the port's record still agree.
    EXPECT_EQ(std::string(p1.dev->name), old_name);
    const std::string brif = std::string("/sys/class/net/") + b.dev->name + "/brif/";
    EXPECT_TRUE(sysfs_text::exists(brif + old_name));
    // This entry was made by the test and is unknown to the port, so taking the port out would not
    // remove it.
    sysfs_remove_link(b.br->ifobj, "taken0");
}

// The sysfs file system mounted, for reads at an offset and for writes
// through the system call.
struct sysfs_mount {
    vfsmount* m = nullptr;
    sysfs_mount()
    {
        // The lookup takes a reference to the file system type, which is needed only until the
        // mount exists and is dropped right after it.
        fs_type* t = get_fs_type("sysfs");
        EXPECT_NE(t, nullptr);
        m = vfs_kern_mount(t, 0, "sysfs", nullptr);
        put_filesystem(t);
        EXPECT_FALSE(IS_ERR(m));
    }
    // Files opened through this mount must be closed, and their delayed release finished, before
    // the object goes away.
    ~sysfs_mount() { kern_unmount(m); }
    // The path is relative to the root of sysfs, so it starts with "class/net/" and has no "/sys"
    // in front. A failure comes back as an error pointer and not as null, so callers test it with
    // IS_ERR.
    file* open(const std::string& rel, int flags)
    {
        path root = {m, m->mnt_root};
        return file_open_root(&root, rel.c_str(), flags, 0);
    }
};

// Reads of "brforward" at an offset.
bytes read_at(file* f, loff_t off, size_t count, ssize_t* ret)
{
    bytes b(count);
    // The read advances this local copy and not the file's own position, so calls on the same file
    // do not influence each other.
    loff_t pos = off;
    *ret = kernel_read(f, b.data(), count, &pos);
    // The buffer is cut to what was really read; an error or an end of file gives an empty result,
    // and the caller tells them apart by *ret.
    b.resize(*ret > 0 ? size_t(*ret) : 0);
    return b;
}

// The forwarding table as 16-byte records: only entries with a port that
// have not expired, newest first, with the port number split over two
// bytes and the age in big-endian order.
TEST(BridgeSysfs, ForwardingTableRecords)
{
    bridge b("br%d", false);
    port_nic p1(1), p2(2);
    ASSERT_EQ(b.add(p1), 0);
    ASSERT_EQ(b.add(p2), 0);
    net_bridge_port* bp1 = b.port(p1);
    net_bridge_port* bp2 = b.port(p2);
    // Learned entries, oldest first: hosts 1..6, alternately on the ports.
    for (uint8_t n = 1; n <= 6; n++) {
        rcu_read_guard g;
        // Odd hosts go to port 1 and even ones to port 2. Host 6 is added last and so must be
        // listed before the others learned here.
        br_fdb_update(b.br, n % 2 ? bp1 : bp2, host_mac(n).data(), 0, 0);
    }
    // Host 3 learned 50 ticks ago, host 4 long expired.
    br_fdb_find_rcu(b.br, host_mac(3).data(), 0)->updated = jiffies - 50;
    // Ten ticks past the ageing time. The entry is still in the table, or this lookup could not
    // find it, so its absence from the records shows that the read itself leaves out expired
    // entries.
    br_fdb_find_rcu(b.br, host_mac(4).data(), 0)->updated = jiffies - b.br->ageing_time - 10;
    // An entry the switch learned never expires.
    {
        rtnl lock;
        ASSERT_EQ(br_fdb_external_learn_add(b.br, bp2, host_mac(9).data(), 0, false, false), 0);
    }
    // As old as host 4, so only the way it was learned can keep it in the listing. Its age is
    // therefore left out of the age checks below.
    br_fdb_find_rcu(b.br, host_mac(9).data(), 0)->updated = jiffies - b.br->ageing_time - 10;

    // Declared after the bridge and the ports, so the mount is destroyed before them.
    sysfs_mount sm;
    file* f = sm.open(std::string("class/net/") + b.dev->name + "/brforward", O_RDONLY);
    ASSERT_FALSE(IS_ERR(f));
    ssize_t r;
    bytes all = read_at(f, 0, 4096, &r);
    ASSERT_GT(r, 0);
    // A read has to end on a record boundary; the loop below steps by 16 and relies on it.
    ASSERT_EQ(r % 16, 0);
    const size_t records = size_t(r) / 16;
    // Host 9, hosts 6, 5, 3, 2, 1 and the ports' own addresses (one per
    // VLAN they have); not the bridge's own, not host 4.
    std::vector<bytes> hosts;
    size_t locals = 0;
    for (size_t i = 0; i < all.size(); i += 16) {
        // Layout of a record: bytes 0 to 5 hold the address, 6 the low byte of the port number, 7
        // the local mark, 8 to 11 the age, 12 the high byte of the port number, and 13 to 15 are
        // zero.
        const u8* rec = all.data() + i;
        const bytes m(rec, rec + 6);
        // A port's own address is recognised by value. Anything else is collected in listing
        // order, so an unexpected entry, such as host 4 or the bridge's address, makes the later
        // comparison fail.
        const bool local = m == port_mac(1) || m == port_mac(2);
        if (local)
            locals++;
        else
            hosts.push_back(m);
        // Addresses of port 1 are named one by one and the rest falls to port 2: its own address,
        // hosts 2 and 6, and host 9, which was added there.
        const u16 port_no = (m == port_mac(1) || m == host_mac(1) || m == host_mac(3) || m == host_mac(5)) ? 1 : 2;
        EXPECT_EQ(rec[6], port_no) << i;
        EXPECT_EQ(rec[7], local ? 1 : 0) << i;
        const u32 age = get_unaligned_be32(rec + 8);
        if (local) {
            EXPECT_EQ(age, 0u) << "static entries have no age";
        } else if (m == host_mac(3)) {
            // Host 3 was set back by 50 ticks; the upper bound leaves two ticks for the time the
            // test itself takes.
            EXPECT_TRUE(age >= 50 && age <= 52) << age;
        } else if (m != host_mac(9)) {
            EXPECT_LE(age, 2u) << i;
        }
        EXPECT_EQ(rec[12], 0) << i;
        EXPECT_EQ(rec[13] | rec[14] | rec[15], 0) << i;
    }
    // A lower bound, because a port's address is listed once for each VLAN it has; one record per
    // port is the least.
    EXPECT_GE(locals, 2u);
    const std::vector<bytes> want_order = {host_mac(9), host_mac(6), host_mac(5), host_mac(3), host_mac(2),
                                           host_mac(1)};
    EXPECT_EQ(hosts, want_order);
    // Six hosts and two port addresses make eight records, or 128 bytes. The partial read below
    // needs more than 96, so that its result is limited by the buffer and not by the end of the
    // table.
    ASSERT_GE(records, 8u);
    // Reads start at a record; a short buffer takes whole records only.
    read_at(f, 8, 64, &r);
    // Offset 8 lies in the middle of the first record and is refused, not rounded to a boundary.
    EXPECT_EQ(r, -EINVAL);
    bytes part = read_at(f, 0, 100, &r);
    // A buffer of 100 bytes holds six whole records, 6 * 16 = 96; the last four bytes stay unused.
    EXPECT_EQ(r, 96);
    EXPECT_EQ(part, bytes(all.begin(), all.begin() + 96));
    // Starts at the last record with room for four, so the end of the table cuts the read short at
    // 16 bytes.
    part = read_at(f, loff_t(records - 1) * 16, 64, &r);
    EXPECT_EQ(r, 16);
    EXPECT_EQ(part, bytes(all.end() - 16, all.end()));
    read_at(f, loff_t(records) * 16, 64, &r);
    // An offset just behind the last record is the end of the file, not an error.
    EXPECT_EQ(r, 0);
    read_at(f, 0, 15, &r);
    // A buffer smaller than one record gets nothing, and that too is reported as 0 rather than as
    // an error.
    EXPECT_EQ(r, 0);
    // A port number above 255 is split: low byte at 6, high byte at 12.
    bp1->port_no = 0x123;
    all = read_at(f, 0, 4096, &r);
    // The real number is put back right after the read, before anything is checked, because the
    // port was given number 1 when it was added and has to leave the bridge with it.
    bp1->port_no = 1;
    // Guards against a loop that matches nothing: without it the two byte checks could be skipped
    // unnoticed.
    bool seen = false;
    for (size_t i = 0; i < all.size(); i += 16) {
        if (bytes(all.begin() + long(i), all.begin() + long(i) + 6) == host_mac(1)) {
            // 0x123 splits into the low byte 0x23 here and the high byte 0x01 at offset 12.
            EXPECT_EQ(all[i + 6], 0x23);
            EXPECT_EQ(all[i + 12], 0x01);
            seen = true;
        }
    }
    EXPECT_TRUE(seen);
    // Dropping the last reference may only queue the real release; the flush that follows
    // completes it before the mount is taken down at the end of the test.
    fput(f);
    flush_delayed_fput();

    // The port's flush forgets its learned entries; the bridge's every
    // entry that is not static.
    EXPECT_EQ(sysfs_text::write(port_file(p2, "flush"), "1"), 1);
    // Host 2 was learned on p2 and goes. Host 1 belongs to the other port, and p2's own address is
    // a static entry, so both must survive.
    EXPECT_EQ(br_fdb_find_rcu(b.br, host_mac(2).data(), 0), nullptr);
    EXPECT_NE(br_fdb_find_rcu(b.br, host_mac(1).data(), 0), nullptr);
    EXPECT_NE(br_fdb_find_rcu(b.br, port_mac(2).data(), 0), nullptr);
    EXPECT_EQ(sysfs_text::write(bridge_file(b, "flush"), "1"), 1);
    // Host 1 had outlived the flush of p2 and is removed now, while both ports' own addresses
    // remain because they are static.
    EXPECT_EQ(br_fdb_find_rcu(b.br, host_mac(1).data(), 0), nullptr);
    EXPECT_NE(br_fdb_find_rcu(b.br, port_mac(1).data(), 0), nullptr);
    EXPECT_NE(br_fdb_find_rcu(b.br, port_mac(2).data(), 0), nullptr);
}

// Lies at namespace scope because the holder thread runs a lambda without captures, which can
// reach only objects of static storage.
completion rtnl_held;
// The system-call numbers of write and close.
constexpr unsigned long NR_write = 4, NR_close = 6;

// The base class supplies the user memory: put() places a text at BASE, from where the write
// system call fetches it.
class BridgeSysfsRestart : public libtest::user_memory {};

// A write that finds RTNL taken is restarted (the call rewound with a
// signal pending) until the lock is free, and then succeeds.
TEST_F(BridgeSysfsRestart, AWriteWhileRtnlIsHeldIsRestarted)
{
    bridge b("br%d", false);
    port_nic p1(1);
    ASSERT_EQ(b.add(p1), 0);
    // Opened files go through this mount, and each round closes its own file completely, so
    // nothing is left open when the mount is destroyed at the end.
    sysfs_mount sm;
    // The files cover both directories and both kinds of input, numbers and text, since each of
    // these writes has to cope with a lock that is taken.
    struct target {
        std::string rel;
        const char* text;
    } targets[] = {
        {std::string("class/net/") + b.dev->name + "/bridge/max_age", "1000\n"},
        {std::string("class/net/") + b.dev->name + "/bridge/group_addr", "01:80:c2:00:00:0e"},
        {std::string("class/net/") + p1.dev->name + "/brport/priority", "5\n"},
        {std::string("class/net/") + p1.dev->name + "/brport/backup_port", "\n"},
    };
    for (const target& t : targets) {
        file* f = sm.open(t.rel, O_WRONLY);
        ASSERT_FALSE(IS_ERR(f)) << t.rel;
        int fd = get_unused_fd_flags(0);
        ASSERT_GE(fd, 0);
        // From here on the descriptor table owns the file, which is why it is closed through the
        // system call and not with fput().
        fd_install(unsigned(fd), f);
        const size_t len = std::strlen(t.text);
        put(BASE, t.text);
        // Must be renewed in each round. A completion left over from the previous round would let
        // the wait below return at once, and the write could then run before the lock is taken.
        init_completion(&rtnl_held);
        task_struct* holder = test_support::spawn_kthread(
            [] {
                rtnl_lock();
                complete(&rtnl_held);
                // The lock is kept long enough for the first write to find it taken; the loop
                // below keeps trying until it is released.
                msleep(30);
                rtnl_unlock();
            },
            "rtnl_holder", true);
        ASSERT_NE(holder, nullptr);
        // Only after this is RTNL known to be held, so the first write cannot win the race for it.
        wait_for_completion(&rtnl_held);
        int restarts = 0;
        long r;
        for (;;) {
            r = host_syscall(NR_write, unsigned(fd), BASE, len);
            // This value of the user instruction pointer marks a call that was rewound to be
            // issued again, so r is no final result yet. Any other value means that the call has
            // finished.
            if (host_user_frame(current)->nip != static_cast<unsigned long>(-4))
                break;
            restarts++;
            // Bounds the loop: a lock that never comes free, or a call that is rewound for ever,
            // fails the test instead of hanging it.
            ASSERT_LT(restarts, 1000);
            // Sleeping gives the holder a chance to run and release the lock between attempts.
            msleep(1);
        }
        // Without at least one restart the write never met the held lock, and its success would
        // prove nothing.
        EXPECT_GE(restarts, 1) << t.rel;
        EXPECT_EQ(r, long(len)) << t.rel;
        // Waits until the holder is gone, so the next round can set up the completion again
        // without a thread still using it.
        kthread_stop(holder);
        EXPECT_EQ(host_syscall(NR_close, unsigned(fd)), 0);
        flush_delayed_fput();
    }
    // The restarted writes took effect with their full values. The fourth target only clears a
    // backup port that was never set, so it has no field to check here.
    EXPECT_EQ(b.br->max_age, 1000ul);
    EXPECT_EQ(b.br->group_addr[5], 0x0e);
    EXPECT_EQ(b.port(p1)->priority, 5);
}

}  // namespace
}  // namespace brtest
