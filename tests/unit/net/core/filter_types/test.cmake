# The capability test is wrapped at link time, so each test chooses the
# capabilities the loading task holds (main.cpp).
set(extra_libs "-Wl,--wrap=_ZN5orvek7capableEi")
