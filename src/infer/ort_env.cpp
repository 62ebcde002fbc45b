#include "infer/ort_env.h"

namespace zorq::infer {

Ort::Env& ort_env() {
  // Created on first use and never destroyed: sessions may outlive static destruction order.
  static Ort::Env* env = new Ort::Env(ORT_LOGGING_LEVEL_WARNING, "zorq");
  return *env;
}

}  // namespace zorq::infer
