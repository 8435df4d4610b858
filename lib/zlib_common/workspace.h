// The layout of a zlib workspace and the calls both directions share: the
// library's own stream record at its start, then an arena from which the
// library's allocation hooks take the stream state and windows.
#pragma once

#include <orvek/zlib.h>

#include "../deps_arena/arena.h"

#define ORVEK_DEPS_C_HEADERS 1
#include <zlib.h>
#undef ORVEK_DEPS_C_HEADERS

extern "C" const unsigned orvek_zlib_deflate_state_size;
extern "C" const unsigned orvek_zlib_inflate_state_size;

namespace orvek::zlib_ws {

struct header {
    ::z_stream lib;  // the library's stream
    deps_arena arena;
};

// Bytes a workspace needs for its header and blocks of the given sizes.
size_t bytes_for(const size_t* blocks, unsigned count);

// Prepares the workspace of `strm` for the given blocks and returns the
// library's stream, or null when the caller gave no workspace.
::z_stream* start(z_stream* strm, const size_t* blocks, unsigned count);
// The library's stream of an initialised `strm`, or null.
::z_stream* lib_of(z_stream* strm);

// Copies the caller's buffers into the library's stream and the results back.
void to_lib(const z_stream* strm, ::z_stream* lib);
void from_lib(z_stream* strm, const ::z_stream* lib);

// Runs `call` on the library's stream of an initialised `strm`, with the
// caller's buffers and results copied across; Z_STREAM_ERROR without one.
template <typename Call>
int run(z_stream* strm, Call call)
{
    ::z_stream* lib = lib_of(strm);
    if (!lib)
        return Z_STREAM_ERROR;
    to_lib(strm, lib);
    int ret = call(lib);
    from_lib(strm, lib);
    return ret;
}

// Ends the library's stream with `call`; the workspace is free afterwards.
template <typename Call>
int end(z_stream* strm, Call call)
{
    if (!lib_of(strm))
        return Z_STREAM_ERROR;
    int ret = run(strm, call);
    strm->state = nullptr;
    return ret;
}

// Sets the library's stream up with `call` in the workspace of `strm`, whose
// arena holds blocks of the given sizes.
template <typename Call>
int init(z_stream* strm, const size_t* blocks, unsigned count, Call call)
{
    if (!start(strm, blocks, count))
        return Z_STREAM_ERROR;
    int ret = run(strm, call);
    if (ret != Z_OK)
        strm->state = nullptr;
    return ret;
}

}  // namespace orvek::zlib_ws
