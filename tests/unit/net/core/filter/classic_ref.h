// A small classic-filter machine written from the instruction set's
// definition: the reference the converted programs are checked against.
// It runs on the frame's bytes with the packet fields the ancillary loads
// read; a load outside the frame, or a division by a zero X, ends the
// program with 0.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <orvek/bpf_abi.h>

namespace classic_ref {

struct packet {
    std::vector<uint8_t> data;  // from the packet's data pointer
    int net_off = 0;            // network header, relative to data
    int mac_off = -1;           // link-layer header, -1 when unset
    uint16_t protocol = 0;      // host order
    uint8_t pkt_type = 0;
    int ifindex = 0;            // 0: no device
    uint16_t hatype = 0;
    uint32_t mark = 0;
    uint16_t queue = 0;
    uint32_t hash = 0;
    uint16_t vlan_tci = 0;
    uint16_t vlan_proto = 0;    // host order; 0: no tag
};

inline std::optional<uint32_t> load(const packet& p, int32_t k, int size)
{
    int64_t off = k;
    if (k < 0) {
        if (k >= orvek::SKF_NET_OFF)
            off = int64_t(k) - orvek::SKF_NET_OFF + p.net_off;
        else if (k >= orvek::SKF_LL_OFF && p.mac_off >= 0)
            off = int64_t(k) - orvek::SKF_LL_OFF + p.mac_off;
        else
            return std::nullopt;
    }
    if (off < 0 || off + size > int64_t(p.data.size()))
        return std::nullopt;
    uint32_t v = 0;
    for (int i = 0; i < size; i++)
        v = v << 8 | p.data[size_t(off) + size_t(i)];
    return v;
}

// The result of the program, or nullopt for an ancillary load it does not
// model (netlink attributes, payload offset, random numbers).
inline std::optional<uint32_t> run(const std::vector<orvek::bpf_classic_insn>& prog, const packet& p)
{
    uint32_t A = 0, X = 0, M[16] = {};
    for (size_t pc = 0; pc < prog.size(); pc++) {
        const orvek::bpf_classic_insn& f = prog[pc];
        uint32_t k = f.k;
        int sz = (f.code & 0x18) == 0x00 ? 4 : (f.code & 0x18) == 0x08 ? 2 : 1;
        switch (f.code) {
        case 0x00: A = k; break;
        case 0x20: case 0x28: case 0x30:
            if (int32_t(k) >= orvek::SKF_AD_OFF && int32_t(k) < 0) {
                switch (int32_t(k) - orvek::SKF_AD_OFF) {
                case 0: A = p.protocol; break;
                case 4: A = p.pkt_type; break;
                case 8: if (!p.ifindex) return A; A = uint32_t(p.ifindex); break;
                case 20: A = p.mark; break;
                case 24: A = p.queue; break;
                case 28: if (!p.ifindex) return A; A = p.hatype; break;
                case 32: A = p.hash; break;
                case 36: A = 0; break;
                case 40: A ^= X; break;
                case 44: A = p.vlan_tci; break;
                case 48: A = p.vlan_proto != 0; break;
                case 60: A = p.vlan_proto; break;
                default: return std::nullopt;
                }
                break;
            }
            {
                auto v = load(p, int32_t(k), sz);
                if (!v)
                    return 0;
                A = *v;
            }
            break;
        case 0x40: case 0x48: case 0x50: {
            auto v = load(p, int32_t(X + k), sz);
            if (!v)
                return 0;
            A = *v;
            break;
        }
        case 0x60: A = M[k]; break;
        case 0x80: A = uint32_t(p.data.size()); break;
        case 0x01: X = k; break;
        case 0x61: X = M[k]; break;
        case 0x81: X = uint32_t(p.data.size()); break;
        case 0xb1: {
            auto v = load(p, int32_t(k), 1);
            if (!v)
                return 0;
            X = (*v & 0xf) * 4;
            break;
        }
        case 0x02: M[k] = A; break;
        case 0x03: M[k] = X; break;
        case 0x04: A += k; break;
        case 0x14: A -= k; break;
        case 0x24: A *= k; break;
        case 0x34: A /= k; break;
        case 0x44: A |= k; break;
        case 0x54: A &= k; break;
        case 0x64: A <<= k; break;
        case 0x74: A >>= k; break;
        case 0x84: A = uint32_t(-int64_t(A)); break;
        case 0x94: A %= k; break;
        case 0xa4: A ^= k; break;
        case 0x0c: A += X; break;
        case 0x1c: A -= X; break;
        case 0x2c: A *= X; break;
        case 0x3c: if (!X) return 0; A /= X; break;
        case 0x4c: A |= X; break;
        case 0x5c: A &= X; break;
        case 0x6c: A <<= (X & 31); break;
        case 0x7c: A >>= (X & 31); break;
        case 0x9c: if (!X) return 0; A %= X; break;
        case 0xac: A ^= X; break;
        case 0x05: pc += k; break;
        case 0x15: pc += A == k ? f.jt : f.jf; break;
        case 0x1d: pc += A == X ? f.jt : f.jf; break;
        case 0x25: pc += A > k ? f.jt : f.jf; break;
        case 0x2d: pc += A > X ? f.jt : f.jf; break;
        case 0x35: pc += A >= k ? f.jt : f.jf; break;
        case 0x3d: pc += A >= X ? f.jt : f.jf; break;
        case 0x45: pc += (A & k) ? f.jt : f.jf; break;
        case 0x4d: pc += (A & X) ? f.jt : f.jf; break;
        case 0x06: return k;
        case 0x16: return A;
        case 0x07: X = A; break;
        case 0x87: A = X; break;
        default: return std::nullopt;
        }
    }
    return std::nullopt;
}

}  // namespace classic_ref
