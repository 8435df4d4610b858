# The registry's module requests are recorded by the tests' wrapper of
# request_module (crypto_support.cpp) instead of failing unseen; the
# compression tests refuse chosen vmalloc and vzalloc calls through their
# wrappers; the key tests refuse kmalloc calls of a size not known at
# compile time through the wrapper of __kmalloc.
list(APPEND extra_libs "-Wl,--wrap=_ZN5orvek14request_moduleEPKcz" "-Wl,--wrap=_ZN5orvek7vmallocEm"
  "-Wl,--wrap=_ZN5orvek7vzallocEm" "-Wl,--wrap=_ZN5orvek9__kmallocEjNS_5gfp_tE")
# The compression algorithms' references (Python's zlib and gzip, the zstd
# tool, and liblzo2 through the LZO library tests' script) run under the
# system's python3.
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_property(SOURCE "${dir}/compress_algs_test.cpp" "${dir}/selftest_streams_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\"" "ORVEK_COMPRESS_ORACLE=\"${dir}/compress_oracle.py\""
  "ORVEK_LZO_ORACLE=\"${CMAKE_SOURCE_DIR}/tests/unit/lib/lzo/lzo_oracle.py\"")
# RSA keys, ciphertexts and signatures come from the cryptography package
# through rsa_vectors.py.
set_property(SOURCE "${dir}/rsa_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\"" "ORVEK_RSA_VECTORS=\"${dir}/rsa_vectors.py\"")
