// Runs the real zelEngTest program for the end-to-end tests: a working directory, an
// environment of its own (fresh machine state, debug log file, scenario file),
// standard input from a file, standard output and standard error collected; optionally
// with a pseudo-terminal as its controlling terminal, on which keys are typed once
// standard output shows given texts, and optionally killed once its debug log shows a
// given text.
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
    bool withTerminal = false;                         // a pseudo-terminal as controlling terminal
    // Typed on the terminal in order: each once standard output holds the text (after
    // the place where the previous one was found).
    std::vector<std::pair<std::string, std::string>> keysAfter;
    // When not empty: the program is killed (SIGKILL) as soon as the file at logPath
    // holds this text, as a power loss or a kill would end it at that step.
    std::string killWhenLogShows;
    std::string logPath;
};

struct ProgramResult {
    std::string out;      // standard output
    std::string err;      // standard error
    bool killed = false;  // killWhenLogShows was met and the program killed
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
