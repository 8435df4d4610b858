// Moving data between files through a pipe, without a user buffer.
//
// TODO(interim): the calls sendfile and copy_file_range use, answered by
// fs/splice_interim.cpp until the splice engine exists.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

struct file;
struct pipe_info;

ORVEK_C_BEGIN
// Up to len bytes of in at *ppos into the pipe; bytes or a negative error.
ssize_t splice_file_to_pipe(file* in, pipe_info* opipe, loff_t* offset, size_t len, unsigned flags);
// Up to len bytes of in at *ppos to out at *opos, both advanced; bytes or a
// negative error.
ssize_t do_splice_direct(file* in, loff_t* ppos, file* out, loff_t* opos, size_t len, unsigned flags);
ORVEK_C_END

}  // namespace orvek
