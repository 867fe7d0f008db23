// The registry of paths to remove on interruption, shared by the backends.
//
// The handler may run at any instruction of the program (a POSIX signal) or
// on a thread of its own while the program goes on (a Win32 console event).
// So the registry is a list of nodes that is only ever pushed to (nodes are
// reused, never freed), each node's path is written only while the node is
// marked not ready, and the handler copies a path and uses it only when the
// node's sequence number is the same before and after the copy (a seqlock):
// a node reused meanwhile is passed over, never removed under a torn name.
#include "Interrupt.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "Platform.h"

namespace rtl {

static_assert(std::atomic<bool>::is_always_lock_free, "the handler reads the nodes' flags without locks");
static_assert(std::atomic<unsigned>::is_always_lock_free, "the handler reads the sequence without locks");

struct TInterruptCleanup::TNode {
  std::atomic<TNode*> Next{nullptr};
  std::atomic<bool> Used{false};      // owned by a guard (changed under Registry.Lock)
  std::atomic<bool> Ready{false};     // Path and Kind may be used by the handler
  std::atomic<unsigned> Sequence{0};  // odd while Path is being written
  std::atomic<TCleanupKind> Kind{TCleanupKind::File};
  std::size_t Capacity = 0;
  std::unique_ptr<char[]> Path;
};

namespace {

constexpr std::size_t HandlerPathCapacity = 4096;  // the largest a backend takes (POSIX PATH_MAX)
constexpr std::size_t SmallestNode = 256;

struct TRegistry {
  std::atomic<TInterruptCleanup::TNode*> Head{nullptr};
  std::mutex Lock;  // registration and release (never taken by the handler)
  int Live = 0;
};

// Constructed on first use and never destroyed: guards may live in static
// objects of any unit, and a signal may come during static destruction.
TRegistry& Registry() {
  static TRegistry* const registry = new TRegistry;
  return *registry;
}

}  // namespace

void platform::RemoveRegisteredPaths() {
  char path[HandlerPathCapacity];
  // Files and trees first, then the empty directories, as many passes as
  // there are of them: one level made below another goes before it,
  // whatever slots they took.
  int directories = 0;
  for (int pass = 0; pass <= directories; ++pass) {
    for (auto* node = Registry().Head.load(); node != nullptr; node = node->Next.load()) {
      if (!node->Ready.load()) continue;
      const unsigned before = node->Sequence.load();
      if ((before & 1u) != 0) continue;
      const std::size_t n = std::min(node->Capacity, sizeof path);
      std::memcpy(path, node->Path.get(), n);
      path[n - 1] = '\0';
      const TCleanupKind kind = node->Kind.load();
      if (!node->Ready.load() || node->Sequence.load() != before) continue;
      if ((kind == TCleanupKind::EmptyDirectory) != (pass > 0)) {
        if (pass == 0) ++directories;
        continue;
      }
      platform::RemoveInterruptPath(path, kind);
    }
  }
}

TInterruptCleanup::TInterruptCleanup(const std::string& path, TCleanupKind kind) {
  if (path.empty() || path.size() >= std::min(HandlerPathCapacity, platform::InterruptPathCapacity())) return;
  TRegistry& registry = Registry();
  const std::lock_guard<std::mutex> lock(registry.Lock);
  TNode* node = nullptr;
  for (auto* n = registry.Head.load(); n != nullptr && node == nullptr; n = n->Next.load()) {
    if (!n->Used.load() && n->Capacity > path.size()) node = n;
  }
  if (node == nullptr) {
    auto fresh = std::make_unique<TNode>();
    fresh->Capacity = std::max(SmallestNode, path.size() + 1);
    fresh->Path = std::make_unique<char[]>(fresh->Capacity);
    fresh->Next.store(registry.Head.load());
    node = fresh.release();  // owned by the registry for the rest of the process
    registry.Head.store(node);
  }
  node->Used.store(true);
  node->Sequence.fetch_add(1);
  std::memcpy(node->Path.get(), path.c_str(), path.size() + 1);
  node->Kind.store(kind);
  node->Sequence.fetch_add(1);
  node->Ready.store(true);
  Node = node;
  if (++registry.Live == 1) platform::InstallInterruptHandlers();
}

TInterruptCleanup::~TInterruptCleanup() {
  if (Node == nullptr) return;
  TRegistry& registry = Registry();
  const std::lock_guard<std::mutex> lock(registry.Lock);
  Node->Ready.store(false);
  Node->Used.store(false);
  if (--registry.Live == 0) platform::RestoreInterruptHandlers();
}

int TInterruptCleanup::LiveCount() {
  TRegistry& registry = Registry();
  const std::lock_guard<std::mutex> lock(registry.Lock);
  return registry.Live;
}

}  // namespace rtl
