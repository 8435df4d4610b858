// Sequence files: text built record by record through start/next/show/stop
// operations into a buffer the reader drains.
//
// TODO(interim): the least of sequence files that /proc generators need; the
// reading side is seq_read_all until files can be opened.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

#include <cstddef>

namespace orvek {

struct seq_operations;

struct seq_file {
    char* buf;
    size_t size;
    size_t count;
    loff_t index;
    const seq_operations* op;
    void* private_;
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
void seq_putc(seq_file* m, char c);
// Runs the operations over the whole sequence into buf (size bytes, always
// terminated). Returns the text's length, -EFBIG when it did not fit, or the
// error of start or show.
long seq_read_all(const seq_operations* op, void* private_data, char* buf, size_t size);
ORVEK_C_END

inline bool seq_has_overflowed(const seq_file* m) { return m->count == m->size; }

ORVEK_C_BEGIN
// The sequence files' cache, at start-up.
void seq_file_init();
ORVEK_C_END

}  // namespace orvek
