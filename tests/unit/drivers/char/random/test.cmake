# The random generator against its edge list and against model.py, a model
# of its extraction and key steps on Python's hashlib and the cryptography
# package. The timebase read is wrapped at link time, so a test can script
# the cycle counter.
find_program(ORVEK_PYTHON3 python3 REQUIRED)
set_property(SOURCE "${dir}/output_test.cpp" APPEND PROPERTY COMPILE_DEFINITIONS
  "ORVEK_PYTHON3=\"${ORVEK_PYTHON3}\"" "ORVEK_RANDOM_MODEL=\"${dir}/model.py\"")
set(extra_libs "-Wl,--wrap=_ZN5orvek6get_tbEv")
