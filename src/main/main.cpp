/*
 * Passes the arguments to tessivo::run and returns its result as exit status.
 */
#include "main/tessivo.h"

int main(int argc, char** argv) { return tessivo::run(argc, argv); }
