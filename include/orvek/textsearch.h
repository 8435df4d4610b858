// The registry through which string-search algorithms are plugged in, and
// searching with them over one linear block or over data handed out block by
// block.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

struct module;
struct textsearch_config;

// Load a module named "ts_<name>" when the algorithm is not registered.
constexpr int textsearch_autoload = 0x1;

struct textsearch_state {
    unsigned int offset;
    char cb[40];  // the reader's scratch: for linear data, the data and its length
};

struct textsearch_algo {
    const char* name;
    textsearch_config* (*init)(const void* pattern, unsigned int len, gfp_t gfp, int flags);
    unsigned int (*find)(textsearch_config* conf, textsearch_state* state);
    void (*destroy)(textsearch_config* conf);
    void* (*get_pattern)(textsearch_config* conf);
    unsigned int (*get_pattern_len)(textsearch_config* conf);
    module* owner;
    // Registry link.
    textsearch_algo* next;
    textsearch_algo* prev;
};

struct textsearch_config {
    textsearch_algo* ops;
    int flags;
    unsigned int (*get_next_block)(unsigned int consumed, const u8** dst, textsearch_config* conf,
                                   textsearch_state* state);
    void (*finish)(textsearch_config* conf, textsearch_state* state);
    // The algorithm's private data follows.
};

ORVEK_C_BEGIN
int textsearch_register(textsearch_algo* ops);
int textsearch_unregister(textsearch_algo* ops);
textsearch_config* textsearch_prepare(const char* algo, const void* pattern, unsigned int len, gfp_t gfp, int flags);
unsigned int textsearch_find_continuous(textsearch_config* conf, textsearch_state* state, const void* data,
                                        unsigned int len);
void textsearch_destroy(textsearch_config* conf);
ORVEK_C_END

}  // namespace orvek
