# Shared helpers: every *_test.cpp becomes its own test program, discovered by CTest.
# A test named *_openssl_test.cpp also links OpenSSL 3; those are left out of sanitizer
# builds, where BoringSSL is loaded without DEEPBIND and must be alone in the process.

function(nq_sources out dir)
  file(GLOB_RECURSE all CONFIGURE_DEPENDS "${dir}/*.cpp" "${dir}/*.c")
  list(FILTER all EXCLUDE REGEX "_test\\.cpp$")
  set(${out} ${all} PARENT_SCOPE)
endfunction()

function(nq_tests dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE tests CONFIGURE_DEPENDS "${dir}/*_test.cpp")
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
    target_link_libraries(${target} PRIVATE ${T_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
    if(name MATCHES "_openssl_test$")
      target_link_libraries(${target} PRIVATE OpenSSL::SSL OpenSSL::Crypto)
    endif()
    target_compile_definitions(${target} PRIVATE
      NQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
      NQ_VECTORS_DIR="${PROJECT_SOURCE_DIR}/../shared/vectors"
      NQ_BINARY_DIR="${PROJECT_BINARY_DIR}")
    gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
      PROPERTIES TIMEOUT 300 LABELS "${prefix}")
  endforeach()
endfunction()
