// The page-table format of the board, used unchanged on the simulated board
// (<orvek/pte.h>, shared by both targets with the TLB-miss permission rule).
#pragma once

#include <orvek/pte.h>
