// Hand-made JFFS2 media for the tests of edge cases: nodes with their CRCs,
// cleanmarkers, summaries, placed on a chip image block by block.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "nodelist.h"

namespace jffs2_test {

using namespace orvek;

using bytes = std::vector<u8>;

// Builds JFFS2 nodes as byte vectors and lays them on an image that starts out all 0xff. A node's
// header is written first, because the node CRC computed later covers it. The vectors go through
// medium::append() or medium::put() into medium::data, which a test loads into a chip model.
// Damage is asked for by single arguments, such as bad_data_crc or an odd totlen, and the
// remaining checksums still match. The record functions fill a vector that medium::summary() wraps
// with a header, a marker and CRCs.
inline u32 crc(const void* p, size_t n) { return crc32_le(0, static_cast<const u8*>(p), n); }

// The CRC covers the first 8 bytes (magic, type, length) as if the ACCURATE bit were set, while
// the type is stored as passed. A type passed without that bit therefore still gets a matching
// header CRC.
inline void put_header(u8* p, u16 nodetype, u32 totlen)
{
    jffs2_node_header h{cpu_to_je16(JFFS2_MAGIC_BITMASK), cpu_to_je16(nodetype), cpu_to_je32(totlen), {}};
    jffs2_node_header crcnode = h;
    crcnode.nodetype = cpu_to_je16(nodetype | JFFS2_NODE_ACCURATE);
    h.hdr_crc = cpu_to_je32(crc(&crcnode, 8));
    std::memcpy(p, &h, sizeof(h));
}

struct inode_fields {
    u32 ino = 2, version = 1, mode = 0100644, isize = 0, offset = 0;
    u16 uid = 0, gid = 0;
    u32 atime = 10, mtime = 20, ctime = 30;
    std::string data;
    u8 compr = JFFS2_COMPR_NONE;
    // Signed and wider than u32, so -1 can mean unset while 0 stays a usable length. With 2 bytes
    // of data and dsize 4096, csize is 2 and dsize 4096.
    long long dsize = -1;  // default: the data's length
    bool bad_data_crc = false;
};

inline bytes inode_node(const inode_fields& s)
{
    bytes b(sizeof(jffs2_raw_inode) + s.data.size());
    auto* ri = reinterpret_cast<jffs2_raw_inode*>(b.data());
    put_header(b.data(), JFFS2_NODETYPE_INODE, u32(b.size()));
    ri->ino = cpu_to_je32(s.ino);
    ri->version = cpu_to_je32(s.version);
    ri->mode = cpu_to_je32(s.mode);
    ri->uid = cpu_to_je16(s.uid);
    ri->gid = cpu_to_je16(s.gid);
    ri->isize = cpu_to_je32(s.isize);
    ri->atime = cpu_to_je32(s.atime);
    ri->mtime = cpu_to_je32(s.mtime);
    ri->ctime = cpu_to_je32(s.ctime);
    ri->offset = cpu_to_je32(s.offset);
    ri->csize = cpu_to_je32(u32(s.data.size()));
    ri->dsize = cpu_to_je32(s.dsize >= 0 ? u32(s.dsize) : u32(s.data.size()));
    ri->compr = s.compr;
    std::memcpy(b.data() + sizeof(jffs2_raw_inode), s.data.data(), s.data.size());
    // The flag flips the lowest bit. This field and node_crc are the last 8 bytes, which the node
    // CRC leaves out, so only the payload check fails.
    ri->data_crc = cpu_to_je32(crc(s.data.data(), s.data.size()) ^ (s.bad_data_crc ? 1 : 0));
    ri->node_crc = cpu_to_je32(crc(ri, sizeof(*ri) - 8));
    return b;
}

inline bytes dirent_node(u32 pino, u32 version, u32 ino, const std::string& name, u8 type = 8, u32 mctime = 0,
                         bool bad_name_crc = false)
{
    bytes b(sizeof(jffs2_raw_dirent) + name.size());
    auto* rd = reinterpret_cast<jffs2_raw_dirent*>(b.data());
    put_header(b.data(), JFFS2_NODETYPE_DIRENT, u32(b.size()));
    rd->pino = cpu_to_je32(pino);
    rd->version = cpu_to_je32(version);
    rd->ino = cpu_to_je32(ino);
    rd->mctime = cpu_to_je32(mctime);
    // One byte holds the length, so a name may have up to 255 bytes; 256 would be stored as 0
    // while totlen still counted them.
    rd->nsize = u8(name.size());
    rd->type = type;
    rd->node_crc = cpu_to_je32(crc(rd, sizeof(*rd) - 8));
    rd->name_crc = cpu_to_je32(crc(name.data(), name.size()) ^ (bad_name_crc ? 1 : 0));
    std::memcpy(b.data() + sizeof(*rd), name.data(), name.size());
    return b;
}

// `totlen` changes the header alone: cleanmarker(16) is still 12 bytes long, with a header CRC
// that matches the claimed 16.
inline bytes cleanmarker(u32 totlen = 12)
{
    bytes b(12);
    put_header(b.data(), JFFS2_NODETYPE_CLEANMARKER, totlen);
    return b;
}

// A node of any type: its header, then `body` bytes.
inline bytes raw_node(u16 nodetype, const bytes& body = {})
{
    bytes b(12 + body.size());
    put_header(b.data(), nodetype, u32(b.size()));
    std::memcpy(b.data() + 12, body.data(), body.size());
    return b;
}

// A medium of `blocks` erase blocks, erased.
struct medium {
    u32 es;
    bytes data;
    medium(u32 erasesize, u32 blocks) : es(erasesize), data(size_t(erasesize) * blocks, 0xff) {}

    // Replaces bytes as in plain memory, so 0 bits can become 1 again, unlike programming flash.
    // The caller keeps at + b.size() within the medium.
    void put(u32 at, const bytes& b) { std::memcpy(&data[at], b.data(), b.size()); }
    // Appends nodes at `*at`, each at a multiple of 4; returns their offsets.
    std::vector<u32> append(u32* at, const std::vector<bytes>& nodes)
    {
        std::vector<u32> ofs;
        for (const bytes& b : nodes) {
            // From 0, a 12-byte cleanmarker is followed at 12 by the 44-byte entry "file" and at
            // 56 by a 73-byte inode node, after which `*at` is 132; the 3 padding bytes stay as
            // they were.
            put(*at, b);
            ofs.push_back(*at);
            *at += PAD(u32(b.size()));
        }
        return ofs;
    }

    // A summary at the end of block `block`, starting at block offset
    // `sum_ofs`, with `records` as given (their bytes are laid out as is).
    void summary(u32 block, u32 sum_ofs, const bytes& records, u32 sum_num, u32 cln_mkr = 12, u32 marker_ofs = ~0u)
    {
        u32 start = block * es + sum_ofs;
        // The node reaches to the block's end. With es 0x10000 and sum_ofs 0xff00 it has 256
        // bytes, of which 216 are left for records after the 32-byte header and the 8-byte marker.
        u32 sumlen = es - sum_ofs;
        bytes b(sumlen, 0xff);
        auto* s = reinterpret_cast<jffs2_raw_summary*>(b.data());
        put_header(b.data(), JFFS2_NODETYPE_SUMMARY, sumlen);
        s->sum_num = cpu_to_je32(sum_num);
        s->cln_mkr = cpu_to_je32(cln_mkr);
        s->padded = cpu_to_je32(0);
        std::memcpy(b.data() + sizeof(*s), records.data(), records.size());
        jffs2_sum_marker m{cpu_to_je32(marker_ofs == ~0u ? sum_ofs : marker_ofs), cpu_to_je32(JFFS2_SUM_MAGIC)};
        std::memcpy(b.data() + sumlen - 8, &m, 8);
        // Covers records, 0xff filler and marker, so it comes after all three are in place; a
        // marker with a wrong offset still passes this CRC.
        s->sum_crc = cpu_to_je32(crc(b.data() + sizeof(*s), sumlen - sizeof(*s)));
        s->node_crc = cpu_to_je32(crc(s, sizeof(*s) - 8));
        put(start, b);
    }
};

// Summary records, big-endian as on flash.
inline void put16(bytes& b, u16 v) { b.push_back(u8(v >> 8)), b.push_back(u8(v)); }
inline void put32(bytes& b, u32 v)
{
    for (int i = 3; i >= 0; i--)
        b.push_back(u8(v >> (8 * i)));
}
inline void inode_rec(bytes& b, u32 ino, u32 version, u32 ofs, u32 totlen)
{
    put16(b, JFFS2_NODETYPE_INODE), put32(b, ino), put32(b, version), put32(b, ofs), put32(b, totlen);
}
// Arguments follow the record's byte order, so totlen and ofs come first here but last in
// inode_rec().
inline void dirent_rec(bytes& b, u32 totlen, u32 ofs, u32 pino, u32 version, u32 ino, const std::string& name,
                       u8 type = 8)
{
    put16(b, JFFS2_NODETYPE_DIRENT), put32(b, totlen), put32(b, ofs), put32(b, pino), put32(b, version),
        put32(b, ino);
    b.push_back(u8(name.size()));
    b.push_back(type);
    b.insert(b.end(), name.begin(), name.end());
}

}  // namespace jffs2_test
