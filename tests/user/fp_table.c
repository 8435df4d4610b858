/*
 * Floating-point arithmetic, conversions, parsing and printf formatting,
 * printed as a table. Built for the board (soft float: every operation is a
 * call of the soft-float routines, and printf's own digit generation runs on
 * them too) and for the machine, the two outputs must be the same line for
 * line.
 *
 * Only operations IEEE 754 defines exactly are used (no library functions
 * whose last digit may differ between C libraries), NaNs are printed without
 * their sign (which the machine's hardware and the routines choose
 * differently for invalid operations), and "%a" is not used on subnormal
 * numbers (whose hexadecimal form the C libraries write differently).
 */
#include <float.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* volatile: every value is computed at run time, never by the compiler. */
static volatile double doubles[] = {
    0.0, -0.0, 1.0, -1.0, 0.1, 0.5, 1.5, 2.5, -2.5, 3.0, 1.0 / 3.0, 123456789.125,
    1e22, 1e-7, 6.02214076e23, 9007199254740993.0, 4294967295.0, 2147483647.5,
    -2147483648.0, 1.7976931348623157e308, 2.2250738585072014e-308, 4.9406564584124654e-324,
    2.5e-310, 1e300,
};

static volatile float floats[] = {0.0f, 1.0f, 0.1f, -3.75f, 16777217.0f, 3.4028235e38f, 1.17549435e-38f,
                                  1.4e-45f, 1e-3f, 65504.0f};

static const char *const decimal_texts[] = {
    "0.1", "1e-320", "2.2250738585072011e-308", "4.9e-324", "1.7976931348623157e308", "1.8e308",
    "123456789012345678901234567890", "0.000001", "-7.25e-3", "3.14159265358979323846264338327950288",
    "0x1.8p+1", "inf", "-infinity", "nan", "1e-400",
};

static int is_nan(double x) { return x != x; }

static int is_subnormal(double x)
{
    double a = x < 0 ? -x : x;
    return a != 0.0 && a < DBL_MIN;
}

static void show(const char *what, double x)
{
    if (is_nan(x)) {
        printf("%-10s nan\n", what);
        return;
    }
    printf("%-10s %g | %.17g | %e | %.3f", what, x, x, x, x > 1e30 || x < -1e30 ? 0.0 : x);
    if (!is_subnormal(x))
        printf(" | %a", x);
    printf("\n");
}

static void show_float(const char *what, float x)
{
    if (is_nan(x)) {
        printf("%-10s nan\n", what);
        return;
    }
    printf("%-10s %g | %.9g | %a\n", what, (double)x, (double)x, (double)x);
}

/* Conversions to integers, only where the value is in range (outside it C leaves them undefined). */
static void show_integers(double x)
{
    if (is_nan(x))
        return;
    if (x > -2147483649.0 && x < 2147483648.0)
        printf("  (int) %d\n", (int)x);
    if (x > -1.0 && x < 4294967296.0)
        printf("  (unsigned) %u\n", (unsigned)x);
    if (x > -9223372036854775808.0 && x < 9223372036854775808.0)
        printf("  (long long) %lld\n", (long long)x);
    if (x > -1.0 && x < 18446744073709551616.0)
        printf("  (unsigned long long) %llu\n", (unsigned long long)x);
}

int main(void)
{
    size_t nd = sizeof doubles / sizeof doubles[0];
    size_t nf = sizeof floats / sizeof floats[0];

    printf("doubles\n");
    for (size_t i = 0; i < nd; ++i) {
        double x = doubles[i];
        show("value", x);
        show("negated", -x);
        show("float", (double)(float)x);
        show_integers(x);
    }

    printf("double arithmetic\n");
    for (size_t i = 0; i < nd; i += 1) {
        for (size_t j = 0; j < nd; j += 3) {
            double a = doubles[i], b = doubles[j];
            printf("%zu,%zu: %d%d%d%d%d%d\n", i, j, a < b, a <= b, a > b, a >= b, a == b, a != b);
            show("a+b", a + b);
            show("a-b", a - b);
            show("a*b", a * b);
            show("a/b", a / b);
        }
    }

    printf("float arithmetic\n");
    for (size_t i = 0; i < nf; ++i) {
        for (size_t j = 0; j < nf; ++j) {
            float a = floats[i], b = floats[j];
            printf("%zu,%zu: %d%d%d%d\n", i, j, a < b, a <= b, a == b, a != b);
            show_float("a+b", a + b);
            show_float("a-b", a - b);
            show_float("a*b", a * b);
            show_float("a/b", a / b);
        }
        show("widened", (double)floats[i]);
    }

    printf("integers to floating point\n");
    static volatile long long integers[] = {0, 1, -1, 7, INT_MAX, INT_MIN, UINT_MAX, 9007199254740993LL,
                                            LLONG_MAX, LLONG_MIN, 16777217, -123456789012345LL};
    for (size_t i = 0; i < sizeof integers / sizeof integers[0]; ++i) {
        long long v = integers[i];
        show("(double)", (double)v);
        show_float("(float)", (float)v);
        show("unsigned", (double)(unsigned long long)v);
        show("(double)i", (double)(int)v);
        show("(double)u", (double)(unsigned)v);
    }

    printf("parsing\n");
    for (size_t i = 0; i < sizeof decimal_texts / sizeof decimal_texts[0]; ++i) {
        show(decimal_texts[i], strtod(decimal_texts[i], NULL));
        show_float(decimal_texts[i], strtof(decimal_texts[i], NULL));
    }

    printf("widths and precisions\n");
    static volatile double pi = 3.14159265358979323846;
    for (int prec = 0; prec <= 20; prec += 4)
        printf("[%*.*f] [%-+*.*e] [%#.*g]\n", 12, prec, pi, 14, prec, -pi * 1e5, prec, pi / 1e5);
    return 0;
}
