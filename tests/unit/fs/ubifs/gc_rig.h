// The garbage-collection tests' rig: a mounted image as the commit tests
// have it, with an empty LEB taken for a test and the one-LEB collection
// run as the collector runs it, under the GC head's I/O mutex; the GC head
// set up with little room left.
#pragma once

#include "cmt_rig.h"

namespace cmttest {

class GcTest : public CommitTest {
protected:
    // An empty LEB no one has taken, now taken for the test.
    int take_empty()
    {
        for (const auto& lp : m()->props()) {
            if (lp.free == c->leb_size && !(lp.flags & LPROPS_TAKEN) && lp.lnum != c->gc_lnum) {
                EXPECT_EQ(ubifs_change_one_lp(c, lp.lnum, LPROPS_NC, LPROPS_NC, LPROPS_TAKEN, 0, 0), 0);
                return lp.lnum;
            }
        }
        ADD_FAILURE() << "no empty LEB";
        return -1;
    }
    // The GC head moved into the spare and filled up to `left` bytes
    // before its end, and another spare taken: the old spare's number.
    int head_in_spare(int left)
    {
        int head = c->gc_lnum;
        ubifs_wbuf* wbuf = &c->jheads[GCHD].wbuf;
        {
            mutex_guard guard(&wbuf->io_mutex);
            EXPECT_EQ(ubifs_add_bud_to_log(c, GCHD, head, 0), 0);
            EXPECT_EQ(ubifs_wbuf_seek_nolock(wbuf, head, 0), 0);
            std::vector<u8> fill(size_t(c->leb_size - left));
            ubifs_pad(c, fill.data(), int(fill.size()));
            EXPECT_EQ(ubifs_wbuf_write_nolock(wbuf, fill.data(), int(fill.size())), 0);
        }
        c->gc_lnum = take_empty();
        return head;
    }
    int collect(int lnum)
    {
        ubifs_lprops lp;
        EXPECT_EQ(ubifs_read_one_lp(c, lnum, &lp), 0);
        mutex_guard guard(&c->jheads[GCHD].wbuf.io_mutex);
        return ubifs_garbage_collect_leb(c, &lp);
    }
};

}  // namespace cmttest
