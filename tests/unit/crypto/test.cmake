# The registry's module requests are recorded by the tests' wrapper of
# request_module (crypto_support.cpp) instead of failing unseen.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek14request_moduleEPKcz")
