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

# The image-classifier recipe's MobileNetV2 starts from the trained feature extractor in the same
# pinned tarball as the anomaly backbone, converted once here into the tools folder.
set(ZORQ_CNN_WEIGHTS ${PROJECT_BINARY_DIR}/training/weights/mobilenet_v2.npz)
add_custom_command(
  OUTPUT ${ZORQ_CNN_WEIGHTS}
  COMMAND ${CMAKE_COMMAND} -E env OPENBLAS_NUM_THREADS=4 ${ZORQ_PYTHON3} ${PROJECT_SOURCE_DIR}/scripts/make_mobilenet_weights.py
          ${ZORQ_BACKBONE_WEIGHTS} ${ZORQ_CNN_WEIGHTS}
  DEPENDS ${PROJECT_SOURCE_DIR}/scripts/make_mobilenet_weights.py ${PROJECT_SOURCE_DIR}/scripts/make_anomaly_backbone.py
          ${PROJECT_SOURCE_DIR}/scripts/tfjs_keras.py ${ZORQ_BACKBONE_WEIGHTS}
  COMMENT "Converting the image classifier's trained MobileNetV2 weights"
  VERBATIM)
add_custom_target(zorq_cnn_weights ALL DEPENDS ${ZORQ_CNN_WEIGHTS})
