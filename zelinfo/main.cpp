// zelinfo: describes hybrid, JPEG and GIF files.
#include "zelinfo/zelinfo.h"

int main(int argc, char** argv) { return zelinfoMain(argc, argv); }
