// The page-table format and operations, as the architecture interface names
// them (<orvek/arch/pgtable_e500.h>).
#pragma once

#include <orvek/arch/pgtable_e500.h>
