// quarn: the host application of Quarn.
#include "app/command_line.h"

int main(int argc, char** argv) { return quarn::app::runCommandLine(argc, argv); }
