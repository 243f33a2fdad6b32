#pragma once
// The process entry, the argument list, and the console: one output channel on descriptor 1
// (every console write is serialised by one lock and reaches the descriptor before the call
// returns, so output through a pipe is complete and in order) and key and line input on
// descriptor 0.
#include <cstddef>
#include <vector>

class i4_string;
class i4_file;

typedef void (*i4_app_main_type)(int argc, char** argv);

// Runs the application main as the process entry does: records the main thread, fills the
// argument list, runs app inside a handler for i4_err and returns 1 in every case. An i4_err that
// escapes prints "Unrecoverable error at %s:%d : %s" (the main thread's last error location) or
// "Unrecoverable error", without a newline.
int i4_run_entry(int argc, char** argv, i4_app_main_type app);

// A copy of the argument list, the program name first.
std::vector<i4_string> i4_get_args();

void i4_exit(int status);
int i4_get_pid();

// The console file; points at the one static i4_debug_file_class from the start.
extern i4_file* i4_console_file;

// Formats with the i4 formatter onto the console; prints nothing when the console pointer is
// null. Returns the formatter's result (0 for the console file).
int i4_printf(const char* format, ...);

// Writes n bytes to the console channel (descriptor 1) as one unit under the console lock,
// retrying short writes. Everything that prints to the terminal goes through here.
void i4_console_write(const char* data, size_t n);

// One key press without echo (descriptor 0 need not be a terminal); -1 at end of input.
int i4_get_key();
// Clears the error and end-of-input state of the standard input stream.
void i4_stdin_clear();
// Reads one line into buffer (at most size - 1 characters and a terminator; the newline is
// consumed, not stored). A longer line leaves the rest in the stream and puts it into its failure
// state; at end of input the text is empty and the stream is at its end.
void i4_stdin_getline(char* buffer, int size);
// The standard input stream's state after the last read: at its end, or failed (at the end with
// nothing read, or a line longer than the buffer).
bool i4_stdin_eof();
bool i4_stdin_failed();
