# cmake -DNODE=<node> -DUI_DIR=<package> -DOUT_DIR=<dist> -DSTAMP=<file> -P BuildDashboardUi.cmake
# Runs "vite build" for the dashboard's web UI into OUT_DIR, writes the
# compressed copies of its text files (tools/precompress.mjs), then touches
# STAMP.
if(NOT NODE)
  message(FATAL_ERROR "Node.js is needed to build the dashboard's web UI: run scripts/setup")
endif()
set(vite ${UI_DIR}/node_modules/vite/bin/vite.js)
if(NOT EXISTS ${vite})
  message(FATAL_ERROR "The web UI's npm packages are missing in ${UI_DIR}: run scripts/setup")
endif()
execute_process(
  COMMAND ${NODE} ${vite} build --outDir ${OUT_DIR} --emptyOutDir --logLevel warn
  WORKING_DIRECTORY ${UI_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "vite build failed (${rc})")
endif()
execute_process(
  COMMAND ${NODE} ${UI_DIR}/tools/precompress.mjs ${OUT_DIR}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "compressing the web UI's files failed (${rc})")
endif()
file(TOUCH ${STAMP})
