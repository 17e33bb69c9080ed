// Runs a program as a user would and collects what it printed.
#ifndef ZENTRAVA_TESTS_RUN_PROGRAM_H
#define ZENTRAVA_TESTS_RUN_PROGRAM_H

#include <string>
#include <vector>

struct ProgramResult {
    std::string out;  ///< standard output
    int exit_code;    ///< 0..255, or 128 + signal number when killed
};

/// Runs `path` with `args`, standard input from /dev/null, standard error discarded.
ProgramResult run_program(const std::string& path, const std::vector<std::string>& args);

#endif
