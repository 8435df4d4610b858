// The orphan tests' view of the orphan area: its nodes as they are on
// flash, LEB by LEB.
#pragma once

#include <vector>

#include "cmt_rig.h"

namespace cmttest {

struct orph_node {
    int lnum, offs;
    unsigned long long cmt_no;
    std::vector<unsigned long> inos;
};

inline std::vector<orph_node> orphan_area(ubifs_info* c)
{
    std::vector<orph_node> out;
    for (int lnum = c->orph_first; lnum <= c->orph_last; lnum++) {
        scan_leb* sleb = ubifs_scan(c, lnum, 0, c->sbuf, 0);
        EXPECT_FALSE(IS_ERR(sleb));
        if (IS_ERR(sleb))
            return out;
        scan_node* snod;
        list_for_each_entry(snod, &sleb->nodes, list) {
            EXPECT_EQ(snod->type, UBIFS_ORPH_NODE);
            auto o = static_cast<ubifs_orph_node*>(snod->node);
            orph_node n{lnum, snod->offs, le64_to_cpu(o->cmt_no), {}};
            for (int i = 0; i < (snod->len - UBIFS_ORPH_NODE_SZ) / 8; i++)
                n.inos.push_back((unsigned long)le64_to_cpu(o->inos[i]));
            out.push_back(n);
        }
        ubifs_scan_destroy(sleb);
    }
    return out;
}

}  // namespace cmttest
