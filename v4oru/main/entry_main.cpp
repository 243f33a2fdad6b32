#include "v4oru/main/main.h"

// The application main, defined by the console layer.
void appMain(int argc, char** argv);

int main(int argc, char** argv) {
  return i4_run_entry(argc, argv, appMain);
}
