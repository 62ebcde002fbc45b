// The minimum cut of the GrabCut grid: search trees grown from both terminals, augmented
// along the bridging path, orphans re-adopted (Boykov-Kolmogorov), on flat arrays.
#include <deque>
#include <limits>

#include "geometry/grabcut.h"

namespace zorq::geometry {

namespace {

// The order must agree with offset in max_flow and with the codes grabcut_segment passes to its
// edges. Entry 7 - j negates entry j, on which the reverse edges and the parent codes rely.
constexpr int kDx[8] = {-1, 0, 1, -1, 1, -1, 0, 1};
constexpr int kDy[8] = {-1, -1, -1, 0, 0, 1, 1, 1};

}  // namespace

// Leaves a graph without capacities; terminal and neighbour must be filled in before max_flow
// runs.
GridGraph::GridGraph(uint32_t w, uint32_t h)
    : width(w),
      height(h),
      terminal(size_t(w) * h, 0.0f),
      neighbour(size_t(w) * h * 8, 0.0f),
      tree(size_t(w) * h, kFree),
      parent(size_t(w) * h, kNoParent),
      timestamp(size_t(w) * h, 0),
      distance(size_t(w) * h, 0) {}

int64_t GridGraph::neighbour_of(size_t node, unsigned j) const noexcept {
  // Signed columns and rows expose a step over the border: in a grid 5 wide, left of node 5 is
  // column -1, while plain index arithmetic would land on node 4 in the row above.
  const int64_t x = int64_t(node % width) + kDx[j], y = int64_t(node / width) + kDy[j];
  if (x < 0 || y < 0 || x >= int64_t(width) || y >= int64_t(height)) return -1;
  return y * int64_t(width) + x;
}

// Meant for a freshly built graph: the trees and timestamps are not reset here, and the capacities
// end up as residuals.
void GridGraph::max_flow(const StopCheck& stop) {
  const size_t n = size_t(width) * height;
  const int64_t w = width;
  // Index steps per direction, valid only where the node's exists bit is set.
  const int64_t offset[8] = {-w - 1, -w, -w + 1, -1, 1, w - 1, w, w + 1};
  // Which directions exist, one bit each, so that the loops need no division.
  std::vector<uint8_t> exists(n, 0);
  for (size_t p = 0; p < n; ++p)
    for (unsigned j = 0; j < 8; ++j)
      if (neighbour_of(p, j) >= 0) exists[p] |= uint8_t(1u << j);

  float* cap = neighbour.data();
  // Mirrors membership of the queue, so that no node is queued twice.
  std::vector<uint8_t> active(n, 0);
  std::deque<uint32_t> queue;
  std::vector<uint32_t> orphans;
  // Counts augmentations. A node stamped with the current value has a distance already confirmed
  // since the last one.
  uint32_t time = 0;

  for (size_t p = 0; p < n; ++p) {
    if (terminal[p] == 0.0f) continue;
    tree[p] = terminal[p] > 0.0f ? kSourceTree : kSinkTree;
    parent[p] = kTerminalParent;
    distance[p] = 1;
    queue.push_back(uint32_t(p));
    active[p] = 1;
  }

  const auto orphan = [&](size_t x) {
    parent[x] = kNoParent;
    orphans.push_back(uint32_t(x));
  };
  // Residual capacity from q towards o (source tree) or from o towards q (sink tree), q
  // lying in direction l of o.
  const auto towards = [&](size_t o, size_t q, unsigned l, uint8_t t) {
    return t == kSourceTree ? cap[q * 8 + 7 - l] : cap[o * 8 + l];
  };

  for (size_t step = 1; !queue.empty(); ++step) {
    if (step % kStepsPerStopCheck == 0) stop.check();
    const size_t p = queue.front();
    queue.pop_front();
    active[p] = 0;
    // The node was set free by an adoption while it waited in the queue.
    if (tree[p] == kFree) continue;

    // Growth.
    int64_t bridge_q = -1;
    unsigned bridge_j = 0;
    for (unsigned j = 0; j < 8; ++j) {
      if (!(exists[p] >> j & 1u)) continue;
      const size_t q = size_t(int64_t(p) + offset[j]);
      // Flow runs from source to sink, so a source tree grows along edges leaving p and a sink
      // tree along edges entering it.
      const float residual = tree[p] == kSourceTree ? cap[p * 8 + j] : cap[q * 8 + 7 - j];
      if (!(residual > 0.0f)) continue;
      if (tree[q] == kFree) {
        tree[q] = tree[p];
        // The parent is stored as the direction back to p, the opposite of the one walked.
        parent[q] = uint8_t(7 - j);
        timestamp[q] = timestamp[p];
        distance[q] = distance[p] + 1;
        if (!active[q]) {
          queue.push_back(uint32_t(q));
          active[q] = 1;
        }
      } else if (tree[q] != tree[p]) {
        bridge_q = int64_t(q);
        bridge_j = j;
        break;
      }
    }
    if (bridge_q < 0) continue;
    // The scan stopped at the bridge with directions still unseen, so p goes to the front and is
    // scanned again after this augmentation.
    if (!active[p]) {
      queue.push_front(uint32_t(p));
      active[p] = 1;
    }

    // Augmentation over the bridging edge s -> t.
    const bool from_source = tree[p] == kSourceTree;
    const size_t s = from_source ? p : size_t(bridge_q);
    const size_t t = from_source ? size_t(bridge_q) : p;
    const size_t bridge = from_source ? p * 8 + bridge_j : size_t(bridge_q) * 8 + 7 - bridge_j;
    const size_t bridge_back = from_source ? size_t(bridge_q) * 8 + 7 - bridge_j : p * 8 + bridge_j;

    // The bottleneck of the whole path: with a bridge of 5, tree edges of 3 and 4 and terminal
    // links of 7 and -6, m is 3.
    float m = cap[bridge];
    size_t x = s;
    while (parent[x] != kTerminalParent) {
      const unsigned d = parent[x];
      const size_t y = size_t(int64_t(x) + offset[d]);
      // On the source side flow comes from the parent y into x, so the edge is read at y; on the
      // sink side it leaves x for its parent.
      m = std::min(m, cap[y * 8 + 7 - d]);
      x = y;
    }
    m = std::min(m, terminal[x]);
    x = t;
    while (parent[x] != kTerminalParent) {
      const unsigned d = parent[x];
      m = std::min(m, cap[x * 8 + d]);
      x = size_t(int64_t(x) + offset[d]);
    }
    m = std::min(m, -terminal[x]);

    cap[bridge] -= m;
    cap[bridge_back] += m;
    x = s;
    while (parent[x] != kTerminalParent) {
      const unsigned d = parent[x];
      const size_t y = size_t(int64_t(x) + offset[d]);
      cap[y * 8 + 7 - d] -= m;
      cap[x * 8 + d] += m;
      // A used-up edge no longer supports x, which becomes an orphan. The parent direction was
      // read beforehand because orphan overwrites it.
      if (cap[y * 8 + 7 - d] <= 0.0f) orphan(x);
      x = y;
    }
    terminal[x] -= m;
    if (terminal[x] <= 0.0f) orphan(x);
    x = t;
    while (parent[x] != kTerminalParent) {
      const unsigned d = parent[x];
      const size_t y = size_t(int64_t(x) + offset[d]);
      cap[x * 8 + d] -= m;
      cap[y * 8 + 7 - d] += m;
      if (cap[x * 8 + d] <= 0.0f) orphan(x);
      x = y;
    }
    terminal[x] += m;
    if (terminal[x] >= 0.0f) orphan(x);
    flow += double(m);
    // Makes the earlier distance marks stale, since this augmentation may have cut the paths they
    // describe.
    ++time;

    // Adoption, the most recent orphan first.
    while (!orphans.empty()) {
      const size_t o = orphans.back();
      orphans.pop_back();
      const uint8_t t_o = tree[o];
      uint32_t best_d = std::numeric_limits<uint32_t>::max();
      int best_dir = -1;
      for (unsigned l = 0; l < 8; ++l) {
        if (!(exists[o] >> l & 1u)) continue;
        const size_t q = size_t(int64_t(o) + offset[l]);
        // A new parent must belong to the same tree and still have capacity on the edge joining it
        // to o.
        if (tree[q] != t_o || !(towards(o, q, l, t_o) > 0.0f)) continue;
        uint32_t d = 0;
        bool valid = true;
        // Follows the parents of q to a terminal, or stops early at a node already confirmed. A
        // chain ending at an orphan is no support. If q reaches its root in two steps, d is 3,
        // counting the terminal link.
        for (size_t y = q;;) {
          if (timestamp[y] == time) {
            d += distance[y];
            break;
          }
          if (parent[y] == kTerminalParent) {
            timestamp[y] = time;
            distance[y] = 1;
            d += 1;
            break;
          }
          if (parent[y] == kNoParent) {
            valid = false;
            break;
          }
          d += 1;
          y = size_t(int64_t(y) + offset[parent[y]]);
        }
        if (!valid) continue;
        uint32_t dd = d;
        // Marks the walked chain with falling distances, for instance 3, 2 before a root at 1, so
        // later walks can stop there.
        for (size_t y = q; timestamp[y] != time; y = size_t(int64_t(y) + offset[parent[y]])) {
          timestamp[y] = time;
          distance[y] = dd--;
        }
        if (d < best_d) {
          best_d = d;
          best_dir = int(l);
        }
      }
      if (best_dir >= 0) {
        parent[o] = uint8_t(best_dir);
        timestamp[o] = time;
        distance[o] = best_d + 1;
        continue;
      }
      // No parent was found, so o leaves the tree. Neighbours that could reach it again become
      // active, and its children become orphans in turn.
      for (unsigned l = 0; l < 8; ++l) {
        if (!(exists[o] >> l & 1u)) continue;
        const size_t q = size_t(int64_t(o) + offset[l]);
        if (tree[q] != t_o) continue;
        if (towards(o, q, l, t_o) > 0.0f && !active[q]) {
          queue.push_back(uint32_t(q));
          active[q] = 1;
        }
        // The neighbour's parent direction points back at o exactly when it equals 7 - l; the
        // codes 8 and 9 never match.
        if (parent[q] == 7 - l) orphan(q);
      }
      tree[o] = kFree;
    }
  }
}

}  // namespace zorq::geometry
