# Shared helpers for the layer and test folders.

# Warnings on for every target of the project.
function(zelvo_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow=local
                         -Wnon-virtual-dtor -Wno-missing-field-initializers)
  # In a batch every .cpp is included from the batch file, so GCC takes file-local types in
  # a class of a .cpp for types of a header (-Wsubobject-linkage); the one-file build still
  # warns for real headers.
  if(ZELVO_UNITY_BUILD)
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# Under sanitizer instrumentation GCC 12 warns -Wmaybe-uninitialized inside libstdc++'s
# std::regex (its NFA states). Test helpers use std::regex to read service output, so every
# test target gets this in sanitizer builds (zelvo_test); the product never uses std::regex.
function(zelvo_sanitized_regex target)
  if(ZELVO_SANITIZE)
    target_compile_options(${target} PRIVATE -Wno-maybe-uninitialized)
  endif()
endfunction()

# zelvo_own_unit(file ...): these files compile on their own in the batched (unity) build,
# because a file-local name of theirs clashes with one of another file of the same target.
function(zelvo_own_unit)
  set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# zelvo_library(NAME SOURCES ... [PUBLIC_LIBS ...] [PRIVATE_LIBS ...])
# With ZELVO_SHARED_LIBS (the sanitizer builds) each layer is a shared library: the test programs
# then hold only their own code instead of an instrumented copy of every layer each.
function(zelvo_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  if(ZELVO_SHARED_LIBS)
    add_library(${name} SHARED ${ARG_SOURCES})
  else()
    add_library(${name} STATIC ${ARG_SOURCES})
  endif()
  target_include_directories(${name} PUBLIC ${ZELVO_SOURCE_ROOT}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_target_properties(${name} PROPERTIES POSITION_INDEPENDENT_CODE ON)
  zelvo_warnings(${name})
endfunction()

# zelvo_module(NAME SOURCES ... LIBS ...): a part loaded on first use (platform/shared_module.hpp),
# built as lib<NAME>.so (<NAME>.dll on Windows) into the build tree's module folder. Only its entry functions are
# exported; it links no zelvo library, so it holds no second copy of one.
set(ZELVO_MODULE_OUTPUT_DIR ${CMAKE_BINARY_DIR}/modules)
function(zelvo_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${ZELVO_SOURCE_ROOT}/src)
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ZELVO_MODULE_OUTPUT_DIR}
                                           CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  if(WIN32)
    set_target_properties(${name} PROPERTIES PREFIX "")  # <NAME>.dll, as the loader looks for it
  else()
    target_link_options(${name} PRIVATE -Wl,--no-undefined)
  endif()
  zelvo_warnings(${name})
endfunction()

# zelvo_test(NAME LABEL label SOURCES ... LIBS ... [ENV k=v ...] [TIMEOUT s] [RESOURCE_LOCK r] [SERIAL])
# Tests that share one X display or one input device take RESOURCE_LOCK display.
# Each GoogleTest case becomes one ctest test carrying the label.
include(GoogleTest)
function(zelvo_test name)
  cmake_parse_arguments(ARG "SERIAL" "LABEL;TIMEOUT;RESOURCE_LOCK" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 120)
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main Threads::Threads)
  # Tests of every layer run the engine against the headless application object.
  if(TARGET zelvo_app_object)
    target_link_libraries(${name} PRIVATE zelvo_app_object)
  endif()
  target_include_directories(${name} PRIVATE ${ZELVO_SOURCE_ROOT}/src ${ZELVO_SOURCE_ROOT}/tests)
  target_compile_definitions(${name} PRIVATE
    ZELVO_TEST_FIXTURES="${ZELVO_SOURCE_ROOT}/tests/fixtures"
    ZELVO_BINARY_DIR="${CMAKE_BINARY_DIR}")
  zelvo_warnings(${name})
  zelvo_sanitized_regex(${name})
  # CI compiles the test programs at a lower level than the product (ZELVO_TEST_OPTIMIZE,
  # e.g. -O1): they wait on browsers and services, not on the CPU. The last -O wins.
  if(ZELVO_TEST_OPTIMIZE)
    target_compile_options(${name} PRIVATE ${ZELVO_TEST_OPTIMIZE})
  endif()
  set(props LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT})
  if(ARG_ENV)
    list(APPEND props ENVIRONMENT "${ARG_ENV}")
  endif()
  if(ARG_RESOURCE_LOCK)
    list(APPEND props RESOURCE_LOCK ${ARG_RESOURCE_LOCK})
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30 PROPERTIES ${props})
endfunction()

# zelvo_embed_text(<target> <qualified::name> <file>): compiles <file> into <target> as
#   const std::string_view <qualified::name>;
# declare it where it is used with `namespace a::b { extern const std::string_view name; }`.
# The text is written as bytes, so any content (quotes, ")JS", non-ASCII) is safe, and editing
# the file rebuilds only the generated source.
set(ZELVO_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/embed_text.cmake")
function(zelvo_embed_text target symbol file)
  get_filename_component(abs "${file}" ABSOLUTE)
  string(MAKE_C_IDENTIFIER "${symbol}" id)
  set(out "${CMAKE_CURRENT_BINARY_DIR}/embedded/${id}.cpp")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} "-DIN=${abs}" "-DOUT=${out}" "-DSYMBOL=${symbol}" -P "${ZELVO_EMBED_SCRIPT}"
    DEPENDS "${abs}" "${ZELVO_EMBED_SCRIPT}"
    COMMENT "Embedding ${file}" VERBATIM)
  set_source_files_properties("${out}" PROPERTIES GENERATED ON SKIP_UNITY_BUILD_INCLUSION ON)
  target_sources(${target} PRIVATE "${out}")
endfunction()
