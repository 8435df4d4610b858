// Private to the core-dump code and its writers: the output name and the
// ELF core writer.
#pragma once

#include <orvek/coredump.h>
#include <orvek/types.h>

namespace orvek {

// The growing name buffer of one dump.
struct core_name_buf {
    char* corename;
    int used;
    int size;
};

// The name of the dump from the core pattern: 0, or -ENOMEM (no memory, or
// a pipe pattern without a program) or a path error of %f/%E. For a pipe
// pattern *argv gets the argument offsets into the buffer and *argc their
// count (the caller frees both). Returns through *ispipe whether the
// pattern names a pipe program.
int format_corename(core_name_buf* cn, core_dump_job* job, int** argv, int* argc, bool* ispipe);

// The ELF writer of a core: 1 once its notes were collected, 0 otherwise.
int elf_core_dump(core_dump_job* job);

}  // namespace orvek
