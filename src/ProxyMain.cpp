#include "CmdLine.h"

// Placeholder entry until the proxy frame lands.
extern "C" ZARNU_API int main_velk(int argc, char** argv)
{
    FCmdLine CmdLine;
    return CmdLine.Parse(argc, argv, false) ? 0 : -1;
}
