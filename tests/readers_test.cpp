// Mesh readers and the combined OFF writer.
//
// The strongest check here is differential: a reference reader written with
// the C library's stdio and the files' own scanf formats (plus the inputs we
// deliberately reject: non-finite coordinates, integer overflow, negative
// counts, over-long lines) reads thousands of generated and mutated files,
// and the fast readers must accept exactly the same files with bit-identical
// coordinates and the same facets and meshes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/CSG.h"
#include "core/Failure.h"
#include "load/load.h"
#include "tests/support/run.h"

using namespace solx;
using solx_test::TempDir;
using solx_test::readFile;
using solx_test::writeFile;

namespace {

// Picks the reader under test: off and combined both go to the in-memory OFF loader (combined
// turns its per-colour mesh split on), obj goes to the in-memory OBJ loader.
enum class Mode { off, combined, obj };

// What one read put into the store, in a comparable form.
struct Loaded {
  // Vertex positions in store order, compared bit for bit by expectSame.
  std::vector<Vec3> coords;
  // Mesh number of each facet, parallel to facets.
  std::vector<int> meshno;
  std::vector<std::vector<int>> facets;
  int nmesh = 0;
  // Copy of the store's meshVertexEnd; the references always produce a single entry equal to the
  // vertex count.
  std::vector<int> vertexEnd;
};

// Snapshot of everything a read adds to the store. Each facet's vertex numbers are copied one by
// one into a plain vector so that whole facet lists can be compared with ==.
Loaded storeContents(const CSG& csg) {
  Loaded l;
  for (const Vertex& v : csg.vertices) l.coords.push_back(v.coords);
  for (const Facet& f : csg.facets) {
    l.meshno.push_back(f.meshno);
    std::vector<int> vs;
    for (size_t j = 0; j < f.vertexNos.size(); j++) vs.push_back(f.vertexNos[j]);
    l.facets.push_back(vs);
  }
  l.nmesh = csg.nmesh;
  l.vertexEnd = csg.meshVertexEnd;
  return l;
}

// Compares the stored bytes rather than the values: +0 and -0 count as different, which == would
// hide, so a reader that loses the sign of "-0" fails.
bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The ASSERTs return from this helper only, at the first difference; callers check HasFatalFailure
// to stop their loops.
void expectSame(const Loaded& a, const Loaded& b, const std::string& context) {
  ASSERT_EQ(a.coords.size(), b.coords.size()) << context;
  for (size_t i = 0; i < a.coords.size(); i++)
    for (int k = 0; k < 3; k++)
      ASSERT_TRUE(sameBits(a.coords[i][k], b.coords[i][k]))
          << context << "\nvertex " << i << " axis " << k << ": " << a.coords[i][k] << " vs "
          << b.coords[i][k];
  ASSERT_EQ(a.facets, b.facets) << context;
  ASSERT_EQ(a.meshno, b.meshno) << context;
  ASSERT_EQ(a.nmesh, b.nmesh) << context;
  ASSERT_EQ(a.vertexEnd, b.vertexEnd) << context;
}

// Loads text into a fresh store through the in-memory entry points; nullopt
// when the reader fails (the message goes to *message).
std::optional<Loaded> loadText(const std::string& text, Mode mode, std::string* message = nullptr) {
  // A fresh store per call, so nothing read earlier can show up in the snapshot.
  CSG csg{CSGParameters{}};
  // Only Failure counts as a rejection; any other exception escapes and fails the test.
  try {
    if (mode == Mode::obj)
      addMeshFromObjMemory(csg, text.data(), text.size(), "mem.obj");
    else
      loadOFFFromMemory(csg, text.data(), text.size(), "mem.off", mode == Mode::combined);
  } catch (const Failure& f) {
    if (message) *message = f.what();
    return std::nullopt;
  }
  return storeContents(csg);
}

// ----------------------------------------------------- stdio reference

struct StdioFile {
  // Unnamed temporary stream holding the text, so the reference reads it with the same stdio calls
  // a file would get.
  FILE* f;
  // fwrite takes the size, so zero bytes in the text are written too; the rewind lets reading
  // start at the first byte.
  explicit StdioFile(const std::string& text) : f(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::rewind(f);
  }
  // Closing a tmpfile stream also removes the file.
  ~StdioFile() { std::fclose(f); }
};

// True when the value fits a 32-bit int: 2147483647 passes, 2147483648 and -2147483649 fail.
bool fitsInt(long v) { return v >= -2147483648L && v <= 2147483647L; }

// A header whose line holds the vertex and facet counts and nothing after
// them has no edge count: true (with the counts) and the stream of `file`
// left after the facet count, else false.
bool twoCountHeader(const std::string& text, const char* magic, long& nv, long& nf) {
  // The magic must open the text with nothing before it, so " OFF" and "COFF" do not match "OFF".
  const size_t m = std::strlen(magic);
  if (text.compare(0, m, magic) != 0) return false;
  // Skips the blanks after the magic; the text[p] test stops at a zero byte, which strchr would
  // otherwise match as the set's terminator.
  size_t p = m;
  while (p < text.size() && std::strchr(" \t\n\v\f\r", text[p]) && text[p]) p++;
  const size_t countsStart = p;
  // At most 64 bytes from the counts on, taken as a C string, so the scan cannot run past the
  // text.
  const std::string rest = text.substr(p, 64);  // the counts, as a C string
  int used = 0;
  // The space in the format also skips newlines, so this alone would accept counts on separate
  // lines.
  if (std::sscanf(rest.c_str(), "%ld %ld%n", &nv, &nf, &used) != 2) return false;
  // Rejects counts split over lines: for "OFF 3\n1\n0\n" the span "3\n1" holds a newline, so the
  // three-count form applies and 0 is the edge count.
  if (std::memchr(text.data() + countsStart, '\n', size_t(used))) return false;
  // After the facet count only blanks may follow up to the line end (or the end of the text); for
  // "OFF 3 1 0" the '0' makes this false.
  for (p = countsStart + size_t(used); p < text.size() && text[p] != '\n'; p++)
    if (!std::strchr(" \t\v\f\r", text[p]) || !text[p]) return false;
  return fitsInt(nv) && fitsInt(nf);
}

// Reference OFF reader: the accepted syntax is whatever fscanf and sscanf accept, narrowed by the
// range, finiteness, line-length and mesh-count checks.
std::optional<Loaded> referenceOFF(const std::string& text, bool combined) {
  StdioFile file(text);
  FILE* f = file.f;
  {
    long nv, nf;
    // In the two-count form the stream is placed just after the facet count so that vertex reading
    // starts where it would after the three-count fscanf.
    if (twoCountHeader(text, "OFF", nv, nf) || twoCountHeader(text, "COFF", nv, nf)) {
      // Position the stream after the facet count.
      const size_t start = text.find_first_not_of(" \t\n\v\f\r", text[0] == 'C' ? 4 : 3);
      int used = 0;
      long skip;
      std::sscanf(text.c_str() + start, "%ld %ld%n", &skip, &skip, &used);
      std::fseek(f, long(start) + used, SEEK_SET);
      // Skips the whitespace after the counts, as the trailing space of the three-count format
      // does.
      std::fscanf(f, " ");
    }
  }
  long nv, nf, ne;
  bool coff = false;
  // With no edge count the edge count is taken as 0; a leading 'C' means the vertices carry colour
  // integers.
  if (twoCountHeader(text, "OFF", nv, nf) || twoCountHeader(text, "COFF", nv, nf)) {
    coff = text[0] == 'C';
    ne = 0;
  } else if (std::fscanf(f, "OFF %ld %ld %ld ", &nv, &nf, &ne) != 3) {
    std::rewind(f);
    if (std::fscanf(f, "COFF %ld %ld %ld ", &nv, &nf, &ne) != 3) return std::nullopt;
    coff = true;
  }
  // Vertex and facet counts must be non-negative ints; the edge count only has to fit an int,
  // since it is never used.
  if (!fitsInt(nv) || !fitsInt(nf) || !fitsInt(ne) || nv < 0 || nf < 0) return std::nullopt;
  Loaded l;
  for (long i = 0; i < nv; i++) {
    double x, y, z;
    // COFF vertices carry four integers that are read and dropped; the trailing space skips blanks
    // and line ends up to the next number.
    int r = coff ? std::fscanf(f, "%lf %lf %lf %*d %*d %*d %*d ", &x, &y, &z)
                 : std::fscanf(f, "%lf %lf %lf ", &x, &y, &z);
    // %lf accepts inf, nan and overflowing decimals such as 1e999 (read as infinity), so
    // finiteness is checked separately.
    if (r != 3 || !std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) return std::nullopt;
    l.coords.push_back({x, y, z});
  }
  char* line = nullptr;
  size_t cap = 0;
  int meshno = 0;
  bool first = true, ok = true;
  float prev[3] = {0, 0, 0};
  // Facets are read line by line: each facet must sit on its own line, so a blank line between
  // facets fails the vertex-count scan.
  for (long fi = 0; fi < nf && ok; fi++) {
    ssize_t len = getline(&line, &cap, f);
    // len <= 0 means the text ended before all facets; the length limit excludes the final line
    // feed, so 9999 characters pass and 10000 fail.
    if (len <= 0 || len - (line[len - 1] == '\n') > 9999) {
      ok = false;
      break;
    }
    int pos = 0, n = 0;
    long k;
    // The vertex count must be a non-negative int; %n records how far the count and its trailing
    // blanks reached.
    if (std::sscanf(line, "%ld %n", &k, &n) < 1 || !fitsInt(k) || k < 0) {
      ok = false;
      break;
    }
    pos += n;
    std::vector<int> vs;
    for (long j = 0; j < k && ok; j++) {
      long idx;
      // Each index must parse and lie in 0..nv-1; on failure the loop stops and the whole read is
      // rejected.
      ok = std::sscanf(line + pos, "%ld %n", &idx, &n) >= 1 && idx >= 0 && idx < nv;
      pos += n;
      vs.push_back(int(idx));
    }
    if (!ok) break;
    // Facets only in the combined form must carry three colour numbers after their indices;
    // otherwise anything after the indices is ignored.
    if (combined) {
      float c[3];
      if (std::sscanf(line + pos, "%f %f %f", &c[0], &c[1], &c[2]) != 3) {
        ok = false;
        break;
      }
      // Colours are compared as floats, so "1 1 .5" equals "1 1 0.5" while "0.999999" differs from
      // "1"; a NaN component never equals anything, so such a facet always starts a new mesh
      // unless it is the first.
      if (!first && (c[0] != prev[0] || c[1] != prev[1] || c[2] != prev[2])) {
        // Rejects a 65th mesh: mesh numbers 0..63 are allowed in a fresh store.
        if (meshno + 1 >= 64) return std::nullopt;
        meshno++;
      }
      std::memcpy(prev, c, sizeof c);
      first = false;
    }
    l.facets.push_back(vs);
    l.meshno.push_back(meshno);
  }
  std::free(line);
  if (!ok) return std::nullopt;
  // A file with no facets still gives one mesh, since meshno stays 0.
  l.nmesh = meshno + 1;
  l.vertexEnd = {int(l.coords.size())};
  return l;
}

// An OBJ file holds no zero byte, and some line is a statement when any line
// is not blank or a comment.
bool looksLikeOBJ(const std::string& text) {
  // A zero byte anywhere makes the text not OBJ.
  if (text.find('\0') != std::string::npos) return false;
  bool statements = false, other = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    const size_t s = line.find_first_not_of(" \t\r");
    // Blank lines and lines whose first non-blank is '#' are neither statements nor other text.
    if (s != std::string::npos && line[s] != '#') {
      // The first token runs to the next space, tab or CR; a leading \v or \f stays part of it, so
      // "\vf" is an unknown token.
      const std::string tok = line.substr(s, line.find_first_of(" \t\r", s) - s);
      const bool known = tok == "v" || tok == "f" || tok == "vt" || tok == "vn" || tok == "vp" ||
                         tok == "s" || tok == "mtllib" || tok == "usemtl" || tok == "g";
      (known ? statements : other) = true;
    }
    start = end + 1;
  }
  // Accepted when any line starts with a known keyword, or when no line holds anything but blanks
  // and comments; "OFF\n3 1 0..." has only unknown tokens and is refused.
  return statements || !other;
}

std::optional<Loaded> referenceOBJ(const std::string& text) {
  if (!looksLikeOBJ(text)) return std::nullopt;
  StdioFile file(text);
  char* line = nullptr;
  size_t cap = 0;
  ssize_t len;
  Loaded l;
  long maxIndex = 0;
  bool ok = true;
  while (ok && (len = getline(&line, &cap, file.f)) > 0) {
    // Length without the line feed above 131071 rejects the file; 131071 characters still pass.
    if (len - (line[len - 1] == '\n') > 131071) {
      ok = false;
      break;
    }
    // The zero-byte check above guarantees this copy holds the whole line.
    std::string copy(line);  // the line as a C string: it ends at a '\0'
    // strtok_r writes into its buffer, so tokens come from a writable copy while copy stays intact
    // for the vertex scan.
    std::vector<char> buf(copy.begin(), copy.end());
    buf.push_back('\0');
    char* save = nullptr;
    // Only space, tab, LF and CR separate tokens; a line whose first token is neither "v" nor "f"
    // is skipped without effect.
    char* tok = strtok_r(buf.data(), " \t\n\r", &save);
    if (!tok || tok[0] == '#') continue;
    if (!std::strcmp(tok, "v")) {
      double x, y, z;
      // Points into the untouched copy just after the "v", so sscanf sees the rest of the line; a
      // fourth number such as " 1.0" is ignored.
      const char* rest = copy.c_str() + (tok - buf.data()) + 1;
      ok = std::sscanf(rest, "%lf %lf %lf", &x, &y, &z) == 3 && std::isfinite(x) &&
           std::isfinite(y) && std::isfinite(z);
      l.coords.push_back({x, y, z});
    } else if (!std::strcmp(tok, "f")) {
      std::vector<int> vs;
      while (ok && (tok = strtok_r(nullptr, " \t\n\r", &save))) {
        long idx;
        // Indices are 1-based and must be at least 1 and fit an int; the upper bound waits for the
        // end of the file.
        ok = std::sscanf(tok, "%ld", &idx) == 1 && idx >= 1 && fitsInt(idx);
        // The largest index over the whole file is kept, so a facet may name a vertex defined on a
        // later line.
        maxIndex = std::max(maxIndex, idx);
        // Stored 0-based, as the store keeps them.
        vs.push_back(int(idx - 1));
      }
      l.facets.push_back(vs);
      l.meshno.push_back(0);
    }
  }
  std::free(line);
  // Checked against the final vertex count: with two vertices, index 3 rejects the file wherever
  // it appears.
  if (!ok || maxIndex > long(l.coords.size())) return std::nullopt;
  l.nmesh = 1;
  l.vertexEnd = {int(l.coords.size())};
  return l;
}

// Makes failing inputs readable: a line feed is shown as "\n" followed by a real line break,
// printable ASCII as is, every other byte (zero bytes included) as \x and two hex digits.
std::string printable(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '\n') out += "\\n\n";
    else if (c >= 32 && c < 127) out += char(c);
    else out += "\\x" + std::string(1, "0123456789abcdef"[c >> 4]) + "0123456789abcdef"[c & 15];
  }
  return out;
}

// Both readers must agree on acceptance; when both accept, coordinates must match bit for bit and
// facets, mesh numbers and vertex ends exactly.
void expectSameAsReference(const std::string& text, Mode mode) {
  std::optional<Loaded> ref = mode == Mode::obj ? referenceOBJ(text)
                                                : referenceOFF(text, mode == Mode::combined);
  std::string message;
  std::optional<Loaded> got = loadText(text, mode, &message);
  const std::string context = "input:\n" + printable(text) + "\nreader: " + message;
  ASSERT_EQ(ref.has_value(), got.has_value()) << context;
  if (ref) expectSame(*got, *ref, context);
}

// ------------------------------------------------------ input generators

class TextGen {
 public:
  // Seeded per test, so each test sees the same inputs on every run.
  explicit TextGen(uint32_t seed) : rng_(seed) {}

  // Value in 0..n-1 by remainder; n must be positive.
  int below(int n) { return int(rng_() % uint32_t(n)); }
  template <class T>
  const T& pick(const std::vector<T>& v) { return v[size_t(below(int(v.size())))]; }

  // Repeated entries make a single space more likely; newlines, CRLF, \v and \f test which blanks
  // each reader skips.
  std::string blank() { return pick<std::string>({" ", " ", " ", "\t", "  ", "\n", "\r\n", "\v", "\f", " \n "}); }

  // Decimal numbers of every length, with and without exponent, plus the
  // odd forms scanf takes or refuses.
  std::string real() {
    // One time in four a form at or past the edge of scanf's syntax or of the double range.
    if (below(4) == 0)
      return pick<std::string>({"1e", "1e+", "-0", "+0.0", ".5", "5.", "0x1p-3", "0X1.8P1", "0x.", "0x",
                                "inf", "-nan", "infinity", "infinit", "nan(1)", "1e400", "1e-400",
                                "4.9e-324", "2.2250738585072011e-308", "9007199254740993",
                                "1.7976931348623157e308", "0.1", "1,5", ".", "-", "+.e1", "1.5.5",
                                "00012", "1e+5e", "123456789012345678901234567890"});
    std::string s = below(3) == 0 ? "-" : "";
    const int nd = 1 + below(22);
    // A dot goes before digit number dot; when dot is nd or nd+1 the loop never reaches it and the
    // number has no dot, e.g. nd 3 with dot 1 gives "d.dd", with dot 0 ".ddd".
    const int dot = below(nd + 2);
    for (int i = 0; i < nd; i++) {
      if (i == dot) s += '.';
      s += char('0' + below(10));
    }
    // An exponent from -35 to 34 on a third of the numbers.
    if (below(3) == 0) s += (below(2) ? "e" : "E") + std::to_string(below(70) - 35);
    return s;
  }

  std::string integer(int hi) {
    // One time in twelve a sign, leading zeros, a value past the int range, an empty string or a
    // non-number.
    if (below(12) == 0)
      return pick<std::string>({"-1", "+1", "007", "2147483648", "-2147483649", "99999999999999999999",
                                "x", "", "1.5", "-"});
    return std::to_string(below(hi + 1));
  }

  std::string off(bool combined) {
    // Small counts: up to 4 vertices and 3 facets, so thousands of files run quickly.
    const int nv = below(5), nf = below(4);
    const bool coff = below(5) == 0;
    std::string s = coff ? "COFF" : "OFF";
    // A blank after the magic is left out a third of the time, and blank() may be a line feed, so
    // counts end up on one line or several; the vertex count itself may be malformed.
    s += (below(3) ? blank() : "") + integer(nv) + blank() + std::to_string(nf) + blank() + "0" + blank();
    // One time in six a plain header replaces the generated one; the vertex lines that follow are
    // built regardless.
    if (below(6) == 0) s = std::string("OFF ") + std::to_string(nv) + " " + std::to_string(nf) + " 0\n";
    for (int i = 0; i < nv; i++) {
      s += real() + blank() + real() + blank() + real();
      if (coff) s += " " + integer(255) + " " + integer(255) + " " + integer(255) + " " + integer(255);
      s += "\n";
    }
    // Colours equal as floats, near-equal, NaN, too short and hexadecimal, to test how combined
    // files split meshes.
    const std::vector<std::string> colours = {"1 0.5 0.5", "0.999999 0.5 0.5", "0.5 1 0.5", "1 1 .5",
                                              "nan 1 1", "1 1", "0x1p-1 1 1"};
    for (int f = 0; f < nf; f++) {
      const int k = below(5);
      s += std::to_string(k);
      // Indices are drawn up to nv-1 but integer() may still give a negative, overlong or
      // non-number index.
      for (int j = 0; j < k; j++) s += (below(8) ? " " : "\t") + integer(nv > 0 ? nv - 1 : 0);
      // Combined files always get a colour; plain ones sometimes, as trailing numbers to ignore.
      if (combined || below(4) == 0) s += " " + pick(colours);
      s += below(6) == 0 ? "\r\n" : "\n";
    }
    return mutate(s);
  }

  std::string obj() {
    std::string s;
    const int lines = below(10);
    int nv = 0;
    for (int i = 0; i < lines; i++) {
      switch (below(8)) {
        case 0: case 1: case 2:
          // A quarter of the vertices carry a fourth number, which the readers ignore.
          s += "v " + real() + " " + real() + " " + real() + (below(4) ? "" : " 1.0");
          nv++;
          break;
        case 3: case 4: {
          s += "f";
          const int k = below(5);
          for (int j = 0; j < k; j++) {
            s += below(6) ? " " : "\t";
            // Indices are 1-based and drawn up to one past the vertices defined so far, so some
            // refer to a later vertex or to none.
            s += integer(nv + 1);
            if (below(3) == 0) s += "/" + integer(3) + "/" + integer(3);
          }
          break;
        }
        case 5: s += pick<std::string>({"vt 0 1", "vn 0 0 1", "# comment", "g group", "usemtl x", "s 1"}); break;
        case 6: s += pick<std::string>({"", "   ", "\t", "\r"}); break;
        // Line starts the readers do not know: "o", a "vv" keyword, "f#" glued to the keyword and
        // a vertical tab before "f".
        default: s += pick<std::string>({"o thing", "vv 1 2 3", "f# 1", "\vf 1 2 3"}); break;
      }
      s += below(6) == 0 ? "\r\n" : "\n";
    }
    return mutate(s);
  }

  // A few random byte edits, now and then.
  std::string mutate(std::string s) {
    // Edit characters chosen to break numbers, signs, exponents, hex, inf/nan, line structure, OBJ
    // keywords and, with the appended '\0', the zero-byte rules.
    const std::string alphabet = std::string("0123456789 .-+eExXpPinfa\n\t\v\r/#vf") + '\0';
    // Two texts in three stay unedited; the rest get one to three edits.
    int edits = below(3) == 0 ? 1 + below(3) : 0;
    while (edits-- > 0) {
      // On an empty text only an insertion at 0 can happen; deletes and replacements check for
      // emptiness.
      const size_t at = s.empty() ? 0 : size_t(below(int(s.size())));
      const char c = alphabet[size_t(below(int(alphabet.size())))];
      switch (below(3)) {
        case 0: s.insert(s.begin() + long(at), c); break;
        case 1: if (!s.empty()) s.erase(at, 1); break;
        default: if (!s.empty()) s[at] = c; break;
      }
    }
    return s;
  }

 private:
  std::mt19937 rng_;
};

// ---------------------------------------------------------------- tests

TEST(MeshReaders, AgreeWithStdioReferenceOnGeneratedOFF) {
  TextGen gen(12345);
  for (int i = 0; i < 6000; i++) {
    // Every third file is read in combined mode.
    const bool combined = i % 3 == 0;
    expectSameAsReference(gen.off(combined), combined ? Mode::combined : Mode::off);
    // A fatal failure inside the helper only ends the helper, so the loop stops here to report
    // just the first disagreement.
    if (HasFatalFailure()) return;
  }
}

// As for OFF: larger OBJ files, followed by more lines, so that "f" lines
// are read whole at once, and at the edges of that way.
TEST(MeshReaders, AgreeWithStdioReferenceOnLargerOBJ) {
  TextGen gen(4242);
  // Forms of a 1-based index: leading zeros, a plus sign, the last vertex or one past it, a
  // texture/normal suffix, or a possibly malformed integer.
  auto index = [&](int nv) -> std::string {
    switch (gen.below(14)) {
      case 0: return "0000" + std::to_string(1 + gen.below(nv));
      case 1: return "0000000" + std::to_string(1 + gen.below(nv));
      case 2: return "+" + std::to_string(1 + gen.below(nv));
      case 3: return std::to_string(nv + gen.below(2));  // the last one, or past it
      case 4: return std::to_string(1 + gen.below(nv)) + "/1/" + std::to_string(gen.below(3));
      case 5: return gen.integer(nv);
      default: return std::to_string(1 + gen.below(nv));
    }
  };
  for (int i = 0; i < 1500; i++) {
    const int nv = 1 + gen.below(40), nf = gen.below(30);
    std::string s;
    for (int v = 0; v < nv; v++)
      s += "v " + gen.real() + " " + gen.real() + " " + gen.real() + "\n";
    for (int f = 0; f < nf; f++) {
      // Mostly 3 or 4 indices; one facet in eight has 7 to 10, for longer lines.
      const int k = gen.below(8) == 0 ? 7 + gen.below(4) : 3 + gen.below(2);
      s += "f";
      for (int j = 0; j < k; j++)
        s += gen.pick<std::string>({" ", " ", " ", "  ", "\t", "\v", "\r"}) + index(nv);
      if (gen.below(12) == 0) s += std::string(size_t(gen.below(40)), ' ');
      s += gen.below(6) == 0 ? "\r\n" : "\n";
    }
    // A trailing comment line so the last facet line is never the end of the text.
    s += "# " + std::string(size_t(gen.below(64)), 'x') + "\n";
    // A quarter of the files get random edits on top.
    expectSameAsReference(gen.below(4) == 0 ? gen.mutate(s) : s, Mode::obj);
    if (HasFatalFailure()) return;
  }
}

TEST(MeshReaders, AgreeWithStdioReferenceOnGeneratedOBJ) {
  TextGen gen(777);
  for (int i = 0; i < 4000; i++) {
    expectSameAsReference(gen.obj(), Mode::obj);
    if (HasFatalFailure()) return;
  }
}

// Decimal coordinates must be the correctly rounded doubles that strtod
// gives, whichever way the reader takes: 1 to 25 digits over the whole
// exponent range; the edges of the exact short cases (2^53, 10^22, 19
// digits, runs of 8 digits read at once); what printf writes for doubles of
// every size; and numbers at the very end of the text, where fewer than 8
// bytes are left to read at once.
TEST(MeshReaders, CoordinatesAreCorrectlyRounded) {
  std::mt19937 rng(99);
  auto digits = [&](int n) {
    std::string s;
    for (int d = 0; d < n; d++) s += char('0' + rng() % 10);
    return s;
  };
  auto anyLength = [&] {
    std::string s = rng() % 2 ? "-" : "";
    const int nd = 1 + int(rng() % 25);
    s += digits(nd);
    if (rng() % 2) s.insert(s.size() - size_t(rng() % unsigned(nd)), ".");
    // At most 25 digits with exponent below 270 stays under 10^295, far below the double maximum,
    // while small exponents reach into the subnormals and zero.
    return s + "e" + std::to_string(int(rng() % 600) - 330);  // never infinite
  };
  auto shortEdges = [&] {
    // Mantissas around 2^53 and 2^64, 19 and 20 digits, leading zeros, and 7 to 9 digits around a
    // run of eight read at once.
    static const char* const mantissas[] = {"9007199254740991",
                                            "9007199254740992",
                                            "9007199254740993",
                                            "9007199254740994",
                                            "1234567890123456789",
                                            "9999999999999999999",
                                            "12345678901234567890",
                                            "18446744073709551615",
                                            "18446744073709551616",
                                            "4503599627370497",
                                            "0000000000000000001",
                                            "00000000000000000001",
                                            "1",
                                            "12345678",
                                            "123456789",
                                            "1234567",
                                            "99999999"};
    std::string m = mantissas[rng() % (sizeof mantissas / sizeof *mantissas)];
    // Two times in three a dot is put into the mantissa at a random place.
    if (rng() % 3) m.insert(m.size() - size_t(rng() % m.size()), ".");
    const int e = int(rng() % 61) - 30;  // across the exact powers, 10^-22..10^22
    return (rng() % 2 ? "-" : "") + m + (rng() % 4 ? "e" + std::to_string(e) : "");
  };
  auto printed = [&] {
    static const char* const formats[] = {"%g", "%.17g", "%.9g", "%.15g", "%.6f", "%.20e", "%a"};
    double x;
    do {
      const uint64_t bits = uint64_t(rng()) << 32 | rng();
      std::memcpy(&x, &bits, sizeof x);
    } while (!std::isfinite(x));
    // Half the values are rescaled to [0.5, 1.5) times 2^-40..2^39 so ordinary magnitudes are well
    // covered, not only the extremes random bits give.
    if (rng() % 2) x = std::ldexp(std::fmod(std::fabs(x), 1.0) + 0.5, int(rng() % 80) - 40);
    char buf[512];
    // %a writes hexadecimal floats, which strtod also reads.
    std::snprintf(buf, sizeof buf, formats[rng() % (sizeof formats / sizeof *formats)], x);
    return std::string(buf);
  };
  const struct {
    const char* name;
    std::function<std::string()> number;
  } kinds[] = {{"any length", anyLength}, {"short edges", shortEdges}, {"printed", printed}};
  for (const auto& kind : kinds) {
    // 3000 vertices and no facets take exactly the 9000 numbers written below, three per line.
    std::string text = "OFF 3000 0 0\n";
    std::vector<std::string> numbers;
    for (int i = 0; i < 9000; i++) {
      numbers.push_back(kind.number());
      text += numbers.back() + (i % 3 == 2 ? "\n" : " ");
    }
    // Removes the last separator so the final number runs to the end of the buffer, where fewer
    // than eight bytes remain.
    text.pop_back();  // the last number ends the text
    std::optional<Loaded> got = loadText(text, Mode::off);
    ASSERT_TRUE(got) << kind.name;
    // Number i is coordinate i % 3 of vertex i / 3, and must equal strtod's result bit for bit.
    for (size_t i = 0; i < numbers.size(); i++)
      ASSERT_TRUE(
          sameBits(got->coords[i / 3][int(i % 3)], std::strtod(numbers[i].c_str(), nullptr)))
          << kind.name << ": " << numbers[i];
  }
}

// Larger files than the generated ones above, followed by more text, so
// that their lines are read the fast ways (several bytes at once, whole
// facet lines at once) and at the edges of those ways: indices of 7 and 8
// digits, leading zeros, signs, tabs and odd blanks, long lines, trailing
// numbers, counts above 4, indices at and past the vertex count.
TEST(MeshReaders, AgreeWithStdioReferenceOnLargerOFF) {
  TextGen gen(2024);
  // 0-based indices with leading zeros to reach 5 to 8 or more digits, a plus sign, nv-1 or nv
  // (the last vertex or one past it), or a possibly malformed integer.
  auto index = [&](int nv) -> std::string {
    switch (gen.below(14)) {
      case 0: return "0000" + std::to_string(gen.below(nv));     // 5 to 7 digits
      case 1: return "0000000" + std::to_string(gen.below(nv));  // 8 digits or more
      case 2: return "+" + std::to_string(gen.below(nv));
      case 3: return std::to_string(nv - gen.below(2));  // the last one, or past it
      case 4: return gen.integer(nv);
      default: return std::to_string(gen.below(nv));
    }
  };
  for (int i = 0; i < 1500; i++) {
    const bool combined = i % 5 == 0;
    const int nv = 1 + gen.below(40), nf = gen.below(30);
    // A clean three-count header, so the files reach their facet lines and the fast paths get
    // tested.
    std::string s = "OFF\n" + std::to_string(nv) + " " + std::to_string(nf) + " 0\n";
    for (int v = 0; v < nv; v++) s += gen.real() + " " + gen.real() + " " + gen.real() + "\n";
    for (int f = 0; f < nf; f++) {
      // Mostly 3 or 4 indices, one facet in eight 5 to 7.
      const int k = gen.below(8) == 0 ? 5 + gen.below(3) : 3 + gen.below(2);
      s += (gen.below(10) == 0 ? " " : "") + std::to_string(k);
      for (int j = 0; j < k; j++)
        s += gen.pick<std::string>({" ", " ", " ", "  ", "\t", "\v", "\r"}) + index(nv);
      if (combined || gen.below(5) == 0) s += gen.pick<std::string>({" 1 0.5 0.5", " 0.5 1 0.5"});
      // Spaces then a stray number after the indices, which must be ignored.
      if (gen.below(12) == 0) s += std::string(size_t(gen.below(40)), ' ') + "7";
      s += gen.below(6) == 0 ? "\r\n" : "\n";
    }
    // Trailing text after the last facet, line feeds or digits, which neither reader may take as a
    // facet.
    s += std::string(size_t(gen.below(64)), gen.below(2) ? '\n' : '5');
    // A quarter of the files are edited at random before the comparison.
    expectSameAsReference(gen.below(4) == 0 ? gen.mutate(s) : s,
                          combined ? Mode::combined : Mode::off);
    if (HasFatalFailure()) return;
  }
}

// A file that must load, with the exact contents expected in the store.
struct Accepted {
  const char* name;
  Mode mode;
  std::string text;
  std::vector<Vec3> coords;
  std::vector<std::vector<int>> facets;
  std::vector<int> meshno;
  int nmesh;
};

TEST(MeshReaders, AcceptedForms) {
  const std::vector<Vec3> tri = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
  const std::vector<Accepted> cases = {
      {"header split over lines", Mode::off, "OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", tri, {{0, 1, 2}}, {0}, 1},
      {"no blank after OFF", Mode::off, "OFF3 1 0 0 0 0 1 0 0 0 1 0\n3 0 1 2", tri, {{0, 1, 2}}, {0}, 1},
      {"COFF skips four colour integers", Mode::off,
       "COFF 3 1 0\n0 0 0 255 0 0 255\n1 0 0 0 255 0 255\n0 1 0 0 0 255 255\n3 2 1 0\n", tri, {{2, 1, 0}}, {0}, 1},
      {"numbers after the indices are ignored", Mode::off,
       "OFF 3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2 1.0 0.5 0.5 junk\n", tri, {{0, 1, 2}}, {0}, 1},
      {"CRLF lines and scanf number forms", Mode::off,
       "OFF 3 2 0\r\n0e5 0 +0.0\r\n1e 0x0p0 .0\r\n0. 1e+ 0\r\n3 0 1 2\r\n2 1 0\r\n", tri, {{0, 1, 2}, {1, 0}}, {0, 0}, 1},
      {"facet line starts after the last vertex", Mode::off, "OFF 3 1 0 0 0 0 1 0 0 0 1 0 3 0 1 2", tri, {{0, 1, 2}}, {0}, 1},
      {"facets of zero, one and two vertices", Mode::off, "OFF 3 3 0\n0 0 0 1 0 0 0 1 0\n0\n1 2\n2 0 1\n", tri,
       {{}, {2}, {0, 1}}, {0, 0, 0}, 1},
      {"no facets still makes a mesh", Mode::off, "OFF 3 0 0\n0 0 0 1 0 0 0 1 0\n", tri, {}, {}, 1},
      {"combined colours A A B B A give three meshes", Mode::combined,
       "OFF 3 5 0\n0 0 0\n1 0 0\n0 1 0\n"
       "3 0 1 2 1 0.5 0.5\n3 0 2 1 1 0.5 0.5\n3 1 2 0 0.5 1 0.5\n3 2 1 0 .5 1. 5e-1\n3 0 1 2 1 0.5 0.5\n",
       tri, {{0, 1, 2}, {0, 2, 1}, {1, 2, 0}, {2, 1, 0}, {0, 1, 2}}, {0, 0, 1, 1, 2}, 3},
      {"combined colour with red -1 is an ordinary colour", Mode::combined,
       "OFF 3 3 0 0 0 0 1 0 0 0 1 0\n1 0 -1 0 0\n1 1 -1 1 1\n1 2 -1 1 1\n", tri, {{0}, {1}, {2}}, {0, 1, 1}, 2},
      {"OBJ with texture and normal indices", Mode::obj,
       "# made by hand\nmtllib a.mtl\no thing\nv 0 0 0\nv 1 0 0 1.0\nv 0 1 0\nvt 0 0\nvn 0 0 1\n"
       "g side\nusemtl red\ns off\n\n  \t\nf 1/1/1 2/2/2 3/3/3\nf\t3//1 2 1\r\n",
       tri, {{0, 1, 2}, {2, 1, 0}}, {0, 0}, 1},
      {"OBJ index may refer to a later vertex", Mode::obj, "f 1 2 3\nv 0 0 0\nv 1 0 0\nv 0 1 0\n", tri, {{0, 1, 2}}, {0}, 1},
      {"OBJ facet without index", Mode::obj, "v 0 0 0\nv 1 0 0\nv 0 1 0\nf\n", tri, {{}}, {0}, 1},
      {"header line with two counts has no edge count", Mode::off, "OFF\n3 1\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", tri, {{0, 1, 2}}, {0}, 1},
      {"counts on separate lines keep the edge count", Mode::off, "OFF 3\n1\n0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", tri, {{0, 1, 2}}, {0}, 1},
      {"two counts after OFF on its line", Mode::off, "COFF 3 1 \r\n0 0 0 1 1 1 1\n1 0 0 1 1 1 1\n0 1 0 1 1 1 1\n3 0 1 2\n", tri, {{0, 1, 2}}, {0}, 1},
      {"OBJ with statements but no faces is an empty mesh", Mode::obj, "# part\no empty\nv 0 0 0\nv 1 0 0\nv 0 1 0\n", tri, {}, {}, 1},
      {"OBJ of comments only is an empty mesh", Mode::obj, "# nothing here\n\n", {}, {}, {}, 1},
  };
  // Each case must load, and the vertex end is the single entry equal to the vertex count.
  for (const Accepted& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message;
    std::optional<Loaded> got = loadText(c.text, c.mode, &message);
    ASSERT_TRUE(got) << message;
    Loaded want;
    want.coords = c.coords;
    want.facets = c.facets;
    want.meshno = c.meshno;
    want.nmesh = c.nmesh;
    want.vertexEnd = {int(c.coords.size())};
    expectSame(*got, want, c.name);
  }
}

TEST(MeshReaders, ObjWarnsOnUnknownLineStartOnly) {
  testing::internal::CaptureStdout();
  // "o" and "vertex" are unknown, "usemtl" is known, so exactly two warnings are expected, each
  // naming the file and the token.
  std::optional<Loaded> got = loadText("o cube\nv 0 0 0\nusemtl m\nvertex 1\n", Mode::obj);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(got);
  EXPECT_EQ(out,
            "addMeshFromObj mem.obj: unknown OBJ line start o\n"
            "addMeshFromObj mem.obj: unknown OBJ line start vertex\n");
}

// Cube with its eight corners and six quadrilaterals, as OFF text.
std::string cubeOFF(double offset) {
  // Corner i has x = bit 0, y = bit 1, z = bit 2, plus offset; std::to_string prints six decimals.
  std::string s = "OFF\n8 6 0\n";
  for (int i = 0; i < 8; i++)
    s += std::to_string((i & 1) + offset) + " " + std::to_string((i >> 1 & 1) + offset) + " " +
         std::to_string((i >> 2 & 1) + offset) + "\n";
  return s + "4 0 2 3 1\n4 4 5 7 6\n4 0 1 5 4\n4 2 6 7 3\n4 0 4 6 2\n4 1 3 7 5\n";
}

// Three files in a row: vertex numbers of each file are shifted by the vertices already in the
// store, and each file is one more mesh.
TEST(MeshReaders, FilesNumberOnInTheStore) {
  TempDir dir;
  writeFile(dir.file("a.off"), cubeOFF(0));
  writeFile(dir.file("b.obj"), "v 5 5 5\nv 6 5 5\nv 5 6 5\nf 1 2 3\n");
  writeFile(dir.file("c.off"), cubeOFF(10));
  CSG csg{CSGParameters{}};
  loadOFF(csg, dir.file("a.off").c_str(), false);
  addMeshFromObj(csg, dir.file("b.obj").c_str());
  loadOFF(csg, dir.file("c.off").c_str(), false);
  EXPECT_EQ(csg.nmesh, 3);
  // 8 cube corners, 3 OBJ vertices, 8 more corners: running ends 8, 11, 19.
  EXPECT_EQ(csg.meshVertexEnd, (std::vector<int>{8, 11, 19}));
  ASSERT_EQ(csg.facets.size(), 13u);
  // Facet 6 is the OBJ triangle "1 2 3": 0-based 0, 1, 2 plus the 8 vertices before it gives 8, 9,
  // 10.
  EXPECT_EQ(csg.facets[6].vertexNos[2], 10);
  EXPECT_EQ(csg.facets[6].meshno, 1);
  // The third file's first facet "4 0 2 3 1" starts with its vertex 0, which is store vertex 11.
  EXPECT_EQ(csg.facets[7].vertexNos[0], 11);  // index 0 of the third file
  EXPECT_EQ(csg.facets[12].meshno, 2);
  EXPECT_EQ(csg.vertices[11].coords, Vec3(10, 10, 10));
  // After loading, vertices have no facet list yet and state 0.
  EXPECT_EQ(csg.vertices[18].facetNos.size(), 0u);
  EXPECT_EQ(csg.vertices[18].state, 0);
}

// Large regular files are mapped rather than copied; their last byte may
// end a page or not, and the parser relies on the '\0' after it. A file
// that ends in the middle of a number (no final line feed) must read from
// disk exactly as the same bytes do from memory, at sizes around page
// boundaries.
struct SizedText {
  const char* name;
  // Builds a text of exactly the given size, padded before its tail so the text still ends in the
  // middle of a token.
  std::string (*make)(size_t size);
  // facets is the expected facet count and lastZ the expected z of the third vertex.
  size_t facets;  // what the text holds: its facets, and the last vertex's z
  double lastZ;
};

// Blanks (or a comment) fill `text` up to `size` bytes at `at`.
std::string padTo(std::string text, size_t at, size_t size, char fill) {
  // Inserts at `at`, before the tail; a text already at least `size` long is returned unchanged.
  if (text.size() < size) text.insert(at, size - text.size(), fill);
  return text;
}

std::string offEndingInIndex(size_t size) {
  const std::string head = "OFF\n3 1 0\n0 0 0\n1 0 0\n";
  // Spaces between the vertices; the text ends in the index "2" with no line feed.
  return padTo(head + "0 1 0\n3 0 1 2", head.size(), size, ' ');
}
std::string offEndingInCoordinate(size_t size) {
  const std::string head = "OFF\n3 0 0\n0 0 0\n1 0 0\n";
  // Line feeds pad the vertices; no facets, and the text ends in the last coordinate 0.12345.
  return padTo(head + "0 1 0.12345", head.size(), size, '\n');
}
std::string objEndingInIndex(size_t size) {
  const std::string head = "# ";
  // The padding lengthens the opening comment line; the text ends in "3".
  return padTo(head + "\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3", head.size(), size, 'x');
}
std::string stlEndingInEndsolid(size_t size) {
  const std::string head = "solid t\n";
  // ASCII STL text with spaces after the header line, ending in "endsolid"; its third vertex has z
  // 0.5.
  return padTo(head +
                   "facet normal 0 0 1 outer loop vertex 0 0 0 vertex 1 0 0 vertex 0 1 0.5"
                   " endloop endfacet endsolid",
               head.size(), size, ' ');
}

TEST(MeshReaders, LargeFilesReadFromDiskAsFromMemory) {
  const std::vector<SizedText> texts = {{"index.off", offEndingInIndex, 1, 0},
                                        {"coordinate.off", offEndingInCoordinate, 0, 0.12345},
                                        {"index.obj", objEndingInIndex, 1, 0},
                                        {"end.stl", stlEndingInEndsolid, 1, 0.5}};
  // 4096-byte pages: sizes just below, at and above 16 and 17 pages, plus one size not near a page
  // edge.
  const size_t page = 4096;
  TempDir dir;
  for (const SizedText& t : texts)
    for (size_t size : {16 * page - 1, 16 * page, 16 * page + 1, 17 * page - 1, 17 * page,
                        17 * page + 1, size_t(100000)}) {
      const std::string text = t.make(size);
      ASSERT_EQ(text.size(), size) << t.name;
      const std::string path = dir.file(t.name);
      writeFile(path, text);
      const bool obj = std::strstr(t.name, ".obj"), stl = std::strstr(t.name, ".stl");
      Loaded fromDisk, fromMemory;
      // The same bytes read once from the file and once from memory, then compared.
      for (const bool disk : {true, false}) {
        CSG csg{CSGParameters{}};
        if (obj)
          disk ? addMeshFromObj(csg, path.c_str())
               : addMeshFromObjMemory(csg, text.data(), text.size(), path.c_str());
        else if (stl)
          disk ? loadSTL(csg, path.c_str())
               : loadSTLFromMemory(csg, text.data(), text.size(), path.c_str());
        else
          disk ? loadOFF(csg, path.c_str(), false)
               : loadOFFFromMemory(csg, text.data(), text.size(), path.c_str(), false);
        (disk ? fromDisk : fromMemory) = storeContents(csg);
      }
      const std::string context = std::string(t.name) + " of " + std::to_string(size) + " bytes";
      expectSame(fromDisk, fromMemory, context);
      ASSERT_EQ(fromDisk.facets.size(), t.facets) << context;
      if (t.facets) {
        EXPECT_EQ(fromDisk.facets[0], (std::vector<int>{0, 1, 2})) << context;
      }
      ASSERT_EQ(fromDisk.coords.size(), 3u) << context;
      EXPECT_EQ(fromDisk.coords[2].z, t.lastZ) << context;
    }
}

struct Malformed {
  const char* name;
  Mode mode;
  std::string text;
  const char* message;  // expected part of the message
};

TEST(MeshReaders, MalformedInputFailsWithMessageNamingTheFile) {
  const std::string tri = "0 0 0\n1 0 0\n0 1 0\n";
  // 7 characters plus 10000 spaces, past the 9999-character limit.
  const std::string longLine = "3 0 1 2" + std::string(10000, ' ') + "\n";
  const std::vector<Malformed> cases = {
      {"empty", Mode::off, "", "cannot parse header "},
      {"bad header", Mode::off, "OFX 3 1 0\n", "cannot parse header "},
      {"header with two counts and no vertices", Mode::off, "OFF 3 1\n", "error when reading vertex 0"},
      {"blank before OFF", Mode::off, " OFF 3 1 0\n" + tri + "3 0 1 2\n", "cannot parse header "},
      {"header count overflow", Mode::off, "OFF 4294967296 1 0\n", "cannot parse header "},
      {"negative count", Mode::off, "OFF -3 1 0\n", "cannot parse header "},
      {"truncated vertices", Mode::off, "OFF 3 1 0\n0 0 0\n1 0 0\n0 1\n", "error when reading vertex 2 in OFF file "},
      {"non-number coordinate", Mode::off, "OFF 3 1 0\n0 0 0\n1 zero 0\n0 1 0\n", "error when reading vertex 1 in OFF file "},
      {"NaN coordinate", Mode::off, "OFF 3 1 0\n0 0 0\nnan 0 0\n0 1 0\n3 0 1 2\n", "vertex 1 in OFF file "},
      {"infinite coordinate", Mode::off, "OFF 3 1 0\n0 0 0\n1 -inf 0\n0 1 0\n3 0 1 2\n", "not a finite number"},
      {"coordinate overflowing to infinity", Mode::off, "OFF 3 1 0\n0 0 0\n1 0 1e999\n0 1 0\n3 0 1 2\n", "not a finite number"},
      {"huge header counts", Mode::off, "OFF 2000000000 2000000000 0\n0 0 0\n", "error when reading vertex 1 in OFF file "},
      {"huge facet count", Mode::off, "OFF 3 2000000000 0\n" + tri + "3 0 1 2\n", "file ends after 1 of 2000000000 facets"},
      {"facet line missing", Mode::off, "OFF 3 2 0\n" + tri + "3 0 1 2\n", "file ends after 1 of 2 facets"},
      {"blank line between facets", Mode::off, "OFF 3 2 0\n" + tri + "3 0 1 2\n\n3 0 2 1\n", "line 6: facet 1: vertex count missing"},
      {"index out of range", Mode::off, "OFF 3 1 0\n" + tri + "3 0 1 3\n", "facet 0: index 3 out of range 0..2"},
      {"negative index", Mode::off, "OFF 3 1 0\n" + tri + "3 0 -1 2\n", "index -1 out of range"},
      {"index missing", Mode::off, "OFF 3 1 0\n" + tri + "3 0 1\n3 0 1 2\n", "index 2 missing or not a number"},
      {"non-number index", Mode::off, "OFF 3 1 0\n" + tri + "3 0 one 2\n", "index 1 missing or not a number"},
      {"index overflow", Mode::off, "OFF 3 1 0\n" + tri + "3 0 1 4294967298\n", "index 2 out of the integer range"},
      {"negative vertex count", Mode::off, "OFF 3 1 0\n" + tri + "-3 0 1 2\n", "negative vertex count"},
      {"huge vertex count", Mode::off, "OFF 3 1 0\n" + tri + "2000000000 0 1 2\n", "index 3 missing"},
      {"over-long facet line", Mode::off, "OFF 3 1 0\n" + tri + longLine, "line longer than 9999 characters"},
      {"combined colour missing", Mode::combined, "OFF 3 1 0\n" + tri + "3 0 1 2 1 0.5\n", "colour missing"},
      {"OBJ of random bytes", Mode::obj, std::string("\x8f\x12\xe4\n\x00\x7f v", 8), "not an OBJ file"},
      {"OBJ line with a zero byte", Mode::obj, std::string("v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2\0 3\n", 31), "not an OBJ file"},
      {"OFF text read as OBJ", Mode::obj, "OFF\n3 1 0\n" + tri + "3 0 1 2\n", "not an OBJ file"},
      {"OBJ vertex with two numbers", Mode::obj, "v 0 0 0\nv 1 0\n", "line 2: vertex with fewer than three numbers"},
      {"OBJ NaN vertex", Mode::obj, "v 0 nan 0\n", "line 1: vertex coordinate is not a finite number"},
      {"OBJ non-integer token", Mode::obj, "v 0 0 0\nf 1 a 1\n", "line 2: facet token \"a\" does not begin with an integer"},
      {"OBJ index zero", Mode::obj, "v 0 0 0\nf 1 0 1\n", "line 2: index 0 out of range"},
      {"OBJ index past the vertices", Mode::obj, "v 0 0 0\nv 1 0 0\nf 1 2 3\nf 2 1\n", "line 3: index 3 out of range 1..2"},
      {"OBJ index overflow", Mode::obj, "v 0 0 0\nf 99999999999 1 1\n", "out of range"},
      {"over-long OBJ line", Mode::obj, "v 0 0 0 " + std::string(131072, '0') + "\n", "line 1: line longer than 131071 characters"},
  };
  // Each bad file is read after a good cube: the message must contain the expected text and the
  // file's path, and the store must still hold just the cube.
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.file(c.mode == Mode::obj ? "bad.obj" : "bad.off");
    writeFile(path, c.text);
    CSG csg{CSGParameters{}};
    // A good file first: a failing read must leave what was loaded before.
    writeFile(dir.file("good.off"), cubeOFF(0));
    loadOFF(csg, dir.file("good.off").c_str(), false);
    try {
      if (c.mode == Mode::obj)
        addMeshFromObj(csg, path.c_str());
      else
        loadOFF(csg, path.c_str(), c.mode == Mode::combined);
      ADD_FAILURE() << "no failure";
    } catch (const Failure& f) {
      const std::string msg = f.what();
      EXPECT_NE(msg.find(c.message), std::string::npos) << msg;
      EXPECT_NE(msg.find(path), std::string::npos) << msg;
    }
    // One mesh, 8 vertices, 6 facets and one vertex end: nothing of the failed read remains.
    EXPECT_EQ(csg.nmesh, 1);
    EXPECT_EQ(csg.vertices.size(), 8u);
    EXPECT_EQ(csg.facets.size(), 6u);
    EXPECT_EQ(csg.meshVertexEnd.size(), 1u);
  }
}

TEST(MeshReaders, MissingOrUnreadableFile) {
  TempDir dir;
  CSG csg{CSGParameters{}};
  const std::string missing = dir.file("missing.off");
  try {
    loadOFF(csg, missing.c_str(), false);
    ADD_FAILURE();
  } catch (const Failure& f) {
    // The missing file's message is exactly "cannot open " and the path, for both readers.
    EXPECT_EQ(std::string(f.what()), "cannot open " + missing);
  }
  try {
    addMeshFromObj(csg, missing.c_str());
    ADD_FAILURE();
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), "cannot open " + missing);
  }
  // A directory also fails the OFF read; only the exception type is checked.
  EXPECT_THROW(loadOFF(csg, dir.path().c_str(), false), Failure);  // a directory
}

// Mesh bits hold 64 meshes: a 65th fails the read (naming the file), and
// the store keeps the 64 meshes loaded before.
TEST(MeshReaders, SixtyFifthMeshFails) {
  TempDir dir;
  writeFile(dir.file("t.off"), "OFF 3 1 0 0 0 0 1 0 0 0 1 0\n3 0 1 2\n");
  writeFile(dir.file("t.obj"), "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
  CSG csg{CSGParameters{}};
  // 64 one-triangle meshes fill every mesh bit.
  for (int i = 0; i < 64; i++) loadOFF(csg, dir.file("t.off").c_str(), false);
  // Captured to check that the failures print nothing.
  testing::internal::CaptureStdout();
  // Each reader in turn (OFF, OBJ, combined OFF) must fail with the same exact message.
  for (int which = 0; which < 3; which++) {
    const std::string path = dir.file(which == 1 ? "t.obj" : "t.off");
    try {
      if (which == 1)
        addMeshFromObj(csg, path.c_str());
      else
        loadOFF(csg, path.c_str(), which == 2);
      ADD_FAILURE() << "no failure for reader " << which;
    } catch (const Failure& f) {
      EXPECT_EQ(std::string(f.what()), "cannot combine more than 64 meshes (" + path + " holds mesh 65)");
    }
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(csg.nmesh, 64);
  EXPECT_EQ(csg.facets.size(), 64u);
  // 64 triangles of 3 vertices each: 192.
  EXPECT_EQ(csg.vertices.size(), 192u);
  EXPECT_EQ(csg.meshVertexEnd.size(), 64u);
}

// A combined file with more meshes than room is left fails as a whole.
TEST(MeshReaders, CombinedFilePastTheMeshLimitFails) {
  TempDir dir;
  writeFile(dir.file("t.off"), "OFF 3 1 0 0 0 0 1 0 0 0 1 0\n3 0 1 2\n");
  const std::string four = dir.file("four.off");
  // Colours 1 0 0, 0 1 0, 0 1 0, 0 0 1, 1 1 0 give meshes 0, 1, 1, 2, 3: four meshes.
  writeFile(four,
            "OFF 3 5 0 0 0 0 1 0 0 0 1 0\n3 0 1 2 1 0 0\n3 0 2 1 0 1 0\n3 1 2 0 0 1 0\n"
            "3 2 1 0 0 0 1\n3 0 1 2 1 1 0\n");
  CSG csg{CSGParameters{}};
  for (int i = 0; i < 60; i++) loadOFF(csg, dir.file("t.off").c_str(), false);
  // 60 + 4 = 64 meshes: accepted.
  loadOFF(csg, four.c_str(), true);  // four meshes: exactly full
  EXPECT_EQ(csg.nmesh, 64);
  CSG csg2{CSGParameters{}};
  for (int i = 0; i < 61; i++) loadOFF(csg2, dir.file("t.off").c_str(), false);
  try {
    // 61 + 4 = 65 meshes: the whole file is refused.
    loadOFF(csg2, four.c_str(), true);
    ADD_FAILURE() << "no failure";
  } catch (const Failure& f) {
    EXPECT_EQ(std::string(f.what()), "cannot combine more than 64 meshes (" + four + " holds mesh 65)");
  }
  EXPECT_EQ(csg2.nmesh, 61);
  EXPECT_EQ(csg2.facets.size(), 61u);
  // No vertices of the refused file remain after the last mesh's end.
  EXPECT_EQ(csg2.meshVertexEnd.back(), int(csg2.vertices.size()));
}

TEST(CombinedWriter, ExactFormatAndRoundTrip) {
  TempDir dir;
  const std::string two = dir.file("two.off");
  const std::string combined = dir.file("combined.off");
  writeFile(dir.file("a.off"), cubeOFF(0.1234567891));
  writeFile(dir.file("b.off"), cubeOFF(-2.5));
  CSG csg{CSGParameters{}};
  loadOFF(csg, dir.file("a.off").c_str(), false);
  loadOFF(csg, dir.file("b.off").c_str(), false);
  writeCombinedOFF(csg, combined.c_str());

  const std::string text = readFile(combined);
  // Header with 16 vertices and 12 facets; coordinates are written with six significant digits, so
  // 0.1234567891 becomes 0.123457.
  EXPECT_EQ(text.substr(0, 41), "OFF\n16 12 0\n0.123457 0.123457 0.123457\n1.");
  EXPECT_NE(text.find("\n4 0 2 3 1 0.999999 0.5 0.5\n"), std::string::npos);
  // The second cube's last facet "4 1 3 7 5" shifted by 8 gives 9 11 15 13, with the second mesh's
  // colour.
  EXPECT_NE(text.find("\n4 9 11 15 13 0.499999 1 0.5\n"), std::string::npos);

  CSG back{CSGParameters{}};
  // Read back in combined mode, the two colours give back two meshes.
  loadOFF(back, combined.c_str(), true);
  EXPECT_EQ(back.nmesh, 2);
  ASSERT_EQ(back.facets.size(), csg.facets.size());
  for (size_t i = 0; i < csg.facets.size(); i++) {
    EXPECT_EQ(back.facets[i].meshno, csg.facets[i].meshno);
    ASSERT_EQ(back.facets[i].vertexNos.size(), csg.facets[i].vertexNos.size());
    for (size_t j = 0; j < csg.facets[i].vertexNos.size(); j++)
      EXPECT_EQ(back.facets[i].vertexNos[j], csg.facets[i].vertexNos[j]);
  }
  ASSERT_EQ(back.vertices.size(), csg.vertices.size());
  char buf[64];
  for (size_t i = 0; i < csg.vertices.size(); i++)
    for (int k = 0; k < 3; k++) {
      // Coordinates come back as the doubles of their %g text, not the originals, since the writer
      // rounds them.
      std::snprintf(buf, sizeof buf, "%g", csg.vertices[i].coords[k]);
      EXPECT_EQ(back.vertices[i].coords[k], std::strtod(buf, nullptr));
    }
}

TEST(CombinedWriter, UncreatableFileFailsAndLeavesNothing) {
  TempDir dir;
  CSG csg{CSGParameters{}};
  const std::string path = dir.file("no/such/dir/out.off");
  // A path in directories that do not exist: the write fails with Failure and no file is created.
  EXPECT_THROW(writeCombinedOFF(csg, path.c_str()), Failure);
  EXPECT_FALSE(solx_test::fileExists(path));
}

}  // namespace
