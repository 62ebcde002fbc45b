#pragma once
// The program's start, in a fixed order, and its end.
#include <filesystem>

namespace zorq::shell {
struct AssetTable;
}

namespace zorq::app {

// The whole program: options, data folder and environment, logs, session marker and crash
// reports, then the desktop shell until it ends. Returns the exit code.
//   --no-window   serve the editor for a browser and print its address
//   --port N      the local server's port (default 47821; 0: any free port)
int run_main(int argc, char** argv, const shell::AssetTable& assets);

}  // namespace zorq::app
