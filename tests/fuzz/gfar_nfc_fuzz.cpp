// Random classification rules and hash options through the eTSEC driver's
// receive-classification entries (gfar_set_nfc and gfar_get_nfc): rules
// inserted, deleted and read back, their locations listed, hash options set
// and read, on the probed controller model, whose filer table records every
// entry written. After every call: no filer index outside 0-255 was
// written, entry 255 is the accept-all entry, the driver's filer position
// is an index, the rule list is in ascending order of locations 0-254 with
// its count right, a refused request changed neither the rule list nor the
// filer, and a rule that went in reads back as it was given. Each input
// ends with every rule deleted and the default table restored; nothing
// leaks.
//
// Input: records of an operation byte (mod 6: insert, delete, get one,
// get all, set hash options, a get request) and its operands:
// - insert: flow byte (low 3 bits pick TCP/UDP/SCTP over IPv4, raw IPv4,
//   Ethernet, or the byte itself as the flow type; bit 7 the extension
//   flag), destination byte (0xff: discard), location byte, a byte count
//   and that many bytes laid over the rule from its header values on
//   (values, extension values, masks, extension masks);
// - delete, get one: location byte;
// - get all: room byte (locations the caller has room for);
// - set hash options: class byte (low 3 bits pick TCP/UDP over IPv4 or
//   IPv6, else the byte itself), field byte (the hash field bits);
// - a get request: command byte (mod 5: ring count, rule count, hash
//   options, and two that no driver answers).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/ethtool.h>
#include <orvek/list.h>
#include <orvek/mutex.h>
#include <orvek/rtnetlink.h>

#include "gianfar_fuzz.h"

namespace orvek {
namespace {

using gfarfuzz::the_rig;

struct fuzz_input {
    const u8* p;
    size_t n;
};

struct filer_copy {
    u32 ctrl[256], prop[256];
    bool operator==(const filer_copy& o) const
    {
        return !std::memcmp(ctrl, o.ctrl, sizeof ctrl) && !std::memcmp(prop, o.prop, sizeof prop);
    }
};

filer_copy filer_now()
{
    filer_copy f;
    std::memcpy(f.ctrl, the_rig().model.filer_ctrl, sizeof f.ctrl);
    std::memcpy(f.prop, the_rig().model.filer_prop, sizeof f.prop);
    return f;
}

std::vector<u32> rule_locations()
{
    std::vector<u32> v;
    gfar_ctrl* priv = the_rig().priv;
    for (list_head* pos = priv->rx_list.next; pos != &priv->rx_list; pos = pos->next)
        v.push_back(list_entry(pos, gfar_nfc_rule, list)->fs.location);
    return v;
}

void check_state()
{
    gfarfuzz::rig& r = the_rig();
    if (r.model.filer_index_faults || r.model.filer_ctrl[255] != RQFCR_CMP_MATCH || r.priv->cur_filer_idx > 255)
        __builtin_trap();
    std::vector<u32> locs = rule_locations();
    if (locs.size() != r.priv->rx_list_count)
        __builtin_trap();
    for (size_t i = 0; i < locs.size(); i++)
        if (locs[i] > 254 || (i && locs[i] <= locs[i - 1]))
            __builtin_trap();
}

int set_nfc(ethtool_rxnfc* cmd)
{
    rtnl_lock();
    int ret = gfar_set_nfc(the_rig().ndev, cmd);
    rtnl_unlock();
    return ret;
}

int get_nfc(ethtool_rxnfc* cmd, u32* locs)
{
    rtnl_lock();
    int ret = gfar_get_nfc(the_rig().ndev, cmd, locs);
    rtnl_unlock();
    return ret;
}

struct cursor {
    const u8* p;
    size_t n;
    u8 next() { return n ? (n--, *p++) : 0; }
};

constexpr u32 RAW_IPV4_FLOW = 0x0d;
const u32 FLOWS[] = {TCP_V4_FLOW, UDP_V4_FLOW, SCTP_V4_FLOW, RAW_IPV4_FLOW, ETHER_FLOW};
const u32 CLASSES[] = {TCP_V4_FLOW, UDP_V4_FLOW, TCP_V6_FLOW, UDP_V6_FLOW};

void one_set(ethtool_rxnfc* cmd)
{
    filer_copy before = filer_now();
    std::vector<u32> locs_before = rule_locations();
    int ret = set_nfc(cmd);
    check_state();
    if (ret) {
        // Refused: nothing changed.
        if (!(filer_now() == before) || rule_locations() != locs_before)
            __builtin_trap();
        return;
    }
    if (cmd->cmd != ETHTOOL_SRXCLSRLINS)
        return;
    // The rule reads back as it went in.
    ethtool_rxnfc got{};
    got.cmd = ETHTOOL_GRXCLSRULE;
    got.fs.location = cmd->fs.location;
    if (get_nfc(&got, nullptr) || std::memcmp(&got.fs, &cmd->fs, sizeof got.fs))
        __builtin_trap();
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    gfarfuzz::rig& r = the_rig();
    cursor c{in->p, in->n};
    while (c.n) {
        u8 op = c.next() % 6;
        ethtool_rxnfc cmd{};
        switch (op) {
        case 0: {
            u8 flow = c.next();
            u32 ft = (flow & 7) < 5 ? FLOWS[flow & 7] : u32(flow & 0x7f);
            cmd.cmd = ETHTOOL_SRXCLSRLINS;
            cmd.fs.flow_type = ft | ((flow & 0x80) ? u32(FLOW_EXT) : 0);
            u8 ring = c.next();
            cmd.fs.ring_cookie = ring == 0xff ? RX_CLS_FLOW_DISC : ring;
            cmd.fs.location = c.next();
            size_t room = offsetof(ethtool_rx_flow_spec, ring_cookie) - offsetof(ethtool_rx_flow_spec, h_u);
            size_t k = c.next();
            auto* at = reinterpret_cast<u8*>(&cmd.fs.h_u);
            for (size_t i = 0; i < k; i++) {
                u8 b = c.next();
                if (i < room)
                    at[i] = b;
            }
            one_set(&cmd);
            break;
        }
        case 1:
            cmd.cmd = ETHTOOL_SRXCLSRLDEL;
            cmd.fs.location = c.next();
            one_set(&cmd);
            break;
        case 2: {
            cmd.cmd = ETHTOOL_GRXCLSRULE;
            cmd.fs.location = c.next();
            bool present = false;
            for (u32 l : rule_locations())
                present |= l == cmd.fs.location;
            if ((get_nfc(&cmd, nullptr) == 0) != present)
                __builtin_trap();
            break;
        }
        case 3: {
            u32 room = c.next();
            std::vector<u32> locs(room + 1, 0xdeadbeef);
            cmd.cmd = ETHTOOL_GRXCLSRLALL;
            cmd.rule_cnt = room;
            int ret = get_nfc(&cmd, locs.data());
            std::vector<u32> want = rule_locations();
            if (locs[room] != 0xdeadbeef)
                __builtin_trap();  // written past the caller's room
            if (want.size() > room ? ret != -EMSGSIZE
                                   : ret || cmd.rule_cnt != want.size() ||
                                         !std::equal(want.begin(), want.end(), locs.begin()))
                __builtin_trap();
            break;
        }
        case 4: {
            u8 klass = c.next();
            cmd.cmd = ETHTOOL_SRXFH;
            cmd.flow_type = (klass & 7) < 4 ? CLASSES[klass & 7] : klass;
            cmd.data = c.next();
            one_set(&cmd);
            break;
        }
        case 5: {
            const u32 gets[] = {ETHTOOL_GRXRINGS, ETHTOOL_GRXCLSRLCNT, ETHTOOL_GRXFH, ETHTOOL_SRXFH, 0};
            cmd.cmd = gets[c.next() % 5];
            int ret = get_nfc(&cmd, nullptr);
            if (cmd.cmd == ETHTOOL_GRXRINGS && (ret || cmd.data != r.priv->num_rx_queues))
                __builtin_trap();
            if (cmd.cmd == ETHTOOL_GRXCLSRLCNT && (ret || cmd.rule_cnt != r.priv->rx_list_count))
                __builtin_trap();
            break;
        }
        }
        check_state();
    }
    // Back to no rules and the default table.
    for (u32 l : rule_locations()) {
        ethtool_rxnfc del{};
        del.cmd = ETHTOOL_SRXCLSRLDEL;
        del.fs.location = l;
        if (set_nfc(&del))
            __builtin_trap();
    }
    if (r.priv->rx_list_count)
        __builtin_trap();
    mutex_lock(&r.priv->rx_queue_access);
    gfar_init_filer_table(r.priv);
    mutex_unlock(&r.priv->rx_queue_access);
    check_state();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    gfarfuzz::boot(nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size > 4096)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::quiet_log();
    orvek::host_run_in_kernel(orvek::run, &in);
    return 0;
}
