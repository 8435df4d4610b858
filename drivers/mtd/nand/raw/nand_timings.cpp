// The reset interface configuration (SDR timing mode 0) and the lookup of a
// named timing in whichever configuration is in force.
#include <orvek/mtd/rawnand.h>

#include "internals.h"

namespace orvek {

namespace {

constexpr nand_interface_config nand_sdr_mode0 = [] {
    nand_interface_config c{};
    c.type = NAND_SDR_IFACE;
    c.timing_mode = 0;
    nand_sdr_timings& t = c.timings.sdr;
    t.tBERS_max = 65535000ull * 1000;
    t.tCCS_min = 500000;
    t.tPROG_max = 65535000ull * 1000;
    t.tR_max = 200000000ull;
    t.tALH_min = 20000;
    t.tADL_min = 400000;
    t.tALS_min = 50000;
    t.tAR_min = 25000;
    t.tCEA_max = 100000;
    t.tCEH_min = 20000;
    t.tCH_min = 20000;
    t.tCHZ_max = 100000;
    t.tCLH_min = 20000;
    t.tCLR_min = 20000;
    t.tCLS_min = 50000;
    t.tCOH_min = 0;
    t.tCS_min = 70000;
    t.tDH_min = 20000;
    t.tDS_min = 40000;
    t.tFEAT_max = 1000000;
    t.tIR_min = 10000;
    t.tITC_max = 1000000;
    t.tRC_min = 100000;
    t.tREA_max = 40000;
    t.tREH_min = 30000;
    t.tRHOH_min = 0;
    t.tRHW_min = 200000;
    t.tRHZ_max = 200000;
    t.tRLOH_min = 0;
    t.tRP_min = 50000;
    t.tRR_min = 40000;
    t.tRST_max = 250000000000ull;
    t.tWB_max = 200000;
    t.tWC_min = 100000;
    t.tWH_min = 30000;
    t.tWHR_min = 120000;
    t.tWP_min = 50000;
    t.tWW_min = 100000;
    return c;
}();

}  // namespace

const nand_interface_config* nand_get_reset_interface_config() { return &nand_sdr_mode0; }

u64 nand_timing_ps(const nand_chip* chip, nand_timing t)
{
    const nand_interface_config* c = chip->current_interface_config;
    if (!c)
        c = &nand_sdr_mode0;
    if (nand_interface_is_nvddr(c)) {
        const nand_nvddr_timings& n = c->timings.nvddr;
        switch (t) {
        case nand_timing::tBERS: return n.tBERS_max;
        case nand_timing::tCCS: return n.tCCS_min;
        case nand_timing::tPROG: return n.tPROG_max;
        case nand_timing::tR: return n.tR_max;
        case nand_timing::tADL: return n.tADL_min;
        case nand_timing::tFEAT: return n.tFEAT_max;
        case nand_timing::tRR: return n.tRR_min;
        case nand_timing::tRST: return n.tRST_max;
        case nand_timing::tWB: return n.tWB_max;
        }
        return 0;
    }
    const nand_sdr_timings& s = c->timings.sdr;
    switch (t) {
    case nand_timing::tBERS: return s.tBERS_max;
    case nand_timing::tCCS: return s.tCCS_min;
    case nand_timing::tPROG: return s.tPROG_max;
    case nand_timing::tR: return s.tR_max;
    case nand_timing::tADL: return s.tADL_min;
    case nand_timing::tFEAT: return s.tFEAT_max;
    case nand_timing::tRR: return s.tRR_min;
    case nand_timing::tRST: return s.tRST_max;
    case nand_timing::tWB: return s.tWB_max;
    }
    return 0;
}

}  // namespace orvek
