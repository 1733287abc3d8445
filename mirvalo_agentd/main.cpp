/*
 * Passes the command line to agentMain, whose result becomes the exit status.
 */
#include "mirvalo_agentd/Agent.h"

int main(int argc, char** argv)
{
    return mirvalo::agentMain(argc, argv);
}
