#include "core/CSG.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/Failure.h"
#include "core/OutputFile.h"

namespace solx {

const float meshColors[6][3] = {
    {1.0f, 0.5f, 0.5f}, {0.5f, 1.0f, 0.5f}, {0.5f, 0.5f, 1.0f},
    {0.5f, 1.0f, 1.0f}, {1.0f, 0.5f, 1.0f}, {1.0f, 1.0f, 0.5f},
};

std::string format(const char* fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void ErrorRegistry::add(const char* text) {
  if (verbosity_ >= 2) trace_.print("ERROR: %s\n", text);
  for (Entry& e : entries_) {
    if (e.text == text) {
      e.count++;
      return;
    }
  }
  entries_.push_back({text, 1});
}

int32_t ErrorRegistry::count(const char* text) const {
  for (const Entry& e : entries_)
    if (e.text == text) return e.count;
  return 0;
}

void ErrorRegistry::printSummary() const {
  for (const Entry& e : entries_) trace_.print("  %d times %s\n", e.count, e.text.c_str());
}

CSG::CSG(const CSGParameters& params, Trace traceSink)
    : CSGParameters(params), trace(traceSink), errors(verbosity, trace) {}

CSG::~CSG() {
  if (releaseTree) releaseTree(*this);
  polygonPool.releaseAll();
  nodePool.releaseAll();
}

void CSG::dump() const {
  trace.print("Vertices:\n");
  for (size_t i = 0; i < vertices.size(); i++) {
    const Vertex& v = vertices[i];
    trace.print("   %d: coords (%g %g %g), from facets [ ", int(i), v.coords.x, v.coords.y, v.coords.z);
    for (size_t j = 0; j < v.facetNos.size(); j++) trace.print("%d ", v.facetNos[j]);
    trace.print("]\n");
  }
  trace.print("Facets:\n");
  for (size_t i = 0; i < facets.size(); i++) {
    const Facet& f = facets[i];
    trace.print("  %d: from mesh %d, eq (%g %g %g).x = %g, points ", int(i), f.meshno, f.n.x, f.n.y, f.n.z,
           f.d);
    trace.print("[ ");
    for (size_t j = 0; j < f.vertexNos.size(); j++) {
      if (!f.opposite.empty())
        trace.print("(%d) %d ", f.opposite[j], f.vertexNos[j]);
      else
        trace.print("%d ", f.vertexNos[j]);
    }
    trace.print("]\n");
  }
}

void CSG::printStats() const {
  trace.print("CSG stats:\n  nb facets: %zd\n  nb vertices: %zd (allocated %zd)\n", facets.size(),
         vertices.size(), vertices.capacity());
}

void CSG::printErrors() const { errors.printSummary(); }

void CSG::logFacetStats(const char* path) const {
  OutputFile out(path);
  FILE* f = out.get();
  fprintf(f, "mergeVertexTables %ld %ld %ld\n", long(mergeVertexTables.a), long(mergeVertexTables.b),
          long(mergeVertexTables.c));
  fprintf(f, "preFacet %ld %ld %ld\n", long(preFacet.a), long(preFacet.b), long(preFacet.c));
  for (size_t j = 0; j < facetTimers.size(); j++)
    fprintf(f, "F%d %ld %ld %ld\n", int(j), long(facetTimers[j].a), long(facetTimers[j].b),
            long(facetTimers[j].c));
  out.commit();
}

}  // namespace solx
