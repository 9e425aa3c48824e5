# The fuzz targets' regression tests: each target's source replayed over its seed corpus and
# the inputs that once crashed it, built by the normal compiler (no clang needed).
include(${PROJECT_SOURCE_DIR}/fuzz/targets.cmake)
diskcache_add_fuzz_replays(${DC_TEST_WRAPPER})
