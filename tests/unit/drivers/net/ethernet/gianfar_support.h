// The eTSEC driver on its controller model: a fixture node of eth_board.dts
// probed over a model at the node's address with the node's MPIC lines, the
// frames the controller sent, a tap on what the device received, and the
// helpers that open the device and let interrupts, NAPI and work run.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <orvek/console.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/etherdevice.h>
#include <orvek/host/etsec_model.h>
#include <orvek/host/models.h>
#include <orvek/netdevice.h>
#include <orvek/of.h>
#include <orvek/of_platform.h>
#include <orvek/phy.h>
#include <orvek/platform_device.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>

#include "gianfar.h"
#include "support/board_mpic.h"

namespace gfartest {

using namespace orvek;
using bytes = std::vector<u8>;

inline std::string& log_text()
{
    static std::string s;
    return s;
}
inline void capture(console*, const char* text, unsigned len) { log_text().append(text, len); }

struct console_capture {
    console con = {"gfarcap", capture, CON_ENABLED, 0, nullptr};
    console_capture()
    {
        register_console(&con);
        log_text().clear();
    }
    ~console_capture() { unregister_console(&con); }
    static bool has(const std::string& s) { return log_text().find(s) != std::string::npos; }
};

struct node_desc {
    const char* path;  // under /etsec-tests
    phys_addr_t offset;
    unsigned groups;
    unsigned lines[2][3];
    bool single_line;
};

// The fixture nodes and their models.
inline const node_desc NODES[] = {
    {"ethernet@80000", 0x80000, 1, {{29, 30, 34}}, false},
    {"ethernet@81000", 0x81000, 1, {{35, 36, 37}}, false},
    {"ethernet@82000", 0x82000, 1, {{38, 39, 40}}, false},
    {"ethernet@83000", 0x83000, 1, {{44, 45, 46}}, false},
    {"ethernet@84000", 0x84000, 1, {{47, 0, 0}}, true},
    {"ethernet@85000", 0x85000, 1, {{48, 49, 50}}, false},
    {"ethernet@86000", 0x86000, 1, {{51, 52, 0}}, false},
    {"ethernet@88000", 0x88000, 1, {{53, 54, 55}}, false},
    {"ethernet@8a000", 0x8a000, 2, {{56, 57, 58}, {59, 60, 61}}, false},
    {"ethernet@8c000", 0x8c000, 2, {{62, 63, 64}, {65, 66, 67}}, false},
};

inline const node_desc* find_node(const char* path)
{
    for (const node_desc& n : NODES)
        if (std::strcmp(n.path, path) == 0)
            return &n;
    return nullptr;
}

// Lets interrupts, softirqs, the tick and work items run for ms of virtual
// time.
inline void pump(unsigned ms = 2) { msleep(ms); }

// Big-endian stores into a frame being built (put16 stores the low 16 bits of v).
inline void put16(u8* p, unsigned v) { p[0] = u8(v >> 8), p[1] = u8(v); }
inline void put32(u8* p, u32 v) { put16(p, v >> 16), put16(p + 2, v & 0xffff); }

struct rig {
    std::unique_ptr<host_etsec> m = std::make_unique<host_etsec>();
    platform_device* pdev = nullptr;
    gfar_ctrl* priv = nullptr;
    net_device* ndev = nullptr;
    std::vector<bytes> wire;  // frames sent by the controller
    void (*on_tx)(rig* r, const u8* f, size_t len) = nullptr;
    void* peer_ctx = nullptr;
    bool modelled = false, opened = false, mpic_up = false;
    static constexpr std::initializer_list<unsigned> SOURCES = {29, 30, 34, 35, 36, 37, 38, 39, 40, 44, 45,
                                                                46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56,
                                                                57, 58, 59, 60, 61, 62, 63, 64, 65, 66, 67,
                                                                68, 69, 70};
    std::string log;

    // Rigs alive at once share the interrupt domain.
    static int& mpic_users()
    {
        static int n;
        return n;
    }

    static void tx(void* ctx, const u8* f, size_t len)
    {
        auto* r = static_cast<rig*>(ctx);
        r->wire.emplace_back(f, f + len);
        if (r->on_tx)
            r->on_tx(r, f, len);
    }

    // Puts the model under the node and creates its platform device; the
    // driver binds when it accepts the node. ecntrl: the ECNTRL value the
    // controller reads before probe.
    void start(const char* path, u32 ecntrl = 0)
    {
        if (mpic_users() == 0) {
            ASSERT_TRUE(test_support::board_mpic::start(SOURCES));
        }
        mpic_users()++;
        mpic_up = true;
        const node_desc* d = find_node(path);
        ASSERT_NE(d, nullptr) << path;
        ASSERT_EQ(host_etsec_init(m.get(), HOST_CCSR_BASE + d->offset, d->groups, host_board_mpic(), d->lines,
                                  d->single_line, tx, this),
                  0);
        modelled = true;
        m->regs[GFAR_ECNTRL / 4] = ecntrl;
        device_node* np = of_find_node_by_path((std::string("/etsec-tests/") + path).c_str());
        ASSERT_NE(np, nullptr) << path;
        console_capture cap;
        pdev = of_platform_device_create(np, nullptr, nullptr);
        log = log_text();
        ASSERT_NE(pdev, nullptr);
        priv = static_cast<gfar_ctrl*>(platform_get_drvdata(pdev));
        if (priv)
            ndev = priv->ndev;
    }
    int open()
    {
        rtnl_lock();
        int err = dev_open(ndev, nullptr);
        rtnl_unlock();
        if (!err)
            opened = true;
        pump(5);
        return err;
    }
    void close()
    {
        if (!opened)
            return;
        rtnl_lock();
        dev_close(ndev);
        rtnl_unlock();
        opened = false;
        pump();
    }
    ~rig()
    {
        close();
        if (pdev)
            of_platform_device_destroy(&pdev->dev, nullptr);
        if (modelled)
            host_etsec_remove(m.get());
        if (mpic_up && --mpic_users() == 0)
            test_support::board_mpic::stop(SOURCES);
    }
    u32 reg(u32 off) const { return host_etsec_reg(m.get(), off); }
};

// A tap on one device: every frame it receives, from its MAC header, with
// the offloaded VLAN tag and checksum state.
struct rx_frame {
    bytes data;
    u32 vlan_all;
    u16 vlan_tci;
    u8 ip_summed;
    u64 hw_tstamp;
    int queue;  // the receive queue recorded, or -1
};

struct rx_tap {
    packet_type pt{};
    std::vector<rx_frame> got;
    bool hold = false;  // keep the buffers (and their pages) until release
    std::vector<sk_buff*> held;

    void release()
    {
        for (sk_buff* skb : held)
            kfree_skb(skb);
        held.clear();
    }

    static int func(sk_buff* skb, net_device*, packet_type* pt, net_device*)
    {
        rx_tap* t = owner(pt);
        rx_frame f;
        unsigned mac_len = unsigned(skb->data - skb_mac_header(skb));
        f.data.assign(skb_mac_header(skb), skb_mac_header(skb) + mac_len);
        size_t at = f.data.size();
        f.data.resize(at + skb->len);
        skb_copy_bits(skb, 0, f.data.data() + at, int(skb->len));
        f.vlan_all = skb->vlan_all;
        f.vlan_tci = skb->vlan_tci;
        f.ip_summed = skb->ip_summed;
        f.hw_tstamp = skb_shinfo(skb)->hw_tstamp;
        f.queue = skb_rx_queue_recorded(skb) ? skb_get_rx_queue(skb) : -1;
        t->got.push_back(std::move(f));
        if (t->hold)
            t->held.push_back(skb);
        else
            kfree_skb(skb);
        return 0;
    }
    static rx_tap* owner(packet_type* pt)
    {
        return reinterpret_cast<rx_tap*>(reinterpret_cast<char*>(pt) - offsetof(rx_tap, pt));
    }
    void attach(net_device* dev)
    {
        pt.type = cpu_to_be16(ETH_P_ALL);
        pt.dev = dev;
        pt.func = func;
        // A receive tap: frames the device sends are not its business (and
        // a tap on them would make the stack copy zero-copy pages).
        pt.ignore_outgoing = true;
        dev_add_pack(&pt);
    }
    void detach()
    {
        dev_remove_pack(&pt);
        release();
    }
};

}  // namespace gfartest
