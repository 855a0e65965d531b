# usearch and simsimd come as sources from third_party/node_modules (scripts/bootstrap.sh installs
# them); nothing is downloaded here. usearch is header-only. simsimd's kernels, which measure the
# index's cosine distances and the exact searches alike, are compiled once into a static library
# with dynamic dispatch, so one portable binary picks the best kernels of the machine it runs on.
# usearch's own kernels (NumKong, which it bundles) are not built: their 32-bit float cosine adds
# in doubles and takes about 1.7 times as long.
set(USEARCH_ROOT ${CMAKE_SOURCE_DIR}/third_party/node_modules/usearch)
set(SIMSIMD_ROOT ${CMAKE_SOURCE_DIR}/third_party/node_modules/simsimd)
if(NOT EXISTS ${USEARCH_ROOT}/include/usearch/index_dense.hpp OR NOT EXISTS ${SIMSIMD_ROOT}/c/lib.c)
  message(FATAL_ERROR "usearch or simsimd sources missing: run scripts/bootstrap.sh")
endif()

add_library(simsimd STATIC ${SIMSIMD_ROOT}/c/lib.c)
target_include_directories(simsimd SYSTEM PUBLIC ${SIMSIMD_ROOT}/include)
target_compile_definitions(simsimd PUBLIC SIMSIMD_DYNAMIC_DISPATCH=1 SIMSIMD_NATIVE_F16=0 SIMSIMD_NATIVE_BF16=0)
target_compile_options(simsimd PRIVATE -w)
# simsimd warms its dispatch table by calling every kernel once with empty input; on processors with
# AVX-512 FP16 its half-precision kernels convert negative float constants to an unsigned type, which
# the undefined-behaviour sanitizer rightly reports. Those kernels are never used here, and the
# sanitizers are for our code: simsimd is built without them.
target_compile_options(simsimd PRIVATE -fno-sanitize=undefined)
if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
  # clang 16 crashes optimising simsimd's kernels; only the fuzz build uses clang.
  target_compile_options(simsimd PRIVATE -O0)
endif()
set_target_properties(simsimd PROPERTIES POSITION_INDEPENDENT_CODE ON)

add_library(usearch INTERFACE)
target_include_directories(usearch SYSTEM INTERFACE ${USEARCH_ROOT}/include)
target_compile_definitions(usearch INTERFACE USEARCH_USE_NUMKONG=0 USEARCH_USE_OPENMP=0)
target_link_libraries(usearch INTERFACE simsimd Threads::Threads)
