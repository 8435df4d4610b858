// Pages and the kernel's linear map on the board (see <orvek/page_layout.h>).
#pragma once

#include <orvek/page_layout.h>
