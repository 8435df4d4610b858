# The random generator against its edge list and against model.py, a model
# of its extraction and key steps on Python's hashlib and the cryptography
# package. The timebase read is wrapped at link time, so a test can script
# the cycle counter.
# The system's python3 is the one the set-up script gives the cryptography
# package, so it is taken ahead of any other on the path.
find_program(ORVEK_PYTHON3_SYSTEM python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
set_property(SOURCE "${dir}/output_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3_SYSTEM}\"" "ORVEK_RANDOM_MODEL=\"${dir}/model.py\"")
set(extra_libs "-Wl,--wrap=_ZN5orvek6get_tbEv")
