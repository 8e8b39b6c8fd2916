# Shared libraries the program needs only after it has started (ffmpeg for media, libcurl
# for the rendezvous client) are linked as stubs that load them on their first call: every
# library in the start-up scope makes each symbol lookup of the dynamic loader longer, and
# these two bring about 60 of the program's 257.

# nq_lazy_library(<library file>): the target nq_lazy_<name> (name: the file's, e.g.
# libavcodec), a static library of a stub for every function the library exports.
function(nq_lazy_library file)
  get_filename_component(real ${file} REALPATH)
  get_filename_component(name ${file} NAME_WE)
  set(target nq_lazy_${name})
  if(TARGET ${target})
    return()
  endif()
  # The Debian package (make deb) depends on what these load: the loader never sees them.
  set_property(GLOBAL APPEND PROPERTY NQ_LAZY_FILES ${real})
  set(out ${PROJECT_BINARY_DIR}/lazy/${name}.S)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/lazy
    COMMAND python3 ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.py ${real} ${out}
    DEPENDS ${PROJECT_SOURCE_DIR}/cmake/lazy_stubs.py ${real}
    COMMENT "Lazy stubs of ${name}" VERBATIM)
  add_library(${target} STATIC ${out})
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  target_link_libraries(${target} PUBLIC nq_lazy)
endfunction()

# nq_lazy_pkg(<target> <prefix>): an interface target with the headers and flags of
# pkg_check_modules(<prefix> ...) that links each of its libraries as stubs.
function(nq_lazy_pkg target prefix)
  add_library(${target} INTERFACE)
  target_include_directories(${target} SYSTEM INTERFACE ${${prefix}_INCLUDE_DIRS})
  target_compile_options(${target} INTERFACE ${${prefix}_CFLAGS_OTHER})
  foreach(lib ${${prefix}_LINK_LIBRARIES})
    nq_lazy_library(${lib})
    get_filename_component(name ${lib} NAME_WE)
    target_link_libraries(${target} INTERFACE nq_lazy_${name})
  endforeach()
endfunction()
