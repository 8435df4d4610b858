// TLB maintenance, as the architecture interface names it (<orvek/arch/tlb_e500.h>).
#pragma once

#include <orvek/arch/tlb_e500.h>
