# The dashboard's web UI (src/dashboard/ui, an npm package built by Vite) and
# the asset table that carries its built files inside the executable.
#
# qv_add_dashboard_assets(<target> UI_DIR <dir> HEADER_DIR <dir> SOURCES <cpp>...)
#   Vite runs only when the UI's sources change (a stamp records the last
#   build); its output becomes a generated C++ source (path, content type,
#   bytes) compiled with SOURCES into the static library <target>.
find_program(QV_NODE node)

function(qv_add_dashboard_assets target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "UI_DIR" "SOURCES")
  set(ui ${arg_UI_DIR})
  set(out ${CMAKE_CURRENT_BINARY_DIR}/ui-dist)
  set(stamp ${CMAKE_CURRENT_BINARY_DIR}/ui-dist.stamp)
  set(table ${CMAKE_CURRENT_BINARY_DIR}/DashboardAssetTable.cpp)

  # Everything Vite reads from the package; tests are not part of the page.
  file(GLOB_RECURSE ui_sources CONFIGURE_DEPENDS ${ui}/src/* ${ui}/public/*)
  list(FILTER ui_sources EXCLUDE REGEX "\\.test\\.[jt]sx?$")
  list(APPEND ui_sources ${ui}/index.html ${ui}/dashboard_connect.html ${ui}/vite.config.ts
       ${ui}/package.json ${ui}/package-lock.json ${ui}/tools/precompress.mjs)

  add_custom_command(
    OUTPUT ${stamp}
    COMMAND ${CMAKE_COMMAND} -DNODE=${QV_NODE} -DUI_DIR=${ui} -DOUT_DIR=${out} -DSTAMP=${stamp}
            -P ${PROJECT_SOURCE_DIR}/cmake/BuildDashboardUi.cmake
    DEPENDS ${ui_sources} ${PROJECT_SOURCE_DIR}/cmake/BuildDashboardUi.cmake
    COMMENT "Building the dashboard's web UI"
    VERBATIM)
  add_custom_command(
    OUTPUT ${table}
    COMMAND ${CMAKE_COMMAND} -DDIST=${out} -DOUT=${table} -P ${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake
    DEPENDS ${stamp} ${PROJECT_SOURCE_DIR}/cmake/EmbedAssets.cmake
    COMMENT "Embedding the dashboard's web UI"
    VERBATIM)

  add_library(${target} STATIC ${arg_SOURCES} ${table})
  target_link_libraries(${target} PUBLIC qv_options)
  # The table is one generated file; batching it with others gains nothing.
  set_target_properties(${target} PROPERTIES UNITY_BUILD OFF)
  set_property(TARGET ${target} PROPERTY QV_UI_DIST ${out})
endfunction()
