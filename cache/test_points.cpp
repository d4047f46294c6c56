// The cache's test pause points.
#include "cache/test_points.h"

#include <atomic>
#include <memory>

namespace kirv {
namespace {

std::atomic<std::shared_ptr<TCachePauseHandler>>& Handler() {
  static std::atomic<std::shared_ptr<TCachePauseHandler>> handler;
  return handler;
}
std::atomic<bool> g_installed{false};

}  // namespace

void SetCachePauseHandler(TCachePauseHandler handler) {
  const bool any = static_cast<bool>(handler);
  Handler().store(any ? std::make_shared<TCachePauseHandler>(std::move(handler)) : nullptr);
  // Set after the handler is stored, so a point that sees true also sees the handler; during
  // removal it may still see true but load null.
  g_installed.store(any, std::memory_order_release);
}

void CachePausePoint(std::string_view point, std::string_view account_id) {
  if (!g_installed.load(std::memory_order_acquire)) return;
  // The local shared_ptr keeps the handler alive through the call, even if it is replaced
  // meanwhile.
  if (std::shared_ptr<TCachePauseHandler> h = Handler().load()) (*h)(point, account_id);
}

}  // namespace kirv
