// Buffered writes to a cached 8 MiB file (generic_perform_write from a
// kernel buffer into pages that are cached, up to date and already dirty),
// 4 KiB and 64 KiB per write, against memcpy of the same number of bytes
// into an 8 MiB buffer, in one run; bytes per second are shown as MB/s. The
// file's device writes back with accounting, so every write goes through
// the dirtying and the dirty throttle's checks; nothing is written back
// during the run.
//
//   cmake --build build/host --target bench_filewrite
//   build/host/bench/bench_filewrite
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/backing-dev.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/list_lru.h>
#include <orvek/pagemap.h>
#include <orvek/start.h>
#include <orvek/uio.h>
#include <orvek/writeback.h>

#include "../booted_main.h"

namespace {

constexpr long long file_bytes = 8ll << 20;

int bench_write_begin(orvek::file*, orvek::address_space* mapping, orvek::loff_t pos, unsigned, orvek::page** pagep,
                      void**)
{
    orvek::page* pg = orvek::grab_cache_page_write_begin(mapping, static_cast<unsigned long>(pos >> 12));
    if (!pg)
        return -12;
    orvek::folio* f = orvek::page_folio(pg);
    if (!orvek::folio_test_uptodate(f)) {
        std::memset(orvek::page_address(pg), 0, 4096);
        orvek::folio_set_flag(f, orvek::PG_uptodate);
    }
    *pagep = pg;
    return 0;
}

int bench_write_end(orvek::file*, orvek::address_space* mapping, orvek::loff_t pos, unsigned, unsigned copied,
                    orvek::page* pg, void*)
{
    orvek::folio* f = orvek::page_folio(pg);
    if (pos + copied > mapping->host->i_size)
        mapping->host->i_size = pos + copied;
    orvek::folio_mark_dirty(f);
    orvek::folio_unlock(f);
    orvek::folio_put(f);
    return static_cast<int>(copied);
}

const orvek::address_space_operations bench_aops = {
    .dirty_folio = orvek::filemap_dirty_folio,
    .write_begin = bench_write_begin,
    .write_end = bench_write_end,
};
orvek::superblock sb{};
orvek::file filp{};
std::vector<unsigned char> source(64 * 1024, 0x5a);

ssize_t write_at(long long pos, size_t len)
{
    orvek::kiocb iocb;
    orvek::init_sync_kiocb(&iocb, &filp);
    iocb.ki_pos = pos;
    orvek::kvec kv = {source.data(), len};
    orvek::iov_iter it;
    orvek::iov_iter_kvec(&it, orvek::ITER_SOURCE, &kv, 1, len);
    return orvek::generic_perform_write(&iocb, &it);
}

void set_up_file()
{
    static const orvek::superblock_operations ops = {};
    sb.s_op = &ops;
    sb.s_flags = orvek::SB_ACTIVE;
    sb.s_maxbytes = 0x7fffffffffffffffll;
    sb.s_bdi = orvek::bdi_alloc(0);
    if (!sb.s_bdi) {
        std::fprintf(stderr, "no backing device\n");
        std::exit(1);
    }
    INIT_LIST_HEAD(&sb.s_inodes);
    INIT_LIST_HEAD(&sb.s_inodes_wb);
    orvek::list_lru_init(&sb.s_dentry_lru);
    orvek::list_lru_init(&sb.s_inode_lru);
    orvek::inode* ino = orvek::new_inode(&sb);
    ino->i_mode = 0100644;
    ino->i_mapping->ops = &bench_aops;
    filp.f_mode = orvek::FMODE_READ | orvek::FMODE_WRITE;
    filp.f_inode = ino;
    filp.f_mapping = ino->i_mapping;
    // Everything cached and dirty before the first measurement.
    for (long long pos = 0; pos < file_bytes; pos += 64 * 1024)
        if (write_at(pos, 64 * 1024) != 64 * 1024) {
            std::fprintf(stderr, "set-up write failed at %lld\n", pos);
            std::exit(1);
        }
}

void BM_BufferedWriteCached(benchmark::State& state)
{
    size_t len = size_t(state.range(0));
    long long pos = 0;
    for (auto _ : state) {
        if (write_at(pos, len) != ssize_t(len))
            state.SkipWithError("short write");
        pos = (pos + static_cast<long long>(len)) % file_bytes;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_MemcpySequential(benchmark::State& state)
{
    static std::vector<unsigned char> dest(static_cast<size_t>(file_bytes));
    size_t len = size_t(state.range(0));
    size_t pos = 0;
    for (auto _ : state) {
        std::memcpy(dest.data() + pos, source.data(), len);
        pos = (pos + len) % size_t(file_bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

BENCHMARK(BM_BufferedWriteCached)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_MemcpySequential)->Arg(4096)->Arg(64 * 1024);

void run_benchmarks(void*)
{
    set_up_file();
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks, orvek::BOOT_STAGE_WORKQUEUE); }
