/*
 * Merges result vertices that lie within a small tolerance of one another. It gathers the vertices
 * any facet's loops use, sorts them by x, and joins each pair that is close on all three axes in a
 * union-find table built only when needed. Each class then takes its smallest number, and every
 * facet's loops are rewritten through the table.
 */
#include "facets/coincident_vertices.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "perturbation/loop_filter.h"

namespace solx {

namespace {

int32_t root(std::vector<int32_t>& link, int32_t k) {
  // Path halving: each step points k at its grandparent, so later lookups are shorter.
  while (link[size_t(k)] != k) {
    link[size_t(k)] = link[size_t(link[size_t(k)])];
    k = link[size_t(k)];
  }
  return k;
}

// Links the classes of a and b, the smaller number becoming the representative.
void unite(std::vector<int32_t>& link, int32_t a, int32_t b) {
  int32_t ra = root(link, a), rb = root(link, b);
  // Equal roots mean the two are already one class, so nothing changes.
  if (ra < rb) link[size_t(rb)] = ra;
  else if (rb < ra) link[size_t(ra)] = rb;
}

// Renumbers the loops of f through `link` (already resolved to roots) and
// drops repeated neighbours, cyclically, and loops left with fewer than 3
// vertices; n_same follows.
void renumberFacet(Facet& f, const std::vector<int32_t>& link) {
  filterLoops(f, [&link](auto& ovn, size_t out, size_t begin, size_t end) {
    const size_t loopStart = out;
    for (size_t i = begin; i < end; i++) {
      int32_t v = link[size_t(ovn[i])];
      // A vertex merged into its predecessor is skipped: V3 V7, with V7 linked to V3, keeps a
      // single V3.
      if (out > loopStart && ovn[out - 1] == v) continue;
      ovn[out++] = v;
    }
    while (out - loopStart >= 2 && ovn[out - 1] == ovn[loopStart]) out--;
    return out;
  });
}

}  // namespace

void mergeCoincidentOutputVertices(CSG& csg) {
  std::vector<int32_t> used;
  {
    std::vector<char> seen(csg.vertices.size(), 0);
    for (const Facet& f : csg.facets)
      for (size_t i = 0; i < f.result().outputVertexNos.size(); i++)
        seen[size_t(f.result().outputVertexNos[i])] = 1;
    for (size_t v = 0; v < seen.size(); v++)
      if (seen[v]) used.push_back(int32_t(v));
  }
  double largest = 0;
  for (int32_t v : used) {
    const Vec3& c = csg.vertices[size_t(v)].coords;
    largest = std::max({largest, std::fabs(c.x), std::fabs(c.y), std::fabs(c.z)});
  }
  // No tolerance can be formed when the largest magnitude is zero or not finite.
  if (!(largest > 0) || !std::isfinite(largest)) return;
  // The tolerance is relative: a largest magnitude of 8 gives eps = 2^-43.
  const double eps = largest * 0x1p-46;
  std::vector<std::pair<double, int32_t>> order;
  order.reserve(used.size());
  for (int32_t v : used) order.push_back({csg.vertices[size_t(v)].coords.x, v});
  std::sort(order.begin(), order.end());
  std::vector<int32_t> link;
  for (size_t i = 0; i < order.size(); i++) {
    const Vec3& a = csg.vertices[size_t(order[i].second)].coords;
    // Because the list is sorted by x, the inner loop stops at the first vertex more than eps
    // further along x.
    for (size_t j = i + 1; j < order.size() && order[j].first - order[i].first <= eps; j++) {
      const Vec3& b = csg.vertices[size_t(order[j].second)].coords;
      if (std::fabs(a.y - b.y) > eps || std::fabs(a.z - b.z) > eps) continue;
      // The table is filled only at the first close pair, so a result with no such pair allocates
      // nothing.
      if (link.empty()) {
        link.resize(csg.vertices.size());
        for (size_t k = 0; k < link.size(); k++) link[k] = int32_t(k);
      }
      // Classes are transitive, so a chain of close pairs can join ends that lie more than eps
      // apart.
      unite(link, order[i].second, order[j].second);
    }
  }
  if (link.empty()) return;
  // Each entry is resolved to its root, because renumberFacet reads link once without following it
  // further.
  for (size_t k = 0; k < link.size(); k++) link[k] = root(link, int32_t(k));
  for (Facet& f : csg.facets)
    if (!f.result().loops.empty()) renumberFacet(f, link);
}

}  // namespace solx
