// Socket filters on UDP sockets: tcpdump's programs for raw IP captures,
// relocated to the network header by SKF_NET_OFF, keep the datagrams
// tcpdump keeps; a kept datagram is trimmed to the filter's result but
// never below its UDP header; a dropped one is recorded as such.
#include <fstream>
#include <sstream>

#include <orvek/bpf_jit.h>
#include <orvek/filter.h>

#include "udp_support.h"

namespace udptest {
namespace {

struct ip_filter {
    unsigned snap;
    std::vector<bpf_classic_insn> prog;
    std::vector<size_t> keep;
};

void read_fixture(std::vector<bytes>* datagrams, std::vector<ip_filter>* filters)
{
    std::ifstream in(ORVEK_UDP_FILTERS);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string kind;
        ls >> kind;
        if (kind == "datagram") {
            std::string name, hex;
            ls >> name >> hex;
            bytes b;
            for (size_t i = 0; i + 1 < hex.size(); i += 2)
                b.push_back(u8(std::stoi(hex.substr(i, 2), nullptr, 16)));
            datagrams->push_back(b);
        } else if (kind == "ipfilter") {
            ip_filter f;
            size_t n;
            ls >> f.snap >> n;
            for (size_t i = 0; i < n; i++) {
                std::string w;
                ls >> w;
                unsigned code, jt, jf;
                unsigned long k;
                sscanf(w.c_str(), "%u,%u,%u,%lu", &code, &jt, &jf, &k);
                f.prog.push_back({u16(code), u8(jt), u8(jf), u32(k)});
            }
            std::string word, keep;
            ls >> word >> keep;
            std::istringstream ks(keep);
            std::string idx;
            while (keep != "-" && std::getline(ks, idx, ','))
                f.keep.push_back(size_t(std::stoul(idx)));
            filters->push_back(f);
        }
    }
}

// The program with its packet loads addressed from the network header.
std::vector<bpf_classic_insn> relocated(std::vector<bpf_classic_insn> prog)
{
    for (bpf_classic_insn& f : prog) {
        u16 cls = f.code & 7, mode = f.code & 0xe0;
        if ((cls == BPF_LD && (mode == BPF_ABS || mode == BPF_IND)) || (cls == BPF_LDX && mode == BPF_MSH))
            f.k += u32(SKF_NET_OFF);
    }
    return prog;
}

class UdpFilter : public UdpTest {
protected:
    int saved_jit = 0;
    void SetUp() override
    {
        UdpTest::SetUp();
        // The host has no JIT: filters run in the interpreter.
        saved_jit = bpf_jit_enable;
        bpf_jit_enable = 0;
    }
    void TearDown() override
    {
        UdpTest::TearDown();
        bpf_jit_enable = saved_jit;
    }
    int attach(int fd, const std::vector<bpf_classic_insn>& prog)
    {
        put_bytes(BUF + 0x8000, prog.data(), prog.size() * sizeof(bpf_classic_insn));
        bpf_fprog f = {u16(prog.size()), 0, reinterpret_cast<bpf_classic_insn*>(BUF + 0x8000)};
        put(OPT, f);
        return int(call(sys_setsockopt, {unsigned(fd), unsigned(SOL_SOCKET), unsigned(SO_ATTACH_FILTER), OPT, 8}));
    }
};

TEST_F(UdpFilter, relocated_tcpdump_programs_keep_what_tcpdump_keeps)
{
    std::vector<bytes> datagrams;
    std::vector<ip_filter> filters;
    read_fixture(&datagrams, &filters);
    ASSERT_GT(filters.size(), 5u);
    for (size_t n = 0; n < filters.size(); n++) {
        const ip_filter& f = filters[n];
        SCOPED_TRACE("filter " + std::to_string(n));
        int fd = udp_socket();
        ASSERT_EQ(bind_in(fd, ip(127, 0, 0, 1), port(5000)), 0);
        ASSERT_EQ(attach(fd, relocated(f.prog)), 0);
        st().drops.clear();
        for (const bytes& d : datagrams)
            inject(d);
        for (size_t i : f.keep) {
            const bytes& d = datagrams[i];
            size_t ihl = size_t(d[0] & 0xf) * 4;
            size_t payload = d.size() - ihl - 8;
            // The result counts from the UDP header, which always stays.
            size_t want = std::min(payload, size_t(std::max(8u, f.snap)) - 8);
            bytes got;
            ASSERT_EQ(recv(fd, 2048, 0, &got), long(want)) << i;
            EXPECT_EQ(got, bytes(d.begin() + long(ihl + 8), d.begin() + long(ihl + 8 + want))) << i;
        }
        EXPECT_EQ(recv(fd, 2048, 0), -EAGAIN);
        size_t filtered = 0;
        for (int r : st().drops)
            filtered += r == SKB_DROP_REASON_SOCKET_FILTER;
        EXPECT_EQ(filtered, datagrams.size() - f.keep.size());
        close(fd);
    }
}

}  // namespace
}  // namespace udptest
