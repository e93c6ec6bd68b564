add_library(qv_options INTERFACE)
target_compile_options(qv_options INTERFACE -Wall -Wextra -Wpedantic)
if(QV_WERROR)
  target_compile_options(qv_options INTERFACE -Werror)
endif()
target_compile_definitions(qv_options INTERFACE
  BOOST_ASIO_NO_DEPRECATED
  BOOST_BEAST_USE_STD_STRING_VIEW
  BOOST_ASIO_DISABLE_CONCEPTS)
target_include_directories(qv_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(QV_SANITIZE)
  # Line tables are enough for the sanitizers' stack traces; full debug info
  # and the dynamic-type (vptr) checks would each add a good part to the
  # build time of this template-heavy code.
  target_compile_options(qv_options INTERFACE -fsanitize=address,undefined -fno-sanitize=vptr
    -fno-omit-frame-pointer -g1)
  # Not position-independent: a sanitized position-independent executable
  # carries millions of relative relocations (the sanitizers' descriptors of
  # every global among them), which the loader applies at every start - over
  # a second per process, and the tests start thousands.
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined -no-pie)
endif()
if(QV_FUZZ)
  # libFuzzer's coverage in every library of the tree, with the sanitizers.
  # UBSan's function check trips over the indirect calls of the asynchronous
  # proxy-tunnel code under clang 14; the vptr check is off as above.
  target_compile_options(qv_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined
    -fno-sanitize=function,vptr -fno-sanitize-recover=undefined -fno-omit-frame-pointer -g1)
  target_link_options(qv_options INTERFACE -fsanitize=address,undefined)
endif()
