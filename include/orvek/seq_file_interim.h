// TODO(interim): a reader that runs a sequence file's operations from a
// position into a buffer, until files can be opened and read.
#pragma once

#include <orvek/seq_file.h>

namespace orvek {

ORVEK_C_BEGIN
// Runs ops from pos into buf (NUL-terminated); the length of the text, or a
// negative error (-EOVERFLOW when it does not fit).
long seq_read_interim(const seq_operations* ops, loff_t pos, char* buf, size_t size);
ORVEK_C_END

}  // namespace orvek
