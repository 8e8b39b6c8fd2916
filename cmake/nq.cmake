# Shared helpers: every *_test.cpp becomes its own test program, discovered by CTest.
# A test named *_openssl_test.cpp also links OpenSSL 3; those are left out of sanitizer
# builds, where BoringSSL is loaded without DEEPBIND and must be alone in the process.

# Folders below `dir` with a CMakeLists.txt of their own are modules: the old globs skip them.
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

function(nq_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER all EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  nq_skip_modules(all ${dir})
  set(${out} ${all} PARENT_SCOPE)
endfunction()

# nq_module(<target> [DEPS <targets>...] [TEST_DEPS <targets>...])
# One module per folder: a static library of the folder's sources (subfolders included,
# tests and fuzz targets left out) and one test program, <target>_test, of its *_test.cpp.
function(nq_module target)
  cmake_parse_arguments(M "" "" "DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  set_property(GLOBAL APPEND PROPERTY NQ_MODULE_DIRS "${dir}=${target}")
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER srcs EXCLUDE REGEX "_(test|fuzz)\\.cpp$")
  nq_skip_modules(srcs ${dir})
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
    target_compile_options(${target} PRIVATE ${NQ_WARNINGS})
    target_link_libraries(${target} PUBLIC ${M_DEPS} nq_util Threads::Threads)
    set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS} nq_util)
  endif()
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  nq_skip_modules(tests ${dir})
  if(QUINDREL_SANITIZE)
    list(FILTER tests EXCLUDE REGEX "_openssl_test\\.cpp$")
  endif()
  if(tests)
    add_executable(${target}_test ${tests})
    target_compile_options(${target}_test PRIVATE ${NQ_WARNINGS})
    target_link_libraries(${target}_test PRIVATE ${target} ${M_TEST_DEPS} nq_test_support
      GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    target_compile_definitions(${target}_test PRIVATE
      NQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      NQ_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/vectors"
      NQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target}_test DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS "${target}")
  endif()
endfunction()

function(nq_tests dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
  nq_skip_modules(tests ${dir})
  foreach(src ${tests})
    get_filename_component(name ${src} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${src})
    get_filename_component(reldir ${rel} DIRECTORY)
    string(REPLACE "/" "_" prefix "${reldir}")
    set(target "${prefix}_${name}")
    if(name MATCHES "_openssl_test$" AND QUINDREL_SANITIZE)
      continue()
    endif()
    add_executable(${target} ${src})
    target_compile_options(${target} PRIVATE ${NQ_WARNINGS})
    target_link_libraries(${target} PRIVATE ${T_LIBS} nq_test_support GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(name MATCHES "_openssl_test$")
      target_link_libraries(${target} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
    endif()
    target_compile_definitions(${target} PRIVATE
      NQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      NQ_VECTORS_DIR="${PROJECT_SOURCE_DIR}/tests/vectors"
      NQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS "${prefix}")
  endforeach()
endfunction()
