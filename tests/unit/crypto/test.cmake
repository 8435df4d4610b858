# The registry's module requests are recorded by the tests' wrapper of
# request_module (crypto_support.cpp) instead of failing unseen; the
# compression tests refuse chosen vmalloc calls through its wrapper.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek14request_moduleEPKcz" "-Wl,--wrap=_ZN5orvek7vmallocEm")

# RSA keys, ciphertexts and signatures come from the cryptography package
# through rsa_vectors.py, run with the system's python3.
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_property(SOURCE "${dir}/rsa_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\"" "ORVEK_RSA_VECTORS=\"${dir}/rsa_vectors.py\"")
