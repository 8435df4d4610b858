// Moving cached file data into a pipe: slots referencing the folios' pages
// up to the end of the file or the pipe's free slots, and the asynchronous
// wait of a read that may not sleep on a folio lock.
#include <vector>

#include <gtest/gtest.h>

#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/pagemap.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/uio.h>

#include "countfs.h"

namespace {

using namespace orvek;
using reads_t = std::vector<std::pair<unsigned long, unsigned>>;

class Splice : public countfs::File {
protected:
    pipe_buf slots[16] = {};
    pipe_info pipe{};

    Splice()
    {
        pipe.usage_limit = pipe.slot_count = 16;
        pipe.slots = slots;
    }

    void TearDown() override
    {
        drain();
        countfs::File::TearDown();
    }
    // Checks and releases every slot in use.
    long long drain(long long pos = -1)
    {
        long long bytes = 0;
        for (; pipe.tail != pipe.head; ++pipe.tail) {
            pipe_buf* buf = &pipe.slots[pipe.tail & (pipe.slot_count - 1)];
            if (pos >= 0) {
                auto* p = static_cast<unsigned char*>(page_address(buf->page));
                for (unsigned i = 0; i < buf->len; ++i)
                    if (p[buf->offset + i] != countfs::pattern(pos + bytes + i)) {
                        ADD_FAILURE() << "slot " << pipe.tail << " byte " << i;
                        break;
                    }
            }
            bytes += buf->len;
            buf->ops->release(&pipe, buf);
        }
        return bytes;
    }
};

TEST_F(Splice, MovesUpToTheEndOfTheFile)
{
    set_size(10 * 4096 + 100);
    loff_t pos = 100;
    EXPECT_EQ(filemap_splice_read(filp, &pos, &pipe, 1 << 20, 0), 10 * 4096);
    EXPECT_EQ(pos, 10 * 4096 + 100);
    EXPECT_EQ(filp->f_ra.prev_pos, pos);
    ASSERT_EQ(pipe.head, 11u);
    EXPECT_EQ(slots[0].offset, 100u);
    EXPECT_EQ(slots[0].len, 4096u - 100);
    EXPECT_EQ(slots[10].offset, 0u);
    EXPECT_EQ(slots[10].len, 100u);
    // Each slot holds a reference besides the cache's.
    EXPECT_EQ(page_ref_count(slots[3].page), 2);
    EXPECT_EQ(drain(100), 10 * 4096);
    // At the end nothing moves.
    EXPECT_EQ(filemap_splice_read(filp, &pos, &pipe, 4096, 0), 0);
    EXPECT_EQ(pipe.head, pipe.tail);
}

TEST_F(Splice, StopsWhenThePipeIsFull)
{
    set_size(64 * 4096);
    pipe.usage_limit = 4;
    loff_t pos = 100;
    EXPECT_EQ(filemap_splice_read(filp, &pos, &pipe, 1 << 20, 0), 4 * 4096 - 100);
    EXPECT_EQ(pipe.head - pipe.tail, 4u);
    // A full pipe (and a zero length) moves nothing, at once.
    EXPECT_EQ(filemap_splice_read(filp, &pos, &pipe, 1 << 20, 0), 0);
    EXPECT_EQ(drain(100), 4 * 4096 - 100);
    EXPECT_EQ(filemap_splice_read(filp, &pos, &pipe, 0, 0), 0);
    EXPECT_EQ(pipe.head, pipe.tail);
    // Slots in use leave less room.
    pipe.head = pipe.tail = 14;  // wraps round the ring
    pipe.usage_limit = 16;
    EXPECT_EQ(filemap_splice_read(filp, &pos, &pipe, 3 * 4096, 0), 3 * 4096);
    EXPECT_EQ(drain(4 * 4096), 3 * 4096);
}

TEST_F(Splice, FailedReadAndLimitMoveNothing)
{
    set_size(64 * 4096);
    st.fail = {0};
    loff_t pos = 0;
    EXPECT_EQ(filemap_splice_read(filp, &pos, &pipe, 4096, 0), -EIO);
    EXPECT_EQ(pos, 0);
    mnt->mnt_sb->s_maxbytes = 4096;
    pos = 4096;
    EXPECT_EQ(filemap_splice_read(filp, &pos, &pipe, 4096, 0), 0);
    mnt->mnt_sb->s_maxbytes = 0x7fffffff;
    EXPECT_EQ(pipe.head, 0u);
}

struct async_wait {
    folio_wait_entry entry;
    int wakes = 0;
};

int async_wake(wait_entry* wait, unsigned, int, void*)
{
    auto* w = container_of(wait, async_wait, entry.wait);
    w->wakes++;
    list_del_init(&wait->link);
    return 1;
}

TEST_F(Splice, AsyncWaitQueuesTheCallersEntry)
{
    set_size(64 * 4096);
    filp->f_mode |= FMODE_RANDOM;
    st.locked_reads = true;
    async_wait w;
    init_wait_entry(&w.entry.wait, 0);
    w.entry.wait.wake_fn = async_wake;
    std::vector<unsigned char> buf(2 * 4096);
    kiocb iocb;
    init_sync_kiocb(&iocb, filp);
    iocb.ki_flags = IOCB_WAITQ;
    iocb.ki_waitq = &w.entry;
    kvec kv = {buf.data(), 4096};
    iov_iter it;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, kv.iov_len);
    EXPECT_EQ(filemap_read(&iocb, &it, 0), -EIOCBQUEUED);
    EXPECT_EQ(w.entry.folio, st.in_flight.at(0));
    EXPECT_EQ(w.wakes, 0);
    for (folio* f : std::exchange(st.in_flight, {}))
        countfs::finish(&st, f);
    EXPECT_EQ(w.wakes, 1);
    // Retried, the read copies; once data was copied it no longer queues.
    st.locked_reads = false;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, kv.iov_len);
    EXPECT_EQ(filemap_read(&iocb, &it, 0), 4096);
    st.locked_reads = true;
    iocb.ki_flags = IOCB_WAITQ;
    kv.iov_len = 2 * 4096;
    iov_iter_kvec(&it, ITER_DEST, &kv, 1, kv.iov_len);
    iocb.ki_pos = 0;
    EXPECT_EQ(filemap_read(&iocb, &it, 0), 4096);
    EXPECT_EQ(w.wakes, 1);
    EXPECT_TRUE(iocb.ki_flags & IOCB_NOWAIT);
    for (folio* f : std::exchange(st.in_flight, {}))
        countfs::finish(&st, f);
}

}  // namespace
