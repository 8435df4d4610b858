// CE marking of frames built by scapy (IPv4, IPv6, 802.1Q and QinQ): the
// marked frames keep valid checksums by the protocol analyser's reading.
#include <fstream>
#include <sstream>

#include "sched_support.h"
#include "sch_fq_codel.h"
#include "support/tshark.h"

using namespace orvek;
using namespace schedtest;

namespace {

struct ecn_row {
    std::string name;
    std::vector<uint8_t> bytes;
    unsigned offset;
    bool markable;
};

// Reads one frame from each line: name, hex bytes, offset of the network header, and 1 or 0 for
// markable. Two hex digits make a byte.
std::vector<ecn_row> ecn_rows()
{
    std::vector<ecn_row> rows;
    std::ifstream in(ORVEK_ECN_FRAMES);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream s(line);
        ecn_row r;
        std::string hex;
        int markable;
        s >> r.name >> hex >> r.offset >> markable;
        r.markable = markable;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            r.bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        rows.push_back(r);
    }
    return rows;
}

// Reserves 64 bytes of headroom before the data is put in, as reserving works only on an empty
// buffer. The protocol comes from bytes 12 and 13, so a tagged frame carries its outer tag type
// there while the offset points past the tags.
sk_buff* skb_of(const ecn_row& r)
{
    sk_buff* skb = alloc_skb(unsigned(r.bytes.size()) + 64, GFP_KERNEL);
    skb_reserve(skb, 64);
    std::memcpy(skb_put(skb, unsigned(r.bytes.size())), r.bytes.data(), r.bytes.size());
    skb->protocol = cpu_to_be16(uint16_t((r.bytes[12] << 8) | r.bytes[13]));
    skb_reset_mac_header(skb);
    skb_set_network_header(skb, int(r.offset));
    return skb;
}

}  // namespace

TEST(ecn, marked_frames_carry_ce_and_valid_checksums)
{
    std::vector<ecn_row> rows = ecn_rows();
    // A missing or shortened frame file would otherwise let the loops pass with nothing checked.
    ASSERT_EQ(rows.size(), 10u);
    std::vector<testsupport::frame_bytes> out;
    for (const ecn_row& r : rows) {
        SCOPED_TRACE(r.name);
        sk_buff* skb = skb_of(r);
        EXPECT_EQ(INET_ECN_set_ce(skb), r.markable);
        out.emplace_back(skb->data, skb->data + skb->len);
        kfree_skb(skb);
    }
    // The analyser does not verify IPv4 header checksums unless told to.
    auto fields = testsupport::tshark_fields(testsupport::LINK_ETHERNET, out, {"ip.check_checksum:TRUE"},
                                             {"ip.dsfield.ecn", "ip.checksum.status", "ipv6.tclass.ecn"});
    ASSERT_EQ(fields.size(), rows.size());
    for (size_t i = 0; i < rows.size(); i++) {
        SCOPED_TRACE(rows[i].name);
        bool v4 = rows[i].name.find("ipv4") != std::string::npos;
        const std::string& ecn = v4 ? fields[i][0] : fields[i][2];
        // CE sets both ECN bits, hence 3; a frame that cannot be marked must still read 0.
        EXPECT_EQ(ecn, rows[i].markable ? "3" : "0");
        // IPv6 has no header checksum, so only IPv4 rows have a status to check.
        if (v4) {
            EXPECT_EQ(fields[i][1], "1") << "checksum good";
        }
    }
}

TEST(ecn, a_header_outside_the_linear_data_is_not_marked)
{
    ecn_row r = ecn_rows()[0];
    sk_buff* skb = skb_of(r);
    // Leaves 10 bytes after the header's start, fewer than the 20 of the shortest IPv4 header or
    // the 40 of IPv6.
    skb_set_network_header(skb, int(skb->len) - 10);
    EXPECT_FALSE(INET_ECN_set_ce(skb));
    kfree_skb(skb);
}
