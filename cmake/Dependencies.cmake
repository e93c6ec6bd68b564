# Boost 1.81 comes from Debian's libboost1.81-dev; Asio, Beast and UUID are
# header-only, URL is a compiled library.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(ZLIB REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(yaml-cpp REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
pkg_check_modules(LIBZIP REQUIRED IMPORTED_TARGET libzip)
find_path(DUKTAPE_INCLUDE_DIR duktape.h REQUIRED)
find_library(BOOST_URL_LIBRARY NAMES boost_url REQUIRED)
find_path(BOOST_INCLUDE_DIR boost/beast.hpp REQUIRED)

# duktape (PAC files) is built from the source Debian's duktape-dev ships,
# with its execution time-out check switched on (cmake/duktape): a script
# that loops is stopped at its deadline instead of holding a thread for good.
# Debian's shared library is built without that check.
enable_language(C)
find_file(DUKTAPE_SOURCE duktape.c PATHS /usr/share/duktape NO_DEFAULT_PATH REQUIRED)
add_library(qv_duktape STATIC ${DUKTAPE_SOURCE})
target_include_directories(qv_duktape SYSTEM PUBLIC ${DUKTAPE_INCLUDE_DIR})
target_compile_options(qv_duktape PRIVATE -w -include ${PROJECT_SOURCE_DIR}/cmake/duktape/qv_duk_config.h)
set_target_properties(qv_duktape PROPERTIES UNITY_BUILD OFF POSITION_INDEPENDENT_CODE ON)
target_link_libraries(qv_duktape PRIVATE m)
if(QV_FUZZ)
  # Coverage of the interpreter guides the PAC target towards scripts that run.
  target_compile_options(qv_duktape PRIVATE -fsanitize=fuzzer-no-link)
endif()

add_library(qv_thirdparty INTERFACE)
target_include_directories(qv_thirdparty SYSTEM INTERFACE ${BOOST_INCLUDE_DIR} ${DUKTAPE_INCLUDE_DIR})
target_link_libraries(qv_thirdparty INTERFACE
  ${BOOST_URL_LIBRARY} OpenSSL::SSL OpenSSL::Crypto ZLIB::ZLIB nlohmann_json::nlohmann_json
  yaml-cpp PkgConfig::NETTLE PkgConfig::RE2 PkgConfig::LIBZIP Threads::Threads)
