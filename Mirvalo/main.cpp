/*
 * Hands the arguments to MirvaloApp::main, whose result becomes the exit status.
 */
#include "Mirvalo/MirvaloApp.h"

int main(int argc, char** argv)
{
    return mirvalo::MirvaloApp::main(argc, argv);
}
