#pragma once

#include <string>

#include "CmdLine.h"

namespace rtc {
class AutoSocketServerThread;
}

// The whole proxy run; its result is the process exit status.
extern "C" ZARNU_API int main_velk(int argc, char** argv);

// mainImpl inside a handler for std::exception (printed, result 1).
ZARNU_API int main_velkproxy(int argc, char** argv);
// The proxy main: options, logging, loop thread, console, conductor, loop.
ZARNU_API int mainImpl(int argc, char** argv);

// Signal handler of SIGTERM and SIGINT. It only hands the signal number to
// the signal thread, which logs it and quits the main loop.
ZARNU_API void velkproxy_sighandler(int sig);
// Installs that handler for SIGTERM and SIGINT and starts the signal thread,
// once per process. makePipe (pipe2 when null) makes the self-pipe; when it
// fails the thread polls for signals instead; when no thread can be started
// the signals keep their default action, which ends the process.
void velkproxy_installSignalHandlers(int (*makePipe)(int fds[2]));
// Names the loop thread that quit requests reach (null: none).
ZARNU_API void velkproxy_setMainLoopThread(rtc::AutoSocketServerThread* thread);
// Asks the named loop thread to quit; does nothing while none is named.
void velkproxy_quitMainLoop();
ZARNU_API void SetupCrashDetection();
// Body of the console thread: quits the loop on a word beginning with 'q'.
ZARNU_API void StdinQuitLoop();

// The arguments joined, each followed by a blank, with the TOKEN value masked.
std::string JoinCommandLine(int argc, char** argv);
