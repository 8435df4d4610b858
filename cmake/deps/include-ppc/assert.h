/* Assertions in the dependency libraries are compiled out on the board. */
#include "guard.h"

#undef assert
#define assert(expr) ((void)0)
