// The page allocator over the simulated board's RAM for library tests whose
// code reaches page records (scatterlist entries, pages behind a cursor) or
// allocates pages. The top of RAM is kept back as reserved memory for the
// test helpers' own pages (page tables, user pages, host_alloc_page), so
// those pages have records too and the allocator never hands them out.
#pragma once

#include <gtest/gtest.h>

#include <orvek/host/platform.h>
#include <orvek/memblock.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>

#include "../mm/boot_memory.h"

namespace libtest {

class page_memory_environment : public ::testing::Environment {
public:
    static constexpr unsigned long HELPER_BYTES = 16ul << 20;

    void SetUp() override
    {
        const orvek::host_memory_map* map = orvek::host_get_memory_map();
        helper_floor_ = map->memory[0].base + map->memory[0].size - HELPER_BYTES;
        orvek::memblock_reserve(helper_floor_, HELPER_BYTES);
        mmtest::describe_host_memory_and_zones();
        orvek::mm_core_init();
        orvek::setup_per_cpu_pageset();
        orvek::init_per_zone_wmark_min();
    }
    void TearDown() override
    {
        // Helper pages come down from the top of RAM; they must not have
        // reached memory the allocator owns.
        EXPECT_GE(orvek::host_get_memory_map()->reserved[1].base, helper_floor_);
    }

private:
    orvek::phys_addr_t helper_floor_ = 0;
};

inline auto* const page_memory = ::testing::AddGlobalTestEnvironment(new page_memory_environment);

}  // namespace libtest
