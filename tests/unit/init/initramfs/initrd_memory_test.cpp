// The initrd's memory after the unpacking: free_initrd_mem gives back only the
// whole pages inside the range and drops the page-aligned range
// from the boot-time reserved regions; the unpack task frees the initrd
// unless "retain_initrd" keeps it, and forgets it either way.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <orvek/gfp.h>
#include <orvek/init_syscalls.h>
#include <orvek/kstat.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/moduleparam.h>
#include <orvek/page_alloc.h>
#include <orvek/page_layout.h>
#include <orvek/start.h>

#include "fs/tmpfs_ns.h"
#include "initramfs.h"
#include "initramfs_support.h"
#include "lib/test_support.h"
#include "support/own_process.h"

namespace {

using namespace orvek;

constexpr unsigned initrd_order = 2;
constexpr unsigned initrd_pages = 1u << initrd_order;

// Four contiguous pages held as reserved boot memory, as the boot loader's
// initrd is, each page standing alone; whatever is still reserved at the
// end goes back to the allocator.
struct reserved_block {
    page* first = nullptr;
    char* base = nullptr;
    reserved_block()
    {
        first = alloc_pages(GFP_KERNEL, initrd_order);
        if (!first)
            return;
        split_page(first, initrd_order);
        for (unsigned i = 0; i < initrd_pages; ++i)
            set_page_flag(first + i, PG_reserved);
        base = static_cast<char*>(page_address(first));
        std::memset(base, 0x5a, initrd_pages * PAGE_SIZE);
    }
    ~reserved_block()
    {
        for (unsigned i = 0; first && i < initrd_pages; ++i) {
            if (PageReserved(first + i)) {
                clear_page_flag(first + i, PG_reserved);
                __free_pages(first + i, 0);
            }
        }
    }
    bool all(unsigned page_index, unsigned char byte) const
    {
        const char* p = base + page_index * PAGE_SIZE;
        for (unsigned long i = 0; i < PAGE_SIZE; ++i)
            if (static_cast<unsigned char>(p[i]) != byte)
                return false;
        return true;
    }
};

TEST(FreeInitrdMem, OnlyWholePagesInsideTheRangeAreFreed)
{
    struct row {
        unsigned long from, to;  // offsets into the block
        std::vector<bool> freed;
    };
    const row rows[] = {
        {0, initrd_pages * PAGE_SIZE, {true, true, true, true}},
        {100, 3 * PAGE_SIZE + 50, {false, true, true, false}},
        {PAGE_SIZE, 3 * PAGE_SIZE, {false, true, true, false}},
        {PAGE_SIZE + 1, 3 * PAGE_SIZE - 1, {false, false, false, false}},
        {10, PAGE_SIZE - 10, {false, false, false, false}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.from);
        SCOPED_TRACE(r.to);
        reserved_block b;
        ASSERT_NE(b.base, nullptr);
        const unsigned long start = reinterpret_cast<unsigned long>(b.base) + r.from;
        const unsigned long end = reinterpret_cast<unsigned long>(b.base) + r.to;
        const phys_addr_t aligned = __pa(reinterpret_cast<void*>(start & PAGE_MASK));
        const phys_addr_t aligned_len = PAGE_ALIGN(end) - (start & PAGE_MASK);
        ASSERT_EQ(memblock_reserve(aligned, aligned_len), 0);
        const unsigned long total_before = totalram_pages();

        libtest::log_capture log;
        free_initrd_mem(start, end);

        unsigned freed = 0;
        for (unsigned i = 0; i < initrd_pages; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(!PageReserved(b.first + i), bool(r.freed[i]));
            if (r.freed[i]) {
                ++freed;
                // Its contents are the allocator's now (and out of bounds to
                // the address checker).
                EXPECT_EQ(page_count(b.first + i), 0) << "a freed page is back in the allocator";
            } else {
                EXPECT_TRUE(b.all(i, 0x5a)) << "a page only partly inside is left alone";
            }
        }
        EXPECT_EQ(totalram_pages(), total_before + freed);
        EXPECT_FALSE(memblock_is_region_reserved(aligned, aligned_len))
            << "the page-aligned range leaves the reserved regions";
        // The release reports itself whenever it is named, even when no
        // whole page lay inside the range.
        EXPECT_NE(log.text().find("Freeing initrd memory: " + std::to_string(freed * PAGE_SIZE / 1024) + "K"),
                  std::string::npos)
            << log.text();
    }
}

using initramfs_test::read_host_file;

// An archive made by the real cpio: a directory and a file in it, a little
// over two pages in all.
std::string small_archive()
{
    char tmpl[] = "/tmp/orvek-initrd-XXXXXX";
    const std::string dir = mkdtemp(tmpl);
    const std::string cmd = "cd '" + dir + "' && mkdir -p tree/etc && yes retained | head -c 9000 > tree/etc/motd && "
                            "cd tree && printf 'etc\\netc/motd\\n' | cpio -o -H newc -R 0:0 --quiet > ../archive";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    std::string a = read_host_file(dir + "/archive");
    std::system(("rm -rf '" + dir + "'").c_str());
    return a;
}

// The unpack task with an initrd in reserved pages: with no option the pages
// go back to the allocator; "retain_initrd=1" is no form of the option and is
// passed on; the bare "retain_initrd" keeps every page and its contents.
// Either way the initrd is forgotten.
// The retain option holds for the rest of the boot: the case has a process
// of its own.
TEST(RetainInitrd, TheUnpackTaskFreesTheInitrdUnlessRetained)
{
    if (test_support::ran_in_own_process())
        return;
    const std::string archive = small_archive();
    ASSERT_GT(archive.size(), 0u);
    ASSERT_GT(archive.size(), 2 * PAGE_SIZE);
    ASSERT_LT(archive.size(), initrd_pages * PAGE_SIZE);
    struct row {
        const char* line;
        bool retained;
    };
    const row rows[] = {
        {"", false},
        {"retain_initrd=1", false},
        {"retain_initrd", true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.line);
        std::vector<char> line(r.line, r.line + std::strlen(r.line) + 1);
        parse_args("Booting kernel", line.data(), nullptr, 0, -1, -1, nullptr, unknown_bootoption);

        reserved_block b;
        ASSERT_NE(b.base, nullptr);
        std::memcpy(b.base, archive.data(), archive.size());
        initrd_start = reinterpret_cast<unsigned long>(b.base);
        initrd_end = initrd_start + archive.size();

        libtest::log_capture log;
        ASSERT_EQ(populate_rootfs(), 0);
        wait_for_initramfs();

        EXPECT_NE(log.text().find("Unpacking initramfs..."), std::string::npos) << log.text();
        EXPECT_EQ(log.text().find("Initramfs unpacking failed"), std::string::npos) << log.text();
        EXPECT_EQ(initrd_start, 0u);
        EXPECT_EQ(initrd_end, 0u);
        // The archive's end lies inside the last page it touches: only the
        // pages before that are whole.
        const unsigned whole = unsigned(archive.size() / PAGE_SIZE);
        for (unsigned i = 0; i < initrd_pages; ++i) {
            SCOPED_TRACE(i);
            const bool freed = !r.retained && i < whole;
            EXPECT_EQ(PageReserved(b.first + i), !freed);
        }
        if (r.retained) {
            EXPECT_EQ(std::memcmp(b.base, archive.data(), archive.size()), 0) << "the retained initrd is intact";
            EXPECT_EQ(log.text().find("Freeing initrd memory"), std::string::npos) << log.text();
        }
    }
}

using InitramfsBench = tmpfsns::TmpfsNamespace;

// The timed unpacking does what unpack_to_rootfs does and prints both
// figures; an archive that fails gives its message and no figures.
TEST_F(InitramfsBench, UnpacksAndPrintsBothFiguresOrTheFailure)
{
    std::string archive = small_archive();
    ASSERT_GT(archive.size(), 0u);
    {
        libtest::log_capture log;
        EXPECT_EQ(initramfs_bench(archive.data(), archive.size()), nullptr);
        kstat st{};
        ASSERT_EQ(init_stat("/etc/motd", &st, 0), 0);
        EXPECT_EQ(st.size, 9000);
        const std::string len = std::to_string(archive.size());
        EXPECT_NE(log.text().find("initramfs_bench: unpack_to_rootfs of " + len + " bytes: "), std::string::npos)
            << log.text();
        EXPECT_NE(log.text().find("initramfs_bench: memcpy of " + len + " bytes: "), std::string::npos) << log.text();
    }
    {
        archive[0] = 'x';  // no archive and no compression magic
        libtest::log_capture log;
        EXPECT_STREQ(initramfs_bench(archive.data(), archive.size()), "invalid magic at start of compressed archive");
        EXPECT_NE(log.text().find("initramfs_bench: the unpacking failed, no figures"), std::string::npos)
            << log.text();
        EXPECT_EQ(log.text().find("initramfs_bench: memcpy"), std::string::npos) << log.text();
    }
}

}  // namespace
