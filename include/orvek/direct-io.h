// Direct I/O for block-mapped file systems: data moves between the caller's
// memory and the block device without the page cache, with the file's
// blocks mapped through the file system's get_block.
#pragma once

#include <orvek/buffer_head.h>
#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct block_device;
struct inode;
struct iov_iter;
struct kiocb;

// Flags of __blockdev_direct_IO.
// Reads take the inode lock for writing while blocks are looked up, and
// write the cached range back first.
constexpr int DIO_LOCKING = 0x1;
// Writes inside the file's size may not allocate blocks (holes are written
// through the page cache).
constexpr int DIO_SKIP_HOLES = 0x2;

// Called when a request ends, with its start, its result (bytes or an
// error) and the private field of the last get_block mapping: 0, or an
// error that replaces the result.
using dio_iodone_t = int(kiocb* iocb, loff_t offset, ssize_t size, void* private_);

ORVEK_C_BEGIN
// Moves the iterator's bytes at iocb->ki_pos directly to or from the disk.
// The position, length and buffer must be aligned to the file system's
// block size, or to bdev's logical block size (-EINVAL otherwise). Returns
// the bytes done (a write stops short at a hole, leaving the rest to
// buffered writing; a read stops at the end of the file), -EIOCBQUEUED when
// an asynchronous kiocb completes later through ki_complete, or an error.
ssize_t __blockdev_direct_IO(kiocb* iocb, inode* ino, block_device* bdev, iov_iter* iter, get_block_t* get_block,
                             dio_iodone_t* end_io, int flags);
ORVEK_C_END

}  // namespace orvek
