// Another listener that is an independent host: lwIP joins the group our
// device reports in MLDv1 mode, and the report it sends, taken off its
// wire, stops ours and leaves this host owing no Done.
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "support/lwip/lwip_peer.h"
#include "mld_support.h"

namespace {

using namespace mldtest;

void peer_tx(void* ctx, const void* frame, size_t len)
{
    auto* out = static_cast<std::vector<bytes>*>(ctx);
    const u8* p = static_cast<const u8*>(frame);
    out->emplace_back(p, p + len);
}

// lwIP's MLDv1 reports among its frames, from their IPv6 header on.
std::vector<bytes> reports_of(const std::vector<bytes>& frames)
{
    std::vector<bytes> out;
    for (const auto& f : frames)
        if (f.size() >= 14 + 48 + 24 && f[12] == 0x86 && f[13] == 0xdd && f[14 + 6] == 0 &&
            f[14 + 48] == ICMPV6_MGM_REPORT)
            out.emplace_back(f.begin() + 14, f.end());
    return out;
}

TEST(MldLwip, ItsVersion1ReportSuppressesOurs)
{
    mld_dev d("mlw%d");
    d.idev->conf.force_mld_version = 1;
    join(d, "ff05::77");
    EXPECT_EQ(d.collect(1).size(), 1u);
    ipv6_mc_group* mc = d.group("ff05::77");
    ASSERT_NE(mc, nullptr);
    ASSERT_TRUE(mc->flags & MAF_TIMER_RUNNING);

    std::vector<bytes> frames;
    const unsigned char mac[6] = {0x02, 0, 0, 0, 0x77, 0x01};
    lwpeer* peer = lwpeer_new(mac, "10.77.0.2", "255.255.255.0", nullptr, 1500, peer_tx, &frames);
    ASSERT_NE(peer, nullptr);
    ASSERT_EQ(lwpeer_ip6_enable(peer, 0), 0);
    ASSERT_EQ(lwpeer_mld_join(peer, "ff05::77"), 0);
    std::vector<bytes> reports;
    for (int i = 0; i < 100 && reports.empty(); i++) {
        lwpeer_advance(100);
        for (const auto& r : reports_of(frames)) {
            in6_addr g;
            std::memcpy(&g, &r[48 + 8], 16);
            in6_addr want = a6("ff05::77");
            if (ipv6_addr_equal(&g, &want))
                reports.push_back(r);
        }
    }
    lwpeer_free(peer);
    ASSERT_FALSE(reports.empty()) << "lwIP sent no report for the group";

    d.receive(reports[0]);
    run_ticks(1);
    EXPECT_EQ(mc->flags & (MAF_TIMER_RUNNING | MAF_LAST_REPORTER), 0u);
    EXPECT_TRUE(d.collect(11 * HZ).empty());
    leave(d, "ff05::77");
    EXPECT_TRUE(d.collect(3 * HZ).empty());
    d.idev->conf.force_mld_version = 0;
}

}  // namespace
