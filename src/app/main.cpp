/*
 * Hands the command line to runLauncher; if that returns, the exit status is 0.
 */
#include "app/launcher.h"

int main(int argc, char** argv) { tw::runLauncher(argc, argv); }
