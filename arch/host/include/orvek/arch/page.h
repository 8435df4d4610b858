// Pages and the kernel's linear map on the simulated board: RAM is mapped at
// 0xc0000000 as on the board (see <orvek/page_layout.h>).
#pragma once

#include <orvek/page_layout.h>
