// Device core dumps: a driver hands over the memory dump of a crashed
// device; it is published as a "devcdN" device of class "devcoredump"
// whose "data" file a collector reads and then writes to free it. A dump
// nobody frees goes after 300 seconds. One dump per failing device at a
// time; writing 1 to the class file "disabled" drops all dumps for good.
#pragma once

#include <orvek/compiler.h>
#include <orvek/gfp.h>
#include <orvek/types.h>

namespace orvek {

struct device;
struct module;
struct scatterlist;

ORVEK_C_BEGIN
// Publishes data (len bytes) for dev, read through read and freed through
// free (at once when no dump is published).
void dev_coredumpm(device* dev, module* owner, void* data, size_t datalen, gfp_t gfp,
                   ssize_t (*read)(char* buffer, loff_t offset, size_t count, void* data, size_t datalen),
                   void (*free)(void* data));
// data from vmalloc, freed with vfree.
void dev_coredumpv(device* dev, void* data, size_t datalen, gfp_t gfp);
// A scatter-gather table whose pages and chained blocks are freed with it.
void dev_coredumpsg(device* dev, scatterlist* table, size_t datalen, gfp_t gfp);
int devcoredump_init();
ORVEK_C_END

}  // namespace orvek
