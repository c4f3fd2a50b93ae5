// tamberdisk without windows; the windowed build passes its own front end.
#include "disk/app/entry.h"

int main(int argc, char** argv) { return quarn::disk::tamberdiskMain(argc, argv); }
