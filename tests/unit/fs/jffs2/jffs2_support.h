// Helpers of the JFFS2 tests: the images made by mkfs.jffs2 with what the
// tree and jffs2dump say is in them, a mount of a flash chip through the
// mount-time build, and views of the mounted state (inode caches, their node
// chains, each block's references and accounting).
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <orvek/console.h>
#include <orvek/slab.h>

#include "mtd/flash_model/flash_model.h"
#include "nodelist.h"
#include "support/run_in_task.h"
#include "support/read_rest.h"

namespace jffs2_test {

using namespace orvek;

struct node_line {
    bool dirent;
    u32 ofs, totlen, owner, version;  // owner: the dirent's parent or the inode node's inode
    u32 ino;                          // dirent target
    std::string name;
    u32 isize, csize, dsize, offset;
};

struct inode_line {
    u32 ino;
    u32 mode, uid, gid;
    long long atime, mtime, ctime;  // -1 when the tree does not fix it
    long long size;
    u32 nlink;
    std::string target;   // empty: none
    std::string content;  // path of the file's contents, empty: not stored plain
};

struct image {
    std::string name;
    std::vector<u8> bytes;
    std::vector<node_line> nodes;
    std::map<u32, inode_line> inodes;
};

inline std::vector<u8> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return test_support::read_rest<std::vector<u8>>(f);
}

inline std::string unhex(const std::string& h)
{
    std::string s;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        s.push_back(char(std::stoi(h.substr(i, 2), nullptr, 16)));
    return s;
}

inline long long num_or_unknown(const std::string& s) { return s == "-" ? -1 : std::stoll(s); }

inline image load_image(const std::string& name)
{
    image img;
    img.name = name;
    std::string base = std::string(ORVEK_JFFS2_IMAGES) + "/" + name;
    img.bytes = read_file(base + ".img");
    std::ifstream f(base + ".txt");
    std::string line;
    while (std::getline(f, line)) {
        std::istringstream in(line);
        std::string kind;
        in >> kind;
        if (kind == "node") {
            std::string type;
            node_line n{};
            in >> type >> n.ofs >> n.totlen;
            n.dirent = type == "dirent";
            if (n.dirent) {
                in >> n.owner >> n.version >> n.ino;
                in.get();
                std::getline(in, n.name);
            } else {
                in >> n.owner >> n.version >> n.isize >> n.csize >> n.dsize >> n.offset;
            }
            img.nodes.push_back(n);
        } else if (kind == "inode") {
            inode_line i{};
            std::string a, m, c, size, target, content;
            in >> i.ino >> i.mode >> i.uid >> i.gid >> a >> m >> c >> size >> i.nlink >> target >> content;
            i.atime = num_or_unknown(a);
            i.mtime = num_or_unknown(m);
            i.ctime = num_or_unknown(c);
            i.size = num_or_unknown(size);
            if (target != "-")
                i.target = unhex(target);
            if (content != "-")
                i.content = content;
            img.inodes[i.ino] = i;
        }
    }
    return img;
}

// The block invariants hold for every block and the mount.
inline void check_accounting(jffs2_sb_info* cp)
{
    jffs2_sb_info& c = *cp;
    u32 used = 0, dirty = 0, wasted = 0, free_ = 0, unchecked = 0;
    std::set<const list_head*> bad;
    for (const list_head* p = c.bad_list.next; p != &c.bad_list; p = p->next)
        bad.insert(p);
    for (u32 i = 0; i < c.nr_blocks; i++) {
        jffs2_eraseblock* jeb = &c.blocks[i];
        // A block filed bad counts only in the mount's bad size.
        if (bad.count(&jeb->list))
            continue;
        EXPECT_EQ(jeb->used_size + jeb->dirty_size + jeb->wasted_size + jeb->free_size + jeb->unchecked_size,
                  c.sector_size)
            << "block " << i;
        used += jeb->used_size;
        dirty += jeb->dirty_size;
        wasted += jeb->wasted_size;
        free_ += jeb->free_size;
        unchecked += jeb->unchecked_size;
    }
    EXPECT_EQ(used, c.used_size);
    EXPECT_EQ(dirty, c.dirty_size);
    EXPECT_EQ(wasted, c.wasted_size);
    EXPECT_EQ(unchecked, c.unchecked_size);
    EXPECT_EQ(c.used_size + c.dirty_size + c.free_size + c.erasing_size + c.bad_size + c.wasted_size +
                  c.unchecked_size,
              c.flash_size);
}

// A mount of a chip through the mount-time build.
struct mounted {
    jffs2_sb_info c{};
    int ret = 0;
    bool up = false;

    explicit mounted(mtd_device* mtd, bool read_only = false, u32 cleanmarker_size = ~0u)
    {
        c.mtd = mtd;
        c.sector_size = mtd->erasesize;
        c.flash_size = u32(mtd->size);
        c.read_only = read_only;
        if (read_only)
            c.flags |= JFFS2_SB_FLAG_RO;
        c.cleanmarker_size = cleanmarker_size != ~0u ? cleanmarker_size
                             : mtd_type_is_nand(mtd)    ? 0
                                                        : u32(sizeof(jffs2_node_header));
        c.inocache_hashsize = 128;
        c.inocache_list =
            static_cast<jffs2_inode_cache**>(kzalloc(sizeof(jffs2_inode_cache*) * 128, GFP_KERNEL));
        jffs2_init_sb_info(&c);
        // NAND media write through the page buffer, as the mount sets it up.
        if (mtd_type_is_nand(mtd) && mtd->oobsize) {
            ret = jffs2_nand_flash_setup(&c);
            if (ret)
                return;
            nand_wbuf = true;
            if (cleanmarker_size != ~0u)
                c.cleanmarker_size = cleanmarker_size;
        }
        // So do NOR chips that program whole units.
        if (!mtd_type_is_nand(mtd) && mtd->writesize > 1) {
            ret = jffs2_nor_wbuf_flash_setup(&c);
            if (ret)
                return;
            nor_wbuf = true;
            if (cleanmarker_size != ~0u)
                c.cleanmarker_size = cleanmarker_size;
        }
        ret = jffs2_do_mount_fs(&c);
        up = ret == 0;
    }
    ~mounted()
    {
        if (up)
            jffs2_release_mount(&c);
        if (nand_wbuf)
            jffs2_nand_flash_cleanup(&c);
        if (nor_wbuf)
            jffs2_nor_wbuf_flash_cleanup(&c);
        kfree(c.inocache_list);
    }
    bool nand_wbuf = false, nor_wbuf = false;

    // Every inode cache entry.
    std::vector<jffs2_inode_cache*> caches()
    {
        std::vector<jffs2_inode_cache*> v;
        for (int i = 0; i < c.inocache_hashsize; i++)
            for (jffs2_inode_cache* ic = c.inocache_list[i]; ic; ic = ic->next)
                v.push_back(ic);
        return v;
    }

    // The valid nodes of an owner's chain: offset and length.
    std::set<std::pair<u32, u32>> chain(jffs2_inode_cache* ic)
    {
        std::set<std::pair<u32, u32>> s;
        for (node_ref* r = ic->nodes; r != reinterpret_cast<node_ref*>(ic); r = r->next_in_ino)
            if (!ref_obsolete(r))
                s.insert({ref_offset(r), ref_totlen(&c, nullptr, r)});
        return s;
    }

    // Owner -> its valid nodes, and each owner's link field.
    std::map<u32, std::set<std::pair<u32, u32>>> node_sets()
    {
        std::map<u32, std::set<std::pair<u32, u32>>> m;
        for (jffs2_inode_cache* ic : caches())
            m[ic->ino] = chain(ic);
        return m;
    }
    std::map<u32, u32> links()
    {
        std::map<u32, u32> m;
        for (jffs2_inode_cache* ic : caches())
            m[ic->ino] = ic->pino_nlink;
        return m;
    }

    void check_accounting() { jffs2_test::check_accounting(&c); }
};

// One inode read through the inode reader and released again.
struct read_inode {
    jffs2_inode_info f;
    alignas(4) u8 ri_buf[sizeof(jffs2_raw_inode)] = {};
    jffs2_raw_inode& ri = *reinterpret_cast<jffs2_raw_inode*>(ri_buf);
    int ret;
    jffs2_sb_info* c;

    read_inode(jffs2_sb_info* sb, u32 ino) : c(sb)
    {
        jffs2_init_inode_info(&f);
        ret = jffs2_do_read_inode(c, &f, ino, &ri);
    }
    ~read_inode()
    {
        if (!ret)
            jffs2_do_clear_inode(c, &f);
    }

    // The file's bytes through its fragments; `flash` is the medium.
    std::string data(const std::vector<u8>& flash)
    {
        std::string out;
        for (jffs2_node_frag* frag = frag_first(&f.fragtree); frag; frag = frag_next(frag)) {
            EXPECT_EQ(frag->ofs, out.size());
            if (!frag->node) {
                out.append(frag->size, '\0');
                continue;
            }
            u32 at = ref_offset(frag->node->raw);
            jffs2_raw_inode head;
            std::memcpy(&head, &flash[at], sizeof(head));
            if (head.compr == JFFS2_COMPR_ZERO) {
                out.append(frag->size, '\0');
                continue;
            }
            EXPECT_EQ(head.compr, JFFS2_COMPR_NONE);
            u32 in_node = frag->ofs - frag->node->ofs;
            out.append(reinterpret_cast<const char*>(&flash[at + sizeof(head) + in_node]), frag->size);
        }
        return out;
    }
};

// Console output captured as text while in scope.
inline std::string log_text;
inline void log_capture(orvek::console*, const char* text, unsigned len) { log_text.append(text, len); }
struct console_capture {
    orvek::console con = {"jffs2cap", log_capture, orvek::CON_ENABLED, 0, nullptr};
    console_capture()
    {
        orvek::register_console(&con);
        log_text.clear();
    }
    ~console_capture() { orvek::unregister_console(&con); }
    size_t count(const std::string& s) const
    {
        size_t n = 0;
        for (size_t at = log_text.find(s); at != std::string::npos; at = log_text.find(s, at + 1))
            n++;
        return n;
    }
};

inline void in_task(std::function<void()> body) { test_support::run_in_task(std::move(body)); }

// The erase sizes of the NOR and NAND media the tests build.
inline constexpr u32 ES = 0x10000;
inline constexpr u32 NAND_ES = 0x20000;

}  // namespace jffs2_test
