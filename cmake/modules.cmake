# One static library per folder under src/, one GoogleTest binary per folder under tests/.
# Sources are globbed, so adding a .cpp file to a folder needs no edit here.

include(GoogleTest)
enable_testing()

# corvane_module(<folder> [DEPS targets...] [EXCLUDE regex...])
function(corvane_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(rx IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  string(REPLACE "/" "_" target "corvane_${name}")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${M_DEPS})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
endfunction()

# corvane_tests(<folder> DEPS targets...): tests/<folder>/*.cpp -> <folder>_tests
function(corvane_tests name)
  cmake_parse_arguments(T "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" target "${name}_tests")
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE ${T_DEPS} corvane_testsupport GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 120)
endfunction()

# --- libraries, lowest first -------------------------------------------------
corvane_module(platform DEPS
  Boost::headers Boost::filesystem CURL::libcurl nlohmann_json::nlohmann_json
  SQLiteCpp SQLite::SQLite3 OpenSSL::SSL OpenSSL::Crypto PkgConfig::SODIUM
  spdlog::spdlog fmt::fmt PkgConfig::PCRE2 PkgConfig::ICU date::date-tz
  ZLIB::ZLIB Threads::Threads)
# src/app/main.cpp is the program; src/app/runtime/ holds the application object,
# which sits on top of every other subsystem.
corvane_module(app DEPS corvane_platform CLI11::CLI11 EXCLUDE "/src/app/main\\.cpp$" "/src/app/runtime/")
corvane_module(data DEPS corvane_app PkgConfig::LIBZIP pugixml::pugixml PkgConfig::POPPLER)
corvane_module(llm DEPS corvane_app)
corvane_module(tools DEPS corvane_data corvane_llm yaml-cpp)
corvane_module(agents DEPS corvane_tools corvane_data corvane_llm)
corvane_module(web DEPS corvane_agents corvane_tools)
corvane_module(app/runtime DEPS corvane_web corvane_agents corvane_tools corvane_data corvane_llm corvane_app)

add_executable(corvane ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(corvane PRIVATE corvane_app_runtime)

# The companion command agents run through the shell (main.cc stays out of the tools glob).
add_executable(corvane-ai ${PROJECT_SOURCE_DIR}/src/tools/companion/main.cc)
target_link_libraries(corvane-ai PRIVATE corvane_tools)

# --- tests ----------------------------------------------------------------------
file(GLOB_RECURSE support_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
add_library(corvane_testsupport STATIC ${support_srcs})
target_include_directories(corvane_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(corvane_testsupport PUBLIC corvane_platform GTest::gtest)

corvane_tests(platform DEPS corvane_platform)
corvane_tests(app DEPS corvane_app_runtime)
corvane_tests(data DEPS corvane_data)
corvane_tests(llm DEPS corvane_llm)
corvane_tests(tools DEPS corvane_tools)
corvane_tests(agents DEPS corvane_agents)
corvane_tests(web DEPS corvane_web)

# --- benchmarks (built by `make bench` only) --------------------------------------
file(GLOB bench_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
add_custom_target(benchmarks)
foreach(src IN LISTS bench_srcs)
  get_filename_component(bname ${src} NAME_WE)
  add_executable(bench_${bname} EXCLUDE_FROM_ALL ${src})
  target_link_libraries(bench_${bname} PRIVATE corvane_app_runtime corvane_testsupport benchmark::benchmark)
  add_dependencies(benchmarks bench_${bname})
endforeach()
