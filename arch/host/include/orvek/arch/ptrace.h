// The simulated board saves the board's own register frame.
#pragma once

#include <orvek/ptrace.h>
