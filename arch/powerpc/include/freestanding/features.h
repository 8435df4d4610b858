/* The freestanding C++ headers of the cross tool chain include this file for
 * the C library's version test. The kernel has no C library: every version
 * test answers no. */
#pragma once
#define __GLIBC_PREREQ(maj, min) 0
