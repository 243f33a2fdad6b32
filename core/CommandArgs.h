#pragma once
// Splits a command line into words at blanks, commas, tabs, newlines and double quotes
// (consecutive separators count as one). Keeps no state between calls, so lines of different
// threads may be split at the same time.
#include <string>
#include <vector>

inline constexpr const char* kCommandSeparators = " ,\t\n\"";

// All words of the line, the command word first. A null line has none.
std::vector<std::string> splitCommandLine(const char* line);

// The argument of a rest-of-line command: everything after the one separator that follows the
// command word, taken as typed (blanks, commas and quotes included). False when the line ends with
// the word or right after that separator.
bool restOfLine(const char* line, std::string* out);

// How a command's typed path argument reads.
enum class TypedPath {
  // Nothing but blanks.
  none,
  given,
  // "~name" or "~name/x": another user's home, not guessed.
  otherUsersHome,
  // "~" or "~/x" with no home directory known.
  noHome,
};
// The path a command's typed argument names. Blanks before it are not part of it. A leading "~"
// alone or followed by '/' stands for the home directory (no shell reads these lines, and a
// directory named "~" made in the working directory waits for a cleaning "rm -rf ~"); any other
// leading "~" is refused, as is "~" when no home directory is known: the user is to type the full
// path. Other paths are kept as typed. *typed is left without its leading blanks, as the user
// is to be shown it.
TypedPath expandHome(std::string* typed, std::string* path);

// The leading signed decimal digits of the word (0 when there are none), held to an int's range,
// so that no typed number wraps before it is checked.
int leadingInt(const char* word);

// A whole signed decimal number: every character of the word consumed, within an int's range.
bool wholeInt(const std::string& word, int* out);

// A command's number argument: the word as a whole number, or 0, which every numbered command
// refuses, for a word that is not one ("1abc", "1e308", "2.9"), so that trailing text never leaves
// its leading digits to be acted on.
int numberArg(const std::string& word);
// A decimal number with an optional sign and fraction ("12", "2.5", "-.5"): every character of the
// word consumed; no exponent, hexadecimal form, "inf" or "nan".
bool decimalNumber(const std::string& word, double* out);
