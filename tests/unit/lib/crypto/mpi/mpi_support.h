// Numbers for the tests, built and read limb by limb (not through the
// library's own import and export), random operands, and the bridge to
// mpi_oracle.py.
#pragma once

#include <random>
#include <string>
#include <vector>

#include <orvek/mpi.h>

namespace mpitest {

// A number from a Python integer literal ("0x1f", "-0x5", "12"); the
// magnitude is normalised, a zero has no limbs. Null when memory is short.
orvek::mpi* make(const std::string& literal);
// The value as a Python hexadecimal literal; zero prints "0x0" whatever its
// sign.
std::string str(orvek::mpi* a);
// A random number of 0 to max_limbs limbs (top limb non-zero), with
// runs of all-one and all-zero limbs now and then, and either sign.
std::string random_literal(std::mt19937& rng, int max_limbs, bool allow_negative = true);
std::string random_literal_limbs(std::mt19937& rng, int nlimbs, bool negative);

std::vector<std::string> run_oracle(const char* script, const std::vector<std::string>& requests);
// mpi_oracle.py and ec_oracle.py.
std::vector<std::string> oracle(const std::vector<std::string>& requests);
std::vector<std::string> ec_oracle(const std::vector<std::string>& requests);

// Owns a number for the length of a test.
struct num {
    orvek::mpi* p;
    explicit num(const std::string& literal) : p(make(literal)) {}
    explicit num(orvek::mpi* q) : p(q) {}
    ~num() { orvek::mpi_free(p); }
    num(const num&) = delete;
    num& operator=(const num&) = delete;
    operator orvek::mpi*() const { return p; }
    orvek::mpi* operator->() const { return p; }
};

}  // namespace mpitest
