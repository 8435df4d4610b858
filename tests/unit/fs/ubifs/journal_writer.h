// Journal nodes written after a mkfs.ubifs image, as the journal lays
// them out: the UBIFS tests use it to put a journal on flash for replay and
// mounting.
#pragma once

#include <cstring>
#include <functional>
#include <vector>

#include "ubifs_rig.h"

namespace ubifstest {

// Nodes laid out as the journal writes them: each at an 8-byte boundary,
// the last I/O unit padded.
struct jwriter {
    ubifs_info* c;
    std::vector<u8> buf;
    std::vector<unsigned long long> sqnums;
    std::vector<int> offs;

    void put(void* node, int len)
    {
        ubifs_prepare_node(c, node, len, 0);
        size_t at = size_t(ubifs_align(int(buf.size()), 8));
        buf.resize(at, 0);
        offs.push_back(int(at));
        buf.insert(buf.end(), static_cast<u8*>(node), static_cast<u8*>(node) + len);
        sqnums.push_back(c->max_sqnum);
    }
    void ino(unsigned long inum, unsigned nlink, long long size, u32 mode = 0100644)
    {
        ino_with(inum, nlink, size, mode, {});
    }
    // An inode node with inline data; edit changes the fields before the
    // node is sealed.
    void ino_with(unsigned long inum, unsigned nlink, long long size, u32 mode, const std::vector<u8>& data,
                  const std::function<void(ubifs_ino_node*)>& edit = nullptr)
    {
        std::vector<u8> n(UBIFS_INO_NODE_SZ + data.size(), 0);
        auto ino = reinterpret_cast<ubifs_ino_node*>(n.data());
        ino->data_len = cpu_to_le32(u32(data.size()));
        if (!data.empty())
            std::memcpy(ino->data, data.data(), data.size());
        ino->ch.node_type = UBIFS_INO_NODE;
        ubifs_key k;
        ino_key_init(&k, inum);
        key_write(c, &k, ino->key);
        ino->size = cpu_to_le64(u64(size));
        ino->nlink = cpu_to_le32(nlink);
        ino->mode = cpu_to_le32(mode);
        if (edit)
            edit(ino);
        put(n.data(), int(n.size()));
    }
    void dent(unsigned long dir, const std::string& name, unsigned long inum, int len_delta = 0, int type = UBIFS_ITYPE_REG)
    {
        int len = UBIFS_DENT_NODE_SZ + int(name.size()) + 1;
        std::vector<u8> n(size_t(len), 0);
        auto d = reinterpret_cast<ubifs_dent_node*>(n.data());
        d->ch.node_type = UBIFS_DENT_NODE;
        ubifs_key k;
        dent_key_init_hash(&k, dir, c->key_hash(name.data(), int(name.size())));
        key_write(c, &k, d->key);
        d->inum = cpu_to_le64(inum);
        d->type = u8(type);
        d->nlen = cpu_to_le16(u16(name.size()));
        std::memcpy(d->name, name.data(), name.size());
        put(n.data(), len);
        if (len_delta) {
            // A length field that does not match the name, with a good CRC.
            auto dd = reinterpret_cast<ubifs_dent_node*>(buf.data() + offs.back());
            dd->ch.len = cpu_to_le32(u32(len + len_delta));
            dd->ch.crc = cpu_to_le32(ubifs_node_crc(dd, len + len_delta));
        }
    }
    void data(unsigned long inum, unsigned block, int size)
    {
        int len = UBIFS_DATA_NODE_SZ + size;
        std::vector<u8> n(size_t(len), 0);
        auto d = reinterpret_cast<ubifs_data_node*>(n.data());
        d->ch.node_type = UBIFS_DATA_NODE;
        ubifs_key k;
        data_key_init(&k, inum, block);
        key_write(c, &k, d->key);
        d->size = cpu_to_le32(u32(size));
        d->compr_type = cpu_to_le16(UBIFS_COMPR_NONE);
        std::memset(d->data, int('a' + block), size_t(size));
        put(n.data(), len);
    }
    void trun(unsigned long inum, long long old_size, long long new_size)
    {
        ubifs_trun_node t{};
        t.ch.node_type = UBIFS_TRUN_NODE;
        t.inum = cpu_to_le32(u32(inum));
        t.old_size = cpu_to_le64(u64(old_size));
        t.new_size = cpu_to_le64(u64(new_size));
        put(&t, UBIFS_TRUN_NODE_SZ);
    }
    void ref(int lnum, int offs_, int jhead)
    {
        ubifs_ref_node r{};
        r.ch.node_type = UBIFS_REF_NODE;
        r.lnum = cpu_to_le32(u32(lnum));
        r.offs = cpu_to_le32(u32(offs_));
        r.jhead = cpu_to_le32(u32(jhead));
        put(&r, UBIFS_REF_NODE_SZ);
    }
    void cs(unsigned long long cmt_no)
    {
        ubifs_cs_node n{};
        n.ch.node_type = UBIFS_CS_NODE;
        n.cmt_no = cpu_to_le64(cmt_no);
        put(&n, UBIFS_CS_NODE_SZ);
    }
    // Pads to the I/O unit and writes at lnum:at; the buffer starts again.
    int flush(int lnum, int at)
    {
        int end = ubifs_align(int(buf.size()), 8);
        buf.resize(size_t(end), 0);
        int total = ubifs_align(end, c->min_io_size);
        buf.resize(size_t(total), 0);
        ubifs_pad(c, buf.data() + end, total - end);
        int err = ubifs_leb_write(c, lnum, buf.data(), at, total);
        buf.clear();
        offs.clear();
        return err;
    }
};

}  // namespace ubifstest
