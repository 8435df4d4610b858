// Sequential reads of a cached 64 MiB file (filemap_read into a kernel
// buffer), 4 KiB and 64 KiB per read, against memcpy of the same number of
// bytes from a 64 MiB buffer, in one run; bytes per second are shown as
// MB/s.
//
//   cmake --build build/host --target bench_filemap
//   build/host/bench/bench_filemap
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include <orvek/backing-dev.h>
#include <orvek/fcntl.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/list_lru.h>
#include <orvek/pagemap.h>
#include <orvek/start.h>
#include <orvek/uio.h>

#include "../booted_main.h"

namespace {

// Builds one in-memory inode and an open file on it by hand, then times reads through that file
// beside plain copies. run_benchmarks calls set_up_file first, which reads the whole file once so
// that fill_folio supplies each page before timing starts. Both benchmarks then walk their 64 MiB
// in steps of the read size and copy into the shared dest buffer, so they differ in the path to
// the bytes and not in the destination.
constexpr long long file_bytes = 64ll << 20;

// Stands in for a disk read: each page is filled with the low byte of its index, so page 257 holds
// 0x01 throughout. The folio is marked up to date before it is unlocked, since whoever waits on
// the lock checks that flag next.
int fill_folio(orvek::file*, orvek::folio* f)
{
    std::memset(orvek::page_address(&f->pg), int(orvek::folio_index(f) & 0xff), 4096);
    orvek::folio_set_flag(f, orvek::PG_uptodate);
    orvek::folio_unlock(f);
    return 0;
}

const orvek::address_space_operations bench_aops = {.read_folio = fill_folio};
orvek::backing_dev_info bench_bdi = {.ra_pages = 32, .io_pages = 32};
orvek::superblock sb{};
orvek::file filp{};
std::vector<unsigned char> dest(64 * 1024);

// Builds a fresh kiocb and iterator for each call, so the position comes from pos alone. len must
// not exceed the 64 KiB of dest.
ssize_t read_at(long long pos, size_t len)
{
    orvek::kiocb iocb;
    orvek::init_sync_kiocb(&iocb, &filp);
    iocb.ki_pos = pos;
    orvek::kvec kv = {dest.data(), len};
    orvek::iov_iter it;
    orvek::iov_iter_kvec(&it, orvek::ITER_DEST, &kv, 1, len);
    return orvek::filemap_read(&iocb, &it, 0);
}

void set_up_file()
{
    static const orvek::superblock_operations ops = {};
    sb.s_op = &ops;
    sb.s_flags = orvek::SB_ACTIVE;
    sb.s_maxbytes = 0x7fffffffffffffffll;
    sb.s_bdi = &bench_bdi;
    INIT_LIST_HEAD(&sb.s_inodes);
    orvek::list_lru_init(&sb.s_dentry_lru);
    orvek::list_lru_init(&sb.s_inode_lru);
    orvek::inode* ino = orvek::new_inode(&sb);
    ino->i_mode = 0100644;
    ino->i_size = file_bytes;
    ino->i_mapping->ops = &bench_aops;
    filp.f_mode = orvek::FMODE_READ;
    // The file is on no mount: its reads leave the access time alone.
    filp.f_flags = orvek::O_NOATIME;
    filp.f_inode = ino;
    filp.f_mapping = ino->i_mapping;
    orvek::file_ra_state_init(&filp.f_ra, ino->i_mapping);
    // Everything cached before the first measurement.
    for (long long pos = 0; pos < file_bytes; pos += 64 * 1024)
        if (read_at(pos, 64 * 1024) != 64 * 1024) {
            std::fprintf(stderr, "bench_filemap: the file could not be cached\n");
            std::abort();
        }
}

void BM_FilemapReadSequential(benchmark::State& state)
{
    size_t len = size_t(state.range(0));
    long long pos = 0;
    for (auto _ : state) {
        if (read_at(pos, len) != ssize_t(len))
            state.SkipWithError("short read");
        // Both read sizes divide file_bytes, so the position wraps to exactly 0 (after 16384 reads
        // of 4 KiB or 1024 of 64 KiB) and no read crosses the end of the file.
        pos = (pos + static_cast<long long>(len)) % file_bytes;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

void BM_MemcpySequential(benchmark::State& state)
{
    // Static, so the buffer is filled once, outside the timed loop, however often the library
    // calls this function.
    static std::vector<unsigned char> source(size_t(file_bytes), 0x5a);
    size_t len = size_t(state.range(0));
    size_t pos = 0;
    for (auto _ : state) {
        std::memcpy(dest.data(), source.data() + pos, len);
        pos = (pos + len) % size_t(file_bytes);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(len));
}

BENCHMARK(BM_FilemapReadSequential)->Arg(4096)->Arg(64 * 1024);
BENCHMARK(BM_MemcpySequential)->Arg(4096)->Arg(64 * 1024);

void run_benchmarks(void*)
{
    set_up_file();
    benchmark::RunSpecifiedBenchmarks();
}

}  // namespace

int main(int argc, char** argv) { return benchboot::main(argc, argv, run_benchmarks, orvek::BOOT_STAGE_WORKQUEUE); }
