/*
 * Hands the command line to ctlMain and exits with its result.
 */
#include "mirvaloctl/Mirvaloctl.h"

int main(int argc, char** argv) { return mirvalo::mirvaloctl::ctlMain(argc, argv); }
