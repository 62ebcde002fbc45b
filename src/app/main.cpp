/*
 * Picks the asset table at compile time and returns run_main's result as exit code.
 */
#include "app/startup.h"
#include "shell/assets.h"

int main(int argc, char** argv) {
#ifdef ZORQ_EMBEDDED_FRONTEND
  return zorq::app::run_main(argc, argv, zorq::shell::embedded_frontend());
#else
  return zorq::app::run_main(argc, argv, zorq::shell::fallback_assets());
#endif
}
