// TODO(interim): the least of the sequential-file layer that a text file's
// producer needs until the file layer provides it: the record with its
// output buffer, the iterator operations, the print calls, and a reader that
// runs the iterator from a position into a buffer.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct seq_file {
    char* buf;
    size_t size;
    size_t count;  // bytes in buf; size + 1 once it overflowed
    loff_t index;
    void* private_data;
};

struct seq_operations {
    void* (*start)(seq_file* m, loff_t* pos);
    void (*stop)(seq_file* m, void* v);
    void* (*next)(seq_file* m, void* v, loff_t* pos);
    int (*show)(seq_file* m, void* v);
};

ORVEK_C_BEGIN
void seq_printf(seq_file* m, const char* fmt, ...) __printf(2, 3);
void seq_puts(seq_file* m, const char* s);
// Runs ops from pos into buf (NUL-terminated); the length of the text, or a
// negative error (-EOVERFLOW when it does not fit).
long seq_read_interim(const seq_operations* ops, loff_t pos, char* buf, size_t size);
ORVEK_C_END

}  // namespace orvek
