/*
 * Tells a mesh file's format from the extension of the path's last component, compared
 * case-insensitively; a missing extension, or one that is not three characters long, gives Other.
 */
#include <cstring>

#include "load/load.h"

namespace solx {

MeshFormat meshFormatOf(const char* path) {
  const char* slash = std::strrchr(path, '/');
  // Searching only after the last slash keeps a dot in a directory name, as in "a.b/mesh", from
  // counting.
  const char* dot = std::strrchr(slash ? slash + 1 : path, '.');
  if (!dot) return MeshFormat::Other;
  char ext[5] = {0, 0, 0, 0, 0};
  const size_t n = std::strlen(dot + 1);
  // "x.offx" and "x." are Other; this check also keeps the copy within ext's four bytes.
  if (n != 3) return MeshFormat::Other;
  for (size_t i = 0; i < n; i++) {
    const char c = dot[1 + i];
    // Adding 32 lowers ASCII capitals, so "OBJ" becomes "obj".
    ext[i] = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (std::strcmp(ext, "off") == 0) return MeshFormat::Off;
  if (std::strcmp(ext, "obj") == 0) return MeshFormat::Obj;
  if (std::strcmp(ext, "stl") == 0) return MeshFormat::Stl;
  if (std::strcmp(ext, "ply") == 0) return MeshFormat::Ply;
  return MeshFormat::Other;
}

}  // namespace solx
