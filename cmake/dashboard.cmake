# The /dashboard page's files, carried inside the library: the page, its
# script and style from src/host/dashboard/, and the chart library from
# Debian's libjs-chart.js (its licence is in THIRD-PARTY-NOTICES).
#
# The chart library must be its UMD build, which defines the global `Chart`
# when loaded by a plain <script> tag: chart.umd.js in Chart.js 4 packages,
# chart.min.js in Chart.js 3 ones (where chart.js is the same, unminified).
find_file(TOLVE_CHARTJS NAMES chart.umd.js chart.min.js PATHS /usr/share/javascript/chart.js NO_DEFAULT_PATH
          DOC "The UMD build of Chart.js embedded in the /dashboard page")
if(NOT TOLVE_CHARTJS)
  message(FATAL_ERROR "Chart.js is missing: the /dashboard page embeds it at build time. "
                      "Install it with: apt-get install libjs-chart.js "
                      "(or pass -DTOLVE_CHARTJS=/path/to/chart.umd.js)")
endif()
file(READ ${TOLVE_CHARTJS} chartjs_head LIMIT 4096)
if(NOT chartjs_head MATCHES "define\\.amd" OR NOT chartjs_head MATCHES "Chart")
  message(FATAL_ERROR "${TOLVE_CHARTJS} is not the UMD build of Chart.js (no AMD/global loader at its top)")
endif()

set(TOLVE_DASHBOARD_DIR ${PROJECT_SOURCE_DIR}/src/host/dashboard)
set(TOLVE_DASHBOARD_FILES
    dashboard.html=kDashboardPage=${TOLVE_DASHBOARD_DIR}/dashboard.html
    dashboard.js=kDashboardScript=${TOLVE_DASHBOARD_DIR}/dashboard.js
    dashboard.css=kDashboardStyle=${TOLVE_DASHBOARD_DIR}/dashboard.css
    chart.js=kDashboardChart=${TOLVE_CHARTJS})
set(TOLVE_DASHBOARD_SOURCE ${PROJECT_BINARY_DIR}/generated/dashboard_files.cpp)
set(dashboard_inputs "")
foreach(entry ${TOLVE_DASHBOARD_FILES})
  string(REGEX REPLACE "^[^=]*=[^=]*=" "" path ${entry})
  list(APPEND dashboard_inputs ${path})
endforeach()
list(JOIN TOLVE_DASHBOARD_FILES "|" dashboard_files_arg)
add_custom_command(
  OUTPUT ${TOLVE_DASHBOARD_SOURCE}
  COMMAND ${CMAKE_COMMAND} -DOUTPUT=${TOLVE_DASHBOARD_SOURCE} -DHEADER=host/dashboard_files.h
          "-DFILES=${dashboard_files_arg}" -P ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  DEPENDS ${dashboard_inputs} ${PROJECT_SOURCE_DIR}/cmake/embed_files.cmake
  COMMENT "Embedding the dashboard page and Chart.js"
  VERBATIM)
