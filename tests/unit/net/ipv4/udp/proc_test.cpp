// /proc/net/udp and /proc/net/udplite: the header, one line per socket of
// the file's table with its addresses, state and queues, every line padded
// to 127 columns.
#include <cstdio>

#include <orvek/cred.h>
#include <orvek/seq_file.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

#include "proc/internal.h"
#include "support/proc_net.h"
#include "udp_support.h"

namespace udptest {
namespace {
using testsupport::read_proc_net;

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        EXPECT_NE(nl, std::string::npos);
        if (nl == std::string::npos)
            break;
        out.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return out;
}

const char HEADER[] = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
                      "inode ref pointer drops";

// The columns up to and including the inode number.
std::string line_start(struct sock* sk, const char* local, const char* remote, unsigned st, unsigned rx)
{
    char buf[160];
    std::snprintf(buf, sizeof(buf), "%5u: %s %s %02X %08X:%08X 00:00000000 00000000 %5u %8d %lu ",
                  udp_hashslot_index(&init_net, sk->sk_num, udp_get_table_prot(sk)->mask), local, remote, st, 0u, rx, 0u, 0, sock_i_ino(sk));
    return buf;
}

class Proc : public UdpTest {};

TEST_F(Proc, EverySocketHasItsPaddedLineAndTheHeaderComesFirst)
{
    std::vector<std::string> empty = lines_of(read_proc_net("udp"));
    ASSERT_FALSE(empty.empty());
    EXPECT_EQ(empty[0], HEADER + std::string(127 - std::strlen(HEADER), ' '));

    int a = udp_socket(), b = udp_socket();
    ASSERT_EQ(bind_in(a, be32{}, port(53)), 0);
    ASSERT_EQ(bind_in(b, ip(127, 0, 0, 1), port(5000)), 0);
    ASSERT_EQ(connect_in(b, ip(127, 0, 0, 2), port(4000)), 0);
    inject("zero_csum");
    // Not from the connected peer: nobody takes it.
    inject("ok");
    int lite = udp_socket(IPPROTO_UDPLITE);
    ASSERT_EQ(bind_in(lite, ip(127, 0, 0, 1), port(5001)), 0);

    std::vector<std::string> lines = lines_of(read_proc_net("udp", 100));
    ASSERT_EQ(lines.size(), empty.size() + 2);
    std::string la = line_start(sk_of(a), "00000000:0035", "00000000:0000", 7, 0);
    // This processor's byte order prints 127.0.0.1 as read from memory.
    u32 lo = u32(ip(127, 0, 0, 1)), peer = u32(ip(127, 0, 0, 2));
    char local[32], remote[32];
    std::snprintf(local, sizeof(local), "%08X:1388", lo);
    std::snprintf(remote, sizeof(remote), "%08X:0FA0", peer);
    std::string lb = line_start(sk_of(b), local, remote, 1, unsigned(rmem_of(b)));
    EXPECT_GT(rmem_of(b), 0);
    int found = 0;
    for (const std::string& l : lines) {
        EXPECT_EQ(l.size(), 127u) << l;
        if (l.compare(0, la.size(), la) == 0 || l.compare(0, lb.size(), lb) == 0) {
            found++;
            // Reference count, pointer and drops close the line.
            EXPECT_NE(l.find(" 0 "), std::string::npos) << l;
        }
    }
    EXPECT_EQ(found, 2) << la << "\n" << lb;
    EXPECT_NE(std::string(local), "");

    // UDP-Lite sockets are listed in their own file only.
    std::vector<std::string> llines = lines_of(read_proc_net("udplite"));
    ASSERT_EQ(llines.size(), 2u);
    std::snprintf(local, sizeof(local), "%08X:1389", lo);
    std::string ll = line_start(sk_of(lite), local, "00000000:0000", 7, 0);
    EXPECT_EQ(llines[1].compare(0, ll.size(), ll), 0) << llines[1] << "\n" << ll;
    for (const std::string& l : lines)
        EXPECT_EQ(l.find(":1389 "), std::string::npos);
}

}  // namespace
}  // namespace udptest
