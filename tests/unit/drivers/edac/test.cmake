# The EDAC tests record panics instead of stopping the board: panic is
# wrapped, so the directory keeps its program to itself.
set(own_program TRUE)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek5panicEPKcz)
