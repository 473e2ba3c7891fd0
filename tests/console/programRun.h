// Runs the real zelEngTest program for the end-to-end tests: a working directory, an
// environment of its own (fresh machine state, debug log file, scenario file),
// standard input from a file or a pipe fed with answers once standard output shows
// given texts, standard output and standard error collected; optionally with a
// pseudo-terminal as its controlling terminal (the program in its foreground process
// group, or in a background one), on which keys are typed, or to which signals are
// sent, once standard output shows given texts; optionally killed once its debug log
// shows a given text. A run that outlasts its time limit is killed.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace consoletest {

struct ProgramRun {
    std::vector<std::string> args;                     // after the program's name
    std::string workDir;                               // its current directory
    std::vector<std::pair<std::string, std::string>> env;  // set (an empty value: removed)
    std::string stdinFile;                             // empty: /dev/null (unless answersAfter)
    // Standard input is a pipe instead: each answer is written once standard output
    // holds its text (after the place where the previous one was found); the pipe is
    // closed after the last one.
    std::vector<std::pair<std::string, std::string>> answersAfter;
    // Largest file it may write (0: no limit): a write beyond fails as on a full disk.
    unsigned long fileSizeLimit = 0;
    bool withTerminal = false;                         // a pseudo-terminal as controlling terminal
    // With the terminal: the program runs in a process group of its own that is not
    // the terminal's foreground group (a background job of the terminal's session).
    bool background = false;
    // With the terminal: standard input is the terminal instead (as for a job started
    // from a shell).
    bool stdinTerminal = false;
    // Typed on the terminal in order: each once standard output holds the text (after
    // the place where the previous one was found).
    std::vector<std::pair<std::string, std::string>> keysAfter;
    // Sent to the program once standard output holds the text (after the keys above).
    std::pair<std::string, int> signalAfter = {"", 0};
    int timeLimitMs = 120000;                          // then the program is killed
    // When not empty: the program is killed (SIGKILL) as soon as the file at logPath
    // holds this text, as a power loss or a kill would end it at that step.
    std::string killWhenLogShows;
    std::string logPath;
    // Standard descriptors (0, 1, 2) the program is started without, as a service may
    // start it. Its end is still seen: it inherits the collecting pipes' ends on other
    // numbers, which it never writes to.
    std::vector<int> closedDescriptors;
};

struct ProgramResult {
    std::string out;      // standard output
    std::string err;      // standard error
    bool killed = false;  // killWhenLogShows was met and the program killed
    int exitCode = -1;    // exit status, or -1 when it did not exit normally
    int signal = 0;       // the signal that ended it, or 0
    bool stopped = false;  // (background) it was stopped instead, and then killed
    bool timedOut = false;  // it outlasted the time limit and was killed
    bool keysTyped = false;  // every key of keysAfter was typed
    bool answersGiven = false;  // every answer of answersAfter was written
    bool terminalRestored = true;  // the terminal's line settings afterwards are those from before
    std::string terminalOut;  // what appeared on the terminal (its echo)
    std::string error;    // why the run could not be made
};

ProgramResult runProgram(const std::string& program, const ProgramRun& run);

// The environment of a run: machine state, debug log and the sensor's scenario file as
// given; no finger choice or missing sensor asked for from outside.
std::vector<std::pair<std::string, std::string>> runEnvironment(const std::string& stateDir,
                                                                const std::string& debugLog,
                                                                const std::string& scenario);

// The whole file, or an empty string.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// The debug log's last memory report: empty when it shows no leak and no guard
// corruption, otherwise what is wrong.
std::string memoryReportProblems(const std::string& debugLog);

}  // namespace consoletest
