# The training tools folder (built-in recipes, the locked environment description) goes into the
# installation's resource folder, the one holding "models", so native recipes run on a fresh
# machine. Script recipes need the tool's packages, which the studio installs on first use.
set(ZORQ_TRAINING_TOOLS_SRC ${PROJECT_SOURCE_DIR}/resources/training)
file(GLOB_RECURSE _tools_files CONFIGURE_DEPENDS ${ZORQ_TRAINING_TOOLS_SRC}/*)
set(_tools_outputs)
foreach(f IN LISTS _tools_files)
  file(RELATIVE_PATH rel ${ZORQ_TRAINING_TOOLS_SRC} ${f})
  set(dest ${PROJECT_BINARY_DIR}/training/${rel})
  add_custom_command(OUTPUT ${dest} COMMAND ${CMAKE_COMMAND} -E copy ${f} ${dest} DEPENDS ${f} VERBATIM)
  list(APPEND _tools_outputs ${dest})
endforeach()
add_custom_target(zorq_training_tools ALL DEPENDS ${_tools_outputs})
