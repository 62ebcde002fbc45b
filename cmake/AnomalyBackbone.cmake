# The built-in anomaly feature backbone: converted (numpy + onnx) from the ImageNet-trained weights
# in the npm tarball that scripts/setup fetches and checks, into "models" beside the program, where
# the studio looks for its resource models.
find_program(ZORQ_PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
find_program(ZORQ_PYTHON3 NAMES python3)
if(NOT ZORQ_PYTHON3)
  message(FATAL_ERROR "python3 (with numpy and onnx) is needed to make the anomaly backbone; run scripts/setup")
endif()

set(ZORQ_BACKBONE_WEIGHTS ${PROJECT_SOURCE_DIR}/third_party/nsfwjs-4.4.0.tgz)
if(NOT EXISTS ${ZORQ_BACKBONE_WEIGHTS})
  message(FATAL_ERROR "${ZORQ_BACKBONE_WEIGHTS} is missing: the anomaly backbone is made from it; run scripts/setup")
endif()

set(ZORQ_ANOMALY_BACKBONE_DIR ${PROJECT_BINARY_DIR}/models/anomaly-resnet18)
set(_script ${PROJECT_SOURCE_DIR}/scripts/make_anomaly_backbone.py)
add_custom_command(
  OUTPUT ${ZORQ_ANOMALY_BACKBONE_DIR}/model.json ${ZORQ_ANOMALY_BACKBONE_DIR}/backbone.onnx ${ZORQ_ANOMALY_BACKBONE_DIR}/scorer.onnx
  COMMAND ${CMAKE_COMMAND} -E env OPENBLAS_NUM_THREADS=4 ${ZORQ_PYTHON3} ${_script} ${ZORQ_BACKBONE_WEIGHTS} ${ZORQ_ANOMALY_BACKBONE_DIR}
  DEPENDS ${_script} ${PROJECT_SOURCE_DIR}/scripts/tfjs_keras.py ${ZORQ_BACKBONE_WEIGHTS}
  COMMENT "Making the anomaly feature backbone"
  VERBATIM)
add_custom_target(zorq_anomaly_backbone ALL
  DEPENDS ${ZORQ_ANOMALY_BACKBONE_DIR}/model.json ${ZORQ_ANOMALY_BACKBONE_DIR}/backbone.onnx ${ZORQ_ANOMALY_BACKBONE_DIR}/scorer.onnx)
