# Fuzz build (-DQUINDREL_FUZZ=ON, clang 16 with libFuzzer): every *_fuzz.cpp in the tree
# becomes fuzz_<stem>, linked with the module whose folder holds it. Only `fuzz_all`
# is meant to be built here; tests and benchmarks stay with the GCC build.

set(NQ_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
  -fno-omit-frame-pointer)

macro(nq_fuzz_setup)
  # -O1, as the sanitizers' own guides build: about an eighth quicker to compile than the
  # build type's -O2, and the targets still run fast enough to fuzz.
  add_compile_options(${NQ_FUZZ_FLAGS} -fsanitize=fuzzer-no-link -O1)
  add_link_options(-fsanitize=address,undefined)
  add_compile_definitions(NQ_SANITIZE=1 NQ_FUZZING=1)
endmacro()

# The module target whose folder is the nearest parent of `file`.
function(nq_fuzz_owner file out)
  get_property(modules GLOBAL PROPERTY NQ_MODULE_DIRS)
  set(best "")
  set(best_len 0)
  foreach(entry ${modules})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 mdir)
    list(GET pair 1 mtarget)
    string(LENGTH "${mdir}" len)
    if(file MATCHES "^${mdir}/" AND len GREATER best_len)
      set(best ${mtarget})
      set(best_len ${len})
    endif()
  endforeach()
  if(NOT best)
    if(file MATCHES "^${PROJECT_SOURCE_DIR}/native/")
      set(best nq_native)
    else()
      set(best nq_binding)
    endif()
  endif()
  set(${out} ${best} PARENT_SCOPE)
endfunction()

# nq_fuzz_sources(<stem> <sources>... LIBS <targets>...): fuzz_<stem> is built from its own
# file and these sources of the folder, seeing the folder module's headers, and links only
# LIBS: a reader that lives beside an engine is fuzzed without building the engine.
function(nq_fuzz_sources stem)
  cmake_parse_arguments(F "" "" "LIBS" ${ARGN})
  set(srcs "")
  foreach(s ${F_UNPARSED_ARGUMENTS})
    list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
  endforeach()
  set_property(GLOBAL PROPERTY NQ_FUZZ_SOURCES_${stem} "${srcs}")
  set_property(GLOBAL PROPERTY NQ_FUZZ_LIBS_${stem} "${F_LIBS}")
endfunction()

function(nq_fuzz_targets)
  add_custom_target(fuzz_all)
  set(files "")
  foreach(top util native nq quindrel media app)
    if(EXISTS ${PROJECT_SOURCE_DIR}/${top})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/${top}/*_fuzz.cpp")
      list(APPEND files ${found})
    endif()
  endforeach()
  foreach(src ${files})
    get_filename_component(stem ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" stem ${stem})
    nq_fuzz_owner(${src} owner)
    get_property(narrow GLOBAL PROPERTY NQ_FUZZ_SOURCES_${stem})
    add_executable(fuzz_${stem} ${src} ${narrow})
    target_compile_options(fuzz_${stem} PRIVATE ${NQ_WARNINGS})
    if(narrow)
      get_property(libs GLOBAL PROPERTY NQ_FUZZ_LIBS_${stem})
      target_include_directories(fuzz_${stem} PRIVATE
        $<TARGET_PROPERTY:${owner},INTERFACE_INCLUDE_DIRECTORIES>)
      target_compile_definitions(fuzz_${stem} PRIVATE ${NQ_ASIO_DEFINITIONS})
      target_link_libraries(fuzz_${stem} PRIVATE ${libs} nq_util nq_test_support)
    else()
      target_link_libraries(fuzz_${stem} PRIVATE ${owner} nq_util nq_test_support)
    endif()
    target_link_options(fuzz_${stem} PRIVATE -fsanitize=fuzzer)
    target_compile_definitions(fuzz_${stem} PRIVATE NQ_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
    add_dependencies(fuzz_all fuzz_${stem})
  endforeach()
endfunction()
