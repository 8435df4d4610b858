// Relay channels: opening and its page counts, switching, the full buffer,
// records too big, consumption, and random writes, switches and reads
// against a model that keeps each sub-buffer's bytes and the counts of
// produced and consumed sub-buffers.
#include <gtest/gtest.h>

#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pipe_fs_i.h>
#include <orvek/relay.h>
#include <orvek/splice.h>

#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/test_support.h"
#include "lib/user_memory.h"

namespace {

using libtest::user_ptr;

// The buffer files: one dentry with its inode per created file.
struct files {
    // Deques, because relay keeps pointers to the dentries and growing at the end must not move
    // the earlier ones.
    std::deque<orvek::dentry> dentries;
    std::deque<orvek::inode> inodes;
    // Each entry is the file name, a space and the mode in decimal, so read permission for the
    // owner, octal 0400, shows as 256. Entries stay for the whole run, which is why cases look
    // only at the last one.
    std::vector<std::string> names;
    // Counts over the whole run and is not reset by SetUp, so a case has to compare it with a
    // value taken earlier.
    int removed = 0;
    int global = 0;
} fs;

orvek::dentry* create_file(const char* name, orvek::dentry*, orvek::umode_t mode, orvek::rchan_buf* buf,
                           int* is_global)
{
    *is_global = fs.global;
    fs.inodes.emplace_back();
    fs.dentries.emplace_back();
    orvek::inode* ino = &fs.inodes.back();
    // The link from the file back to its buffer: opening receives nothing but the inode.
    ino->i_private = buf;
    orvek::dentry* d = &fs.dentries.back();
    d->d_inode = ino;
    if (name)
        fs.names.push_back(std::string(name) + " " + std::to_string(mode));
    return d;
}

int remove_file(orvek::dentry*)
{
    ++fs.removed;
    return 0;
}

// Read by start_overwrite() at each switch. SetUp clears it, so a case that wants overwriting has
// to set it after that.
bool overwrite;
int start_overwrite(orvek::rchan_buf* buf, void*, void*, size_t)
{
    // Nonzero accepts the next sub-buffer. With the flag set even a full buffer is accepted and
    // the oldest data is lost; without it a full buffer refuses, and the record is dropped.
    return overwrite ? 1 : !orvek::relay_buf_full(buf);
}

const orvek::rchan_callbacks plain_cb = {.subbuf_start = nullptr, .create_buf_file = create_file,
                                         .remove_buf_file = remove_file};
const orvek::rchan_callbacks overwrite_cb = {.subbuf_start = start_overwrite, .create_buf_file = create_file,
                                             .remove_buf_file = remove_file};

// The client's write of one record: switch when it does not fit.
size_t relay_write(orvek::rchan* chan, const std::string& rec)
{
    orvek::rchan_buf* buf = chan->buf[0];
    size_t length = rec.size();
    // With sub-buffers of 16 bytes and 12 already used, a record of 12 gives 24 and needs a
    // switch. A full buffer has its offset at the sub-buffer size plus one, so even a record of
    // one byte comes through here and tries the switch again.
    if (buf->offset + length > chan->subbuf_size) {
        // Returns the length to write, or 0 when the buffer is full or the record is larger than a
        // sub-buffer.
        length = orvek::relay_switch_subbuf(buf, length);
        if (!length)
            return 0;
    }
    // The data pointer and offset are read only now, since a switch changes both.
    memcpy(static_cast<char*>(buf->data) + buf->offset, rec.data(), length);
    buf->offset += length;
    return length;
}

constexpr unsigned long UBUF = 0x30000000;

class Relay : public libtest::user_space {
protected:
    void SetUp() override
    {
        user_space::SetUp();
        // Room for the reads below; a count passed to read() must not exceed these 16 pages.
        map(UBUF, 16 * orvek::PAGE_SIZE);
        fs.global = 0;
        overwrite = false;
    }
    // Reads through an open file of the buffer.
    std::string read(orvek::rchan* chan, size_t count)
    {
        orvek::file f{};
        f.f_mode = orvek::FMODE_READ;
        orvek::dentry* d = chan->buf[0]->dentry_;
        EXPECT_EQ(orvek::relay_file_open(d->d_inode, &f), 0);
        f.f_path.dentry = d;
        // Starting from 0 on a newly opened file does not start the data again: the reader's place
        // is kept in the buffer, so successive calls continue where the last one stopped.
        orvek::loff_t pos = 0;
        ssize_t n = orvek::relay_file_read(&f, user_ptr<char>(UBUF), count, &pos);
        orvek::relay_file_release(d->d_inode, &f);
        // A failed read marks the case as failed and then yields an empty string, so a negative
        // length never reaches get().
        EXPECT_GE(n, 0);
        return n > 0 ? get(UBUF, size_t(n)) : std::string();
    }
};

TEST_F(Relay, OpenSizesAndFiles)
{
    orvek::rchan* c = orvek::relay_open("cpu", nullptr, 4096, 4, &plain_cb, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->version, 7u);
    EXPECT_EQ(c->buf[0]->page_count, 4u);
    EXPECT_EQ(fs.names.back(), "cpu0 256");
    orvek::relay_close(c);
    c = orvek::relay_open("small", nullptr, 100, 3, &plain_cb, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->buf[0]->page_count, 1u) << "300 bytes round up to one page";
    EXPECT_EQ(c->alloc_size, 4096u);
    orvek::relay_close(c);
    // The longest base name still gets its processor number: 255 characters.
    const std::string longest(254, 'a');
    c = orvek::relay_open(longest.c_str(), nullptr, 64, 4, &plain_cb, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(fs.names.back(), longest + "0 256");
    orvek::relay_close(c);

    // A size of zero is refused. The next call asks for 0x10000 * 0x10001 = 0x100010000 bytes,
    // which cut to 32 bits would look like a valid 0x10000.
    EXPECT_EQ(orvek::relay_open("x", nullptr, 0, 4, &plain_cb, nullptr), nullptr);
    EXPECT_EQ(orvek::relay_open("x", nullptr, 0x10000, 0x10001, &plain_cb, nullptr), nullptr) << "over 32 bits";
    // Otherwise complete, so the refusal can only come from the absent remove callback.
    orvek::rchan_callbacks no_remove = plain_cb;
    no_remove.remove_buf_file = nullptr;
    EXPECT_EQ(orvek::relay_open("x", nullptr, 64, 4, &no_remove, nullptr), nullptr);
}

TEST_F(Relay, FilesMadeLaterShowWhatWasProducedBefore)
{
    // Without a base name the channel collects data but has no file yet.
    orvek::rchan* c = orvek::relay_open(nullptr, nullptr, 64, 4, &plain_cb, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->buf[0]->dentry_, nullptr);
    relay_write(c, std::string(40, 'a'));
    relay_write(c, std::string(40, 'b'));  // completes the first with 24 bytes of slack
    // 40 + 40 does not fit in 64, so the second record closes the first sub-buffer, and its 64 -
    // 24 = 40 bytes of data are remembered. The file created below starts with that as its size.
    EXPECT_EQ(c->buf[0]->early_bytes, 40u);
    EXPECT_EQ(orvek::relay_late_setup_files(c, "late", nullptr), 0);
    EXPECT_EQ(c->buf[0]->dentry_->d_inode->i_size, 40);
    EXPECT_EQ(orvek::relay_late_setup_files(c, "again", nullptr), -EEXIST);
    EXPECT_EQ(orvek::relay_late_setup_files(nullptr, "x", nullptr), -EINVAL);
    orvek::relay_close(c);
}

TEST_F(Relay, FullBufferDropsRecordsUntilTheReaderConsumes)
{
    orvek::rchan* c = orvek::relay_open("full", nullptr, 16, 2, &plain_cb, nullptr);
    ASSERT_NE(c, nullptr);
    orvek::rchan_buf* b = c->buf[0];
    EXPECT_EQ(relay_write(c, "0123456789ab"), 12u);
    EXPECT_EQ(relay_write(c, "cdefghijklmn"), 12u);  // second sub-buffer
    EXPECT_EQ(relay_write(c, "opqrstuvwxyz"), 0u) << "two behind: full";
    EXPECT_TRUE(orvek::relay_buf_full(b));
    // One past the end is the mark of a full buffer. It makes any later record fail the fit test,
    // so that each write asks again whether the reader has made room.
    EXPECT_EQ(b->offset, c->subbuf_size + 1);
    EXPECT_EQ(relay_write(c, "z"), 0u) << "still dropped";
    // Reading both completed sub-buffers gives 12 + 12 bytes and skips the 4 bytes of slack in
    // each. It also consumes them, which lets the next write succeed.
    EXPECT_EQ(read(c, 100), "0123456789abcdefghijklmn") << "slack is never returned";
    EXPECT_EQ(relay_write(c, "again"), 5u);
    EXPECT_EQ(read(c, 3), "aga") << "the sub-buffer being written is readable too";
    // Closes the sub-buffer after three of its five bytes were read; the other two must still come
    // out.
    orvek::relay_flush(c);
    EXPECT_EQ(read(c, 100), "in");
    orvek::relay_close(c);
}

TEST_F(Relay, TooBigRecordsAreReportedAtClose)
{
    orvek::rchan* c = orvek::relay_open("big", nullptr, 32, 2, &plain_cb, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(relay_write(c, std::string(33, 'x')), 0u);
    EXPECT_EQ(c->last_toobig, 33u);
    libtest::log_capture log;
    // Taken just before closing because the counter also holds the files removed by other cases.
    int removed = fs.removed;
    orvek::relay_close(c);
    EXPECT_EQ(fs.removed, removed + 1);
    EXPECT_NE(log.text().find("relay: one or more items not logged [item size (33) > sub-buffer size (32)]"),
              std::string::npos)
        << log.text();
}

TEST_F(Relay, ConsumingMoreThanOutstandingStopsAtProduced)
{
    orvek::rchan* c = orvek::relay_open("cons", nullptr, 16, 4, &plain_cb, nullptr);
    ASSERT_NE(c, nullptr);
    // Each record fills a sub-buffer exactly. The second and third writes complete one each and
    // the flush completes the last, which makes three.
    for (int i = 0; i < 3; ++i)
        relay_write(c, std::string(16, char('a' + i)));
    orvek::relay_flush(c);
    orvek::rchan_buf* b = c->buf[0];
    EXPECT_EQ(b->subbufs_produced, 3u);
    // Four is allowed, being the number of sub-buffers, but only three are outstanding, so the
    // count stops at 3 and does not pass the produced count.
    orvek::relay_subbufs_consumed(c, 0, 4);
    EXPECT_EQ(b->subbufs_consumed, 3u);
    orvek::relay_subbufs_consumed(c, 0, 5);
    EXPECT_EQ(b->subbufs_consumed, 3u) << "more than n_subbufs is ignored";
    orvek::relay_subbufs_consumed(c, 1, 1);
    orvek::relay_reset(c);
    EXPECT_EQ(b->subbufs_produced, 0u);
    EXPECT_EQ(b->offset, 0u);
    orvek::relay_close(c);
}

TEST_F(Relay, MappingsMustCoverTheWholeBuffer)
{
    orvek::rchan* c = orvek::relay_open("map", nullptr, 4096, 2, &plain_cb, nullptr);
    ASSERT_NE(c, nullptr);
    // Only the bounds matter to the size check, so an area that belongs to no address space is
    // enough.
    orvek::vm_area_struct vma{};
    vma.vm_start = 0x40000000;
    vma.vm_end = vma.vm_start + 4096;
    EXPECT_EQ(orvek::relay_mmap_buf(c->buf[0], &vma), -EINVAL);
    // Two sub-buffers of 4096 bytes: the length must be exactly 8192.
    vma.vm_end = vma.vm_start + 8192;
    EXPECT_EQ(orvek::relay_mmap_buf(c->buf[0], &vma), 0);
    EXPECT_TRUE(vma.vm_flags & orvek::VM_DONTEXPAND);
    EXPECT_EQ(orvek::relay_mmap_buf(nullptr, &vma), -EBADF);
    orvek::page* p = orvek::relay_buf_fault_page(c->buf[0], 1);
    EXPECT_EQ(p, c->buf[0]->page_array[1]);
    // The lookup returned the page with a reference, which the caller has to drop.
    orvek::put_page(p);
    // The buffer has pages 0 and 1, so index 2 is the first one past its end.
    EXPECT_EQ(orvek::relay_buf_fault_page(c->buf[0], 2), nullptr);
    orvek::relay_close(c);
}

// The model: each sub-buffer's bytes, the produced and consumed counts, the
// reader's offset in its sub-buffer and whether the buffer is marked full.
struct model {
    // The bytes in a sub-buffer and the number of sub-buffers.
    size_t size, n;
    // Indexed by a running count modulo n: slot produced % n is being written, and slot consumed %
    // n is read next.
    std::vector<std::string> data;
    // The two counts only grow and do not wrap at n, so their difference is the number of
    // completed sub-buffers not yet consumed.
    size_t produced = 0, consumed = 0, offset_read = 0;
    bool full = false;
    size_t toobig = 0;

    model(size_t s, size_t count) : size(s), n(count), data(count) {}

    // The switch of the client's write; the length to write, or 0.
    size_t switch_subbuf(size_t len, bool overwrite_mode)
    {
        // Checked first, so a record that can never fit is noted without closing the current
        // sub-buffer.
        if (len > size) {
            toobig = len;
            return 0;
        }
        // The switch that found the buffer full has already counted the current sub-buffer. A
        // retry must not count it twice.
        if (!full)
            ++produced;
        // With n = 4, produced 4 and consumed 0 there is no free slot, so the switch is refused.
        // Once the reader has consumed one, 4 - 1 = 3 and a retry succeeds.
        bool refuse = !overwrite_mode && produced - consumed >= n;
        if (refuse) {
            full = true;
            return 0;
        }
        full = false;
        // When overwriting, this is where the oldest data is lost. A refused switch returns
        // earlier, so the unread data stays whole.
        data[produced % n].clear();
        return len;
    }
    size_t write(const std::string& rec, bool overwrite_mode)
    {
        size_t len = rec.size();
        // The full flag does the work of the buffer's offset past the end: it forces a switch
        // however short the record is.
        if (full || data[produced % n].size() + len > size) {
            len = switch_subbuf(len, overwrite_mode);
            if (!len)
                return 0;
        }
        data[produced % n] += rec;
        return len;
    }
    std::string read(size_t count)
    {
        std::string out;
        while (count) {
            // The writer has lapped the reader and reuses its slot. Of the n slots one is being
            // written, so the oldest complete one is n - 1 back: with n = 4 and produced 6 the
            // reader goes on at 3. A buffer marked full has overwritten nothing, so nothing is
            // skipped.
            if (produced - consumed >= n && !full) {
                consumed = produced - n + 1;
                offset_read = 0;
            }
            // Covers a sub-buffer that was read to its end while still being written and has since
            // been completed, and also one completed empty by a flush. Without this step the
            // reader would stop there.
            if (consumed < produced && offset_read == data[consumed % n].size()) {
                ++consumed;
                offset_read = 0;
                continue;
            }
            // When the buffer is full, slot produced % n has not been cleared and still holds old
            // data. A reader that has caught up must stop here or it would return those bytes
            // again.
            if (consumed > produced || (consumed == produced && full))
                break;
            const std::string& d = data[consumed % n];
            size_t avail = d.size() - offset_read;
            // Completed sub-buffers without unread bytes were passed above, so this is the one
            // being written, with nothing new in it.
            if (!avail)
                break;
            size_t k = std::min(count, avail);
            out += d.substr(offset_read, k);
            offset_read += k;
            count -= k;
            // A completed sub-buffer read to its end counts as consumed at
            // once; the one being written only when a later read finds it
            // completed.
            if (consumed < produced && offset_read == d.size()) {
                ++consumed;
                offset_read = 0;
            }
        }
        return out;
    }
};

TEST_F(Relay, ALappedReaderGoesOnAtTheOldestCompleteSubbuffer)
{
    // Set together with overwrite_cb, whose callback would otherwise refuse a full buffer.
    overwrite = true;
    orvek::rchan* c = orvek::relay_open("lap", nullptr, 16, 4, &overwrite_cb, nullptr);
    ASSERT_NE(c, nullptr);
    // Six full records and the flush complete six sub-buffers in four slots. The reader, still at
    // 0, moves to 6 - 4 + 1 = 3, the fourth record, so a, b and c are lost.
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(relay_write(c, std::string(16, char('a' + i))), 16u);
    orvek::relay_flush(c);
    EXPECT_EQ(c->buf[0]->subbufs_produced, 6u);
    EXPECT_EQ(read(c, 100), std::string(16, 'd') + std::string(16, 'e') + std::string(16, 'f'));
    orvek::relay_close(c);
}

// Without a start callback the writer never laps the reader; with one that
// always accepts, it overwrites the oldest sub-buffers and a reader that fell
// behind goes on at the oldest complete one.
TEST_F(Relay, RandomWritesSwitchesAndReadsAgainstAModel)
{
    for (bool ow : {false, true}) {
        SCOPED_TRACE(ow ? "overwriting" : "not overwriting");
        overwrite = ow;
        // A fixed seed makes both modes go through the same draws on each run, so a failure
        // reported at some step can be repeated.
        std::mt19937 rng(2024);
        const size_t size = 64, n = 4;
        orvek::rchan* c = orvek::relay_open("rand", nullptr, size, n, ow ? &overwrite_cb : &plain_cb, nullptr);
        ASSERT_NE(c, nullptr);
        model m(size, n);
        unsigned counter = 0;
        for (int step = 0; step < 4000; ++step) {
            // Of ten values, 0 to 5 write, 6 to 8 read and 9 flushes. Writing more often than
            // reading lets the buffer fill up or the reader be lapped.
            int op = int(rng() % 10);
            if (op < 6) {
                std::string rec(1 + rng() % 40, '\0');
                // The letters run on from one record to the next, so a lost, repeated or misplaced
                // record shows up in the bytes read.
                for (char& ch : rec)
                    ch = char('A' + (counter++ % 26));
                // About one record in fifty is one byte larger than a sub-buffer, to take the path
                // for records too big.
                if (rng() % 50 == 0)
                    rec = std::string(size + 1, 'Z');
                ASSERT_EQ(relay_write(c, rec), m.write(rec, ow)) << "step " << step;
            } else if (op < 9) {
                size_t count = 1 + rng() % 100;
                // Saved before the read, which changes the counts, so that a failure message shows
                // the state it started from.
                size_t p0 = c->buf[0]->subbufs_produced, c0 = c->buf[0]->subbufs_consumed;
                ASSERT_EQ(read(c, count), m.read(count))
                    << "step " << step << " produced " << p0 << " consumed " << c0;
            } else {
                orvek::relay_flush(c);
                // A flush is a switch with no record to write. The returned length is 0 whether or
                // not the switch was made, so it is not compared.
                m.switch_subbuf(0, ow);
            }
            orvek::rchan_buf* b = c->buf[0];
            ASSERT_EQ(b->subbufs_produced, m.produced) << "step " << step;
            ASSERT_EQ(c->last_toobig, m.toobig);
            // Before the first completed sub-buffer there is no slack to compare, and produced - 1
            // would wrap around.
            if (b->subbufs_produced) {
                // The last completed sub-buffer is one behind the one being written, so its data
                // is still whole. If it holds 40 of 64 bytes, its slack must be 24.
                ASSERT_EQ(b->slack[(b->subbufs_produced - 1) % n], size - m.data[(m.produced - 1) % n].size())
                    << "step " << step;
            }
        }
        orvek::relay_close(c);
    }
}

// ---- Splicing the buffer file ----------------------------------------------------------

// A pipe of its own slots, not shared (so unlocked), with one reader.
struct test_pipe {
    orvek::pipe_buf slots[16] = {};
    orvek::pipe_info pipe{};
    test_pipe()
    {
        // The limit equals the number of slots, so all 16 can be filled before a drain.
        pipe.usage_limit = pipe.slot_count = 16;
        pipe.slots = slots;
        pipe.readers = 1;
    }
    // The bytes of every slot, which are then released.
    std::string drain()
    {
        std::string out;
        // The tail is a running count that pipe_slot() maps to a slot; the pipe is empty when it
        // meets the head.
        for (; pipe.tail != pipe.head; pipe.tail++) {
            orvek::pipe_buf* buf = orvek::pipe_slot(&pipe, pipe.tail);
            out.append(static_cast<char*>(orvek::page_address(buf->page)) + buf->offset, buf->len);
            // Letting go of the slot is what makes the relay buffer count the bytes as consumed,
            // so the bytes are copied out first.
            orvek::pipe_buf_release(&pipe, buf);
        }
        return out;
    }
};

TEST_F(Relay, SplicingHandsOverOneSubBufferWithoutItsSlack)
{
    // Sub-buffers of 6000 bytes: not page-aligned, so pages are shared.
    orvek::rchan* c = orvek::relay_open("sp", nullptr, 6000, 4, &plain_cb, nullptr);
    ASSERT_NE(c, nullptr);
    orvek::rchan_buf* b = c->buf[0];
    const std::string first = std::string(2500, 'a') + std::string(2500, 'b');
    relay_write(c, first.substr(0, 2500));
    relay_write(c, first.substr(2500));
    const std::string second(2000, 'c');
    relay_write(c, second);  // completes the first with 1000 bytes of slack
    // The first two records take 5000 of 6000 bytes. The third would make 7000, so it closes the
    // sub-buffer with 1000 left over.
    EXPECT_EQ(b->slack[0], 1000u);

    orvek::file f{};
    f.f_mode = orvek::FMODE_READ;
    orvek::dentry* d = b->dentry_;
    ASSERT_EQ(orvek::relay_file_open(d->d_inode, &f), 0);
    f.f_path.dentry = d;
    test_pipe tp;
    orvek::loff_t pos = 0;
    // The result counts data only, although the request was far larger: one call stops at the end
    // of a sub-buffer. The position moves by the whole 6000, so the next call starts at the second
    // one.
    EXPECT_EQ(orvek::relay_file_splice_read(&f, &pos, &tp.pipe, 100000, 0), 5000);
    EXPECT_EQ(pos, 6000) << "past the slack";
    ASSERT_EQ(orvek::pipe_occupancy(tp.pipe.head, tp.pipe.tail), 2u);
    orvek::pipe_buf* last = orvek::pipe_slot(&tp.pipe, 1);
    EXPECT_EQ(last->page, b->page_array[1]) << "the buffer's own page";
    // The 5000 bytes are split at the page boundary into 4096 and 904.
    EXPECT_EQ(last->len, 5000u - 4096u);
    // 904 + 1000 = 1904, which with the 4096 of the first slot makes the 6000 bytes that complete
    // the sub-buffer when both are released.
    EXPECT_EQ(last->private_, 5000u - 4096u + 1000u) << "the slack is counted with the last page";
    EXPECT_EQ(b->subbufs_consumed, 0u) << "consumed only when the pipe lets go";
    // The slots hold no page reference: they can be neither shared nor stolen.
    EXPECT_FALSE(orvek::pipe_buf_get(&tp.pipe, last));
    EXPECT_FALSE(orvek::pipe_buf_try_steal(&tp.pipe, last));
    EXPECT_EQ(tp.drain(), first);
    EXPECT_EQ(b->subbufs_consumed, 1u);

    // The sub-buffer being written is not handed over.
    EXPECT_EQ(orvek::relay_file_splice_read(&f, &pos, &tp.pipe, 100000, 0), 0);
    // The same state as the call above, but a caller that asked not to block is told to try again
    // instead of getting 0.
    EXPECT_EQ(orvek::relay_file_splice_read(&f, &pos, &tp.pipe, 100000, orvek::SPLICE_F_NONBLOCK), -EAGAIN);
    orvek::relay_flush(c);
    // The flush completed the second sub-buffer with 2000 bytes of data and 4000 of slack, so the
    // position goes from 6000 to 12000.
    EXPECT_EQ(orvek::relay_file_splice_read(&f, &pos, &tp.pipe, 100000, 0), 2000);
    EXPECT_EQ(pos, 12000);
    EXPECT_EQ(tp.drain(), second);
    EXPECT_EQ(b->subbufs_consumed, 2u);

    // A length shorter than the data: only that much, and no slack yet.
    relay_write(c, std::string(3000, 'd'));
    orvek::relay_flush(c);
    // Stops inside the data, so the position moves by 1000 alone and draining the pipe does not
    // consume the sub-buffer.
    EXPECT_EQ(orvek::relay_file_splice_read(&f, &pos, &tp.pipe, 1000, 0), 1000);
    EXPECT_EQ(pos, 13000);
    EXPECT_EQ(tp.drain(), std::string(1000, 'd'));
    EXPECT_EQ(b->subbufs_consumed, 2u);
    // The other 2000 bytes reach the end of the data, so the 3000 of slack are added now: 13000 +
    // 2000 + 3000 = 18000.
    EXPECT_EQ(orvek::relay_file_splice_read(&f, &pos, &tp.pipe, 100000, 0), 2000);
    EXPECT_EQ(pos, 18000);
    EXPECT_EQ(tp.drain(), std::string(2000, 'd'));
    EXPECT_EQ(b->subbufs_consumed, 3u);
    EXPECT_EQ(orvek::relay_file_operations.splice_read, &orvek::relay_file_splice_read);
    // The pipe has been drained by now, so no slot still refers to the buffer's pages when the
    // channel is closed.
    orvek::relay_file_release(d->d_inode, &f);
    orvek::relay_close(c);
}

}  // namespace
