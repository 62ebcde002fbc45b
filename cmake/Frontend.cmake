# The editor: npm packages installed with `npm ci`, built with Vite into
# ${CMAKE_BINARY_DIR}/frontend-dist, checked by tsc, Vitest and a Chromium run of the
# preview mode (ctest label frontend). The shell embeds ZORQ_FRONTEND_DIST.

# Script mode (cmake -P): install the npm packages when node_modules is missing or older than
# the lock file. Every build folder shares frontend/node_modules, so installs are serialised by
# a lock and skipped when another folder already did them.
if(CMAKE_SCRIPT_MODE_FILE)
  set(_modules_stamp ${ZORQ_FRONTEND_DIR}/node_modules/.package-lock.json)
  macro(_fe_installed_now out)
    set(${out} FALSE)
    if(EXISTS ${_modules_stamp}
       AND ${_modules_stamp} IS_NEWER_THAN ${ZORQ_FRONTEND_DIR}/package-lock.json
       AND ${_modules_stamp} IS_NEWER_THAN ${ZORQ_FRONTEND_DIR}/package.json)
      set(${out} TRUE)
    endif()
  endmacro()
  _fe_installed_now(_ok)
  if(NOT _ok)
    string(MD5 _key "${ZORQ_FRONTEND_DIR}")
    set(_lock "/tmp/zorq-frontend-npm-${_key}.lock")
    file(LOCK "${_lock}" GUARD PROCESS TIMEOUT 1200 RESULT_VARIABLE _locked)
    if(NOT _locked STREQUAL "0")
      message(FATAL_ERROR "cannot lock ${_lock}: ${_locked}")
    endif()
    _fe_installed_now(_ok)
    if(NOT _ok)
      message(STATUS "Installing the editor's npm packages")
      execute_process(COMMAND ${ZORQ_NPM} ci --no-audit --no-fund --prefer-offline
                      WORKING_DIRECTORY ${ZORQ_FRONTEND_DIR} RESULT_VARIABLE _rc)
      if(NOT _rc EQUAL 0)
        message(FATAL_ERROR "npm ci failed in ${ZORQ_FRONTEND_DIR} (${_rc})")
      endif()
      file(TOUCH ${ZORQ_STAMP})
    endif()
  endif()
  if(NOT EXISTS ${ZORQ_STAMP})
    file(TOUCH ${ZORQ_STAMP})
  endif()
  return()
endif()

set(ZORQ_FRONTEND_DIR ${PROJECT_SOURCE_DIR}/frontend)
set(ZORQ_FRONTEND_DIST ${CMAKE_BINARY_DIR}/frontend-dist)
set(ZORQ_FRONTEND_DIST ${ZORQ_FRONTEND_DIST} CACHE INTERNAL "Folder of the built editor files")

find_program(ZORQ_NODE node)
find_program(ZORQ_NPM npm)
find_program(ZORQ_NPX npx)
if(NOT ZORQ_NODE OR NOT ZORQ_NPM OR NOT ZORQ_NPX)
  message(WARNING "node/npm not found: the editor is not built (run scripts/setup)")
  return()
endif()

# Checked on every build (cheap); the stamp changes only when packages were installed.
set(_fe_installed ${CMAKE_BINARY_DIR}/frontend-npm.stamp)
add_custom_target(frontend_packages
  COMMAND ${CMAKE_COMMAND} -DZORQ_FRONTEND_DIR=${ZORQ_FRONTEND_DIR} -DZORQ_NPM=${ZORQ_NPM}
          -DZORQ_STAMP=${_fe_installed} -P ${CMAKE_CURRENT_LIST_FILE}
  BYPRODUCTS ${_fe_installed}
  VERBATIM)

file(GLOB_RECURSE _fe_sources CONFIGURE_DEPENDS ${ZORQ_FRONTEND_DIR}/src/*)
set(_fe_built ${CMAKE_BINARY_DIR}/frontend-dist.stamp)
add_custom_command(
  OUTPUT ${_fe_built}
  COMMAND ${ZORQ_NPX} vite build --outDir ${ZORQ_FRONTEND_DIST} --emptyOutDir --logLevel warn
  COMMAND ${CMAKE_COMMAND} -E touch ${_fe_built}
  WORKING_DIRECTORY ${ZORQ_FRONTEND_DIR}
  DEPENDS ${_fe_sources} ${_fe_installed}
          ${ZORQ_FRONTEND_DIR}/index.html ${ZORQ_FRONTEND_DIR}/vite.config.ts ${ZORQ_FRONTEND_DIR}/tsconfig.json
  COMMENT "Building the editor into ${ZORQ_FRONTEND_DIST}"
  VERBATIM)
add_custom_target(frontend ALL DEPENDS ${_fe_built})
add_dependencies(frontend frontend_packages)

if(ZORQ_BUILD_TESTS)
  add_test(NAME frontend_typecheck COMMAND ${ZORQ_NPX} tsc --noEmit WORKING_DIRECTORY ${ZORQ_FRONTEND_DIR})
  add_test(NAME frontend_unit COMMAND ${ZORQ_NPX} vitest run WORKING_DIRECTORY ${ZORQ_FRONTEND_DIR})
  add_test(NAME frontend_e2e COMMAND ${ZORQ_NODE} --test e2e/preview.test.mjs e2e/editing.test.mjs e2e/shell.test.mjs
           WORKING_DIRECTORY ${ZORQ_FRONTEND_DIR})
  set_tests_properties(frontend_typecheck frontend_unit frontend_e2e PROPERTIES LABELS frontend TIMEOUT 300)
  set_tests_properties(frontend_unit PROPERTIES PROCESSORS 4)
  set_tests_properties(frontend_e2e PROPERTIES
    ENVIRONMENT "ZORQ_FRONTEND_DIST=${ZORQ_FRONTEND_DIST};ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
  # The curves chart alone in Chromium, built from its bench page.
  add_test(NAME frontend_curves_e2e COMMAND ${ZORQ_NODE} --test e2e/curves.test.mjs WORKING_DIRECTORY ${ZORQ_FRONTEND_DIR})
  set_tests_properties(frontend_curves_e2e PROPERTIES LABELS frontend TIMEOUT 300
    ENVIRONMENT "ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
  # The editor against the real back end (the program embeds the editor it was built with).
  if(TARGET zorq-studio)
    add_test(NAME frontend_backend_e2e COMMAND ${ZORQ_NODE} --test e2e/backend.test.mjs e2e/datasets.test.mjs e2e/layout.test.mjs e2e/looks.test.mjs WORKING_DIRECTORY ${ZORQ_FRONTEND_DIR})
    set_tests_properties(frontend_backend_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO=$<TARGET_FILE:zorq-studio>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_split_e2e COMMAND ${ZORQ_NODE} --test e2e/split.test.mjs WORKING_DIRECTORY ${ZORQ_FRONTEND_DIR})
    set_tests_properties(frontend_split_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO=$<TARGET_FILE:zorq-studio>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
  endif()
endif()
