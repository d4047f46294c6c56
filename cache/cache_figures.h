// The account cache's live figures (common/figures.h): its size, and the
// outcome of the last full load and of the last refresh. Called by the
// thread that ran the load or refresh, at its end.
#pragma once

#include <cstdint>

namespace kirv {

class TCacheStore;

// Accounts, cards and purses now in `store`.
void NoteCacheCounts(const TCacheStore& store);
// A full load that began at `start_ms` (FigureNowMs) has ended.
void NoteCacheLoad(bool succeeded, int64_t start_ms);
// A refresh that began at `start_ms` went through every cached account.
void NoteCacheRefresh(int64_t start_ms, int merged, int removed, uint64_t published);
// What it read: rows from the database, and accounts it found changed or gone.
void NoteCacheRefreshReads(int64_t rows, int64_t changed);

}  // namespace kirv
