// The page allocator over the simulated board's RAM for library tests whose
// code reaches page records (scatterlist entries, pages behind a cursor) or
// allocates pages: memory is brought up before the first test as start-up
// does, and the test helpers' own pages (page tables, user pages,
// host_alloc_page) then come from the allocator, so they have records too.
#pragma once

#include <vector>

#include <gtest/gtest.h>

#include <orvek/mm.h>
#include <orvek/mmzone.h>
#include <orvek/page_alloc.h>

namespace libtest {

class page_memory_environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        orvek::arch_memory_unavailable();
        ASSERT_GT(orvek::zone_managed_pages(&orvek::contig_page_data.zones[orvek::ZONE_NORMAL]), 0u);
    }
};

// n physically consecutive pages of the linear mapping, each its own page
// (one block from the page allocator, split), zeroed.
inline std::vector<orvek::page*> consecutive_pages(unsigned n)
{
    unsigned order = 0;
    while ((1u << order) < n)
        ++order;
    orvek::page* head = orvek::alloc_pages(orvek::GFP_KERNEL | orvek::__GFP_ZERO, order);
    EXPECT_NE(head, nullptr);
    orvek::split_page(head, order);
    std::vector<orvek::page*> pages;
    for (unsigned k = 0; k < n; ++k)
        pages.push_back(head + k);
    return pages;
}

inline auto* const page_memory = ::testing::AddGlobalTestEnvironment(new page_memory_environment);

}  // namespace libtest
