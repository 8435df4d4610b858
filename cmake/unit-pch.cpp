// The source of the unit tests' precompiled header (cmake/unit-tests.cmake):
// the header is all it compiles.
