// The program's life: priority, the server object, the run in listen or
// client mode, and the teardown. Returns the process's exit code.
#pragma once
#include "config/config.h"

int relay_main(int argc, char **argv, const cfg_defaults_t &defaults);
