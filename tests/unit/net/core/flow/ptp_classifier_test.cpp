// The PTP classifier on frames built by scapy: the class, the header
// location and the Sync answer follow from the protocol analyser's reading
// of each frame (version, transport, message type, port).
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/gfp.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/ptp_classify.h>
#include <orvek/skbuff.h>

namespace {

using namespace orvek;
using bytes = std::vector<unsigned char>;

struct ptp_frame {
    std::string name;
    bytes data;
    unsigned cls;
    bool sync;
    int hdr;
};

const std::vector<ptp_frame>& frames()
{
    static std::vector<ptp_frame> all = [] {
        std::vector<ptp_frame> v;
        std::ifstream in(ORVEK_PTP_FRAMES);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream s(line);
            ptp_frame f;
            std::string hex, cls;
            int sync;
            s >> f.name >> hex >> cls >> sync >> f.hdr;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                f.data.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
            f.cls = unsigned(std::stoul(cls, nullptr, 16));
            f.sync = sync;
            v.push_back(f);
        }
        return v;
    }();
    return all;
}

// A frame with data at its Ethernet header; with linear < its length the
// rest lies in a page fragment.
sk_buff* frame_buffer(const bytes& f, size_t linear)
{
    sk_buff* skb = alloc_skb(unsigned(f.size()) + 64, GFP_KERNEL);
    if (linear > f.size())
        linear = f.size();
    std::memcpy(skb_put(skb, unsigned(linear)), f.data(), linear);
    if (linear < f.size()) {
        page* p = alloc_page(GFP_KERNEL);
        std::memcpy(page_address(p), f.data() + linear, f.size() - linear);
        skb_add_rx_frag(skb, 0, p, 0, int(f.size() - linear), PAGE_SIZE);
    }
    skb_reset_mac_header(skb);
    return skb;
}

TEST(PtpClassifier, ClassAndSyncFollowTheAnalysersReading)
{
    ASSERT_GT(frames().size(), 15u);
    for (const ptp_frame& f : frames()) {
        SCOPED_TRACE(f.name);
        sk_buff* skb = frame_buffer(f.data, f.data.size());
        unsigned cls = ptp_classify_raw(skb);
        EXPECT_EQ(cls, f.cls);
        ptp_header* hdr = ptp_parse_header(skb, cls);
        if (f.hdr < 0) {
            EXPECT_EQ(hdr, nullptr);
        } else {
            EXPECT_EQ(reinterpret_cast<unsigned char*>(hdr), skb->data + f.hdr);
        }
        EXPECT_EQ(ptp_msg_is_sync(skb, cls), f.sync);
        kfree_skb(skb);
    }
}

// The classifier reads the frame through the buffer, so headers that cross
// into a fragment classify the same.
TEST(PtpClassifier, HeadersInAFragmentClassifyTheSame)
{
    for (const ptp_frame& f : frames()) {
        for (size_t linear : {14u, 20u, 37u}) {
            sk_buff* skb = frame_buffer(f.data, linear);
            EXPECT_EQ(ptp_classify_raw(skb), f.cls) << f.name << " " << linear;
            kfree_skb(skb);
        }
    }
}

const ptp_frame& named(const std::string& name)
{
    for (const ptp_frame& f : frames())
        if (f.name == name)
            return f;
    static ptp_frame none;
    ADD_FAILURE() << name;
    return none;
}

// A frame cut before the end of its PTP header: the classifier (which
// reads only up to the version) still answers, but there is no header and
// so no Sync; cut before the version, the frame is not PTP at all.
TEST(PtpClassifier, CutFramesHaveNoHeader)
{
    struct row {
        const char* name;
        size_t keep;
        unsigned cls;
    } rows[] = {
        {"v2_sync_l2", 14 + 33, 0x42},
        {"v2_sync_l2", 14 + 1, 0},
        {"v2_sync_udp4", 42 + 33, 0x12},
        {"v2_sync_udp4", 42 + 1, 0},
        {"v2_sync_vlan_udp4", 46 + 20, 0x92},
        {"v2_sync_udp6", 62 + 33, 0x22},
        {"v2_sync_udp6", 40, 0},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        bytes cut(named(r.name).data.begin(), named(r.name).data.begin() + long(r.keep));
        sk_buff* skb = frame_buffer(cut, cut.size());
        unsigned cls = ptp_classify_raw(skb);
        EXPECT_EQ(cls, r.cls);
        EXPECT_EQ(ptp_parse_header(skb, r.cls), nullptr);
        EXPECT_FALSE(ptp_msg_is_sync(skb, r.cls));
        kfree_skb(skb);
    }
}

TEST(PtpClassifier, ClassesWithoutATransportHaveNoHeader)
{
    sk_buff* skb = frame_buffer(named("v2_sync_l2").data, 100);
    for (unsigned cls : {0x00u, 0x02u, 0x30u, 0x82u})
        EXPECT_EQ(ptp_parse_header(skb, cls), nullptr) << cls;
    kfree_skb(skb);
}

}  // namespace
