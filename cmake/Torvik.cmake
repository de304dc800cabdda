# Shared build settings and the two helpers every folder uses:
#   torvik_library(<name> DEPS <targets...>)  one library from the .cpp files of the current folder
#   torvik_tests(<name> DEPS <targets...>)    one GoogleTest executable from the current folder

set(TORVIK_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Woverloaded-virtual -Wnull-dereference
    # A record built by designated fields must name every field that has no default
    # (DatasetInfo has none): leaving one out is an error on every build, not a warning.
    -Werror=missing-field-initializers)
if(TORVIK_WERROR)
  # GCC 12 reports a potential null dereference inside libstdc++'s istreambuf_iterator once it is
  # inlined at -O2 (reading a file into a string); that one stays a warning.
  list(APPEND TORVIK_WARNINGS -Werror -Wno-error=null-dereference)
endif()

add_library(torvik_options INTERFACE)
target_compile_options(torvik_options INTERFACE ${TORVIK_WARNINGS})
if(TORVIK_SANITIZE)
  target_compile_options(torvik_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(torvik_options INTERFACE -fsanitize=address,undefined)
endif()

function(torvik_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS} PRIVATE torvik_options)
  else()
    # A folder whose code is all in headers so far.
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

function(torvik_tests name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*.cpp")
  add_executable(${name} ${sources})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} torvik_testing GTest::gtest_main GTest::gmock torvik_options)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
