/*
 * Hands the command line to run and returns its result as the exit status.
 */
#include "quor_coreloader.h"

int main(int argc, char** argv) { return quor::coreloader::run(argc, argv); }
