# Tests that cannot run under a sanitizer build carry the ctest label "nosan", which
# scripts/sanitize.sh leaves out. The install test builds and runs an uninstrumented host
# against the instrumented library, which the sanitizer runtimes refuse to load.
# consumer_install is defined after the test fragments are included, so the label is set
# once this directory has been read.
cmake_language(DEFER CALL set_property TEST consumer_install APPEND PROPERTY LABELS nosan)
