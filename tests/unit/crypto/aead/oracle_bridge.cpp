// The crypto library tests' bridge to oracle.py, built into this
// executable too.
#include "lib/crypto/oracle_support.cpp"
