# The registry's module requests are recorded by the tests' wrapper of
# request_module (crypto_support.cpp) instead of failing unseen; the
# compression tests refuse chosen vmalloc calls through its wrapper.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek14request_moduleEPKcz" "-Wl,--wrap=_ZN5orvek7vmallocEm")
