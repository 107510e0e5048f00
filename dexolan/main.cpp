// dexolan: turns JPEG, hybrid and GIF files back into GIF pictures.
#include "dexolan/dexolan.h"

int main(int argc, char** argv) { return dexolanMain(argc, argv); }
