# Shared helpers: one library and one test program per module folder, and the include
# staging that makes the layers visible to the compiler.

# Include staging: a target's include folder lives in the build tree and holds links to
# only the project paths its users may see, never the project root. A reach past a layer
# then fails to compile. nq_stage(<target> <scope> <project-relative path>...)
function(nq_stage target scope)
  set(stage ${PROJECT_BINARY_DIR}/include/${target})
  foreach(rel ${ARGN})
    get_filename_component(parent ${stage}/${rel} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${rel} ${stage}/${rel} SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${stage})
endfunction()

# Folders below `dir` with a CMakeLists.txt of their own are modules: their parent skips them.
function(nq_skip_modules var dir)
  set(files ${${var}})
  file(GLOB_RECURSE lists CONFIGURE_DEPENDS "${dir}/*/CMakeLists.txt")
  foreach(l ${lists})
    get_filename_component(mdir ${l} DIRECTORY)
    list(FILTER files EXCLUDE REGEX "^${mdir}/")
  endforeach()
  set(${var} ${files} PARENT_SCOPE)
endfunction()

# Adds every direct subfolder of the calling folder that has a CMakeLists.txt.
function(nq_add_module_dirs)
  file(GLOB lists CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*/CMakeLists.txt")
  foreach(l ${lists})
    get_filename_component(mdir ${l} DIRECTORY)
    add_subdirectory(${mdir})
  endforeach()
endfunction()

# Module libraries are unity builds: a batch of a folder's files shares one translation unit,
# so the heavy headers (asio, nlohmann json, the standard library) are read once per batch.
# Files of one module must then not define the same name in an anonymous namespace.
option(NQ_UNITY "Unity builds of the module libraries" ON)
set(NQ_UNITY_OPTIONS)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC takes the batched .cpp files for headers and then warns that a coroutine frame's
  # member has internal linkage; in the files' own translation units it has no such member.
  list(APPEND NQ_UNITY_OPTIONS $<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()

# What both precompiled headers (the module libraries' and the test programs') hold and need.
# asio's settings are the runtime's (quindrel/runtime), given to every module and test program,
# used or not, so that one header fits all. -pthread everywhere: some modules have it from
# their packages' flags, and a header made without it is refused where it is set (and the
# other way round). GCC 12 warns of a memcpy out of bounds (or overflowing, or overlapping)
# inside std::string's operator+ in code read with a precompiled header: a false report on
# libstdc++ 12's inlined code, not on ours. ccache's preprocessor mode keeps the header's
# #include so that GCC still finds its .gch.
set(NQ_ASIO_DEFINITIONS ASIO_STANDALONE ASIO_NO_DEPRECATED ASIO_DISABLE_STD_ALIGNED_ALLOC)
set(NQ_PCH_HEADERS
  <nlohmann/json.hpp>
  <asio/awaitable.hpp> <asio/co_spawn.hpp> <asio/experimental/concurrent_channel.hpp>
  <asio/experimental/parallel_group.hpp> <asio/io_context.hpp> <asio/post.hpp>
  <asio/steady_timer.hpp> <asio/strand.hpp> <asio/thread_pool.hpp> <asio/use_awaitable.hpp>
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstdint> <cstring>
  <deque> <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex>
  <optional> <set> <span> <sstream> <string> <string_view> <thread> <unordered_map>
  <utility> <variant> <vector>)
set(NQ_PCH_OPTIONS -pthread -Winvalid-pch -Wno-error=invalid-pch)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND NQ_PCH_OPTIONS -Wno-array-bounds -Wno-stringop-overflow -Wno-restrict
    -fpch-preprocess)
endif()

# The module libraries read those headers from nq_lib_pch, made with their own flags. A
# module with flags of its own (OWN_FLAGS) reads the headers' text.
option(NQ_LIB_PCH "Module libraries share one precompiled header" ON)
function(nq_lib_pch)
  if(NOT NQ_LIB_PCH)
    return()
  endif()
  set(src ${PROJECT_BINARY_DIR}/nq_lib_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The precompiled header of the module libraries is built with this file.\n")
  endif()
  add_library(nq_lib_pch STATIC ${src})
  target_compile_options(nq_lib_pch PRIVATE ${NQ_WARNINGS} ${NQ_UNITY_OPTIONS} ${NQ_PCH_OPTIONS})
  target_compile_definitions(nq_lib_pch PRIVATE ${NQ_ASIO_DEFINITIONS})
  target_link_libraries(nq_lib_pch PRIVATE nlohmann_json::nlohmann_json Threads::Threads)
  set_target_properties(nq_lib_pch PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_precompile_headers(nq_lib_pch PRIVATE ${NQ_PCH_HEADERS})
endfunction()

# nq_module(<target> [OWN_FLAGS] [DEPS <targets>...] [TEST_DEPS <targets>...])
# One module per folder: a static library of the folder's sources (subfolders included,
# tests and fuzz targets left out) and its test programs (nq_test_programs). Users of the
# target see only this folder's headers and those of its DEPS, at their project paths.
# OWN_FLAGS: the folder adds compile options of its own, which the shared precompiled
# header was not made with.
function(nq_module target)
  cmake_parse_arguments(M "OWN_FLAGS" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY NQ_MODULE_DIRS "${dir}=${target}")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  nq_skip_modules(srcs ${dir})
  file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${dir})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    nq_stage(${target} PUBLIC ${rel})
    target_compile_options(${target} PRIVATE ${NQ_WARNINGS})
    if(NQ_UNITY)
      set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      target_compile_options(${target} PRIVATE ${NQ_UNITY_OPTIONS})
    endif()
    target_link_libraries(${target} PUBLIC ${M_DEPS} nq_util Threads::Threads)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_definitions(${target} PRIVATE ${NQ_ASIO_DEFINITIONS})
    if(NQ_LIB_PCH AND NOT M_OWN_FLAGS)
      target_compile_options(${target} PRIVATE ${NQ_PCH_OPTIONS})
      target_precompile_headers(${target} REUSE_FROM nq_lib_pch)
    endif()
  else()
    add_library(${target} INTERFACE)
    nq_stage(${target} INTERFACE ${rel})
    target_link_libraries(${target} INTERFACE ${M_DEPS} nq_util)
  endif()
  nq_test_programs(${target} ${dir} LIBS ${target} ${M_TEST_DEPS})
endfunction()

# nq_test_programs(<target> <dir> LIBS <targets>...): <target>_test of the folder's
# *_test.cpp (subfolders that are modules left out), tests discovered by CTest. The checks
# against OpenSSL (*_openssl_test.cpp) get <target>_openssl_test, which links OpenSSL 3 and
# is left out of sanitizer builds, where BoringSSL is loaded without DEEPBIND and must be
# alone in the process.
set(NQ_TEST_DEFINITIONS ${NQ_ASIO_DEFINITIONS}
  NQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
  NQ_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/vectors"
  NQ_BINARY_DIR="${PROJECT_BINARY_DIR}")

function(nq_test_programs target dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  nq_skip_modules(tests ${dir})
  set(openssl_tests ${tests})
  list(FILTER openssl_tests INCLUDE REGEX "_openssl_test\\.cpp$")
  list(FILTER tests EXCLUDE REGEX "_openssl_test\\.cpp$")
  if(tests)
    nq_test_program(${target}_test ${target} SOURCES ${tests} LIBS ${T_LIBS})
  endif()
  if(openssl_tests AND NOT QUINDREL_SANITIZE)
    nq_test_program(${target}_openssl_test ${target} SOURCES ${openssl_tests}
      LIBS ${T_LIBS} OpenSSL::SSL OpenSSL::Crypto)
  endif()
endfunction()

# Every test program reads GoogleTest, nlohmann json, asio and much of the standard library: they
# are parsed once, into the precompiled header of nq_test_pch, and each test program reuses
# it. Its flags must stay those of nq_test_program's (a mismatch makes GCC fall back to the
# headers' text, and -Winvalid-pch says so). Test programs are unity builds as well: their
# files share one translation unit per batch, so test files of one program must not define
# the same name in an anonymous namespace. NQ_TEST_UNITY=OFF builds them file by file.
option(NQ_TEST_UNITY "Unity builds of the test programs" ON)
set(NQ_TEST_PCH_OPTIONS ${NQ_PCH_OPTIONS})
# Test code itself is compiled at -O1, which is about 15% quicker to build than -O2: what the
# tests measure runs in the libraries, which keep the build type's optimisation.
list(APPEND NQ_TEST_PCH_OPTIONS $<$<CONFIG:RelWithDebInfo>:-O1>)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # At -O1 GCC 12 takes asio's coroutine frames for mismatched new/delete pairs, as it does
  # under the sanitizers.
  list(APPEND NQ_TEST_PCH_OPTIONS $<$<CONFIG:RelWithDebInfo>:-Wno-mismatched-new-delete>)
endif()
function(nq_test_pch)
  set(src ${PROJECT_BINARY_DIR}/nq_test_pch.cpp)
  if(NOT EXISTS ${src})
    file(WRITE ${src} "// The precompiled header of the test programs is built with this file.\n")
  endif()
  add_library(nq_test_pch STATIC ${src})
  target_compile_options(nq_test_pch PRIVATE ${NQ_WARNINGS} ${NQ_TEST_PCH_OPTIONS})
  target_compile_definitions(nq_test_pch PRIVATE ${NQ_TEST_DEFINITIONS})
  target_link_libraries(nq_test_pch PRIVATE GTest::gtest nlohmann_json::nlohmann_json
    Threads::Threads)
  target_precompile_headers(nq_test_pch PRIVATE <gtest/gtest.h> ${NQ_PCH_HEADERS})
endfunction()

function(nq_test_program name label)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${NQ_WARNINGS} ${NQ_TEST_PCH_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM nq_test_pch)
  if(NQ_TEST_UNITY)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_link_libraries(${name} PRIVATE ${T_LIBS} nq_test_support
    GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  target_compile_definitions(${name} PRIVATE ${NQ_TEST_DEFINITIONS})
  set(extra)
  if(QUINDREL_SANITIZE)
    # A process that has OpenSSL 3 loaded cannot load BoringSSL privately under the
    # sanitizers (no RTLD_DEEPBIND): such a test says so, exits with 77 and counts as not
    # run, not failed.
    set(extra SKIP_RETURN_CODE 77)
  endif()
  # A folder may give its test program's cases further CTest properties (RUN_SERIAL for
  # whole-program cases that a loaded machine starves).
  if(DEFINED NQ_TEST_PROPERTIES_${name})
    list(APPEND extra ${NQ_TEST_PROPERTIES_${name}})
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 LABELS "${label}" ${extra})
endfunction()

# A program that compiles module sources once more (the ThreadSanitizer runs) is a unity build
# whose batches are those its files have in their modules and module test programs: only files
# that already share a translation unit there share one here, so no new pair of files meets.
# Files left out of a batch there (or here) are compiled alone. nq_unity_as_modules(<target>)
function(nq_unity_as_modules target)
  if(NQ_UNITY)
    # The modules' targets exist once every folder is read.
    cmake_language(EVAL CODE
      "cmake_language(DEFER DIRECTORY [[${PROJECT_SOURCE_DIR}]] CALL _nq_unity_as_modules [[${target}]])")
  endif()
endfunction()

# Whether `file` is left out of the unity batches of `target`.
function(_nq_unity_left_out var file target)
  foreach(p SKIP_UNITY_BUILD_INCLUSION COMPILE_OPTIONS COMPILE_DEFINITIONS COMPILE_FLAGS
      INCLUDE_DIRECTORIES)
    get_source_file_property(v ${file} TARGET_DIRECTORY ${target} ${p})
    if(v)
      set(${var} ON PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${var} OFF PARENT_SCOPE)
endfunction()

# The batch `file` has in `owner` (a module or its test program, batches of 8), empty when
# `owner` does not build it or builds it alone.
function(_nq_unity_batch var file owner)
  set(${var} "" PARENT_SCOPE)
  get_target_property(tdir ${owner} SOURCE_DIR)
  get_target_property(type ${owner} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    return()
  endif()
  get_target_property(srcs ${owner} SOURCES)
  if(NOT file IN_LIST srcs)
    return()
  endif()
  get_filename_component(ext ${file} LAST_EXT)
  set(n 0)
  foreach(s ${srcs})
    get_filename_component(s ${s} ABSOLUTE BASE_DIR ${tdir})
    get_filename_component(sext ${s} LAST_EXT)
    if(NOT sext STREQUAL ext)
      continue()
    endif()
    _nq_unity_left_out(out ${s} ${owner})
    if(s STREQUAL file)
      if(NOT out)
        math(EXPR batch "${n} / 8")
        set(${var} ${owner}_${batch} PARENT_SCOPE)
      endif()
      return()
    endif()
    if(NOT out)
      math(EXPR n "${n} + 1")
    endif()
  endforeach()
endfunction()

function(_nq_unity_as_modules target)
  get_target_property(tdir ${target} SOURCE_DIR)
  get_target_property(srcs ${target} SOURCES)
  get_property(modules GLOBAL PROPERTY NQ_MODULE_DIRS)
  set(owners)
  foreach(m ${modules})
    string(REGEX REPLACE "^.*=" "" m ${m})
    list(APPEND owners ${m})
    if(TARGET ${m}_test)
      list(APPEND owners ${m}_test)
    endif()
  endforeach()
  foreach(s ${srcs})
    get_filename_component(s ${s} ABSOLUTE BASE_DIR ${tdir})
    _nq_unity_left_out(out ${s} ${target})
    if(out)
      continue()
    endif()
    foreach(owner ${owners})
      _nq_unity_batch(group ${s} ${owner})
      if(group)
        set_source_files_properties(${s} TARGET_DIRECTORY ${target} PROPERTIES UNITY_GROUP ${group})
        break()
      endif()
    endforeach()
  endforeach()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  target_compile_options(${target} PRIVATE ${NQ_UNITY_OPTIONS})
endfunction()

# Made here, at the top folder, so that no module folder's settings reach them.
nq_test_pch()
nq_lib_pch()
