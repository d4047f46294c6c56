// Pause points where a test may stop a cache operation to control how it
// meets another (a station message against a merge, a reload against both).
// Without an installed handler a point costs one atomic load.
#pragma once

#include <functional>
#include <string_view>

namespace kirv {

// Called at a named point with the account id concerned (or empty). The
// handler runs on the thread of the operation and may block it.
using TCachePauseHandler = std::function<void(std::string_view point, std::string_view account_id)>;

// Installs the handler (an empty one removes it). Tests only; the handler
// must stay installed until every operation that may reach a point is done.
void SetCachePauseHandler(TCachePauseHandler handler);

void CachePausePoint(std::string_view point, std::string_view account_id = {});

}  // namespace kirv
