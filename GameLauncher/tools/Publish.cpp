// stonemoor-publish: writes the update server's file list for a folder of archives.
//   stonemoor-publish <folder> <public base address of that folder>
#include <cstdio>
#include <exception>
#include <string>

#include "RV_Publish.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr,
                 "usage: %s <folder> <base address>\n"
                 "Lists every *.zip in <folder> in <folder>/sm_files, each with its name, size and\n"
                 "download address <base address><name>. Serve the folder so that <base address>sm_files\n"
                 "is the launcher's file list (its update server address followed by sm_files).\n",
                 argv[0]);
    return 2;
  }
  try {
    const std::string base = argv[2];
    if (base.rfind("https://", 0) != 0)
      std::fprintf(stderr, "warning: the launcher only trusts HTTPS download addresses it can verify\n");
    const int count = RVPublish::WriteFileList(argv[1], base);
    std::printf("Published %d archive(s) in %s/sm_files\n", count, argv[1]);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
}
