// The account cache's live figures.
#include "cache/cache_figures.h"

#include "cache/cache_store.h"
#include "common/figures.h"

namespace kirv {

// The three counts are read one after another with no lock taken here, so they may belong to
// slightly different moments if the store is changing.
void NoteCacheCounts(const TCacheStore& store) {
  FigureSet(TFigure::CacheAccounts, store.GetEmpCount());
  FigureSet(TFigure::CacheCards, store.GetCardCount());
  FigureSet(TFigure::CachePurses, store.GetPurseCount());
}

void NoteCacheLoad(bool succeeded, int64_t start_ms) {
  const int64_t end = FigureNowMs();
  // One clock reading serves both duration and end time, so they agree: start 1000 and end 1250
  // give 250 and 1250.
  FigureSet(TFigure::LoadLastDurationMs, end - start_ms);
  FigureSet(TFigure::LoadLastSucceeded, succeeded ? 1 : 0);
  // Each call adds to just one of the two counters; a failed load still sets duration and time.
  FigureAdd(succeeded ? TFigure::LoadsSucceeded : TFigure::LoadsFailed);
  FigureSet(TFigure::LoadLastTimeMs, end);
}

void NoteCacheRefreshReads(int64_t rows, int64_t changed) {
  FigureSet(TFigure::RefreshLastRowsRead, rows);
  FigureSet(TFigure::RefreshLastChangedFound, changed);
}

void NoteCacheRefresh(int64_t start_ms, int merged, int removed, uint64_t published) {
  const int64_t end = FigureNowMs();
  FigureSet(TFigure::RefreshLastDurationMs, end - start_ms);
  FigureSet(TFigure::RefreshLastMerged, merged);
  FigureSet(TFigure::RefreshLastRemoved, removed);
  FigureSet(TFigure::RefreshLastPublished, static_cast<int64_t>(published));
  // The same counts also go into running totals: merging 3, then 2, leaves 2 as the last figure
  // and adds 5 overall.
  FigureAdd(TFigure::RefreshMerged, merged);
  FigureAdd(TFigure::RefreshRemoved, removed);
  FigureAdd(TFigure::RefreshPublished, static_cast<int64_t>(published));
  FigureSet(TFigure::RefreshLastTimeMs, end);
}

}  // namespace kirv
