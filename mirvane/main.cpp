// mirvane: packs GIF pictures into JPEG and hybrid files.
#include "mirvane/mirvane.h"

int main(int argc, char** argv) { return mirvaneMain(argc, argv); }
