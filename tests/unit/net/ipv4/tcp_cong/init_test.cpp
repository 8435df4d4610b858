// TCP's start-up: the memory limits and buffer sizes from the free buffer
// pages, the orphan limit and the tables it sized on this board, and the
// line it logged about them.
#include "cong_fixture.h"

#include <string>

#include <orvek/console.h>
#include <orvek/inet_hashtables.h>

namespace congtest {
namespace {

std::string replayed_log;
void replay_write(console*, const char* text, unsigned len) { replayed_log.append(text, len); }

TEST(TcpInit, LimitsFollowTheFreeBufferPages)
{
    struct mem_case {
        unsigned long free_pages;
        long mem[3];
        int wmem_max, rmem_max;
    };
    const mem_case cases[] = {
        {16000, {750, 1000, 1500}, 512000, 512000},
        {2000, {96, 128, 192}, 65536, 131072},
        // 1/128 of the memory above both ceilings.
        {1u << 20, {49152, 65536, 98304}, 4 * 1024 * 1024, 6 * 1024 * 1024},
        // The threshold's quarter is taken before the three.
        {3000, {138, 187, 276}, 96000, 131072},
    };
    for (const auto& c : cases) {
        tcp_mem_sizes s = {};
        tcp_mem_limits(c.free_pages, &s);
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(s.mem[i], c.mem[i]) << c.free_pages << " [" << i << "]";
        EXPECT_EQ(s.wmem[0], 4096) << c.free_pages;
        EXPECT_EQ(s.wmem[1], 16384) << c.free_pages;
        EXPECT_EQ(s.wmem[2], c.wmem_max) << c.free_pages;
        EXPECT_EQ(s.rmem[0], 4096) << c.free_pages;
        EXPECT_EQ(s.rmem[1], 131072) << c.free_pages;
        EXPECT_EQ(s.rmem[2], c.rmem_max) << c.free_pages;
    }
}

TEST(TcpInit, TheBootSizedTablesAndLimitsAgree)
{
    const unsigned buckets = tcp_hashinfo.ehash_mask + 1;
    ASSERT_NE(tcp_hashinfo.ehash, nullptr);
    EXPECT_EQ(buckets & (buckets - 1), 0u);
    EXPECT_EQ(sysctl_tcp_max_orphans, int(buckets / 2));
    // Every chain starts empty, its end marker naming its bucket.
    for (unsigned i = 0; i < buckets; i++)
        ASSERT_EQ(reinterpret_cast<unsigned long>(tcp_hashinfo.ehash[i].chain.first), (i << 1) | 1u) << i;
    // The bind table: as many buckets as the established one here, both
    // halves of one block.
    EXPECT_EQ(tcp_hashinfo.bhash_size, buckets);
    EXPECT_EQ(tcp_hashinfo.bhash2, tcp_hashinfo.bhash + tcp_hashinfo.bhash_size);
    EXPECT_NE(tcp_hashinfo.bind_bucket_cache, nullptr);
    EXPECT_NE(tcp_hashinfo.bind2_bucket_cache, nullptr);
    EXPECT_GE(sysctl_tcp_mem[0], 96);
    EXPECT_EQ(sysctl_tcp_mem[2], 2 * sysctl_tcp_mem[0]);
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_wmem[1], 16384);
    EXPECT_EQ(init_net.ipv4.sysctl_tcp_rmem[1], 131072);
    // Start-up said what it sized: a console that replays the log finds
    // the line with these numbers.
    replayed_log.clear();
    console replay = {"tcpinit", replay_write, short(CON_ENABLED | CON_PRINTBUFFER), 0, nullptr};
    register_console(&replay);
    unregister_console(&replay);
    const std::string line = "TCP: Hash tables configured (established " + std::to_string(buckets) + " bind " +
                             std::to_string(tcp_hashinfo.bhash_size) + ")\n";
    EXPECT_NE(replayed_log.find(line), std::string::npos) << line;
}

}  // namespace
}  // namespace congtest
