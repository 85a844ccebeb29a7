# One static library per folder under src/, one GoogleTest binary per folder under tests/.
# Sources are globbed, so adding a .cpp file to a folder needs no edit here.
# The layers (lowest first) are checked by scripts/check-layers.sh:
#   platform < core < data, llm, speech, ops < tools, agents < chat < web
#   < admin and the subsystems above chat < app

include(GoogleTest)
enable_testing()
# The layer check itself: a tree with one planted fault of each kind it catches.
add_test(NAME scripts_check_layers COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/test-check-layers.sh)
# The noVNC download against a registry on 127.0.0.1 that cannot serve it.
add_test(NAME scripts_fetch_novnc COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/test-fetch-novnc.sh)

# Compile options shared by every target of the project (nothing global).
add_library(corvane_options INTERFACE)
target_compile_options(corvane_options INTERFACE -Wall -Wextra -Wno-unused-parameter)
# g++ warns that a coroutine frame holding a lambda from an anonymous namespace
# has a member without linkage (every offloaded job in a unity batch): harmless.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(corvane_options INTERFACE -Wno-subobject-linkage)
  # g++ 12 sees Asio's coroutine frames allocated by its own operator new but
  # freed, after inlining, as if by the sized global delete: a false report at
  # the end of nearly every coroutine.
  target_compile_options(corvane_options INTERFACE -Wno-mismatched-new-delete)
endif()
# Warnings are errors with the compiler the build is kept clean with (Debian
# 12's g++ 12). Another compiler brings warnings of its own and only reports
# them; -DCORVANE_WERROR=OFF turns this off.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  set(werror_default ON)
else()
  set(werror_default OFF)
endif()
option(CORVANE_WERROR "treat warnings in the project's own code as errors" ${werror_default})
if(CORVANE_WERROR)
  target_compile_options(corvane_options INTERFACE -Werror)
endif()
target_compile_definitions(corvane_options INTERFACE BOOST_ASIO_NO_DEPRECATED)
if(MOLD_PROGRAM)
  target_link_options(corvane_options INTERFACE -fuse-ld=mold)
endif()
# Start-up code (.text.startup) and the cold parts of functions (.text.unlikely)
# each in one place: the code a running service touches sits on fewer pages.
target_link_options(corvane_options INTERFACE -Wl,-z,keep-text-section-prefix)

# Unity builds: the cold build is dominated by parsing the same heavy headers
# (Asio, json, gtest) in every file; batching files cuts it by about two
# thirds. Names inside anonymous namespaces must therefore be unique per
# folder.
set(CORVANE_UNITY_BATCH 16 CACHE STRING "files per unity batch (0: no unity build)")

# A file that uses Beast (its WebSocket and TLS stream templates alone cost a
# gigabyte and a minute or more of compiling) is compiled on its own: in a
# batch it would make every other file of the batch as heavy to rebuild and
# push the batch's memory far past what a small machine gives each job.
function(corvane_unity target)
  if(NOT CORVANE_UNITY_BATCH GREATER 0)
    return()
  endif()
  set(batch ${CORVANE_UNITY_BATCH})
  if(ARGC GREATER 1 AND ARGV1 LESS batch)
    set(batch ${ARGV1})
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${batch})
  get_target_property(srcs ${target} SOURCES)
  foreach(src IN LISTS srcs)
    if(src MATCHES "\\.(cpp|cc)$" AND EXISTS "${src}")
      file(STRINGS "${src}" beast REGEX "^#include [<\"](boost/beast|platform/http_server_upgrade\\.hpp|platform/websocket_stream[a-z_]*\\.hpp)")
      if(beast)
        set_source_files_properties(${src} TARGET_DIRECTORY ${target} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
      endif()
    endif()
  endforeach()
endfunction()

# corvane_module(<folder> [BATCH n] [PUBLIC targets...] [PRIVATE targets...] [EXCLUDE regex...])
# BATCH caps the unity batch of a folder whose files are heavy to compile.
function(corvane_module name)
  cmake_parse_arguments(M "" "BATCH" "PUBLIC;PRIVATE;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/${name}/*.cpp)
  foreach(rx IN LISTS M_EXCLUDE)
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  string(REPLACE "/" "_" target "corvane_${name}")
  if(srcs)
    add_library(${target} STATIC ${srcs})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${M_PUBLIC} PRIVATE corvane_options ${M_PRIVATE})
    corvane_unity(${target} ${M_BATCH})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${M_PUBLIC} ${M_PRIVATE})
  endif()
endfunction()

# corvane_embed(<target> <file> <namespace> <name>): compiles the bytes of a
# file of the program (relative to the checkout) into <target>, as
# `<namespace>::<name>[]` and `<namespace>::<name>_size` (see cmake/embed_file.cmake).
# The file stays an ordinary file in the checkout; a build after an edit
# regenerates the source.
function(corvane_embed target file namespace name)
  set(in ${PROJECT_SOURCE_DIR}/${file})
  set(out ${PROJECT_BINARY_DIR}/embedded/${name}.cpp)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${in} -DOUTPUT=${out} -DNAMESPACE=${namespace} -DNAME=${name}
            -P ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    DEPENDS ${in} ${PROJECT_SOURCE_DIR}/cmake/embed_file.cmake
    COMMENT "Embedding ${file}"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

# Test code is compiled without optimisation: the optimiser was two thirds of
# each test batch's compile time, while the code under test (the libraries)
# keeps the product's level, so the suite runs about as fast.
set(CORVANE_TEST_OPTIMIZE -O0 CACHE STRING "optimisation level of test code")
add_library(corvane_test_options INTERFACE)
target_compile_options(corvane_test_options INTERFACE ${CORVANE_TEST_OPTIMIZE})

# corvane_tests(<folder> DEPS targets...): tests/<folder>/*.cpp -> <folder>_tests
# BATCH caps the unity batch as for corvane_module.
function(corvane_tests name)
  cmake_parse_arguments(T "" "BATCH" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  string(REPLACE "/" "_" target "${name}_tests")
  add_executable(${target} ${srcs})
  target_link_libraries(${target} PRIVATE corvane_options corvane_test_options ${T_DEPS} corvane_testsupport
                        GTest::gmock GTest::gtest_main)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  corvane_unity(${target} ${T_BATCH})
  add_dependencies(${target} corvane_media)
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES TIMEOUT 300)
endfunction()

# --- the media module ---------------------------------------------------------
# libvips, poppler, cairo and pango (and the thirty-odd libraries they pull in)
# and GIO for the desktop tray are never linked into the programs: the code that calls them is this module,
# loaded on first use (src/platform/media_module.hpp). It is written next to
# the programs in the build folder and installed to lib/corvane/.
file(GLOB media_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/media/*.cpp)
add_library(corvane_media MODULE ${media_srcs})
set_target_properties(corvane_media PROPERTIES PREFIX "" OUTPUT_NAME corvane-media
                      LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}
                      CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
target_include_directories(corvane_media PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(corvane_media PRIVATE corvane_options nlohmann_json::nlohmann_json
                      PkgConfig::POPPLER PkgConfig::PDFWRITER PkgConfig::GIO)
# Everything it needs comes from the libraries it names, nothing from the program.
target_link_options(corvane_media PRIVATE -Wl,--no-undefined)

# --- the programs' library order -------------------------------------------------
# At start the dynamic linker looks every symbol the libraries use up in the
# program's libraries, in the order they are named, and most of them come from
# the C and C++ run-time libraries and a few large ones (OpenSSL, spdlog,
# SQLite), which the default order names last. Naming those first cut a start
# by two million instructions. The allocator stays first (it replaces malloc),
# and libm before libc, as before: a symbol both define resolves as it did.
set(corvane_early_libraries -l:libjemalloc.so.2 -l:libm.so.6 -l:libc.so.6 -l:libstdc++.so.6 -l:libgcc_s.so.1
    $<TARGET_LINKER_FILE:OpenSSL::Crypto> $<TARGET_LINKER_FILE:spdlog::spdlog>
    $<TARGET_LINKER_FILE:SQLite::SQLite3>)
function(corvane_program_library_order target)
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_link_options(${target} PRIVATE "LINKER:--push-state,--no-as-needed" ${corvane_early_libraries}
                        "LINKER:--pop-state")
  endif()
endfunction()

# --- libraries, lowest first -------------------------------------------------
# jemalloc is public: every program, test and benchmark linking the platform
# allocates with it (linked as a shared library, so it also serves the
# libraries the programs load), and the worker pool hands memory back through it.
corvane_module(platform
  PUBLIC Boost::headers nlohmann_json::nlohmann_json SQLiteCpp SQLite::SQLite3
         spdlog::spdlog fmt::fmt Threads::Threads PkgConfig::JEMALLOC
  PRIVATE OpenSSL::SSL OpenSSL::Crypto PkgConfig::SODIUM PkgConfig::PCRE2 PkgConfig::ICU
          date::date-tz ZLIB::ZLIB PkgConfig::LIBZIP pugixml::pugixml ${CMAKE_DL_LIBS})
# libcurl's headers only: the library itself is opened on first use
# (src/platform/curl_library.hpp), so starting a program does not link it and
# the twenty-odd libraries it pulls in.
target_include_directories(corvane_platform PUBLIC $<TARGET_PROPERTY:CURL::libcurl,INTERFACE_INCLUDE_DIRECTORIES>)
# The allocator's settings (src/platform/allocator.cpp) go into every program
# that links the platform, even one that never calls what that file defines.
target_link_options(corvane_platform INTERFACE "LINKER:--undefined=malloc_conf")
# The JSON value type's one explicit instantiation compiles on its own.
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/platform/json_instance.cpp TARGET_DIRECTORY corvane_platform
                            PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
corvane_module(core PUBLIC corvane_platform)
corvane_module(data PUBLIC corvane_core PRIVATE PkgConfig::LIBZIP pugixml::pugixml)
# The file of a new memory store, made by this build's own schema code and
# compiled into the programs (src/data/store_image.hpp): a first start writes
# it instead of building the schema statement by statement.
add_executable(corvane_make_memory_image ${PROJECT_SOURCE_DIR}/src/data/make_memory_image.cc)
target_link_libraries(corvane_make_memory_image PRIVATE corvane_options corvane_data)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/embedded/memory_store_image.cpp
  COMMAND corvane_make_memory_image ${PROJECT_BINARY_DIR}/embedded/memory_store_image.cpp
  DEPENDS corvane_make_memory_image
  COMMENT "Making the file of a new memory store"
  VERBATIM)
add_library(corvane_memory_image STATIC ${PROJECT_BINARY_DIR}/embedded/memory_store_image.cpp)
target_include_directories(corvane_memory_image PRIVATE ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(corvane_memory_image PRIVATE corvane_options)
corvane_module(llm PUBLIC corvane_core)
corvane_module(ops PUBLIC corvane_core)
corvane_module(speech PUBLIC corvane_core PRIVATE OpenSSL::SSL OpenSSL::Crypto EXCLUDE "/src/speech/http/")
corvane_module(tools PUBLIC corvane_data corvane_llm PRIVATE yaml-cpp)
corvane_module(agents BATCH 8 PUBLIC corvane_tools corvane_data corvane_llm)
corvane_module(chat PUBLIC corvane_agents corvane_tools EXCLUDE "/src/chat/http/")
corvane_module(web PUBLIC corvane_core PRIVATE corvane_data corvane_tools PkgConfig::SODIUM)
# Route families of the chat runtime, on the web server.
corvane_module(chat/http PUBLIC corvane_chat corvane_web)
# The speech routes plug into the web server: their own small library.
corvane_module(speech/http PUBLIC corvane_speech corvane_chat corvane_web)

# --- subsystems above the chat runtime ------------------------------------------------
corvane_module(workflow BATCH 5 PUBLIC corvane_web corvane_agents corvane_tools corvane_data PRIVATE corvane_desktop corvane_browser)
corvane_module(chatbot PUBLIC corvane_chat corvane_core PRIVATE OpenSSL::SSL OpenSSL::Crypto EXCLUDE "/src/chatbot/http/")
corvane_module(desktop BATCH 7 PUBLIC corvane_web corvane_agents corvane_core PRIVATE corvane_ops)
# The remote-desktop client page is a file of its own, compiled in.
corvane_embed(corvane_desktop src/desktop/http/vnc_page.html corvane::desktop vnc_page_html)
# Folders of coroutine-heavy code compile fewer files a batch (BATCH): sixteen
# of them in one batch took over a gigabyte to compile.
corvane_module(browser BATCH 8 PUBLIC corvane_desktop corvane_web corvane_tools corvane_core
               PRIVATE PkgConfig::LIBXML2 PkgConfig::ICU PkgConfig::LZ4 pugixml::pugixml)
# The Ovix client library; its command line's main.cc stays out of the *.cpp glob.
corvane_module(ovix BATCH 5 PUBLIC corvane_web corvane_chat corvane_data corvane_tools corvane_core PRIVATE OpenSSL::SSL OpenSSL::Crypto PkgConfig::SODIUM)
corvane_module(communication PUBLIC corvane_core PRIVATE OpenSSL::SSL OpenSSL::Crypto PkgConfig::SODIUM)
# The chat-platform and communication settings routes.
corvane_module(chatbot/http PUBLIC corvane_chatbot corvane_communication corvane_web)
# The Ovix client's own command line and loopback API.
add_executable(ovix ${PROJECT_SOURCE_DIR}/src/ovix/cli/main.cc)
target_link_libraries(ovix PRIVATE corvane_options corvane_ovix)
corvane_program_library_order(ovix)

# Organisation, departments, knowledge and group conversations.
corvane_module(org BATCH 8 PUBLIC corvane_web corvane_chat corvane_data corvane_core)

# Admin route families.
corvane_module(admin BATCH 7 PUBLIC corvane_web corvane_tools corvane_ops corvane_data corvane_llm corvane_core
               PRIVATE ZLIB::ZLIB)
# The configuration guide ships inside the program: agent 2's knowledge gets it
# even where no "docs" folder is installed.
corvane_embed(corvane_admin docs/Configurationusedescription.md corvane::admin config_guide_md)
# src/app/main.cpp is the program; the rest of app/ is the application object
# and everything that sits on top of the subsystems.
corvane_module(app BATCH 9 PUBLIC corvane_admin corvane_ovix corvane_org corvane_chatbot_http corvane_chat_http corvane_speech_http corvane_workflow corvane_chatbot
               corvane_desktop corvane_browser corvane_communication corvane_web corvane_chat corvane_speech
               corvane_ops corvane_agents corvane_tools corvane_data
               corvane_llm corvane_core corvane_memory_image PRIVATE yaml-cpp EXCLUDE "/src/app/main\\.cpp$")

add_executable(corvane ${PROJECT_SOURCE_DIR}/src/app/main.cpp)
target_link_libraries(corvane PRIVATE corvane_options corvane_app)
corvane_program_library_order(corvane)
add_dependencies(corvane corvane_media)

# The companion command agents run through the shell: it reaches the skills of
# every layer (search, office, browser, desktop, speech), so it sits beside app/
# (main.cc stays out of the glob). Its PDF writer is the media module's too.
corvane_module(companion PUBLIC corvane_browser corvane_desktop corvane_speech corvane_tools corvane_llm corvane_data
               corvane_core PRIVATE PkgConfig::TESSERACT gomp)
add_executable(corvane-ai ${PROJECT_SOURCE_DIR}/src/companion/main.cc)
target_link_libraries(corvane-ai PRIVATE corvane_options corvane_companion)
corvane_program_library_order(corvane-ai)
add_dependencies(corvane-ai corvane_media)

# `make install` (cmake --install <build> --strip): the programs in bin/, the
# module where they look for it, bin/../lib/corvane/.
install(TARGETS corvane corvane-ai ovix RUNTIME DESTINATION bin)
install(TARGETS corvane_media LIBRARY DESTINATION lib/corvane)

# --- tests ----------------------------------------------------------------------
file(GLOB_RECURSE support_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/*.cpp)
list(FILTER support_srcs EXCLUDE REGEX "/tests/support/web/")
add_library(corvane_testsupport STATIC ${support_srcs})
target_include_directories(corvane_testsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(corvane_testsupport PUBLIC corvane_platform GTest::gtest
                      PRIVATE corvane_options corvane_test_options PkgConfig::SODIUM)
corvane_unity(corvane_testsupport)
# The benchmarks' fakes (the model server) are built like the product, so a
# benchmark measures the product and not unoptimised test code.
add_library(corvane_benchsupport STATIC EXCLUDE_FROM_ALL ${support_srcs})
target_include_directories(corvane_benchsupport PUBLIC ${PROJECT_SOURCE_DIR}/tests ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(corvane_benchsupport PUBLIC corvane_platform GTest::gtest PRIVATE corvane_options PkgConfig::SODIUM)
target_compile_options(corvane_benchsupport PRIVATE -Wno-error)
corvane_unity(corvane_benchsupport)

corvane_tests(platform BATCH 8 DEPS corvane_platform)
corvane_tests(core DEPS corvane_core)
corvane_tests(data DEPS corvane_data corvane_memory_image)
corvane_tests(llm DEPS corvane_llm)
corvane_tests(ops DEPS corvane_ops)
corvane_tests(tools BATCH 8 DEPS corvane_tools)
corvane_tests(companion DEPS corvane_companion PkgConfig::PDFWRITER)
if(TARGET companion_tests)
  # The program tests run the companion, and its "setup" runs the service program beside it.
  add_dependencies(companion_tests corvane-ai corvane)
  target_compile_definitions(companion_tests PRIVATE CORVANE_COMPANION_BINARY="$<TARGET_FILE:corvane-ai>")
endif()
corvane_tests(agents BATCH 5 DEPS corvane_agents)
# Handler tests that run requests through a real server object.
file(GLOB_RECURSE websupport_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/support/web/*.cpp)
add_library(corvane_websupport STATIC ${websupport_srcs})
target_link_libraries(corvane_websupport PUBLIC corvane_testsupport corvane_web PRIVATE corvane_options corvane_test_options)

corvane_tests(chat BATCH 8 DEPS corvane_chat_http corvane_websupport)
corvane_tests(web DEPS corvane_web corvane_websupport)
corvane_tests(speech DEPS corvane_speech corvane_speech_http)
# The API-call tests run the admin routes; the e-mail step's tests use the e-mail tool's fake SMTP server.
corvane_tests(workflow DEPS corvane_workflow corvane_websupport corvane_admin)
if(TARGET workflow_tests)
  target_sources(workflow_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/tools/fake_smtp_server.cpp)
endif()
corvane_tests(chatbot DEPS corvane_chatbot corvane_chatbot_http corvane_websupport)
corvane_tests(desktop DEPS corvane_desktop corvane_websupport)
# The real-stack test loads the noVNC copy fetched into the checkout.
target_compile_definitions(desktop_tests PRIVATE CORVANE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
corvane_tests(browser BATCH 8 DEPS corvane_browser)
corvane_tests(ovix DEPS corvane_ovix corvane_websupport)
corvane_tests(communication DEPS corvane_communication)
if(TARGET ovix_tests)
  add_dependencies(ovix_tests ovix)
endif()
# The execution-lock route tests queue real agent runs on the chat locks.
corvane_tests(admin DEPS corvane_admin corvane_websupport corvane_chat)
if(TARGET admin_tests)
  # The mail settings' test sends to the e-mail tool tests' SMTP fake.
  target_sources(admin_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/tools/fake_smtp_server.cpp)
  target_link_libraries(admin_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
corvane_tests(org BATCH 5 DEPS corvane_org corvane_websupport PkgConfig::VIPS)
corvane_tests(app BATCH 6 DEPS corvane_app corvane_websupport PkgConfig::GIO)
if(TARGET app_tests)
  # The tray test plays the tray host on a private session bus with GIO.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/app/tray_dbus_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()
# Process-level tests start the real program.
corvane_tests(e2e DEPS corvane_app PkgConfig::GIO)
if(TARGET e2e_tests)
  add_dependencies(e2e_tests corvane corvane-ai)
  # The tray test plays the tray host on a private session bus with GIO.
  set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/e2e/tray_program_test.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  # The agent-rights walk sends e-mail to the tools tests' SMTP fake.
  target_sources(e2e_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/tools/fake_smtp_server.cpp)
  set_source_files_properties(${PROJECT_SOURCE_DIR}/tests/tools/fake_smtp_server.cpp
                              PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_link_libraries(e2e_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()
# Hostile input against the running program, and bounded random-input runs.
corvane_tests(attack DEPS corvane_app)
if(TARGET attack_tests)
  add_dependencies(attack_tests corvane)
  # The model-driven moves mail through the tools tests' SMTP fake.
  target_sources(attack_tests PRIVATE ${PROJECT_SOURCE_DIR}/tests/tools/fake_smtp_server.cpp)
  target_link_libraries(attack_tests PRIVATE OpenSSL::SSL OpenSSL::Crypto)
endif()

# --- benchmarks (built by `make bench` only) --------------------------------------
file(GLOB bench_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/bench/*.cpp)
add_custom_target(benchmarks)
foreach(src IN LISTS bench_srcs)
  get_filename_component(bname ${src} NAME_WE)
  add_executable(bench_${bname} EXCLUDE_FROM_ALL ${src})
  target_link_libraries(bench_${bname} PRIVATE corvane_options corvane_app corvane_benchsupport benchmark::benchmark)
  # Benchmarks (and their optimised fakes) are built apart from the suite:
  # their warnings only report.
  target_compile_options(bench_${bname} PRIVATE -Wno-error)
  add_dependencies(benchmarks bench_${bname})
endforeach()
# Some benchmarks run the program itself.
add_dependencies(benchmarks corvane)
