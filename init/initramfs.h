// The initramfs unpacker: private to init/ and its tests.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

// The decompressors an archive may be packed with: input, length, fill and
// flush callbacks, output buffer, consumed bytes out, error callback.
using decompress_fn = int (*)(unsigned char* inbuf, long len, long (*fill)(void*, unsigned long),
                              long (*flush)(void*, unsigned long), unsigned char* outbuf, long* posp,
                              void (*error)(const char*));

ORVEK_C_BEGIN
// Unpacks the cpio archives in buf into the current directory: null on
// success, else the first error's message. Not re-entrant.
const char* unpack_to_rootfs(char* buf, unsigned long len);
// The decompressor for the magic at buf (null: none built in) and, through
// name, the format's name (null: an unknown magic).
decompress_fn decompress_method(const unsigned char* buf, long len, const char** name);

// The unpacker run in steps: begin allocates the buffers and resets the
// state machine; flush_buffer feeds one chunk of archive data (as a
// decompressor's output callback does) and returns its length, or -1 once an
// error is recorded; finish closes what a cut-off archive left open, frees
// the buffers and returns the message as unpack_to_rootfs does.
void unpack_begin();
long flush_buffer(void* buf, unsigned long len);
const char* unpack_finish();

// The archive built into the image: /dev, /dev/console and /root.
extern const char* const __initramfs_start;
extern const unsigned long __initramfs_size;

// The asynchronous unpack task and its scheduling (the "fs" level's last
// init function); whether the unpacking runs asynchronously.
int populate_rootfs();
extern bool initramfs_async;
// Returns the initrd's pages to the page allocator.
void free_initrd_mem(unsigned long start, unsigned long end);

// Unpacks as unpack_to_rootfs does and prints, from the timebase, its cost
// and that of a memcpy of the same length (initramfs_bench_requested).
const char* initramfs_bench(char* buf, unsigned long len);
ORVEK_C_END

}  // namespace orvek
