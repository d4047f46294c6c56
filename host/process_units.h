// The process-wide objects that live from program start to exit (the logs,
// and in later steps the job pool, the SQL pool, the ZeroMQ endpoints and the
// communication buffers), created in their fixed order before the service runs
// and freed in the reverse order at exit.
#pragma once

#include <string>

namespace kirv {

class ProcessUnits {
 public:
  ProcessUnits() = default;
  // Frees what Init created, in reverse order.
  ~ProcessUnits();
  ProcessUnits(const ProcessUnits&) = delete;
  ProcessUnits& operator=(const ProcessUnits&) = delete;

  // Creates the objects in order; False with the reason when one cannot be
  // created (the log folder, for one), after freeing what was created.
  bool Init(std::string& error);

 private:
  void Final();
  bool initialised_ = false;
};

}  // namespace kirv
