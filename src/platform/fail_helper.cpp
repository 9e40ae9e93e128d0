// Test helper: shows the fatal-error dialog with argv[1] and ends as fail() ends.
#include "platform/platform.h"

int main(int argc, char** argv) {
  tw::platform::fail(argc > 1 ? argv[1] : "");
}
