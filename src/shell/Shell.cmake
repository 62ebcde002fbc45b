# The desktop shell's build needs: Brotli for the embedded files, the window as a module of its
# own (only with WebKitGTK, loaded only when a window opens), and the built editor compressed
# into the program.
if(TARGET zorq_shell)
  pkg_check_modules(BROTLIDEC REQUIRED IMPORTED_TARGET libbrotlidec)
  target_link_libraries(zorq_shell PUBLIC PkgConfig::BROTLIDEC ${CMAKE_DL_LIBS})
  # The window's code belongs to the module, not to the library.
  get_target_property(_shell_sources zorq_shell SOURCES)
  list(FILTER _shell_sources EXCLUDE REGEX "/src/shell/window_gtk\\.cpp$")
  set_property(TARGET zorq_shell PROPERTY SOURCES ${_shell_sources})
  if(TARGET PkgConfig::WEBKIT)
    add_library(zorq_window MODULE ${PROJECT_SOURCE_DIR}/src/shell/window_gtk.cpp ${PROJECT_SOURCE_DIR}/src/shell/uri_list.cpp)
    target_include_directories(zorq_window PRIVATE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(zorq_window PRIVATE PkgConfig::WEBKIT nlohmann_json::nlohmann_json)
    set_target_properties(zorq_window PROPERTIES PREFIX "lib" OUTPUT_NAME zorq_window
                          LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR} CXX_VISIBILITY_PRESET hidden)
    foreach(_t zorq-studio test_shell)
      if(TARGET ${_t})
        add_dependencies(${_t} zorq_window)
      endif()
    endforeach()
  endif()
endif()

option(ZORQ_EMBED_FRONTEND "Embed the built editor in zorq-studio (needs node)" ON)
if(TARGET zorq-studio)
  if(ZORQ_EMBED_FRONTEND AND TARGET frontend)
    set(_gen ${CMAKE_BINARY_DIR}/shell-assets)
    add_custom_command(
      OUTPUT ${_gen}/frontend_assets.cpp
      COMMAND ${ZORQ_NODE} ${CMAKE_CURRENT_LIST_DIR}/embed_assets.mjs ${ZORQ_FRONTEND_DIST} ${_gen}
      DEPENDS ${CMAKE_BINARY_DIR}/frontend-dist.stamp ${CMAKE_CURRENT_LIST_DIR}/embed_assets.mjs
      COMMENT "Compressing the editor into zorq-studio"
      VERBATIM)
    target_sources(zorq-studio PRIVATE ${_gen}/frontend_assets.cpp)
    target_compile_definitions(zorq-studio PRIVATE ZORQ_EMBEDDED_FRONTEND=1)
  endif()
  # The app suite starts the real program.
  if(TARGET test_app)
    add_dependencies(test_app zorq-studio)
  endif()
  # The browser tests against the program pointed at loopback stand-ins (catalog, releases, results).
  if(ZORQ_BUILD_TESTS AND ZORQ_EMBED_FRONTEND AND TARGET frontend)
    add_executable(zorq-studio-testhost ${PROJECT_SOURCE_DIR}/tests/e2e_host/studio_testhost.cpp ${_gen}/frontend_assets.cpp)
    target_link_libraries(zorq-studio-testhost PRIVATE zorq_app)
    if(TARGET zorq_window)
      add_dependencies(zorq-studio-testhost zorq_window)
    endif()
    add_test(NAME frontend_models_e2e COMMAND ${ZORQ_NODE} --test e2e/models.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_models_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_evaluation_e2e COMMAND ${ZORQ_NODE} --test e2e/evaluation.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_evaluation_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_classifiers_e2e COMMAND ${ZORQ_NODE} --test e2e/classifiers.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_classifiers_e2e PROPERTIES LABELS frontend TIMEOUT 400
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_kaggle_e2e COMMAND ${ZORQ_NODE} --test e2e/kaggle.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_kaggle_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_training_e2e COMMAND ${ZORQ_NODE} --test e2e/training.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_training_e2e PROPERTIES LABELS frontend TIMEOUT 500
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_heatmaps_e2e COMMAND ${ZORQ_NODE} --test e2e/heatmaps.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_heatmaps_e2e PROPERTIES LABELS frontend TIMEOUT 600
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_detector_e2e COMMAND ${ZORQ_NODE} --test e2e/detector.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_detector_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_firstrun_e2e COMMAND ${ZORQ_NODE} --test e2e/firstrun.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_firstrun_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_browser_e2e COMMAND ${ZORQ_NODE} --test e2e/browser.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_browser_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_tabs_e2e COMMAND ${ZORQ_NODE} --test e2e/tabs.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_tabs_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
    add_test(NAME frontend_system_e2e COMMAND ${ZORQ_NODE} --test e2e/system.test.mjs WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}/frontend)
    set_tests_properties(frontend_system_e2e PROPERTIES LABELS frontend TIMEOUT 300
      ENVIRONMENT "ZORQ_STUDIO_TESTHOST=$<TARGET_FILE:zorq-studio-testhost>;ZORQ_E2E_OUT=${CMAKE_BINARY_DIR}/frontend-e2e")
  endif()
endif()

# The window test needs a display: run the shell suite's window cases under Xvfb too.
find_program(ZORQ_XVFB_RUN xvfb-run)
if(TARGET test_shell AND TARGET zorq_window AND ZORQ_XVFB_RUN)
  add_test(NAME shell_window_xvfb
           COMMAND ${ZORQ_XVFB_RUN} -a -s "-screen 0 1600x1000x24" $<TARGET_FILE:test_shell> --gtest_filter=Window.*)
  set_tests_properties(shell_window_xvfb PROPERTIES LABELS shell TIMEOUT 300
                       FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
endif()

# The real program's window with the editor it embeds, screenshot under Xvfb.
if(TARGET test_app AND TARGET zorq_window AND ZORQ_XVFB_RUN AND ZORQ_EMBED_FRONTEND AND TARGET frontend)
  add_test(NAME app_window_xvfb
           COMMAND ${ZORQ_XVFB_RUN} -a -s "-screen 0 1600x1000x24" $<TARGET_FILE:test_app> --gtest_filter=StudioWindow.*)
  set_tests_properties(app_window_xvfb PROPERTIES LABELS "app;shell" TIMEOUT 300
                       FAIL_REGULAR_EXPRESSION "SKIPPED|FAILED")
endif()
