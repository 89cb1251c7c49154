// A window module of another build of the program: its stamp is not the program's.
#include <string>
#include <vector>

extern "C" __attribute__((visibility("default"))) const char* RVWindowBuildStamp() { return "another build"; }

extern "C" __attribute__((visibility("default"))) int RVWindowMain(char*, const std::vector<std::string>*) { return 42; }
