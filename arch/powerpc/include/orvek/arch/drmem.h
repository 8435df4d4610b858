// The dynamic-reconfiguration memory description of a device tree
// ("/ibm,dynamic-reconfiguration-memory"): memory blocks of one size with
// their identifiers. None of the supported boards has one.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct device_node;

struct dyn_mem_block {
    u64 base_addr;
    u32 drc_index;
    u32 aa_index;  // associativity index
    u32 flags;
};

struct dyn_mem_table_t {
    dyn_mem_block* lmbs;
    int n_lmbs;
    u64 lmb_size;  // bytes per block
};

// One set of consecutive blocks of the version-2 property.
struct dyn_mem_set {
    u32 seq_lmbs;
    u64 base_addr;
    u32 drc_index;
    u32 aa_index;
    u32 flags;
};

ORVEK_C_BEGIN
extern dyn_mem_table_t dyn_mem_table;
int drmem_init();
// The block size from "ibm,lmb-size"; 0, or -EINVAL when it cannot be read.
int init_drmem_lmb_size(device_node* dn);
// Decode one record at *cellp and advance it.
void read_drconf_v1_cell(dyn_mem_block* lmb, const be32** cellp);
void read_drconf_v2_cell(dyn_mem_set* set, const be32** cellp);
int add_system_ram_resources();
ORVEK_C_END

}  // namespace orvek
