// A program for the platform tests: shows the fatal-error dialog with argv[1] and ends as fail()
// ends. Built in src/platform against each platform file that compiles here.
#include "platform/platform.h"

int main(int argc, char** argv) {
  tw::platform::fail(argc > 1 ? argv[1] : "");
}
