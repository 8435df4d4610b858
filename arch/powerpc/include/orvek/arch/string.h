// The board's memory and string primitives (arch/powerpc/lib). The compiler
// also emits calls to memcpy, memmove and memset for record copies.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

ORVEK_C_BEGIN
void* memcpy(void* dst, const void* src, size_t n);
void* memmove(void* dst, const void* src, size_t n);
void* memset(void* dst, int c, size_t n);
int memcmp(const void* a, const void* b, size_t n);
void* memchr(const void* s, int c, size_t n);
size_t strlen(const char* s);
size_t strnlen(const char* s, size_t max);
int strcmp(const char* a, const char* b);
int strncmp(const char* a, const char* b, size_t n);
char* strchr(const char* s, int c);
char* strrchr(const char* s, int c);
char* strstr(const char* haystack, const char* needle);
char* strcpy(char* dst, const char* src);
char* strncpy(char* dst, const char* src, size_t n);
char* strcat(char* dst, const char* src);
ORVEK_C_END

}  // namespace orvek
