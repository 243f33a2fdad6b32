#pragma once
// SIGINT, SIGTERM and SIGHUP end the client in order, as the end of its input does, so that the
// shutdown saves (pref.met among them) still happen. A second one, while that shutdown runs,
// ends the process at once.

// Installs the handler for the three signals. Call it on the main thread, the one that reads the
// console (the platform's other threads hold these signals back). On the first signal `stop`
// runs inside the handler, so it may only do what a signal handler may (an atomic store), and
// standard input reads as ended from then on, so a read that waits for a line returns.
void catchStopSignals(void (*stop)());

// Any thread, after the client was told to stop another way (the remote controller's stop): ends
// the console's read as a stop signal does, so the command loop does not wait for one more line.
// Nothing when the handler is not installed.
void endConsoleInput();
