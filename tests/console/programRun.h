// Runs the real zelEngTest program for the end-to-end tests: a working directory, an
// environment of its own (fresh machine state, debug log file, scenario file),
// standard input from a file, standard output collected; optionally with a
// pseudo-terminal as its controlling terminal, on which keys are typed once standard
// output shows given texts.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace consoletest {

struct ProgramRun {
    std::vector<std::string> args;                     // after the program's name
    std::string workDir;                               // its current directory
    std::vector<std::pair<std::string, std::string>> env;  // set (an empty value: removed)
    std::string stdinFile;                             // empty: /dev/null
    std::string stderrFile;                            // standard error goes there (empty: this process's)
    unsigned long fileSizeLimit = 0;                   // largest file it may write (0: no limit)
    bool withTerminal = false;                         // a pseudo-terminal as controlling terminal
    // Typed on the terminal in order: each once standard output holds the text (after
    // the place where the previous one was found).
    std::vector<std::pair<std::string, std::string>> keysAfter;
};

struct ProgramResult {
    std::string out;      // standard output
    int exitCode = -1;    // exit status, or -1 when it did not exit normally
    bool keysTyped = false;  // every key of keysAfter was typed
    bool terminalRestored = true;  // the terminal's line settings afterwards are those from before
    std::string error;    // why the run could not be made
};

ProgramResult runProgram(const std::string& program, const ProgramRun& run);

// The whole file, or an empty string.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// The debug log's last memory report: empty when it shows no leak and no guard
// corruption, otherwise what is wrong.
std::string memoryReportProblems(const std::string& debugLog);

}  // namespace consoletest
