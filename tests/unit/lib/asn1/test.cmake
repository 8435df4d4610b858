# PKCS#1 keys come from the cryptography package through rsa_keys.py, run
# with the system's python3 (the one the set-up script gives the package).
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_property(SOURCE "${dir}/asn1_decoder_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\"" "ORVEK_RSA_KEYS=\"${dir}/rsa_keys.py\"")
