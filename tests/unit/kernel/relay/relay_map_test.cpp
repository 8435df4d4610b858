// A user mapping of a relay buffer: faults map the buffer's own pages, so
// what the writer put in the sub-buffers is what the reader sees through
// the mapping.
#include <deque>
#include <string>

#include <orvek/dcache.h>
#include <orvek/errno.h>
#include <orvek/fs.h>
#include <orvek/relay.h>

#include "mm/fault/fault_support.h"

namespace {

using namespace fault_test;

// A deque does not move its elements when it grows at the end, so the pointers that the create
// callback hands out stay valid.
std::deque<orvek::dentry> map_dentries;
std::deque<orvek::inode> map_inodes;

orvek::dentry* map_create(const char*, orvek::dentry*, orvek::umode_t, orvek::rchan_buf* buf, int* is_global)
{
    *is_global = 0;
    // Opening the file passes only the inode, so i_private is the way from the file back to its
    // buffer.
    orvek::inode* ino = &map_inodes.emplace_back();
    ino->i_private = buf;
    orvek::dentry* d = &map_dentries.emplace_back();
    d->d_inode = ino;
    return d;
}

int map_remove(orvek::dentry*) { return 0; }

const orvek::rchan_callbacks map_cb = {.subbuf_start = nullptr, .create_buf_file = map_create,
                                       .remove_buf_file = map_remove};

constexpr unsigned long MAP = 0x20000000;
constexpr unsigned long SHARED_RO = RO | orvek::VM_SHARED | orvek::VM_MAYSHARE;

class RelayMap : public FaultTest {};

TEST_F(RelayMap, FaultsMapTheBufferPagesTheWriterFilled)
{
    // Two sub-buffers of 4096 bytes make a buffer of two pages, which is the length a mapping must
    // have.
    orvek::rchan* c = orvek::relay_open("map", nullptr, 4096, 2, &map_cb, nullptr);
    ASSERT_NE(c, nullptr);
    orvek::rchan_buf* b = c->buf[0];
    // Stored straight into the buffer without counting anything as produced: a mapping shows the
    // pages whatever the counts say.
    memset(b->start, 'a', 4096);
    memset(static_cast<char*>(b->start) + 4096, 'b', 100);

    orvek::file f{};
    f.f_mode = orvek::FMODE_READ;
    ASSERT_EQ(orvek::relay_file_operations.open(b->dentry_->d_inode, &f), 0);
    EXPECT_FALSE(f.f_mode & orvek::FMODE_LSEEK) << "the buffer file has no position to seek";
    orvek::vm_area_struct* vma = add_file_vma(MAP, MAP + 2 * orvek::PAGE_SIZE, SHARED_RO, nullptr);
    // The area was made without a file, so it is set by hand before the mmap operation.
    vma->vm_file = &f;
    ASSERT_EQ(orvek::relay_file_operations.mmap(&f, vma), 0);
    EXPECT_EQ(vma->vm_private_data, b);
    EXPECT_TRUE(vma->vm_flags & orvek::VM_DONTEXPAND);

    // These reads take the faults. Offset 99 is the last of the 100 bytes written to the second
    // page.
    EXPECT_EQ(read_byte(MAP + 17), 'a');
    EXPECT_EQ(read_byte(MAP + orvek::PAGE_SIZE + 99), 'b');
    // Comparing the pages themselves rules out a copy that merely has the same contents.
    EXPECT_EQ(page_at(MAP), b->page_array[0]);
    EXPECT_EQ(page_at(MAP + orvek::PAGE_SIZE), b->page_array[1]);
    // Writes by the writer after the fault show through the mapping.
    static_cast<char*>(b->start)[5] = 'z';
    EXPECT_EQ(read_byte(MAP + 5), 'z');

    // Frees the address range for the shorter area that follows.
    ASSERT_EQ(orvek::vm_munmap(MAP, 2 * orvek::PAGE_SIZE), 0);
    vma = add_file_vma(MAP, MAP + orvek::PAGE_SIZE, SHARED_RO, nullptr);
    vma->vm_file = &f;
    EXPECT_EQ(orvek::relay_file_operations.mmap(&f, vma), -EINVAL) << "one page of a two-page buffer";
    ASSERT_EQ(orvek::vm_munmap(MAP, orvek::PAGE_SIZE), 0);
    // The mapping is already gone here; the file is released before the channel is closed.
    orvek::relay_file_operations.release(b->dentry_->d_inode, &f);
    orvek::relay_close(c);
}

}  // namespace
