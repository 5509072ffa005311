// The archive writer and reader on their own, for bench/backup:
//   backup_archive create ARCHIVE DIR PREFIX
//   backup_archive extract ARCHIVE DEST

#include <cstdio>
#include <string>

#include "backup/archive.hpp"

int main(int argc, char** argv) {
  std::string op = argc > 1 ? argv[1] : "";
  qor::Status st;
  if (op == "create" && argc == 5) {
    st = qor::backup::createTarGz(argv[2], argv[3], argv[4]);
  } else if (op == "extract" && argc == 4) {
    st = qor::backup::extractTarGz(argv[2], argv[3]);
  } else {
    std::fprintf(stderr, "usage: %s create ARCHIVE DIR PREFIX | extract ARCHIVE DEST\n", argv[0]);
    return 2;
  }
  if (!st) {
    std::fprintf(stderr, "%s\n", st.error().what());
    return 1;
  }
  return 0;
}
