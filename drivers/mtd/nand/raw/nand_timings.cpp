// The interface timing records: the six SDR and six NV-DDR modes, the reset
// configuration (SDR mode 0), filling a configuration for a mode with the
// chip's own ONFI figures, the choice of the fastest mode that chip and
// controller accept, and the lookup of a named timing in whichever
// configuration is in force.
#include <orvek/bug.h>
#include <orvek/errno.h>
#include <orvek/mtd/rawnand.h>

#include "internals.h"

namespace orvek {

namespace {

// Times in picoseconds; tBERS, tPROG, tR and tCCS are placeholders that an
// ONFI page replaces.
constexpr nand_sdr_timings onfi_sdr_modes[6] = {
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tALH_min = 20000, .tADL_min = 400000, .tALS_min = 50000, .tAR_min = 25000, .tCEA_max = 100000, .tCEH_min = 20000, .tCH_min = 20000, .tCHZ_max = 100000, .tCLH_min = 20000, .tCLR_min = 20000, .tCLS_min = 50000, .tCOH_min = 0, .tCS_min = 70000, .tDH_min = 20000, .tDS_min = 40000, .tFEAT_max = 1000000, .tIR_min = 10000, .tITC_max = 1000000, .tRC_min = 100000, .tREA_max = 40000, .tREH_min = 30000, .tRHOH_min = 0, .tRHW_min = 200000, .tRHZ_max = 200000, .tRLOH_min = 0, .tRP_min = 50000, .tRR_min = 40000, .tRST_max = 250000000000ull, .tWB_max = 200000, .tWC_min = 100000, .tWH_min = 30000, .tWHR_min = 120000, .tWP_min = 50000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tALH_min = 10000, .tADL_min = 400000, .tALS_min = 25000, .tAR_min = 10000, .tCEA_max = 45000, .tCEH_min = 20000, .tCH_min = 10000, .tCHZ_max = 50000, .tCLH_min = 10000, .tCLR_min = 10000, .tCLS_min = 25000, .tCOH_min = 15000, .tCS_min = 35000, .tDH_min = 10000, .tDS_min = 20000, .tFEAT_max = 1000000, .tIR_min = 0, .tITC_max = 1000000, .tRC_min = 50000, .tREA_max = 30000, .tREH_min = 15000, .tRHOH_min = 15000, .tRHW_min = 100000, .tRHZ_max = 100000, .tRLOH_min = 0, .tRP_min = 25000, .tRR_min = 20000, .tRST_max = 500000000ull, .tWB_max = 100000, .tWC_min = 45000, .tWH_min = 15000, .tWHR_min = 80000, .tWP_min = 25000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tALH_min = 10000, .tADL_min = 400000, .tALS_min = 15000, .tAR_min = 10000, .tCEA_max = 30000, .tCEH_min = 20000, .tCH_min = 10000, .tCHZ_max = 50000, .tCLH_min = 10000, .tCLR_min = 10000, .tCLS_min = 15000, .tCOH_min = 15000, .tCS_min = 25000, .tDH_min = 5000, .tDS_min = 15000, .tFEAT_max = 1000000, .tIR_min = 0, .tITC_max = 1000000, .tRC_min = 35000, .tREA_max = 25000, .tREH_min = 15000, .tRHOH_min = 15000, .tRHW_min = 100000, .tRHZ_max = 100000, .tRLOH_min = 0, .tRP_min = 17000, .tRR_min = 20000, .tRST_max = 500000000ull, .tWB_max = 100000, .tWC_min = 35000, .tWH_min = 15000, .tWHR_min = 80000, .tWP_min = 17000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tALH_min = 5000, .tADL_min = 400000, .tALS_min = 10000, .tAR_min = 10000, .tCEA_max = 25000, .tCEH_min = 20000, .tCH_min = 5000, .tCHZ_max = 50000, .tCLH_min = 5000, .tCLR_min = 10000, .tCLS_min = 10000, .tCOH_min = 15000, .tCS_min = 25000, .tDH_min = 5000, .tDS_min = 10000, .tFEAT_max = 1000000, .tIR_min = 0, .tITC_max = 1000000, .tRC_min = 30000, .tREA_max = 20000, .tREH_min = 10000, .tRHOH_min = 15000, .tRHW_min = 100000, .tRHZ_max = 100000, .tRLOH_min = 0, .tRP_min = 15000, .tRR_min = 20000, .tRST_max = 500000000ull, .tWB_max = 100000, .tWC_min = 30000, .tWH_min = 10000, .tWHR_min = 80000, .tWP_min = 15000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tALH_min = 5000, .tADL_min = 400000, .tALS_min = 10000, .tAR_min = 10000, .tCEA_max = 25000, .tCEH_min = 20000, .tCH_min = 5000, .tCHZ_max = 30000, .tCLH_min = 5000, .tCLR_min = 10000, .tCLS_min = 10000, .tCOH_min = 15000, .tCS_min = 20000, .tDH_min = 5000, .tDS_min = 10000, .tFEAT_max = 1000000, .tIR_min = 0, .tITC_max = 1000000, .tRC_min = 25000, .tREA_max = 20000, .tREH_min = 10000, .tRHOH_min = 15000, .tRHW_min = 100000, .tRHZ_max = 100000, .tRLOH_min = 5000, .tRP_min = 12000, .tRR_min = 20000, .tRST_max = 500000000ull, .tWB_max = 100000, .tWC_min = 25000, .tWH_min = 10000, .tWHR_min = 80000, .tWP_min = 12000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tALH_min = 5000, .tADL_min = 400000, .tALS_min = 10000, .tAR_min = 10000, .tCEA_max = 25000, .tCEH_min = 20000, .tCH_min = 5000, .tCHZ_max = 30000, .tCLH_min = 5000, .tCLR_min = 10000, .tCLS_min = 10000, .tCOH_min = 15000, .tCS_min = 15000, .tDH_min = 5000, .tDS_min = 7000, .tFEAT_max = 1000000, .tIR_min = 0, .tITC_max = 1000000, .tRC_min = 20000, .tREA_max = 16000, .tREH_min = 7000, .tRHOH_min = 15000, .tRHW_min = 100000, .tRHZ_max = 100000, .tRLOH_min = 5000, .tRP_min = 10000, .tRR_min = 20000, .tRST_max = 500000000ull, .tWB_max = 100000, .tWC_min = 20000, .tWH_min = 7000, .tWHR_min = 80000, .tWP_min = 10000, .tWW_min = 100000},
};
constexpr nand_nvddr_timings onfi_nvddr_modes[6] = {
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tAC_min = 3000, .tAC_max = 25000, .tADL_min = 400000, .tCAD_min = 45000, .tCAH_min = 10000, .tCALH_min = 10000, .tCALS_min = 10000, .tCAS_min = 10000, .tCEH_min = 20000, .tCH_min = 10000, .tCK_min = 50000, .tCS_min = 35000, .tDH_min = 5000, .tDQSCK_min = 3000, .tDQSCK_max = 25000, .tDQSD_min = 0, .tDQSD_max = 18000, .tDQSHZ_max = 20000, .tDQSQ_max = 5000, .tDS_min = 5000, .tDSC_min = 50000, .tFEAT_max = 1000000, .tITC_max = 1000000, .tQHS_max = 6000, .tRHW_min = 100000, .tRR_min = 20000, .tRST_max = 500000000, .tWB_max = 100000, .tWHR_min = 80000, .tWRCK_min = 20000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tAC_min = 3000, .tAC_max = 25000, .tADL_min = 400000, .tCAD_min = 45000, .tCAH_min = 5000, .tCALH_min = 5000, .tCALS_min = 5000, .tCAS_min = 5000, .tCEH_min = 20000, .tCH_min = 5000, .tCK_min = 30000, .tCS_min = 25000, .tDH_min = 2500, .tDQSCK_min = 3000, .tDQSCK_max = 25000, .tDQSD_min = 0, .tDQSD_max = 18000, .tDQSHZ_max = 20000, .tDQSQ_max = 2500, .tDS_min = 3000, .tDSC_min = 30000, .tFEAT_max = 1000000, .tITC_max = 1000000, .tQHS_max = 3000, .tRHW_min = 100000, .tRR_min = 20000, .tRST_max = 500000000, .tWB_max = 100000, .tWHR_min = 80000, .tWRCK_min = 20000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tAC_min = 3000, .tAC_max = 25000, .tADL_min = 400000, .tCAD_min = 45000, .tCAH_min = 4000, .tCALH_min = 4000, .tCALS_min = 4000, .tCAS_min = 4000, .tCEH_min = 20000, .tCH_min = 4000, .tCK_min = 20000, .tCS_min = 15000, .tDH_min = 1700, .tDQSCK_min = 3000, .tDQSCK_max = 25000, .tDQSD_min = 0, .tDQSD_max = 18000, .tDQSHZ_max = 20000, .tDQSQ_max = 1700, .tDS_min = 2000, .tDSC_min = 20000, .tFEAT_max = 1000000, .tITC_max = 1000000, .tQHS_max = 2000, .tRHW_min = 100000, .tRR_min = 20000, .tRST_max = 500000000, .tWB_max = 100000, .tWHR_min = 80000, .tWRCK_min = 20000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tAC_min = 3000, .tAC_max = 25000, .tADL_min = 400000, .tCAD_min = 45000, .tCAH_min = 3000, .tCALH_min = 3000, .tCALS_min = 3000, .tCAS_min = 3000, .tCEH_min = 20000, .tCH_min = 3000, .tCK_min = 15000, .tCS_min = 15000, .tDH_min = 1300, .tDQSCK_min = 3000, .tDQSCK_max = 25000, .tDQSD_min = 0, .tDQSD_max = 18000, .tDQSHZ_max = 20000, .tDQSQ_max = 1300, .tDS_min = 1500, .tDSC_min = 15000, .tFEAT_max = 1000000, .tITC_max = 1000000, .tQHS_max = 1500, .tRHW_min = 100000, .tRR_min = 20000, .tRST_max = 500000000, .tWB_max = 100000, .tWHR_min = 80000, .tWRCK_min = 20000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tAC_min = 3000, .tAC_max = 25000, .tADL_min = 400000, .tCAD_min = 45000, .tCAH_min = 2500, .tCALH_min = 2500, .tCALS_min = 2500, .tCAS_min = 2500, .tCEH_min = 20000, .tCH_min = 2500, .tCK_min = 12000, .tCS_min = 15000, .tDH_min = 1100, .tDQSCK_min = 3000, .tDQSCK_max = 25000, .tDQSD_min = 0, .tDQSD_max = 18000, .tDQSHZ_max = 20000, .tDQSQ_max = 1000, .tDS_min = 1100, .tDSC_min = 12000, .tFEAT_max = 1000000, .tITC_max = 1000000, .tQHS_max = 1200, .tRHW_min = 100000, .tRR_min = 20000, .tRST_max = 500000000, .tWB_max = 100000, .tWHR_min = 80000, .tWRCK_min = 20000, .tWW_min = 100000},
    {.tBERS_max = 65535000000ull, .tCCS_min = 500000, .tPROG_max = 65535000000ull, .tR_max = 200000000ull, .tAC_min = 3000, .tAC_max = 25000, .tADL_min = 400000, .tCAD_min = 45000, .tCAH_min = 2000, .tCALH_min = 2000, .tCALS_min = 2000, .tCAS_min = 2000, .tCEH_min = 20000, .tCH_min = 2000, .tCK_min = 10000, .tCS_min = 15000, .tDH_min = 900, .tDQSCK_min = 3000, .tDQSCK_max = 25000, .tDQSD_min = 0, .tDQSD_max = 18000, .tDQSHZ_max = 20000, .tDQSQ_max = 850, .tDS_min = 900, .tDSC_min = 10000, .tFEAT_max = 1000000, .tITC_max = 1000000, .tQHS_max = 1000, .tRHW_min = 100000, .tRR_min = 20000, .tRST_max = 500000000, .tWB_max = 100000, .tWHR_min = 80000, .tWRCK_min = 20000, .tWW_min = 100000},
};

constexpr nand_interface_config onfi_iface(u32 type, unsigned mode)
{
    nand_interface_config c{};
    c.type = type;
    c.timing_mode = mode;
    if (type == NAND_SDR_IFACE)
        c.timings.sdr = onfi_sdr_modes[mode];
    else
        c.timings.nvddr = onfi_nvddr_modes[mode];
    return c;
}

constexpr nand_interface_config nand_sdr_mode0 = onfi_iface(NAND_SDR_IFACE, 0);

int nand_check_iface(nand_chip* chip, const nand_interface_config* iface)
{
    return chip->controller->ops->setup_interface(chip, -1, iface);
}

unsigned highest_mode(u16 modes) { return 15u - unsigned(__builtin_clz(u32(modes)) - 16); }

}  // namespace

const nand_interface_config* nand_get_reset_interface_config() { return &nand_sdr_mode0; }

const nand_sdr_timings* onfi_sdr_timings(unsigned mode) { return mode < 6 ? &onfi_sdr_modes[mode] : nullptr; }
const nand_nvddr_timings* onfi_nvddr_timings(unsigned mode) { return mode < 6 ? &onfi_nvddr_modes[mode] : nullptr; }

void onfi_fill_interface_config(nand_chip* chip, nand_interface_config* iface, u32 type, unsigned timing_mode)
{
    if (WARN_ON(timing_mode > 5))
        return;
    *iface = onfi_iface(type, timing_mode);
    const onfi_params* p = chip->parameters.onfi;
    if (!p)
        return;
    if (type == NAND_SDR_IFACE) {
        nand_sdr_timings& t = iface->timings.sdr;
        t.tPROG_max = u64(p->tPROG) * 1000000;
        t.tBERS_max = u64(p->tBERS) * 1000000;
        t.tR_max = u64(p->tR) * 1000000;
        t.tCCS_min = u32(p->tCCS) * 1000;
    } else {
        nand_nvddr_timings& t = iface->timings.nvddr;
        t.tPROG_max = u64(p->tPROG) * 1000000;
        t.tBERS_max = u64(p->tBERS) * 1000000;
        t.tR_max = u64(p->tR) * 1000000;
        t.tCCS_min = u32(p->tCCS) * 1000;
        if (p->fast_tCAD)
            t.tCAD_min = 25000;
    }
}

unsigned onfi_find_closest_sdr_mode(const nand_sdr_timings* s)
{
    for (unsigned mode = 5; mode > 0; --mode) {
        const nand_sdr_timings& m = onfi_sdr_modes[mode];
        if (m.tCCS_min >= s->tCCS_min && m.tADL_min >= s->tADL_min && m.tALH_min >= s->tALH_min &&
            m.tALS_min >= s->tALS_min && m.tAR_min >= s->tAR_min && m.tCEH_min >= s->tCEH_min &&
            m.tCH_min >= s->tCH_min && m.tCLH_min >= s->tCLH_min && m.tCLR_min >= s->tCLR_min &&
            m.tCLS_min >= s->tCLS_min && m.tCOH_min >= s->tCOH_min && m.tCS_min >= s->tCS_min &&
            m.tDH_min >= s->tDH_min && m.tDS_min >= s->tDS_min && m.tIR_min >= s->tIR_min &&
            m.tRC_min >= s->tRC_min && m.tREH_min >= s->tREH_min && m.tRHOH_min >= s->tRHOH_min &&
            m.tRHW_min >= s->tRHW_min && m.tRLOH_min >= s->tRLOH_min && m.tRP_min >= s->tRP_min &&
            m.tRR_min >= s->tRR_min && m.tWC_min >= s->tWC_min && m.tWH_min >= s->tWH_min &&
            m.tWHR_min >= s->tWHR_min && m.tWP_min >= s->tWP_min && m.tWW_min >= s->tWW_min)
            return mode;
    }
    return 0;
}

unsigned onfi_find_closest_nvddr_mode(const nand_nvddr_timings* s)
{
    for (unsigned mode = 5; mode > 0; --mode) {
        const nand_nvddr_timings& m = onfi_nvddr_modes[mode];
        if (m.tCCS_min >= s->tCCS_min && m.tAC_min >= s->tAC_min && m.tADL_min >= s->tADL_min &&
            m.tCAD_min >= s->tCAD_min && m.tCAH_min >= s->tCAH_min && m.tCALH_min >= s->tCALH_min &&
            m.tCALS_min >= s->tCALS_min && m.tCAS_min >= s->tCAS_min && m.tCEH_min >= s->tCEH_min &&
            m.tCH_min >= s->tCH_min && m.tCK_min >= s->tCK_min && m.tCS_min >= s->tCS_min &&
            m.tDH_min >= s->tDH_min && m.tDQSCK_min >= s->tDQSCK_min && m.tDQSD_min >= s->tDQSD_min &&
            m.tDS_min >= s->tDS_min && m.tDSC_min >= s->tDSC_min && m.tRHW_min >= s->tRHW_min &&
            m.tRR_min >= s->tRR_min && m.tWHR_min >= s->tWHR_min && m.tWRCK_min >= s->tWRCK_min &&
            m.tWW_min >= s->tWW_min)
            return mode;
    }
    return 0;
}

namespace {

// The record of one interface type inside a configuration.
nand_sdr_timings& timings_of(nand_interface_config* c, const nand_sdr_timings*) { return c->timings.sdr; }
nand_nvddr_timings& timings_of(nand_interface_config* c, const nand_nvddr_timings*) { return c->timings.nvddr; }
unsigned closest_mode(const nand_sdr_timings* t) { return onfi_find_closest_sdr_mode(t); }
unsigned closest_mode(const nand_nvddr_timings* t) { return onfi_find_closest_nvddr_mode(t); }

// The fastest mode of one interface type that chip and controller accept,
// from timings the chip gave or its modes (or mode 0).
template <typename Timings>
int choose_best_timings(nand_chip* chip, nand_interface_config* iface, const Timings* given, u32 type,
                        u16 onfi_modes)
{
    iface->type = type;
    int start;
    if (given) {
        timings_of(iface, given) = *given;
        iface->timing_mode = closest_mode(given);
        if (!nand_check_iface(chip, iface)) {
            chip->best_interface_config = iface;
            return 0;
        }
        start = int(iface->timing_mode);
    } else if (chip->parameters.onfi) {
        if (!onfi_modes)
            return -EOPNOTSUPP;
        start = int(highest_mode(onfi_modes));
    } else {
        start = 0;
    }
    int ret = -EOPNOTSUPP;
    for (int mode = start; mode >= 0; --mode) {
        onfi_fill_interface_config(chip, iface, type, unsigned(mode));
        ret = nand_check_iface(chip, iface);
        if (!ret) {
            chip->best_interface_config = iface;
            return 0;
        }
    }
    return ret;
}

}  // namespace

int nand_choose_best_sdr_timings(nand_chip* chip, nand_interface_config* iface, const nand_sdr_timings* given)
{
    u16 modes = chip->parameters.onfi ? chip->parameters.onfi->sdr_timing_modes : 0;
    return choose_best_timings(chip, iface, given, NAND_SDR_IFACE, modes);
}

int nand_choose_best_nvddr_timings(nand_chip* chip, nand_interface_config* iface, const nand_nvddr_timings* given)
{
    u16 modes = chip->parameters.onfi ? chip->parameters.onfi->nvddr_timing_modes : 0;
    return choose_best_timings(chip, iface, given, NAND_NVDDR_IFACE, modes);
}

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
