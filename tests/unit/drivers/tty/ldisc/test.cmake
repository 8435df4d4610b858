# Module requests go to the test's recorder.
set(extra_libs "-Wl,--wrap=_ZN5orvek14request_moduleEPKcz")
