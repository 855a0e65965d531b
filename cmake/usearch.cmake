# usearch comes as headers from third_party/node_modules (scripts/bootstrap.sh installs it), with the
# sources of NumKong, the distance kernels it bundles; nothing is downloaded here. NumKong's kernels
# are compiled once into a static library with dynamic dispatch: every instruction set the compiler
# can emit is built in, and one portable binary picks the best kernels of the machine it runs on.
set(USEARCH_ROOT ${CMAKE_SOURCE_DIR}/third_party/node_modules/usearch)
set(NUMKONG_ROOT ${USEARCH_ROOT}/numkong)
if(NOT EXISTS ${USEARCH_ROOT}/include/usearch/index_dense.hpp OR NOT EXISTS ${NUMKONG_ROOT}/c/numkong.c)
  message(FATAL_ERROR "usearch headers missing: run scripts/bootstrap.sh")
endif()

# Which x86 kernel families this compiler can build, each tried on NumKong's own probe source with
# the flags its kernels need. A family the compiler cannot build is left out; the machine's
# capabilities are read at run time.
include(CheckSourceCompiles)
set(numkong_targets)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  set(numkong_x86_probes
      "HASWELL|-mavx2 -mfma -mf16c|x86_haswell"
      "SKYLAKE|-mavx512f -mavx512bw -mavx512dq -mavx512vl|x86_skylake"
      "ICELAKE|-mavx512vnni -mavx512vl|x86_icelake"
      "GENOA|-mavx512bf16 -mavx512vl|x86_genoa"
      "SAPPHIRE|-mavx512fp16 -mavx512vl|x86_sapphire"
      "SAPPHIREAMX|-mamx-tile -mamx-int8|x86_sapphireamx"
      "GRANITEAMX|-mamx-tile -mamx-fp16|x86_graniteamx"
      "DIAMOND|-mavx10.2-512|x86_diamond"
      "TURIN|-mavx512vp2intersect|x86_turin"
      "ALDER|-mavxvnni|x86_alder"
      "SIERRA|-mavxvnniint8|x86_sierra")
  set(saved_required_flags "${CMAKE_REQUIRED_FLAGS}")
  set(CMAKE_REQUIRED_QUIET ON)
  foreach(probe IN LISTS numkong_x86_probes)
    string(REPLACE "|" ";" fields "${probe}")
    list(GET fields 0 isa)
    list(GET fields 1 flags)
    list(GET fields 2 file)
    file(READ ${NUMKONG_ROOT}/probes/${file}.c source)
    set(CMAKE_REQUIRED_FLAGS "${flags}")
    check_source_compiles(C "${source}" numkong_can_build_${isa})
    if(numkong_can_build_${isa})
      list(APPEND numkong_targets NK_TARGET_${isa}=1)
    else()
      list(APPEND numkong_targets NK_TARGET_${isa}=0)
    endif()
  endforeach()
  set(CMAKE_REQUIRED_FLAGS "${saved_required_flags}")
  unset(CMAKE_REQUIRED_QUIET)
endif()

file(GLOB numkong_dispatch CONFIGURE_DEPENDS ${NUMKONG_ROOT}/c/dispatch_*.c)
add_library(numkong STATIC ${NUMKONG_ROOT}/c/numkong.c ${numkong_dispatch})
target_include_directories(numkong SYSTEM PUBLIC ${NUMKONG_ROOT}/include)
target_compile_definitions(numkong PUBLIC NK_DYNAMIC_DISPATCH=1 NK_NATIVE_F16=0 NK_NATIVE_BF16=0)
target_compile_definitions(numkong PRIVATE ${numkong_targets})
target_compile_options(numkong PRIVATE -w)
# The kernels are NumKong's, and the sanitizers are for our code: it is built without them.
target_compile_options(numkong PRIVATE -fno-sanitize=all)
if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
  # clang 16 crashes optimising NumKong's kernels; only the fuzz build uses clang.
  target_compile_options(numkong PRIVATE -O0)
endif()
set_target_properties(numkong PROPERTIES POSITION_INDEPENDENT_CODE ON C_STANDARD 11)

add_library(usearch INTERFACE)
target_include_directories(usearch SYSTEM INTERFACE ${USEARCH_ROOT}/include)
target_compile_definitions(usearch INTERFACE USEARCH_USE_NUMKONG=1 USEARCH_USE_OPENMP=0)
target_link_libraries(usearch INTERFACE numkong Threads::Threads)
